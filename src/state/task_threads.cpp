/*
 * Runs numbered tasks in a sequence of phases, sharing each phase among the calling thread and up
 * to seven threads started for the call. run_phases sizes the group, starts the workers with
 * std::async and, if no group can be set up, runs every task itself. Each thread, the caller
 * included, runs task_group::run: it waits until start records the thread count, then claims tasks
 * from a per-phase atomic counter and meets the others at a barrier between phases.
 */
#include "state/task_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fs_detail {

namespace {

// Past 8 threads the memory system, not the cores, bounds the kernels.
constexpr unsigned kMaxThreads = 8;

// The threads of one run_phases call. The started threads wait until the caller knows how many
// of them it has, which the barrier between phases counts.
class task_group {
   public:
    // One claim counter per phase, indexed like phases, each starting at task 0.
    task_group(const task_phase* phases, std::size_t count)
        : _phases(phases), _count(count), _next(new std::atomic<std::uint64_t>[count]) {
        for (std::size_t k = 0; k < count; ++k) _next[k].store(0, std::memory_order_relaxed);
    }

    void start(unsigned parties) {
        {
            std::lock_guard<std::mutex> hold(_lock);
            _parties = parties;
        }
        _changed.notify_all();
    }

    void run() {
        {
            std::unique_lock<std::mutex> hold(_lock);
            // The barrier compares arrivals with _parties, so no thread may reach it before the
            // count is set.
            _changed.wait(hold, [&] { return _parties > 0; });
        }
        for (std::size_t k = 0; k < _count; ++k) {
            const task_phase& phase = _phases[k];
            // Each fetch_add hands out a distinct t; relaxed order suffices because the barrier's
            // mutex orders one phase before the next.
            for (std::uint64_t t;
                 (t = _next[k].fetch_add(1, std::memory_order_relaxed)) < phase.count;) {
                phase.task(phase.context, t);
            }
            // No barrier after the last phase: the caller's w.get() calls wait for the others.
            if (k + 1 < _count) wait_for_all();
        }
    }

   private:
    // Returns once every thread of the group has called it as often as this one.
    void wait_for_all() {
        std::unique_lock<std::mutex> hold(_lock);
        // The round number tells a woken waiter that this barrier, not an earlier one, has opened.
        const std::uint64_t round = _round;
        if (++_arrived == _parties) {
            _arrived = 0;
            ++_round;
            hold.unlock();
            _changed.notify_all();
            return;
        }
        _changed.wait(hold, [&] { return _round != round; });
    }

    const task_phase* _phases;
    std::size_t _count;
    std::unique_ptr<std::atomic<std::uint64_t>[]> _next;
    std::mutex _lock;
    std::condition_variable _changed;
    unsigned _parties = 0;
    unsigned _arrived = 0;
    std::uint64_t _round = 0;
};

}  // namespace

unsigned task_threads() {
    // Computed once; hardware_concurrency may report 0.
    static const unsigned threads =
        std::min(kMaxThreads, std::max(1U, std::thread::hardware_concurrency()));
    return threads;
}

void run_phases(unsigned threads, const task_phase* phases, std::size_t count) noexcept {
    std::uint64_t widest = 0;
    for (std::size_t k = 0; k < count; ++k) widest = std::max(widest, phases[k].count);
    // threads 16, task_threads 8, widest phase 3 give width 3: two workers plus the caller.
    const std::uint64_t width = std::min<std::uint64_t>({threads, task_threads(), widest});
    std::unique_ptr<task_group> group;
    std::vector<std::future<void>> workers;
    if (width > 1) {
        try {
            group = std::make_unique<task_group>(phases, count);
            workers.reserve(static_cast<std::size_t>(width - 1));
            for (std::uint64_t k = 1; k < width; ++k) {
                // Capturing group by reference holds because every future is joined before
                // run_phases returns.
                workers.push_back(std::async(std::launch::async, [&group] { group->run(); }));
            }
        } catch (...) {
            // Fewer threads, or only the calling one.
        }
    }
    // Reached when width is at most 1 or the group could not be made.
    if (group == nullptr) {
        for (std::size_t k = 0; k < count; ++k) {
            const task_phase& phase = phases[k];
            for (std::uint64_t t = 0; t < phase.count; ++t) phase.task(phase.context, t);
        }
        return;
    }
    // Counts only the workers that actually started.
    group->start(static_cast<unsigned>(workers.size()) + 1);
    group->run();
    for (std::future<void>& w : workers) w.get();
}

void run_tasks(unsigned threads, std::uint64_t tasks, task_fn task, const void* context) noexcept {
    const task_phase phase{tasks, task, context};
    run_phases(threads, &phase, 1);
}

}  // namespace fs_detail
