#include "state/thread_pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fs_detail {

namespace {

// Past 8 threads the memory system, not the cores, bounds the kernels.
constexpr unsigned kMaxThreads = 8;

using task_fn = void (*)(const void*, std::uint64_t);

struct pool {
    // The process that started the workers: a forked child has none of them.
    pid_t owner = ::getpid();
    // Set by the caller whose tasks the workers run. A flag rather than a mutex: a task that calls
    // run_tasks tries it again from the same thread.
    std::atomic<bool> busy{false};
    // Guards what follows but `next`.
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    unsigned workers = 0;
    std::uint64_t generation = 0;
    task_fn task = nullptr;
    const void* context = nullptr;
    std::uint64_t tasks = 0;
    std::atomic<std::uint64_t> next{0};
    // Workers the job may take, workers that took it and workers still in it.
    unsigned wanted = 0;
    unsigned joined = 0;
    unsigned running = 0;
};

void take_tasks(pool& p, task_fn task, const void* context, std::uint64_t tasks) {
    for (std::uint64_t t; (t = p.next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
        task(context, t);
    }
}

void work(pool* p) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        p->wake.wait(hold, [&] { return p->generation != seen; });
        seen = p->generation;
        // A worker that wakes after its caller closed the job leaves it alone.
        if (p->joined >= p->wanted) continue;
        ++p->joined;
        ++p->running;
        const task_fn task = p->task;
        const void* context = p->context;
        const std::uint64_t tasks = p->tasks;
        hold.unlock();
        take_tasks(*p, task, context, tasks);
        hold.lock();
        if (--p->running == 0) p->idle.notify_all();
    }
}

// This process's pool. A pool is never freed: its detached workers wait on it until the process
// ends. A forked child leaves its parent's pool untouched, as a lock in it may have been held by
// a thread that the child does not have.
std::atomic<pool*> current_pool{nullptr};

pool* this_process_pool() {
    pool* p = current_pool.load(std::memory_order_acquire);
    if (p != nullptr && p->owner == ::getpid()) return p;
    pool* fresh = new (std::nothrow) pool;
    if (fresh == nullptr) return nullptr;
    if (current_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return fresh;
    // Another thread installed one first.
    delete fresh;
    return p != nullptr && p->owner == ::getpid() ? p : nullptr;
}

}  // namespace

unsigned pool_threads() {
    static const unsigned threads =
        std::min(kMaxThreads, std::max(1U, std::thread::hardware_concurrency()));
    return threads;
}

void run_tasks(unsigned threads, std::uint64_t tasks, task_fn task, const void* context) noexcept {
    const std::uint64_t width = std::min<std::uint64_t>({threads, pool_threads(), tasks});
    const unsigned helpers = width > 1 ? static_cast<unsigned>(width - 1) : 0;
    pool* p = helpers > 0 ? this_process_pool() : nullptr;
    if (p == nullptr || p->busy.exchange(true, std::memory_order_acquire)) {
        for (std::uint64_t t = 0; t < tasks; ++t) task(context, t);
        return;
    }
    struct release {
        pool* p;
        ~release() { p->busy.store(false, std::memory_order_release); }
    } const owned{p};
    while (p->workers < helpers) {
        try {
            std::thread(work, p).detach();
        } catch (...) {
            break;
        }
        ++p->workers;
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->task = task;
        p->context = context;
        p->tasks = tasks;
        p->next.store(0, std::memory_order_relaxed);
        p->wanted = std::min(helpers, p->workers);
        p->joined = 0;
        ++p->generation;
    }
    p->wake.notify_all();
    take_tasks(*p, task, context, tasks);
    // Every task is taken: no worker joins from now on, and those that did finish theirs.
    std::unique_lock<std::mutex> hold(p->lock);
    p->wanted = p->joined;
    p->idle.wait(hold, [&] { return p->running == 0; });
}

}  // namespace fs_detail
