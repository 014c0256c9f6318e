#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>

#include "state/fs_array.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Kernels of fs_map::compute_slos_layer over an index table of B-byte entries. Both add, for every
// row i and mode j in that order, in[i] x u[j] to out[entry(i, j)], the product being the
// standard complex product, recovery of infinities included; the vector kernel gives the same
// bits as the scalar one.
namespace fs_detail {

template <int B>
inline std::uint64_t load_entry(const unsigned char* p) {
    // The table is little-endian whatever the host.
    std::uint64_t v = 0;
    for (int b = B - 1; b >= 0; --b) v = (v << 8) | p[b];
    return v;
}

template <int B>
constexpr std::uint64_t empty_entry() {
    return (std::uint64_t{1} << (8 * B)) - 1;
}

template <int B>
void slos_layer_scalar(const unsigned char* table, int m, const std::complex<double>* u,
                       std::complex<double>* out, const std::complex<double>* in,
                       std::uint64_t rows) {
    const std::size_t row_bytes = static_cast<std::size_t>(m) * B;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const unsigned char* row = table + i * row_bytes;
        const std::complex<double> a = in[i];
        for (int j = 0; j < m; ++j) {
            const std::uint64_t t = load_entry<B>(row + static_cast<std::size_t>(j) * B);
            if (t == empty_entry<B>() || t == fs_npos) continue;
            out[t] += a * u[j];
        }
    }
}

#if defined(__SSE2__)
// SSE2 belongs to every x86-64 processor, so this path needs no run-time check. With u = (c, d)
// and a = (x, y), the product is x (c, d) + y (-d, c): the same roundings as the textbook
// (xc - yd, xd + yc), as negation is exact. The standard product differs from the textbook one
// only where both parts come out NaN, which finite factors cannot give (both would need
// overflowing terms, xc and yd of one sign and xd and yc of opposite signs); rows with a
// non-finite factor therefore check every product and let std::complex form it again.
template <int B, bool Checked>
inline void slos_row_sse2(const unsigned char* row, int m, const __m128d* uu, const __m128d* vv,
                          const std::complex<double>* u, std::complex<double> a,
                          std::complex<double>* out) {
    const __m128d x = _mm_set1_pd(a.real());
    const __m128d y = _mm_set1_pd(a.imag());
    for (int j = 0; j < m; ++j) {
        const std::uint64_t t = load_entry<B>(row + static_cast<std::size_t>(j) * B);
        if (t == empty_entry<B>() || t == fs_npos) continue;
        __m128d w = _mm_add_pd(_mm_mul_pd(x, uu[j]), _mm_mul_pd(y, vv[j]));
        if (Checked && _mm_movemask_pd(_mm_cmpunord_pd(w, w)) == 3) {
            const std::complex<double> z = a * u[j];
            w = _mm_set_pd(z.imag(), z.real());
        }
        double* o = reinterpret_cast<double*>(out + t);
        _mm_storeu_pd(o, _mm_add_pd(_mm_loadu_pd(o), w));
    }
}

template <int B>
void slos_layer_sse2(const unsigned char* table, int m, const std::complex<double>* u,
                     std::complex<double>* out, const std::complex<double>* in,
                     std::uint64_t rows) {
    __m128d uu[64];
    __m128d vv[64];
    bool u_finite = true;
    for (int j = 0; j < m; ++j) {
        uu[j] = _mm_set_pd(u[j].imag(), u[j].real());
        vv[j] = _mm_set_pd(u[j].real(), -u[j].imag());
        u_finite = u_finite && std::isfinite(u[j].real()) && std::isfinite(u[j].imag());
    }
    const std::size_t row_bytes = static_cast<std::size_t>(m) * B;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const unsigned char* row = table + i * row_bytes;
        if (u_finite && std::isfinite(in[i].real()) && std::isfinite(in[i].imag())) {
            slos_row_sse2<B, false>(row, m, uu, vv, u, in[i], out);
        } else {
            slos_row_sse2<B, true>(row, m, uu, vv, u, in[i], out);
        }
    }
}
#endif

}  // namespace fs_detail
