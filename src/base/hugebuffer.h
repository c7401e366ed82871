// An allocator for large byte buffers (pixel stores, encoded files).
// Blocks of 2 MiB and more are mapped on 2 MiB boundaries and marked for
// transparent huge pages, which turns thousands of page faults (costly on
// virtual machines) into a handful. Blocks from 64 KiB are mapped with their
// pages filled in at once, which costs about half of faulting them in one by
// one (a 180-pixel thumbnail is 24 pages). Elements are default-initialised, so
// resizing a byte vector does not zero memory that is about to be
// overwritten anyway.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define MINIARO_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MINIARO_HEAP_ONLY 1
#endif
#endif

// Every block of THugePageAllocator (pixel stores, encoded files, work
// buffers) counts against one limit for the whole process, which runs one
// job: a block that would take the live total above it is refused with
// EOutOfResources before anything is mapped. So two stores that coexist (a
// decoded picture and its converted copy) cannot together exceed the budget,
// whatever the input claims.
namespace hugebudget {
// Room beyond the pixel budget for the working buffers of a job whose
// picture takes the whole of it (the resampler's intermediate rows, an
// encoded file, the thumbnail).
inline constexpr uint64_t kHeadroom = uint64_t(32) << 20;
inline std::atomic<uint64_t> Live {0};
// The pixel budget (picture/bitmap.h) plus the headroom.
inline std::atomic<uint64_t> Limit {(uint64_t(1) << 30) + kHeadroom};
// Charges bytes against the budget; throws EOutOfResources when they do not fit.
void Charge(size_t bytes);
inline void Release(size_t bytes) noexcept
{
    Live.fetch_sub(bytes, std::memory_order_relaxed);
}
}  // namespace hugebudget

template <class T> struct THugePageAllocator {
    using value_type = T;
    static constexpr size_t kHuge = size_t(2) << 20;
    static constexpr size_t kPopulated = size_t(64) << 10;
    // Under AddressSanitizer every block comes from the heap, where reads
    // and writes past its end are caught.
#ifdef MINIARO_HEAP_ONLY
    static constexpr bool kHeapOnly = true;
#else
    static constexpr bool kHeapOnly = false;
#endif

    THugePageAllocator() noexcept = default;
    template <class U> THugePageAllocator(const THugePageAllocator<U>&) noexcept { }

    // Whether a block of this size, newly allocated, is already all zero (a
    // fresh mapping): callers clearing new storage skip that pass then. Only
    // storage that was empty before the resize is fresh.
    static constexpr bool FreshBlockIsZero(size_t bytes)
    {
        return !kHeapOnly && bytes >= kPopulated;
    }

    static size_t Rounded(size_t bytes)
    {
        return (bytes + kHuge - 1) & ~(kHuge - 1);
    }

    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T) / 2) throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        hugebudget::Charge(bytes);
        T* p = Map(bytes);
        if (!p) {
            hugebudget::Release(bytes);
            throw std::bad_alloc();
        }
        return p;
    }

    void deallocate(T* p, size_t n) noexcept
    {
        const size_t bytes = n * sizeof(T);
        hugebudget::Release(bytes);
        if (kHeapOnly || bytes < kPopulated)
            ::operator delete(p);
        else if (bytes < kHuge)
            munmap(p, bytes);
        else
            munmap(p, Rounded(bytes));
    }

    // Gives the memory of the pages wholly beyond the first keep bytes of a
    // block back to the system (they read as zero afterwards); the block
    // stays allocated and charged at its full size. For a store that shrank
    // in place.
    static void ReleaseTail(T* p, size_t n, size_t keep) noexcept
    {
        const size_t bytes = n * sizeof(T);
        if (kHeapOnly || bytes < kPopulated || keep >= bytes) return;
        const uintptr_t page = 4096;
        const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + keep + page - 1) & ~(page - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
        if (end > from) madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
    }

private:
    static T* Map(size_t bytes)
    {
        if (kHeapOnly || bytes < kPopulated) return static_cast<T*>(::operator new(bytes, std::nothrow));
        if (bytes < kHuge) {
            void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
        }
        const size_t size = Rounded(bytes);
        void* raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return nullptr;
        // Keep only a 2 MiB-aligned window of the mapping.
        const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + kHuge - 1) & ~uintptr_t(kHuge - 1);
        if (aligned > start) munmap(raw, aligned - start);
        const uintptr_t end = start + size + kHuge;
        if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
        madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
    }

public:
    // Default-initialise (no zeroing) on resize.
    template <class U> void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args> void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
    }

    template <class U> bool operator==(const THugePageAllocator<U>&) const noexcept
    {
        return true;
    }
};

using THugeBytes = std::vector<uint8_t, THugePageAllocator<uint8_t>>;
