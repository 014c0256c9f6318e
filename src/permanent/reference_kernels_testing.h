/*
 * Scalar, one-operation-at-a-time versions of the row products, Glynn's Gray-code walk, Ryser over
 * a subset range, the blockwise Ryser sum and the row-deleted sub-permanents, which the tests
 * compare bit for bit with the fast paths. ryser_mt splits the subsets into blocks of
 * 2^ryser_block_bits(n) and sums ryser_range over them in order, so its bits cannot depend on a
 * task count. ryser_range keeps its column list through dec2idxarr, and Glynn and sub_permanents
 * share the focus-pointer walk with its column-sign bytes.
 */
#pragma once

// Plain transcriptions of the kernels' steps, one operation at a time and in the documented
// order, for the tests: every fast path must reproduce them to the last bit, and give NaN where
// they give NaN (its sign and payload are the compiler's).

#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "permanent/permanent.h"

namespace reference {

using cx = std::complex<double>;

// Below four entries a plain left-to-right chain; from four on, lane r multiplies entries r, r +
// 4, r + 8 and so on, the lanes join as (l0 l2)(l1 l3), and the leftover entries follow. At n = 5:
// ((r0 r2)(r1 r3)) r4.
inline double row_product(const double* row, int n) {
    if (n < 4) {
        double p = 1.0;
        for (int i = 0; i < n; ++i) p = p * row[i];
        return p;
    }
    double lane[4] = {row[0], row[1], row[2], row[3]};
    const int blocks = n / 4;
    for (int q = 1; q < blocks; ++q) {
        for (int r = 0; r < 4; ++r) lane[r] = lane[r] * row[4 * q + r];
    }
    double p = (lane[0] * lane[2]) * (lane[1] * lane[3]);
    for (int i = 4 * blocks; i < n; ++i) p = p * row[i];
    return p;
}

// The textbook formula with one product per operand pair, without the infinity recovery that
// std::complex's operator* may apply.
inline cx plain_product(cx a, cx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Even entries chain in lane0 and odd ones in lane1, each step by the plain formula; only the join
// and the odd last entry use std::complex. At n = 5: lane0 = r0 r2, lane1 = r1 r3, then (lane0
// lane1) r4.
inline cx row_product(const cx* row, int n) {
    if (n == 0) return cx(1.0);
    if (n == 1) return row[0];
    cx lane0 = row[0];
    cx lane1 = row[1];
    for (int i = 2; i <= n - 2; i += 2) {
        lane0 = plain_product(lane0, row[i]);
        lane1 = plain_product(lane1, row[i + 1]);
    }
    cx p = lane0 * lane1;
    if (n % 2 == 1) p = p * row[n - 1];
    return p;
}

// Glynn with the focus-pointer Gray code and column-sign bytes.
template <typename T>
T glynn(const T* A, int n) {
    if (n == 1) return A[0];
    std::vector<T> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        T sum = A[i * n];
        for (int j = 1; j < n; ++j) sum = sum + A[i * n + j];
        // Every column starts at +1/2; subtracting a column turns its coefficient to -1/2, and
        // adding it back restores +1/2.
        v[static_cast<std::size_t>(i)] = sum * 0.5;
    }
    T total = row_product(v.data(), n);
    std::vector<unsigned char> sign(static_cast<std::size_t>(n), 1);
    std::vector<int> f(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) f[static_cast<std::size_t>(i)] = i;
    int j = 0;
    for (;;) {
        const std::size_t uj = static_cast<std::size_t>(j);
        if (sign[uj] == 1) {
            for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)] - A[i * n + j];
            sign[uj] = 0;
        } else {
            for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)] + A[i * n + j];
            sign[uj] = 1;
        }
        // Each step flips exactly one sign, so the terms alternate: j = 0 falls on the odd steps,
        // which subtract, and every other column on the even ones, which add.
        const T p = row_product(v.data(), n);
        int next;
        if (j > 0) {
            total = total + p;
            f[uj] = f[uj + 1];
            f[uj + 1] = j + 1;
            next = 0;
        } else {
            total = total - p;
            next = f[1];
            f[1] = 1;
        }
        // Column n - 1 never flips, so the walk covers 2^(n-1) sign vectors; the final doubling
        // accounts for the other half.
        if (next == n - 1) break;
        j = next;
    }
    return total * 2.0;
}

// Unsigned, so products wrap modulo 2^64 instead of overflowing.
inline std::uint64_t integer_row_product(const std::uint64_t* r, int n) {
    std::uint64_t p = 1;
    for (int i = 0; i < n; ++i) p = p * r[i];
    return p;
}

