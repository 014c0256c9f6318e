#pragma once

#include <complex>
#include <cstdint>

// The floating-point kernels on an explicit instruction set. The public functions of permanent.h
// take chosen_path(); tests take every available path and compare the results bit for bit.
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

/// Instruction sets the double and complex kernels are built for. Every path performs the same
/// IEEE operations in the same order (no fused multiply-add), so all give identical bits.
enum class simd_path { scalar, avx2 };

/// Whether the AVX2 kernels are compiled in and this processor and its OS can run them.
bool avx2_available();

/// The path of the public functions, decided once per process: scalar when the build forces it
/// (LUMICORDE_FORCE_SCALAR) or the processor lacks AVX2, otherwise AVX2.
simd_path chosen_path();

/// Product of row[0..n-1] in multiply_row's order; an unavailable path falls back to scalar.
template <typename T>
T row_product(const T* row, int n, simd_path path);

/// Glynn's sum for 2 <= n <= 64, arguments checked by the caller.
template <typename T>
T glynn(const T* A, int n, simd_path path);

/// Ryser's partial sum over start .. end - 1 for 1 <= n <= 64, start < end <= 2^n, checked by the
/// caller.
template <typename T>
T ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n, simd_path path);

}  // namespace permanent_detail
