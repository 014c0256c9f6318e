#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

// The floating-point kernels on an explicit instruction set. The public functions of permanent.h
// take chosen_path(); tests take every available path and compare the results bit for bit, NaN
// against NaN of any sign and payload.
namespace permanent_detail {

/// One step of a Gray-code walk: the column that changes, whether it is subtracted from the row
/// sums (else added), and whether the new term enters the total with a minus sign.
struct gray_step {
    int column;
    bool minus;
    bool negative;
};

/// Step s >= 1 of Glynn's walk over the sign vectors: the reflected Gray code over columns
/// 0 .. n-2 changes column ctz(s), towards minus when that bit of s ^ (s >> 1) is set, and the
/// term of the vector reached has the sign (-1)^s.
inline gray_step glynn_step(std::uint64_t s) {
    const int column = __builtin_ctzll(s);
    return {column, (((s ^ (s >> 1)) >> column) & 1U) != 0, (s & 1U) != 0};
}

/// Subset k >= 1 of Ryser's walk differs from k - 1 in column ctz(k), which joins when that bit
/// of k ^ (k >> 1) is set; the term is negative when n - |S| is odd.
inline gray_step ryser_step(std::uint64_t k, int n) {
    const std::uint64_t gray = k ^ (k >> 1);
    const int column = __builtin_ctzll(k);
    return {column, ((gray >> column) & 1U) == 0, (n - __builtin_popcountll(gray)) % 2 != 0};
}

/// Thrown inside a worker thread that saw the stop flag; the driver that set the flag never hands
/// it on.
struct stopped : std::exception {
    const char* what() const noexcept override { return "stopped"; }
};

/// Cancellation of the long loops. `interrupt` runs only on the calling thread and may throw; its
/// exception leaves the kernel unchanged (the scratch buffers are freed on the way). A worker
/// thread sees `stop` instead and gives up with `stopped`. Both may be null.
struct canceller {
    const std::function<void()>* interrupt = nullptr;
    const std::atomic<bool>* stop = nullptr;

    void poll() const {
        if (interrupt != nullptr && *interrupt) {
            (*interrupt)();
        }
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            throw stopped();
        }
    }
};

/// Blocks of steps between two polls: a few microseconds of work at the smallest orders, well under
/// a millisecond at the largest, against a poll of a few nanoseconds.
constexpr std::uint64_t blocks_per_poll = 256;

/// Instruction sets the double and complex kernels are built for. Every path performs the same
/// IEEE operations in the same order (no fused multiply-add), so all give identical bits, except
/// that a NaN may differ in sign and payload: the operand order of a commutative instruction is
/// the compiler's, and it decides which NaN passes on.
enum class simd_path { scalar, avx2, avx512 };

/// Whether the AVX2 kernels are compiled in and this processor and its OS can run them.
bool avx2_available();

/// Whether the AVX-512 kernels (F, DQ and VL) are compiled in and this processor and its OS can
/// run them.
bool avx512_available();

/// The path of the public functions, decided once per process: scalar when the build forces it
/// (LUMICORDE_FORCE_SCALAR), otherwise the widest of AVX-512, AVX2 and scalar that the processor
/// runs.
simd_path chosen_path();

/// Every path this processor runs, scalar first; what the tests compare.
std::vector<simd_path> available_paths();

/// "scalar", "avx2" or "avx512".
const char* path_name(simd_path path);

/// Product of row[0..n-1] in multiply_row's order; an unavailable path falls back to scalar.
template <typename T>
T row_product(const T* row, int n, simd_path path);

/// Glynn's sum for 2 <= n <= 64, arguments checked by the caller.
template <typename T>
T glynn(const T* A, int n, simd_path path, const canceller& cancel = {});

/// Ryser's partial sum over start .. end - 1 for 1 <= n <= 64, start < end <= 2^n, checked by the
/// caller.
template <typename T>
T ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n, simd_path path,
              const canceller& cancel = {});

/// The n+1 row-deleted sub-permanents of the (n+1) x n matrix A into out, for n >= 2, in the order
/// of steps of sub_permanents (sub_permanents.h).
template <typename T>
void sub_permanents(const T* A, int n, T* out, simd_path path, const canceller& cancel = {});

}  // namespace permanent_detail
