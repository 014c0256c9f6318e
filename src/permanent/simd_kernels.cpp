#include "permanent/simd_kernels.h"

#include <complex>
#include <cstddef>
#include <cstdint>

#include "permanent/aligned_buffer.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMICORDE_HAVE_AVX2_KERNELS 1
#include <immintrin.h>
#else
#define LUMICORDE_HAVE_AVX2_KERNELS 0
#endif

namespace permanent_detail {

namespace scalar_kernels {

// Four doubles handled one by one: the portable twin of the vector operations below, with the
// same operations on the same operands.
struct ops {
    struct vec {
        double x[4];
    };
    static vec load(const double* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static void store(double* p, const vec& v) {
        for (int i = 0; i < 4; ++i) p[i] = v.x[i];
    }
    static vec add(const vec& a, const vec& b) {
        return {{a.x[0] + b.x[0], a.x[1] + b.x[1], a.x[2] + b.x[2], a.x[3] + b.x[3]}};
    }
    static vec sub(const vec& a, const vec& b) {
        return {{a.x[0] - b.x[0], a.x[1] - b.x[1], a.x[2] - b.x[2], a.x[3] - b.x[3]}};
    }
    static vec mul(const vec& a, const vec& b) {
        return {{a.x[0] * b.x[0], a.x[1] * b.x[1], a.x[2] * b.x[2], a.x[3] * b.x[3]}};
    }
    // Two complex products (a + bi)(c + di) = (ac - bd) + (ad + bc)i.
    static vec cmul(const vec& a, const vec& b) {
        return {{a.x[0] * b.x[0] - a.x[1] * b.x[1], a.x[1] * b.x[0] + a.x[0] * b.x[1],
                 a.x[2] * b.x[2] - a.x[3] * b.x[3], a.x[3] * b.x[2] + a.x[2] * b.x[3]}};
    }
    static double combine(const vec& v) { return (v.x[0] * v.x[2]) * (v.x[1] * v.x[3]); }
    static vec unpacklo(const vec& a, const vec& b) { return {{a.x[0], b.x[0], a.x[2], b.x[2]}}; }
    static vec unpackhi(const vec& a, const vec& b) { return {{a.x[1], b.x[1], a.x[3], b.x[3]}}; }
};

#define LUMICORDE_KERNEL
#include "permanent/simd_kernels_body.h"
#undef LUMICORDE_KERNEL

}  // namespace scalar_kernels

#if LUMICORDE_HAVE_AVX2_KERNELS
namespace avx2_kernels {

// No FMA: fusing a multiplication into an addition rounds once instead of twice and would change
// the last bits that the scalar twin and every other processor produce.
#define LUMICORDE_KERNEL __attribute__((target("avx2")))

struct ops {
    using vec = __m256d;
    // Unaligned loads cost nothing extra on aligned data, and multiply_row is public.
    LUMICORDE_KERNEL static vec load(const double* p) { return _mm256_loadu_pd(p); }
    LUMICORDE_KERNEL static void store(double* p, vec v) { _mm256_storeu_pd(p, v); }
    LUMICORDE_KERNEL static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
    LUMICORDE_KERNEL static vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
    LUMICORDE_KERNEL static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
    // (a + bi)(c + di) for both lanes: [ac, bc] and [bd, ad], then addsub subtracts in the real
    // and adds in the imaginary places, which is the sign vector (1, -1, 1, -1) applied within
    // the addition; the bits are those of the plain formula.
    LUMICORDE_KERNEL static vec cmul(vec a, vec b) {
        const vec b_re = _mm256_movedup_pd(b);
        const vec b_im = _mm256_permute_pd(b, 0xF);
        const vec a_swapped = _mm256_permute_pd(a, 0x5);
        return _mm256_addsub_pd(_mm256_mul_pd(a, b_re), _mm256_mul_pd(a_swapped, b_im));
    }
    // (lane0 * lane2) * (lane1 * lane3).
    LUMICORDE_KERNEL static double combine(vec v) {
        const __m128d m = _mm_mul_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(_mm_mul_sd(m, _mm_unpackhi_pd(m, m)));
    }
    // [a0, b0, a2, b2] and [a1, b1, a3, b3].
    LUMICORDE_KERNEL static vec unpacklo(vec a, vec b) { return _mm256_unpacklo_pd(a, b); }
    LUMICORDE_KERNEL static vec unpackhi(vec a, vec b) { return _mm256_unpackhi_pd(a, b); }
};

#include "permanent/simd_kernels_body.h"
#undef LUMICORDE_KERNEL

}  // namespace avx2_kernels
#endif

bool avx2_available() {
#if LUMICORDE_HAVE_AVX2_KERNELS
    // The check includes the OS's saving of the vector registers.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
#else
    return false;
#endif
}

simd_path chosen_path() {
#ifdef LUMICORDE_FORCE_SCALAR
    return simd_path::scalar;
#else
    static const simd_path path = avx2_available() ? simd_path::avx2 : simd_path::scalar;
    return path;
#endif
}

namespace {

bool use_avx2(simd_path path) { return path == simd_path::avx2 && avx2_available(); }

}  // namespace

template <typename T>
T row_product(const T* row, int n, simd_path path) {
#if LUMICORDE_HAVE_AVX2_KERNELS
    if (use_avx2(path)) {
        return avx2_kernels::row_product(row, n);
    }
#endif
    (void)path;
    return scalar_kernels::row_product(row, n);
}

template <typename T>
T glynn(const T* A, int n, simd_path path) {
#if LUMICORDE_HAVE_AVX2_KERNELS
    if (use_avx2(path)) {
        return avx2_kernels::glynn(A, n);
    }
#endif
    (void)path;
    return scalar_kernels::glynn(A, n);
}

template <typename T>
T ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n, simd_path path) {
#if LUMICORDE_HAVE_AVX2_KERNELS
    if (use_avx2(path)) {
        return avx2_kernels::ryser_range(A, start, end, n);
    }
#endif
    (void)path;
    return scalar_kernels::ryser_range(A, start, end, n);
}

template double row_product<double>(const double*, int, simd_path);
template std::complex<double> row_product<std::complex<double>>(const std::complex<double>*, int,
                                                                simd_path);
template double glynn<double>(const double*, int, simd_path);
template std::complex<double> glynn<std::complex<double>>(const std::complex<double>*, int,
                                                          simd_path);
template double ryser_range<double>(const double*, std::uint64_t, std::uint64_t, int, simd_path);
template std::complex<double> ryser_range<std::complex<double>>(const std::complex<double>*,
                                                                std::uint64_t, std::uint64_t, int,
                                                                simd_path);

}  // namespace permanent_detail
