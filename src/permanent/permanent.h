#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <string>

// Square permanents of row-major matrices (element (i, j) at A[i * n + j]), read only.
// Element types: std::int64_t (Ryser only, arithmetic modulo 2^64), double and
// std::complex<double>. The order of every multiplication and addition is fixed, so a result is
// the same to the last bit on every processor and for every instruction set the kernels choose,
// NaN excepted: a part that is NaN on one is NaN on all, but its sign and payload may differ
// (which NaN operand an instruction passes on is the compiler's choice for each path).
//
// The long-running functions take an optional `interrupt`: when not empty, it runs on the calling
// thread every few milliseconds of work at most, and whatever it throws leaves the function
// unchanged once every worker thread has stopped and every buffer is freed. It is never run on a
// worker thread. An empty one is never checked.

/// Product of row[0..n-1]: four running lanes for double (n >= 4), two for complex (n >= 2),
/// combined in a fixed order. n = 0 gives 1 without reading. Never throws.
template <typename T>
T multiply_row(const T* row, int n);

/// Permanent by Glynn's formula in reflected Gray-code order, on the calling thread.
/// n = 0 gives 1 without reading A. Throws std::invalid_argument for a null A, a negative n or
/// an order above 64, std::runtime_error "MemAlign Error" when scratch memory cannot be obtained.
template <typename T>
T permanent_glynn(const T* A, int n, const std::function<void()>& interrupt = {});

/// Updates the ascending column list idx (count valid entries) to the set bits of `bits`, which
/// differ from the list in one column, and returns the new length. delta is +(c + 1) when column c
/// joined, -(c + 1) when it left, 0 when the list was rebuilt (count 0, or the largest column left).
int dec2idxarr(int* idx, int& delta, unsigned long long bits, int count);

/// Ryser's sum over the subset numbers start .. end - 1 (subset k holds the columns of the Gray
/// code k ^ (k >> 1)), on the calling thread. Throws std::invalid_argument when A is null, n is
/// negative or above 63, or end exceeds 2^n; std::runtime_error "MemAlign Error".
template <typename T>
T permanent_ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n);

/// log2 of the block of subset numbers that permanent_ryser_mt sums at a time, for 1 <= n <= 63:
/// the blocks [max(1, c * 2^b), (c + 1) * 2^b) depend on n alone.
int ryser_block_bits(int n);

/// Permanent by Ryser's formula: the aligned blocks of ryser_block_bits, each summed from zero,
/// their sums added in block order, so the result does not depend on n_threads. n_threads 1 walks
/// them on the calling thread (integers, whose sum modulo 2^64 no cut changes, in one range); more
/// share them out to at most n_threads worker threads, and no more than the machine has hardware
/// threads or than there are blocks, while the calling thread waits.
/// n = 0 gives 1 without reading A. Throws std::invalid_argument when A is null, n_threads is below
/// 1, n is negative or 64 or more; a worker's exception after every worker has ended;
/// std::system_error when any worker thread cannot be started, after the ones already started have
/// ended.
template <typename T>
T permanent_ryser_mt(const T* A, int n, int n_threads,
                     const std::function<void()>& interrupt = {});

/// The permanent with the algorithm chosen from n_threads and ptype: Glynn on this thread when
/// ptype is "glynn", or when ptype is empty and n_threads is 1 or 2; otherwise Ryser over
/// n_threads tasks (0: one per hardware thread). Integer matrices always take Ryser, and refuse an
/// explicit "glynn". Throws std::invalid_argument as its kernels do and for a negative n_threads.
template <typename T>
T permanent(const T* A, int n, int n_threads, const std::string& ptype,
            const std::function<void()>& interrupt = {});

extern template double multiply_row<double>(const double*, int);
extern template std::complex<double> multiply_row<std::complex<double>>(const std::complex<double>*,
                                                                        int);
extern template double permanent_glynn<double>(const double*, int,
                                               const std::function<void()>&);
extern template std::complex<double> permanent_glynn<std::complex<double>>(
    const std::complex<double>*, int, const std::function<void()>&);
extern template std::int64_t permanent_ryser_range<std::int64_t>(const std::int64_t*,
                                                                 std::uint64_t, std::uint64_t, int);
extern template double permanent_ryser_range<double>(const double*, std::uint64_t, std::uint64_t,
                                                     int);
extern template std::complex<double> permanent_ryser_range<std::complex<double>>(
    const std::complex<double>*, std::uint64_t, std::uint64_t, int);
extern template std::int64_t permanent_ryser_mt<std::int64_t>(const std::int64_t*, int, int,
                                                              const std::function<void()>&);
extern template double permanent_ryser_mt<double>(const double*, int, int,
                                                  const std::function<void()>&);
extern template std::complex<double> permanent_ryser_mt<std::complex<double>>(
    const std::complex<double>*, int, int, const std::function<void()>&);
extern template std::int64_t permanent<std::int64_t>(const std::int64_t*, int, int,
                                                     const std::string&,
                                                     const std::function<void()>&);
extern template double permanent<double>(const double*, int, int, const std::string&,
                                         const std::function<void()>&);
extern template std::complex<double> permanent<std::complex<double>>(
    const std::complex<double>*, int, int, const std::string&, const std::function<void()>&);
