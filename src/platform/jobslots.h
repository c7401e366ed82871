// A limit on the batch jobs of one user that work at the same time. A file
// manager starts one process per selected file; hundreds at once would fight
// for memory and cores. Each job takes one of max(2, cores) slots, lock
// files in $XDG_RUNTIME_DIR (or /tmp, named with the user id) held with
// flock, so a killed job frees its slot; the others wait their turn.
#pragma once

#include <string>

// The number of slots: the cores online, at least 2.
unsigned JobSlotLimit();
// Waits for a free slot and holds it until ReleaseJobSlot or the end of the
// process. The wait sleeps until a slot is let go. Without a usable folder
// for the lock files the job goes on without a slot, and so does a job that
// has waited 30 seconds while no other job took a slot (the holders are
// stopped or stuck).
void AcquireJobSlot();
// Sets those 30 seconds (for tests).
void SetJobSlotPatience(double seconds);
// Gives the slot back (a job about to wait for the user does, so that the
// others go on). Nothing happens without a slot.
void ReleaseJobSlot();
