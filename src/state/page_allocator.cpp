#include "state/page_allocator.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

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

}  // namespace

void prefault(void* block, std::size_t bytes) noexcept {
    if (block == nullptr || bytes < kParallelFaultBytes) return;
    char* const begin = static_cast<char*>(block);
    const unsigned hardware = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t by_size = bytes / (kParallelFaultBytes / 4);
    const unsigned count = static_cast<unsigned>(
        std::min<std::size_t>({hardware, kMaxFaultThreads, by_size}));
    if (count < 2) return;
    std::size_t share = (bytes + count - 1) / count;
    share = (share + kShareGranule - 1) / kShareGranule * kShareGranule;

    std::vector<std::thread> workers;
    try {
        workers.reserve(count - 1);
        for (unsigned t = 1; t < count; ++t) {
            const std::size_t from = std::min<std::size_t>(bytes, t * share);
            const std::size_t to = std::min<std::size_t>(bytes, (t + 1) * share);
            if (from >= to) break;
            workers.emplace_back(touch_pages, begin + from, to - from);
        }
    } catch (...) {
        // No more threads: the pages left are faulted in as they are written.
    }
    touch_pages(begin, std::min(bytes, share));
    for (std::thread& w : workers) w.join();
}

}  // namespace fs_detail
