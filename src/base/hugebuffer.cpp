/*
 * Charges bytes against the process-wide limit, retrying until the live total is raised
 * atomically.
 */
#include "base/hugebuffer.h"

#include "base/exceptions.h"

namespace hugebudget {
void Charge(size_t bytes)
{
    const uint64_t limit = Limit.load(std::memory_order_relaxed);
    uint64_t live = Live.load(std::memory_order_relaxed);
    do {
        // Written as limit - bytes so that live + bytes cannot overflow.
        if (bytes > limit || live > limit - bytes) throw EOutOfResources(msg::OutOfResources);
    } while (!Live.compare_exchange_weak(live, live + bytes, std::memory_order_relaxed));
}
}  // namespace hugebudget
