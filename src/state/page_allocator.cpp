#include "state/page_allocator.h"

#include <algorithm>
#include <cstdint>

#include "state/task_threads.h"

namespace fs_detail {

namespace {

// Smaller blocks fault in within a couple of milliseconds on one thread, less than starting
// threads would save.
constexpr std::size_t kParallelFaultBytes = std::size_t{32} << 20;
// Each thread's share of pages, in whole huge pages: in a block aligned to them, as the
// allocator's are, no two threads fault the same one.
constexpr std::size_t kShareGranule = std::size_t{1} << 21;
// Page clearing is bound by the memory system (on a virtual machine, by its host) rather than by
// cores: a many-core machine gains little from dozens of threads.
constexpr unsigned kMaxFaultThreads = 8;

void touch_pages(char* begin, std::size_t bytes) noexcept {
    constexpr std::size_t page = 4096;
    volatile char* p = begin;
    for (std::size_t x = 0; x < bytes; x += page) p[x] = 0;
}

struct fault_job {
    char* begin;
    std::size_t bytes;
    std::size_t share;
};

void touch_share(const void* context, std::uint64_t t) {
    const fault_job& job = *static_cast<const fault_job*>(context);
    const std::size_t from = std::min<std::size_t>(job.bytes, t * job.share);
    const std::size_t to = std::min<std::size_t>(job.bytes, from + job.share);
    touch_pages(job.begin + from, to - from);
}

}  // namespace

void prefault(void* block, std::size_t bytes) noexcept {
    if (block == nullptr || bytes < kParallelFaultBytes) return;
    const std::size_t by_size = bytes / (kParallelFaultBytes / 4);
    const unsigned count =
        static_cast<unsigned>(std::min<std::size_t>({task_threads(), kMaxFaultThreads, by_size}));
    if (count < 2) return;
    std::size_t share = (bytes + count - 1) / count;
    share = (share + kShareGranule - 1) / kShareGranule * kShareGranule;
    // Should no thread start, the calling thread touches every share.
    const fault_job job{static_cast<char*>(block), bytes, share};
    run_tasks(count, (bytes + share - 1) / share, touch_share, &job);
}

}  // namespace fs_detail
