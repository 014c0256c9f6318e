/*
 * Tests run_tasks from thread_pool.h through per-index atomic counters. It checks that every index
 * runs exactly once for thread and task counts in and out of range, for tasks that call run_tasks
 * themselves, and for several threads calling at once over repeated rounds. It also checks a
 * forked child, which inherits none of the parent's workers.
 */
#include "state/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct counts {
    std::vector<std::atomic<int>> runs;
    explicit counts(std::size_t n) : runs(n) {}
};

void count_run(const void* context, std::uint64_t t) {
    auto& c = *static_cast<counts*>(const_cast<void*>(context));
    c.runs[t].fetch_add(1, std::memory_order_relaxed);
}

bool each_ran_once(const counts& c) {
    for (const std::atomic<int>& r : c.runs) {
        if (r.load() != 1) return false;
    }
    return true;
}

TEST(ThreadPoolTest, RunsEveryTaskOnce) {
    EXPECT_GE(fs_detail::pool_threads(), 1U);
    EXPECT_LE(fs_detail::pool_threads(), 8U);
    // Width is the least of threads, pool_threads() and tasks: threads 0 or 1, or 0 or 1 tasks,
    // leave no helpers and run on the caller, while 1000 threads and 3 tasks give 2 helpers on 3
    // or more cores.
    for (const unsigned threads : {0U, 1U, 2U, 8U, 1000U}) {
        for (const std::uint64_t tasks : {0U, 1U, 3U, 1000U}) {
            counts c(tasks);
            fs_detail::run_tasks(threads, tasks, count_run, &c);
            EXPECT_TRUE(each_ran_once(c)) << threads << " threads, " << tasks << " tasks";
        }
    }
}

// A task that runs tasks of its own: the workers are taken, so the inner ones run on the task's
// thread instead of waiting for them.
void nested_run(const void* context, std::uint64_t t) {
    auto& inner = *static_cast<std::vector<counts>*>(const_cast<void*>(context));
    fs_detail::run_tasks(8, inner[t].runs.size(), count_run, &inner[t]);
}

TEST(ThreadPoolTest, TasksMayRunTasks) {
    std::vector<counts> inner;
    for (int k = 0; k < 16; ++k) inner.emplace_back(100);
    fs_detail::run_tasks(8, inner.size(), nested_run, &inner);
    for (const counts& c : inner) EXPECT_TRUE(each_ran_once(c));
}

TEST(ThreadPoolTest, CallersOnSeveralThreads) {
    std::vector<counts> jobs;
    for (int k = 0; k < 6; ++k) jobs.emplace_back(5000);
    std::vector<std::thread> callers;
    for (counts& c : jobs) {
        callers.emplace_back([&c] {
            for (int round = 0; round < 20; ++round) {
                // Counts are reset each round so the check sees this round alone; a failing round
                // returns early, leaving counts that the final check reports.
                for (std::atomic<int>& r : c.runs) r.store(0);
                fs_detail::run_tasks(8, c.runs.size(), count_run, &c);
                if (!each_ran_once(c)) return;
            }
        });
    }
    for (std::thread& t : callers) t.join();
    for (const counts& c : jobs) EXPECT_TRUE(each_ran_once(c));
}

TEST(ThreadPoolTest, ForkedChildRunsTasks) {
    // The parent's workers exist before the fork; the child has none of them.
    counts warm(100);
    // This run starts the workers, so the child inherits a pool owned by the parent's process id.
    fs_detail::run_tasks(8, warm.runs.size(), count_run, &warm);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        counts c(1000);
        fs_detail::run_tasks(8, c.runs.size(), count_run, &c);
        // _exit skips exit handlers and buffered output the child shares with the parent; the exit
        // status carries the result.
        _exit(each_ran_once(c) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    counts after(100);
    fs_detail::run_tasks(8, after.runs.size(), count_run, &after);
    EXPECT_TRUE(each_ran_once(after));
}

}  // namespace
