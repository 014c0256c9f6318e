/*
 * Tests the task runner in task_threads.h. Each test hands run_tasks or run_phases a plain
 * function and a context pointer. It then checks, through per-index atomic counters or a chain of
 * rows, that every task index ran exactly once and that each phase saw the finished row of the
 * phase before. The same counters also cover nested callers and callers on several threads.
 */
#include "state/task_threads.h"

#include <gtest/gtest.h>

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
    // The context arrives as const void*, but the counters must be written; relaxed order is
    // enough because the counts are read only after the run returns.
    auto& c = *static_cast<counts*>(const_cast<void*>(context));
    c.runs[t].fetch_add(1, std::memory_order_relaxed);
}

bool each_ran_once(const counts& c) {
    for (const std::atomic<int>& r : c.runs) {
        // A count of 0 marks a skipped index, and 2 or more marks one that ran twice.
        if (r.load() != 1) return false;
    }
    return true;
}

TEST(TaskThreadsTest, RunsEveryTaskOnce) {
    EXPECT_GE(fs_detail::task_threads(), 1U);
    EXPECT_LE(fs_detail::task_threads(), 8U);
    // Thread counts 0 and 1000 lie outside the 1 to 8 range checked above, and 0 tasks gives an
    // empty vector that passes trivially.
    for (const unsigned threads : {0U, 1U, 2U, 8U, 1000U}) {
        for (const std::uint64_t tasks : {0U, 1U, 3U, 1000U}) {
            counts c(tasks);
            fs_detail::run_tasks(threads, tasks, count_run, &c);
            EXPECT_TRUE(each_ran_once(c)) << threads << " threads, " << tasks << " tasks";
        }
    }
}

// Phase k writes slot t of its own row from the whole row before it: a task that starts before
// the previous phase has finished reads a slot still unwritten.
struct chain {
    std::vector<std::vector<std::uint64_t>> rows;
    std::atomic<int> early{0};
};

struct link {
    chain* c;
    std::size_t k;
};

void chain_step(const void* context, std::uint64_t t) {
    const link& l = *static_cast<const link*>(context);
    // Starting at 1 keeps every written slot nonzero, so a zero read from the row before can only
    // be a slot not yet written; phase 0 has no row before and writes 1 + t.
    std::uint64_t sum = 1;
    if (l.k > 0) {
        for (const std::uint64_t x : l.c->rows[l.k - 1]) {
            if (x == 0) l.c->early.fetch_add(1);
            sum += x;
        }
    }
    l.c->rows[l.k][t] = sum + t;
}

TEST(TaskThreadsTest, PhasesRunInOrder) {
    for (const unsigned threads : {1U, 3U, 8U}) {
        chain c;
        // Phases of 0, 1 and many tasks, fewer and more than the threads.
        const std::vector<std::uint64_t> sizes = {64, 1, 200, 0, 7, 300};
        std::vector<link> links;
        std::vector<fs_detail::task_phase> phases;
        for (std::size_t k = 0; k < sizes.size(); ++k) c.rows.emplace_back(sizes[k], 0);
        // Reserving first keeps links from reallocating, so each &links.back() stored in a phase
        // stays valid.
        links.reserve(sizes.size());
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            links.push_back(link{&c, k});
            phases.push_back(fs_detail::task_phase{sizes[k], chain_step, &links.back()});
        }
        fs_detail::run_phases(threads, phases.data(), phases.size());
        EXPECT_EQ(c.early.load(), 0) << threads;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            std::uint64_t before = 1;
            if (k > 0) {
                for (const std::uint64_t x : c.rows[k - 1]) before += x;
            }
            for (std::uint64_t t = 0; t < sizes[k]; ++t) {
                EXPECT_EQ(c.rows[k][t], before + t) << threads << " threads, phase " << k;
            }
        }
    }
}

// A task that runs tasks of its own, and callers on several threads at once.
void nested_run(const void* context, std::uint64_t t) {
    auto& inner = *static_cast<std::vector<counts>*>(const_cast<void*>(context));
    // Each outer task runs its own 100 inner tasks on up to 2 threads, while the outer run itself
    // asks for 4.
    fs_detail::run_tasks(2, inner[t].runs.size(), count_run, &inner[t]);
}

TEST(TaskThreadsTest, TasksAndCallersRunTasks) {
    std::vector<counts> inner;
    for (int k = 0; k < 8; ++k) inner.emplace_back(100);
    fs_detail::run_tasks(4, inner.size(), nested_run, &inner);
    for (const counts& c : inner) EXPECT_TRUE(each_ran_once(c));

    std::vector<counts> jobs;
    for (int k = 0; k < 4; ++k) jobs.emplace_back(5000);
    std::vector<std::thread> callers;
    for (counts& c : jobs) {
        callers.emplace_back([&c] { fs_detail::run_tasks(8, c.runs.size(), count_run, &c); });
    }
    for (std::thread& t : callers) t.join();
    for (const counts& c : jobs) EXPECT_TRUE(each_ran_once(c));
}

}  // namespace
