#include "permanent/simd_kernels.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "permanent/aligned_buffer.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMICORDE_HAVE_AVX2_KERNELS 1
// GCC 12 reports its own AVX-512 intrinsics (their undefined pass-through operands) as using
// uninitialised values once inlined; nothing here reads an uninitialised value.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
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
    // a, b, c, d become the columns of the 4 x 4 matrix whose rows they were.
    static void transpose(vec& a, vec& b, vec& c, vec& d) {
        const vec r[4] = {a, b, c, d};
        vec* out[4] = {&a, &b, &c, &d};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) out[i]->x[j] = r[j].x[i];
        }
    }
    // Marks the lanes where x is NaN; any() tells whether a lane is marked.
    static vec nan_flags(const vec& flags, const vec& x) {
        vec f = flags;
        for (int i = 0; i < 4; ++i) {
            if (x.x[i] != x.x[i]) f.x[i] = 1.0;
        }
        return f;
    }
    static bool any(const vec& flags) {
        return flags.x[0] != 0.0 || flags.x[1] != 0.0 || flags.x[2] != 0.0 || flags.x[3] != 0.0;
    }
    // Out of line, so that it is compiled here, without any vector instruction set, wherever the
    // vector paths call it.
    __attribute__((noinline)) static std::complex<double> complex_times(std::complex<double> a,
                                                                         std::complex<double> b) {
        return a * b;
    }
};

// The block size does not change a bit of the results; the scalar twin keeps the AVX2 sizes.
template <typename T>
constexpr int steps_per_block = std::is_same_v<T, double> ? 8 : 4;
constexpr int sub_groups = 2;
template <typename T>
constexpr bool wide_kernels = false;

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
    LUMICORDE_KERNEL static void transpose(vec& a, vec& b, vec& c, vec& d) {
        const vec ab_lo = _mm256_unpacklo_pd(a, b);
        const vec ab_hi = _mm256_unpackhi_pd(a, b);
        const vec cd_lo = _mm256_unpacklo_pd(c, d);
        const vec cd_hi = _mm256_unpackhi_pd(c, d);
        a = _mm256_permute2f128_pd(ab_lo, cd_lo, 0x20);
        b = _mm256_permute2f128_pd(ab_hi, cd_hi, 0x20);
        c = _mm256_permute2f128_pd(ab_lo, cd_lo, 0x31);
        d = _mm256_permute2f128_pd(ab_hi, cd_hi, 0x31);
    }
    LUMICORDE_KERNEL static vec nan_flags(vec flags, vec x) {
        return _mm256_or_pd(flags, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
    }
    LUMICORDE_KERNEL static bool any(vec flags) { return _mm256_movemask_pd(flags) != 0; }
    // (a + bi)(c + di) as std::complex computes it, ac - bd and ad + bc with one rounding each,
    // and its recovery of infinities when both parts come out NaN.
    LUMICORDE_KERNEL static std::complex<double> complex_times(std::complex<double> a,
                                                               std::complex<double> b) {
        // Built from registers: loading a std::complex just written part by part would stall on
        // the store buffer.
        const __m128d ac_bc = _mm_mul_pd(_mm_set_pd(a.imag(), a.real()), _mm_set1_pd(b.real()));
        const __m128d bd_ad = _mm_mul_pd(_mm_set_pd(a.real(), a.imag()), _mm_set1_pd(b.imag()));
        const __m128d product = _mm_addsub_pd(ac_bc, bd_ad);
        if (_mm_movemask_pd(_mm_cmpunord_pd(product, product)) == 3) {
            return scalar_kernels::ops::complex_times(a, b);
        }
        return {_mm_cvtsd_f64(product), _mm_cvtsd_f64(_mm_unpackhi_pd(product, product))};
    }
};

