#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace fs_detail {

/// Writes a zero byte into every page of a large block from several threads at once, so that
/// the kernel clears its fresh pages in parallel rather than one fault at a time in the single
/// pass that fills the block; smaller blocks are left alone. The block's contents are
/// unspecified afterwards: use it only on memory that is written in full before it is read.
void prefault(void* block, std::size_t bytes) noexcept;

/// Allocator of the state buffers and index tables. Large blocks are aligned to 2 MiB and
/// advised as huge pages: a table of hundreds of megabytes is otherwise first touched one 4 KiB
/// page fault at a time, which costs more than filling it. Elements are left default-initialised
/// (no zeroing pass): every buffer is written in full before it is read.
template <class T>
struct page_allocator {
    using value_type = T;

    static constexpr std::size_t huge_page = std::size_t{1} << 21;

    page_allocator() = default;
    template <class U>
    page_allocator(const page_allocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        void* p = nullptr;
        if (bytes >= 2 * huge_page) {
            const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
            p = std::aligned_alloc(huge_page, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
            // Advice only: a kernel without huge pages keeps small ones.
            if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
#endif
            prefault(p, rounded);
        } else {
            p = std::malloc(bytes > 0 ? bytes : 1);
        }
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const page_allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const page_allocator<U>&) const noexcept {
        return false;
    }
};

/// A byte buffer on the allocator above.
template <class T>
using page_vector = std::vector<T, page_allocator<T>>;

}  // namespace fs_detail
