#pragma once

#include <cstdint>

// The threads that the state kernels share their large jobs among. They are started on first use
// and kept for the life of the process, waiting on a condition variable between jobs: starting a
// thread costs tens of microseconds in a virtual machine, as much as a layer of half a million
// states takes on one core.
namespace fs_detail {

/// The most threads run_tasks uses, the calling thread included: the processor's, up to 8.
unsigned pool_threads();

/// Runs task(context, t) once for every t in [0, tasks) on up to `threads` threads, the calling
/// thread among them, each taking the next t as it finishes one; returns when every task is done.
/// The calling thread runs every task itself when threads < 2, when another caller's tasks hold
/// the workers (a task that calls run_tasks included), or when no worker can be started. After a
/// fork, the child starts workers of its own. Tasks must not throw.
void run_tasks(unsigned threads, std::uint64_t tasks, void (*task)(const void*, std::uint64_t),
               const void* context) noexcept;

}  // namespace fs_detail