// Steps per block (doubles, complex): enough independent chains of products to cover the latency
// of a vector multiplication, few enough that the chains stay in the sixteen registers.
// Measured on a Zen 4 core: 8 and 4 beat 4 and 8, 12 and 6, and 6 and 2. Measured again on a
// Xeon with AVX-512 (two 512-bit FMA ports, 2.97 GHz) at n = 20 and 24: 8 and 4 (or 6 and 6,
// within the noise) beat 6 and 2, 12 and 4, 16 and 8; past 8 chains the sums of the block no
// longer stay in registers.
template <typename T>
constexpr int steps_per_block = std::is_same_v<T, double> ? 8 : 4;
// Sub-permanent blocks of two groups of four steps: two independent chains of products per row.
// Measured on the AVX-512 Xeon at n = 20 (complex, doubles): 15.1 and 6.3 ms against 18.8 and 8.4
// with one group (the chains wait on their own latency), 15.8 and 6.5 with three, 18.0 and 6.7
// with four.
constexpr int sub_groups = 2;
template <typename T>
constexpr bool wide_kernels = false;

#include "permanent/simd_kernels_body.h"
#undef LUMICORDE_KERNEL

}  // namespace avx2_kernels

namespace avx512_kernels {

// The AVX2 vectors and the same body, with thirty-two registers, and 512-bit registers for the
// complex steps (wide_steps below). No FMA, as above.
#define LUMICORDE_KERNEL __attribute__((target("avx512f,avx512dq,avx512vl")))

using ops = avx2_kernels::ops;

// Steps per block, measured on a Xeon with AVX-512 (two 512-bit FMA ports, 2.97 GHz) at n = 20
// and 24. Complex numbers: 8 steps, two registers of four steps' chains, 23 GFLOP/s against 20
// with 4 steps (one register: the chain of products waits on its own latency) and 22.7 with 12
// or 16 (the block's sums spill). Doubles keep 256-bit vectors: putting two steps in one 512-bit
// register costs two shuffles per pair of steps on the one port that shuffles 512-bit vectors
// and also multiplies, which outweighs the halved multiplications (13.6 against 15.5 GFLOP/s);
// with them, 8 steps beat 12 (15.1) and 16 (10.7), whose sums spill again.
template <typename T>
constexpr int steps_per_block = 8;
constexpr int sub_groups = 2;
template <typename T>
constexpr bool wide_kernels = !std::is_same_v<T, double>;

#include "permanent/simd_kernels_body.h"

using wide = __m512d;

LUMICORDE_KERNEL inline wide join(__m256d low, __m256d high) {
    return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
}

// Complex numbers: the split form of apply_steps_paired, four steps per register: the low half
// holds steps 4q and 4q + 1 exactly as apply_steps_paired lays out a pair, the high half steps
// 4q + 2 and 4q + 3. The sums run two vectors (four complex rows) at a time as for doubles.
template <int K>
LUMICORDE_KERNEL void wide_steps(const double* cols, std::size_t stride, int n,
                                 const gray_step* steps, double* rows,
                                 std::complex<double>& total) {
    constexpr int quads = K / 4;
    const double* col[K];
    step_columns<K>(cols, stride, n, steps, col);
    const std::size_t chained = static_cast<std::size_t>(n / 2) * 4;
    wide re[quads];
    wide im[quads];
    std::size_t x = 0;
    if ((chained / 4) % 2 == 1) {
        __m256d sum = _mm256_loadu_pd(rows);
#pragma GCC unroll 8
        for (int q = 0; q < quads; ++q) {
            const __m256d s0 = sum = _mm256_add_pd(sum, _mm256_loadu_pd(col[4 * q]));
            const __m256d s1 = sum = _mm256_add_pd(sum, _mm256_loadu_pd(col[4 * q + 1]));
            const __m256d s2 = sum = _mm256_add_pd(sum, _mm256_loadu_pd(col[4 * q + 2]));
            sum = _mm256_add_pd(sum, _mm256_loadu_pd(col[4 * q + 3]));
            const wide first = join(s0, s2);
            const wide second = join(s1, sum);
            re[q] = _mm512_unpacklo_pd(first, second);
            im[q] = _mm512_unpackhi_pd(first, second);
        }
        _mm256_storeu_pd(rows, sum);
        x = 4;
    }
    bool started = x != 0;
    for (; x < chained; x += 8) {
        wide sum = _mm512_loadu_pd(rows + x);
#pragma GCC unroll 8
        for (int q = 0; q < quads; ++q) {
            const wide s0 = sum = _mm512_add_pd(sum, _mm512_loadu_pd(col[4 * q] + x));
            const wide s1 = sum = _mm512_add_pd(sum, _mm512_loadu_pd(col[4 * q + 1] + x));
            const wide s2 = sum = _mm512_add_pd(sum, _mm512_loadu_pd(col[4 * q + 2] + x));
            sum = _mm512_add_pd(sum, _mm512_loadu_pd(col[4 * q + 3] + x));
            const wide first_low = _mm512_shuffle_f64x2(s0, s2, 0x44);
            const wide second_low = _mm512_shuffle_f64x2(s1, sum, 0x44);
            const wide first_high = _mm512_shuffle_f64x2(s0, s2, 0xEE);
            const wide second_high = _mm512_shuffle_f64x2(s1, sum, 0xEE);
            wide c = _mm512_unpacklo_pd(first_low, second_low);
            wide d = _mm512_unpackhi_pd(first_low, second_low);
            if (started) {
                const wide next_re = _mm512_sub_pd(_mm512_mul_pd(re[q], c), _mm512_mul_pd(im[q], d));
                im[q] = _mm512_add_pd(_mm512_mul_pd(re[q], d), _mm512_mul_pd(im[q], c));
                re[q] = next_re;
            } else {
                re[q] = c;
                im[q] = d;
            }
            c = _mm512_unpacklo_pd(first_high, second_high);
            d = _mm512_unpackhi_pd(first_high, second_high);
            const wide next_re = _mm512_sub_pd(_mm512_mul_pd(re[q], c), _mm512_mul_pd(im[q], d));
            im[q] = _mm512_add_pd(_mm512_mul_pd(re[q], d), _mm512_mul_pd(im[q], c));
            re[q] = next_re;
        }
        _mm512_storeu_pd(rows + x, sum);
        started = true;
    }
    const bool has_tail = chained < stride;
    if (has_tail) {
        store_step_sums<K>(col, chained, stride, rows);
    }
    // lane0 * lane1 of all four steps at once by the plain formula, with lane1 brought beside
    // lane0; std::complex decides wherever that gives NaN in both parts.
    std::complex<double> p[K];
    for (int q = 0; q < quads; ++q) {
        const wide re1 = _mm512_shuffle_f64x2(re[q], re[q], 0xB1);
        const wide im1 = _mm512_shuffle_f64x2(im[q], im[q], 0xB1);
        const wide pr = _mm512_sub_pd(_mm512_mul_pd(re[q], re1), _mm512_mul_pd(im[q], im1));
        const wide pi = _mm512_add_pd(_mm512_mul_pd(re[q], im1), _mm512_mul_pd(im[q], re1));
        const unsigned nan = _mm512_cmp_pd_mask(pr, pr, _CMP_UNORD_Q) &
                             _mm512_cmp_pd_mask(pi, pi, _CMP_UNORD_Q);
        alignas(64) double r[8];
        alignas(64) double i[8];
        _mm512_store_pd(r, pr);
        _mm512_store_pd(i, pi);
        for (int h = 0; h < 4; ++h) {
            const int k = 4 * q + h;
            const int at = (h / 2) * 4 + h % 2;
            if ((nan >> at) & 1U) {
                alignas(64) double lr[8];
                alignas(64) double li[8];
                _mm512_store_pd(lr, re[q]);
                _mm512_store_pd(li, im[q]);
                p[k] = times(std::complex<double>(lr[at], li[at]),
                             std::complex<double>(lr[at + 2], li[at + 2]));
            } else {
                p[k] = std::complex<double>(r[at], i[at]);
            }
            if (has_tail) {
                const double* tail = rows + static_cast<std::size_t>(k + 1) * stride + chained;
                p[k] = times(p[k], std::complex<double>(tail[0], tail[1]));
            }
        }
    }
    add_terms<std::complex<double>, K>(p, steps[0].negative, total);
}

#undef LUMICORDE_KERNEL

}  // namespace avx512_kernels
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

