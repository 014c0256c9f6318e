#pragma once

#include <cstddef>
#include <cstdint>

// The threads that the state kernels share their large jobs among: started for one call and
// joined before it returns.
namespace fs_detail {

/// The most threads run_phases uses, the calling thread included: the processor's, up to 8.
unsigned task_threads();

using task_fn = void (*)(const void* context, std::uint64_t t);

/// One phase of run_phases: task(context, t) for every t in [0, count).
struct task_phase {
    std::uint64_t count;
    task_fn task;
    const void* context;
};

/// Runs the phases in order, every task once, on up to `threads` threads: the calling thread and
/// threads started for this call alone. A phase starts once every task of the one before has
/// finished; within a phase, each thread takes the next task as it finishes one. Should a thread
/// fail to start, those that did take its share. Tasks must not throw.
void run_phases(unsigned threads, const task_phase* phases, std::size_t count) noexcept;

/// run_phases with one phase.
void run_tasks(unsigned threads, std::uint64_t tasks, task_fn task, const void* context) noexcept;

}  // namespace fs_detail