// Ryser over one range, following the column list of dec2idxarr.
template <typename T>
T ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n) {
    using sum_type = std::conditional_t<std::is_same_v<T, std::int64_t>, std::uint64_t, T>;
    std::vector<int> idx(static_cast<std::size_t>(n));
    std::vector<sum_type> r(static_cast<std::size_t>(n), sum_type(0));
    sum_type sum = sum_type(0);
    // An empty range, such as start 1 and end 0, gives zero.
    if (start >= end) return T(0);
    int count = 0;
    for (std::uint64_t k = start; k < end; ++k) {
        const std::uint64_t g = k ^ (k >> 1);
        int delta = 0;
        // delta is +(c + 1) when column c joins, -(c + 1) when it leaves, and 0 when the list is
        // rebuilt and the row sums are formed again.
        const int newcount = dec2idxarr(idx.data(), delta, g, count);
        for (int i = 0; i < n; ++i) {
            sum_type& ri = r[static_cast<std::size_t>(i)];
            if (delta > 0) {
                ri = ri + sum_type(A[i * n + delta - 1]);
            } else if (delta < 0) {
                ri = ri - sum_type(A[i * n - delta - 1]);
            } else {
                ri = sum_type(0);
                for (int m = 0; m < newcount; ++m) ri = ri + sum_type(A[i * n + idx[static_cast<std::size_t>(m)]]);
            }
        }
        sum_type p;
        if constexpr (std::is_same_v<T, std::int64_t>) {
            p = integer_row_product(r.data(), n);
        } else {
            p = row_product(r.data(), n);
        }
        // The subset's sign is (-1)^(n - |S|).
        sum = (n - newcount) % 2 == 0 ? sum + p : sum - p;
        count = newcount;
    }
    return T(sum);
}

// The threaded driver's blocks, one after another on this thread; the task count does not enter.
template <typename T>
T ryser_mt(const T* A, int n) {
    const int bits = ryser_block_bits(n);
    const std::uint64_t total = std::uint64_t{1} << n;
    using sum_type = std::conditional_t<std::is_same_v<T, std::int64_t>, std::uint64_t, T>;
    sum_type sum = sum_type(0);
    for (std::uint64_t start = 0; start < total; start += std::uint64_t{1} << bits) {
        const std::uint64_t end = start + (std::uint64_t{1} << bits);
        // The empty subset k = 0 is skipped. Below order 14 there is one block, so n = 3 sums [1,
        // 8) at once.
        sum = sum + static_cast<sum_type>(ryser_range(A, start == 0 ? 1 : start, end, n));
    }
    return static_cast<T>(sum);
}

}  // namespace reference

namespace reference {

// The row-deleted sub-permanents, step by step with focus pointers and column-sign bytes.
template <typename T>
void sub_permanents(const T* A, int n, T* out) {
    // A has n + 1 rows of n columns; out[r] receives the permanent with row r removed.
    const std::size_t cols = static_cast<std::size_t>(n);
    const std::size_t rows = cols + 1;
    std::vector<T> v(rows);
    std::vector<T> p(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        T sum = A[i * cols];
        for (std::size_t j = 1; j < cols; ++j) sum = sum + A[i * cols + j];
        v[i] = sum * 0.5;
    }
    auto prefix = [&] {
        T running = T(1);
        for (std::size_t i = 0; i < rows; ++i) {
            running = running * v[i];
            p[i] = running;
        }
    };
    prefix();
    // Prefix products from the top and a suffix chain h from the bottom: out[r] gets the product
    // of every row but r.
    out[cols] = p[cols - 1];
    T h = v[cols];
    for (std::size_t r = cols - 1; r >= 1; --r) {
        out[r] = h * p[r - 1];
        h = h * v[r];
    }
    out[0] = h;
    std::vector<unsigned char> sign(cols, 1);
    std::vector<int> f(cols);
    for (std::size_t i = 0; i < cols; ++i) f[i] = static_cast<int>(i);
    // s marks a negative term next; the first flipped vector has one minus sign.
    bool s = true;
    std::size_t j = 0;
    for (;;) {
        for (std::size_t i = 0; i < rows; ++i) {
            v[i] = sign[j] == 1 ? v[i] - A[i * cols + j] : v[i] + A[i * cols + j];
        }
        sign[j] = sign[j] == 1 ? 0 : 1;
        prefix();
        T F = v[cols];
        if (s) {
            // Negating F carries the sign into every term built from the suffix chain.
            F = -F;
            out[cols] = out[cols] - p[cols - 1];
        } else {
            out[cols] = out[cols] + p[cols - 1];
        }
        for (std::size_t r = cols - 1; r >= 1; --r) {
            out[r] = out[r] + F * p[r - 1];
            F = F * v[r];
        }
        out[0] = out[0] + F;
        std::size_t next;
        if (j > 0) {
            f[j] = f[j + 1];
            f[j + 1] = static_cast<int>(j + 1);
            next = 0;
        } else {
            next = static_cast<std::size_t>(f[1]);
            f[1] = 1;
        }
        s = !s;
        if (next == cols - 1) break;
        j = next;
    }
    for (std::size_t r = 0; r < rows; ++r) out[r] = out[r] * 2.0;
}

}  // namespace reference