bool avx512_available() {
#if LUMICORDE_HAVE_AVX2_KERNELS
    static const bool available = [] {
        __builtin_cpu_init();
        return avx2_available() && __builtin_cpu_supports("avx512f") != 0 &&
               __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vl") != 0;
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
    static const simd_path path = avx512_available() ? simd_path::avx512
                                  : avx2_available() ? simd_path::avx2
                                                     : simd_path::scalar;
    return path;
#endif
}

std::vector<simd_path> available_paths() {
    std::vector<simd_path> paths = {simd_path::scalar};
    if (avx2_available()) {
        paths.push_back(simd_path::avx2);
    }
    if (avx512_available()) {
        paths.push_back(simd_path::avx512);
    }
    return paths;
}

const char* path_name(simd_path path) {
    switch (path) {
        case simd_path::avx512:
            return "avx512";
        case simd_path::avx2:
            return "avx2";
        default:
            return "scalar";
    }
}

namespace {

// A path the processor cannot run falls back to scalar.
simd_path usable(simd_path path) {
    if (path == simd_path::avx512 && avx512_available()) {
        return path;
    }
    if (path == simd_path::avx2 && avx2_available()) {
        return path;
    }
    return simd_path::scalar;
}

}  // namespace

#if LUMICORDE_HAVE_AVX2_KERNELS
#define LUMICORDE_DISPATCH(call)                 \
    switch (usable(path)) {                      \
        case simd_path::avx512:                  \
            return avx512_kernels::call;         \
        case simd_path::avx2:                    \
            return avx2_kernels::call;           \
        default:                                 \
            return scalar_kernels::call;         \
    }
#else
#define LUMICORDE_DISPATCH(call) \
    (void)path;                  \
    return scalar_kernels::call;
#endif

template <typename T>
T row_product(const T* row, int n, simd_path path) {
    LUMICORDE_DISPATCH(row_product(row, n))
}

template <typename T>
T glynn(const T* A, int n, simd_path path, const canceller& cancel) {
    LUMICORDE_DISPATCH(glynn(A, n, cancel))
}

template <typename T>
T ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n, simd_path path,
              const canceller& cancel) {
    LUMICORDE_DISPATCH(ryser_range(A, start, end, n, cancel))
}

template <typename T>
void sub_permanents(const T* A, int n, T* out, simd_path path, const canceller& cancel) {
    LUMICORDE_DISPATCH(sub_permanents(A, n, out, cancel))
}

#undef LUMICORDE_DISPATCH

template double row_product<double>(const double*, int, simd_path);
template std::complex<double> row_product<std::complex<double>>(const std::complex<double>*, int,
                                                                simd_path);
template double glynn<double>(const double*, int, simd_path, const canceller&);
template std::complex<double> glynn<std::complex<double>>(const std::complex<double>*, int,
                                                          simd_path, const canceller&);
template double ryser_range<double>(const double*, std::uint64_t, std::uint64_t, int, simd_path,
                                    const canceller&);
template std::complex<double> ryser_range<std::complex<double>>(const std::complex<double>*,
                                                                std::uint64_t, std::uint64_t, int,
                                                                simd_path, const canceller&);
template void sub_permanents<double>(const double*, int, double*, simd_path, const canceller&);
template void sub_permanents<std::complex<double>>(const std::complex<double>*, int,
                                                   std::complex<double>*, simd_path,
                                                   const canceller&);

}  // namespace permanent_detail
