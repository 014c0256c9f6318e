#include "permanent/simd_kernels.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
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
// and 24 (complex Glynn of orders 11 to 32 walks the steps in the lanes instead, glynn_lanes
// below). Complex numbers: 8 steps, two registers of four steps' chains, 23 GFLOP/s against 20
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

// Complex Glynn at orders lane_min_order .. lane_max_order: the steps in the lanes.
//
// Every layout above keeps the rows in the lanes, so each step's sums have to be shuffled into a
// per-step form before the products, and on this processor 512-bit shuffles run on one port only
// (the one that also multiplies): that caps the row layout near a quarter of the peak. Here each
// of the eight lanes of a 512-bit register walks its own segment of S consecutive steps
// (lane_segment<NV>), with the real and the imaginary parts of every row in separate registers,
// so that the products need no shuffle at all. The segments of a block of 8 S steps start at
// multiples of S: after a segment's first step, step t of every lane changes the same column,
// ctz(t), and with the same sign, except at t = S / 2, where the even lanes subtract and the odd
// ones add (the bit above ctz(t) is then the lane's own lowest bit).
//
// The sums of a lane are a chain of additions in step order, so each lane needs the exact sums
// at its segment's start: an ordinary walk over all steps with the rows in the lanes (the same
// additions once more, a fifth of the work) stores them, one block ahead, and a transpose per
// block turns them into the lanes' form. Every lane then repeats the additions of its segment from there, which gives
// the walk's own bits, and forms the products by the plain formula, the even and the odd rows in
// two chains, as multiply_row does. The terms enter the total in step order one block later. The
// walk one block ahead and the additions into the total are spread over the rows of the next
// block's passes: both are chains of dependent additions, hidden behind the products.
//
// Measured on a Xeon with AVX-512 (two 512-bit FMA ports, 2.97 GHz) at n = 20 and 24, against
// 20.5 and 21.5 GFLOP/s for wide_steps: 30.5 and 31.5. Two steps per pass over the rows: four
// (26.9 at n = 24) keeps sixteen chains of products, and the chains spill. From order 11 on the
// lanes beat wide_steps (1.7 against 1.3 times AVX2 at n = 11, 1.1 against 1.35 at n = 10); this
// code needs at least two blocks. Up to 32 for the registers of the walk (NV).
//
// Where the rest of the time went, with the FP ports the limit: the steady loop's memory
// operations, the walk's 512-bit loads above all, cost about a third of a cycle each past a few
// per pass (15% of the loop), and a walk kept in memory from pass to pass 4-5% of the passes.
// Hence column 0 of the walk in registers (lane_pass), the walk in registers between passes from
// order 17 on, and segments as long as the tables allow: a block's transposes, its snapshots and
// its pass at step 0 weigh less the longer the segment. Segments of 16, 32 and 64 steps (column 0
// in registers) at n = 11, 12 / 13 / 14, 16 / 20 / 24 / 26 / 28, in GFLOP/s: 18.7, 24.0 / 28.1 /
// 31.2, 34.0 / 32.7 / 32.7 / 31.8 / 32.5 against 16.7, 22.3 / 27.5 / 32.0, 35.3 / 33.2 / 34.2 /
// 33.1 / 33.5 and 12.8, 18.3 / 26.2 / 31.0, 35.5 / 33.6 / 34.9 / 33.7 / 33.9: at small orders the
// first block's walk, on its own, weighs more. Column 1 in registers as well (room for it up to
// NV = 5) came within 1% at n = 20. All together: 36-37 GFLOP/s from n = 17 to 28, against 31.
template <int NV>
constexpr int lane_segment = NV <= 3 ? 16 : NV == 4 ? 32 : 64;
constexpr int lane_max_segment = 64;
// The side work of a pass (lane_pass): 16 steps of the walk and 16 terms, whatever the segment.
constexpr int lane_side_steps = 16;
constexpr int lane_min_order = 11;
constexpr int lane_max_order = 32;
// The fewest steps of an order with NV registers for the walk, in blocks.
template <int NV>
constexpr std::uint64_t lane_fewest_blocks =
    (std::uint64_t{1} << ((4 * NV - 3 > lane_min_order ? 4 * NV - 3 : lane_min_order) - 1)) /
    (8 * lane_segment<NV>);
static_assert(lane_fewest_blocks<3> >= 2 && lane_fewest_blocks<4> >= 2 &&
                  lane_fewest_blocks<5> >= 2 && lane_fewest_blocks<8> >= 2,
              "the first block's terms and the last block's are added apart");

LUMICORDE_KERNEL __attribute__((always_inline)) inline void lane_cmul(wide& re, wide& im, wide c,
                                                                       wide d) {
    const wide next_re = _mm512_sub_pd(_mm512_mul_pd(re, c), _mm512_mul_pd(im, d));
    im = _mm512_add_pd(_mm512_mul_pd(re, d), _mm512_mul_pd(im, c));
    re = next_re;
}

// Everything a block of lane steps works on. Sums and columns of the walk: stride doubles per
// column (a whole number of 512-bit vectors), the columns, then their negatives.
struct lane_job {
    int n;
    std::size_t stride;
    const double* cols;
    const wide* mixed;     // rows' entries of column S / 2's ctz: -a even, +a odd lanes
    wide* v;               // the lanes' sums, row r's real parts at 2 r, imaginary at 2 r + 1
    double* snapshots;     // the walk's sums at each segment start, one per lane
    double* products[2];   // a block's terms, lane l's of step t at lane_term_at(t, l)
    const double* sources[lane_max_segment];  // step t's signed column (t != 0, S / 2)
    // The walk's signed columns at the steps of a block. Only the block's first step and its
    // middle one (whose sign is the block number's lowest bit) depend on the block: one table for
    // even and one for odd blocks, the first entry set per block.
    const double* walk_columns[2][8 * lane_max_segment];
};

// The signed column that step s of the walk adds.
inline const double* lane_column(const double* cols, std::size_t stride, int n, std::uint64_t s) {
    const gray_step step = glynn_step(s);
    return cols + static_cast<std::size_t>(step.column) * stride +
           (step.minus ? static_cast<std::size_t>(n) * stride : 0);
}

// One step of the walk with the rows in the lanes, adding the signed column c.
template <int NV>
LUMICORDE_KERNEL __attribute__((always_inline)) inline void lane_walk(wide* sums, const double* c) {
#pragma GCC unroll 8
    for (int i = 0; i < NV; ++i) {
        sums[i] = _mm512_add_pd(sums[i], _mm512_load_pd(c + 8 * i));
    }
}

template <int NV>
LUMICORDE_KERNEL __attribute__((always_inline)) inline void lane_snapshot(const lane_job& job,
                                                                           const wide* sums,
                                                                           int lane) {
#pragma GCC unroll 8
    for (int i = 0; i < NV; ++i) {
        double* at = job.snapshots + static_cast<std::size_t>(lane) * job.stride + 8 * i;
        _mm512_store_pd(at, sums[i]);
    }
}

// The snapshots into the lanes' form: an 8 x 8 transpose per vector of the walk.
template <int NV>
LUMICORDE_KERNEL inline void lane_transpose(const lane_job& job) {
    for (int i = 0; i < NV; ++i) {
        wide r[8];
        for (int l = 0; l < 8; ++l) {
            r[l] = _mm512_load_pd(job.snapshots + static_cast<std::size_t>(l) * job.stride + 8 * i);
        }
        wide t[8];
        for (int l = 0; l < 8; l += 2) {
            t[l] = _mm512_unpacklo_pd(r[l], r[l + 1]);
            t[l + 1] = _mm512_unpackhi_pd(r[l], r[l + 1]);
        }
        // u[0]: elements 0 and 4 of rows 0-3, u[1]: 2 and 6, u[2]: 1 and 5, u[3]: 3 and 7; u[4..7]
        // the same for rows 4-7.
        wide u[8];
        for (int h = 0; h < 8; h += 4) {
            u[h] = _mm512_shuffle_f64x2(t[h], t[h + 2], 0x88);
            u[h + 1] = _mm512_shuffle_f64x2(t[h], t[h + 2], 0xDD);
            u[h + 2] = _mm512_shuffle_f64x2(t[h + 1], t[h + 3], 0x88);
            u[h + 3] = _mm512_shuffle_f64x2(t[h + 1], t[h + 3], 0xDD);
        }
        wide* out = job.v + 8 * i;
        out[0] = _mm512_shuffle_f64x2(u[0], u[4], 0x88);
        out[4] = _mm512_shuffle_f64x2(u[0], u[4], 0xDD);
        out[2] = _mm512_shuffle_f64x2(u[1], u[5], 0x88);
        out[6] = _mm512_shuffle_f64x2(u[1], u[5], 0xDD);
        out[1] = _mm512_shuffle_f64x2(u[2], u[6], 0x88);
        out[5] = _mm512_shuffle_f64x2(u[2], u[6], 0xDD);
        out[3] = _mm512_shuffle_f64x2(u[3], u[7], 0x88);
        out[7] = _mm512_shuffle_f64x2(u[3], u[7], 0xDD);
    }
}

// Where lane l's term of step t lies in a block's terms: interleaved (real, imaginary) pairs, the
// even lanes' and then the odd lanes' of each step, as the unpacking below leaves them.
inline std::size_t lane_term_at(int t, int l) {
    return static_cast<std::size_t>(t) * 16 + static_cast<std::size_t>(l & 1) * 8 +
           static_cast<std::size_t>(l >> 1) * 2;
}

// Step t's terms of the eight lanes into `out` (at lane_term_at(t, 0)): even chain times odd
// chain, then the last row when n is odd, by the plain formula; std::complex decides in any lane
// where a part comes out NaN (it differs only where both do).
LUMICORDE_KERNEL inline void lane_terms(wide ere, wide eim, wide ore, wide oim, wide lre, wide lim,
                                        bool odd, double* out) {
    wide pr = _mm512_sub_pd(_mm512_mul_pd(ere, ore), _mm512_mul_pd(eim, oim));
    wide pi = _mm512_add_pd(_mm512_mul_pd(ere, oim), _mm512_mul_pd(eim, ore));
    unsigned nan = _mm512_cmp_pd_mask(pr, pi, _CMP_UNORD_Q);
    if (odd) {
        const wide qr = _mm512_sub_pd(_mm512_mul_pd(pr, lre), _mm512_mul_pd(pi, lim));
        pi = _mm512_add_pd(_mm512_mul_pd(pr, lim), _mm512_mul_pd(pi, lre));
        pr = qr;
        nan |= _mm512_cmp_pd_mask(pr, pi, _CMP_UNORD_Q);
    }
    _mm512_store_pd(out, _mm512_unpacklo_pd(pr, pi));
    _mm512_store_pd(out + 8, _mm512_unpackhi_pd(pr, pi));
    if (nan != 0) {
        alignas(64) double x[6][8];
        const wide parts[6] = {ere, eim, ore, oim, lre, lim};
        for (int j = 0; j < 6; ++j) _mm512_store_pd(x[j], parts[j]);
        for (int l = 0; l < 8; ++l) {
            if ((nan >> l) & 1U) {
                std::complex<double> p = times(std::complex<double>(x[0][l], x[1][l]),
                                               std::complex<double>(x[2][l], x[3][l]));
                if (odd) {
                    p = times(p, std::complex<double>(x[4][l], x[5][l]));
                }
                double* at = out + lane_term_at(0, l);
                at[0] = p.real();
                at[1] = p.imag();
            }
        }
    }
}

// Row r's sums at steps t0 and t0 + 1 of every lane, from its sums before them in v, which then
// hold those of step t0 + 1. first0: step t0 is 0 (the sums are the snapshot); mixed0: step t0
// adds `mixed`, whose sign differs between even and odd lanes; otherwise it adds column src0.
template <bool first0, bool mixed0>
LUMICORDE_KERNEL __attribute__((always_inline)) inline void lane_row_steps(
    wide* v, const wide* mixed, const double* src0, const double* src1, int r, wide& re0,
    wide& im0, wide& re1, wide& im1) {
    wide re = v[2 * r];
    wide im = v[2 * r + 1];
    if constexpr (mixed0) {
        re = _mm512_add_pd(re, mixed[2 * r]);
        im = _mm512_add_pd(im, mixed[2 * r + 1]);
    } else if constexpr (!first0) {
        re = _mm512_add_pd(re, _mm512_set1_pd(src0[2 * r]));
        im = _mm512_add_pd(im, _mm512_set1_pd(src0[2 * r + 1]));
    }
    re0 = re;
    im0 = im;
    re1 = _mm512_add_pd(re, _mm512_set1_pd(src1[2 * r]));
    im1 = _mm512_add_pd(im, _mm512_set1_pd(src1[2 * r + 1]));
    v[2 * r] = re1;
    v[2 * r + 1] = im1;
}

// Steps t0 and t0 + 1 (t0 even) of every lane of a block, row by row, and the side work spread
// over the rows: steps `lane` * S + `first_side` + j (j < lane_side_steps) of the walk for the
// next block (with the signed columns `walk_columns`, when not null) and the terms of steps
// `first_side` + j of lane `lane` of the previous block (when `previous` is not null; `skip_first`
// leaves out the very first term, already in the total). first0: step t0 is 0 (the lanes' sums
// are the snapshot itself); mixed0: t0 is S / 2.
template <int NV, bool first0, bool mixed0, bool steady>
LUMICORDE_KERNEL __attribute__((always_inline)) inline void lane_pass(
    const lane_job& job, int t0, wide* walk, const double* const* walk_columns,
    const double* previous, bool skip_first, int lane, int first_side, __m128d& total) {
    const int n = job.n;
    const double* src0 = job.sources[t0];
    const double* src1 = job.sources[t0 + 1];
    wide* v = job.v;
    const auto row = [&](int r, wide& re0, wide& im0, wide& re1, wide& im1)
                         LUMICORDE_KERNEL __attribute__((always_inline)) {
        lane_row_steps<first0, mixed0>(v, job.mixed, src0, src1, r, re0, im0, re1, im1);
    };
    __m128d sum = total;
    const double* const* walk_at =
        walk_columns == nullptr ? nullptr
                                : walk_columns + lane * lane_segment<NV> + first_side;
    const double* terms =
        previous == nullptr ? nullptr : previous + lane_term_at(first_side, lane);
    // Every odd step of the walk changes column 0, subtracting it when the step is 1 modulo 4 and
    // adding it otherwise (x - a and x + (-a) are the same IEEE operation); keeping the column in
    // registers halves the walk's loads.
    wide column0[NV];
    if (steady || walk_at != nullptr) {
#pragma GCC unroll 8
        for (int i = 0; i < NV; ++i) column0[i] = _mm512_load_pd(job.cols + 8 * i);
    }
    // Side steps j and j + 1 (j even): the walk, its snapshot at a segment's start, and two terms,
    // the first positive (steps and segments start at even steps). minus: j is a multiple of 4.
    const auto side = [&](int j, bool skip, bool minus)
                          LUMICORDE_KERNEL __attribute__((always_inline)) {
        if (steady || walk_at != nullptr) {
            lane_walk<NV>(walk, walk_at[j]);
            if (j == 0 && first_side == 0) {
                lane_snapshot<NV>(job, walk, lane);
            }
#pragma GCC unroll 8
            for (int i = 0; i < NV; ++i) {
                walk[i] = minus ? _mm512_sub_pd(walk[i], column0[i])
                                : _mm512_add_pd(walk[i], column0[i]);
            }
        }
        if (steady || terms != nullptr) {
            if (!skip) {
                sum = _mm_add_pd(sum, _mm_load_pd(terms + j * 16));
            }
            sum = _mm_sub_pd(sum, _mm_load_pd(terms + (j + 1) * 16));
        }
    };
    wide e_re0, e_im0, e_re1, e_im1, o_re0, o_im0, o_re1, o_im1;
    row(0, e_re0, e_im0, e_re1, e_im1);
    row(1, o_re0, o_im0, o_re1, o_im1);
    side(0, skip_first, true);
    const auto rows = [&](int p) LUMICORDE_KERNEL __attribute__((always_inline)) {
        wide c0, d0, c1, d1;
        row(2 * p, c0, d0, c1, d1);
        lane_cmul(e_re0, e_im0, c0, d0);
        lane_cmul(e_re1, e_im1, c1, d1);
        row(2 * p + 1, c0, d0, c1, d1);
        lane_cmul(o_re0, o_im0, c0, d0);
        lane_cmul(o_re1, o_im1, c1, d1);
    };
    const int pairs = n / 2;
    // With more than four registers of walk (17 rows or more) every pair of rows up to the eighth
    // carries side work and none is left for after the rows. Without that last loop the walk stays
    // in registers from pass to pass; with it, in memory (passes 4% slower at n = 20, 5% at 24
    // and 26).
    constexpr bool all_sided = NV > 4;
    const int sided =
        all_sided || pairs >= lane_side_steps / 2 ? lane_side_steps / 2 : pairs;
    int p = 1;
    for (; p + 1 < sided; p += 2) {
        rows(p);
        side(2 * p, false, false);
        rows(p + 1);
        side(2 * p + 2, false, true);
    }
    if (p < sided) {
        rows(p);
        side(2 * p, false, false);
        ++p;
    }
    for (; p < pairs; ++p) {
        rows(p);
    }
    if constexpr (!all_sided) {
        for (int j = 2 * sided; j < lane_side_steps; j += 2) {
            side(j, false, j % 4 == 0);
        }
    }
    total = sum;
    wide l_re0 = _mm512_setzero_pd(), l_im0 = l_re0, l_re1 = l_re0, l_im1 = l_re0;
    const bool odd = n % 2 == 1;
    if (odd) {
        row(n - 1, l_re0, l_im0, l_re1, l_im1);
    }
    double* out = job.products[0];
    lane_terms(e_re0, e_im0, o_re0, o_im0, l_re0, l_im0, odd, out + lane_term_at(t0, 0));
    lane_terms(e_re1, e_im1, o_re1, o_im1, l_re1, l_im1, odd, out + lane_term_at(t0 + 1, 0));
}

// The passes of one block. steady: there is a next block to walk and a previous one whose terms
// to add, as everywhere but at the ends.
template <int NV, bool steady>
LUMICORDE_KERNEL __attribute__((always_inline)) inline void lane_block_passes(
    const lane_job& job, wide* walk, const double* const* walk_columns, const double* previous,
    bool skip_first, __m128d& total) {
    // Pass k carries part k % parts of lane k / parts's side work.
    constexpr int parts = lane_segment<NV> / lane_side_steps;
    lane_pass<NV, true, false, steady>(job, 0, walk, walk_columns, previous, skip_first, 0, 0,
                                       total);
    for (int k = 1; k < lane_segment<NV> / 2; ++k) {
        const int lane = k / parts;
        const int first_side = k % parts * lane_side_steps;
        if (k == lane_segment<NV> / 4) {
            lane_pass<NV, false, true, steady>(job, 2 * k, walk, walk_columns, previous, false,
                                               lane, first_side, total);
        } else {
            lane_pass<NV, false, false, steady>(job, 2 * k, walk, walk_columns, previous, false,
                                                lane, first_side, total);
        }
    }
}

// 64-byte aligned view of a scratch buffer.
inline double* aligned64(aligned_buffer<double>& b) {
    const auto at = reinterpret_cast<std::uintptr_t>(b.data());
    return reinterpret_cast<double*>((at + 63) / 64 * 64);
}

// The schedule that every block of a lane kernel shares, segments of Segment steps: the signed
// column that step t of a segment adds (t != 0, Segment / 2), and for step Segment / 2, whose sign
// differs between even and odd lanes, the rows' entries of its column, -a in even lanes and +a in
// odd ones. cols holds the columns, then their negatives, stride doubles each.
template <int Segment>
LUMICORDE_KERNEL void lane_schedule(const double* cols, std::size_t stride, std::size_t columns,
                                    std::size_t rows, const double** sources, wide* mixed) {
    sources[0] = nullptr;
    for (int t = 1; t < Segment; ++t) {
        const int column = __builtin_ctz(static_cast<unsigned>(t));
        const bool minus = ((t >> (column + 1)) & 1) == 0;
        sources[t] =
            cols + static_cast<std::size_t>(column) * stride + (minus ? columns * stride : 0);
    }
    const int column = __builtin_ctz(static_cast<unsigned>(Segment / 2));
    const double* plus = cols + static_cast<std::size_t>(column) * stride;
    const double* minus = plus + columns * stride;
    for (std::size_t x = 0; x < 2 * rows; ++x) {
        mixed[x] = _mm512_set_pd(plus[x], minus[x], plus[x], minus[x], plus[x], minus[x], plus[x],
                                 minus[x]);
    }
}

template <int NV>
LUMICORDE_KERNEL std::complex<double> glynn_lanes(const std::complex<double>* A, int n,
                                                  const canceller& cancel) {
    const std::size_t size = static_cast<std::size_t>(n);
    constexpr int segment = lane_segment<NV>;
    constexpr int block = 8 * segment;
    const std::size_t stride = 8 * static_cast<std::size_t>(NV);
    aligned_buffer<double> cols_buffer(2 * size * stride + 8);
    double* cols = aligned64(cols_buffer);
    copy_columns(A, n, stride, cols);
    aligned_buffer<double> mixed_buffer(16 * size + 8);
    wide* mixed = reinterpret_cast<wide*>(aligned64(mixed_buffer));
    aligned_buffer<double> v_buffer(8 * stride + 8);
    aligned_buffer<double> snapshots_buffer(8 * stride + 8);
    aligned_buffer<double> products_buffer(4 * block + 8);
    aligned_buffer<double> start_buffer(stride + 8);

    lane_job job;
    job.n = n;
    job.stride = stride;
    job.cols = cols;
    job.mixed = mixed;
    job.v = reinterpret_cast<wide*>(aligned64(v_buffer));
    job.snapshots = aligned64(snapshots_buffer);
    job.products[0] = aligned64(products_buffer);
    job.products[1] = job.products[0] + 2 * block;
    lane_schedule<segment>(cols, stride, size, size, job.sources, mixed);

    // Half row sums, each added from left to right, as every other path.
    double* v0 = aligned64(start_buffer);
    for (std::size_t i = 0; i < size; ++i) {
        const std::complex<double>* row = A + i * size;
        std::complex<double> sum = row[0];
        for (std::size_t j = 1; j < size; ++j) {
            sum = sum + row[j];
        }
        put(v0 + 2 * i, sum * 0.5);
    }
    for (std::size_t x = 2 * size; x < stride; ++x) {
        v0[x] = 0.0;
    }
    std::complex<double> first;
    products<1>(v0, stride, n, &first);
    // Real and imaginary parts side by side: std::complex's additions, part by part.
    __m128d total = _mm_set_pd(first.imag(), first.real());
    for (int parity = 0; parity < 2; ++parity) {
        for (int u = 1; u < block; ++u) {
            job.walk_columns[parity][u] = lane_column(
                cols, stride, n, static_cast<std::uint64_t>(parity * block + u));
        }
    }

    // The first block's walk on its own.
    wide walk[NV];
    for (int i = 0; i < NV; ++i) walk[i] = _mm512_load_pd(v0 + 8 * i);
    lane_snapshot<NV>(job, walk, 0);
    for (int u = 1; u < block; ++u) {
        lane_walk<NV>(walk, lane_column(cols, stride, n, static_cast<std::uint64_t>(u)));
        if (u % segment == 0) {
            lane_snapshot<NV>(job, walk, u / segment);
        }
    }

    // Polls after as many steps as the row layout's blocks.
    constexpr std::uint64_t blocks_between_polls = blocks_per_poll * 8 / block;
    const std::uint64_t blocks = (std::uint64_t{1} << (n - 1)) / block;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        if ((b + 1) % blocks_between_polls == 0) {
            cancel.poll();
        }
        lane_transpose<NV>(job);
        const double* const* walk_columns = nullptr;
        if (b + 1 < blocks) {
            const std::uint64_t next = b + 1;
            job.walk_columns[next % 2][0] = lane_column(cols, stride, n, next * block);
            walk_columns = job.walk_columns[next % 2];
        }
        const double* previous = b > 0 ? job.products[1] : nullptr;
        const bool skip_first = b == 1;
        if (walk_columns != nullptr && previous != nullptr) {
            lane_block_passes<NV, true>(job, walk, walk_columns, previous, skip_first, total);
        } else {
            lane_block_passes<NV, false>(job, walk, walk_columns, previous, skip_first, total);
        }
        std::swap(job.products[0], job.products[1]);
    }
    // The last block's terms.
    const double* last = job.products[1];
    for (int lane = 0; lane < 8; ++lane) {
        for (int t = 0; t < segment; t += 2) {
            total = _mm_add_pd(total, _mm_load_pd(last + lane_term_at(t, lane)));
            total = _mm_sub_pd(total, _mm_load_pd(last + lane_term_at(t + 1, lane)));
        }
    }
    alignas(16) double parts[2];
    _mm_store_pd(parts, total);
    return std::complex<double>(parts[0], parts[1]) * 2.0;
}

LUMICORDE_KERNEL std::complex<double> glynn_lanes(const std::complex<double>* A, int n,
                                                  const canceller& cancel) {
    switch ((n + 3) / 4) {
        case 3:
            return glynn_lanes<3>(A, n, cancel);
        case 4:
            return glynn_lanes<4>(A, n, cancel);
        case 5:
            return glynn_lanes<5>(A, n, cancel);
        case 6:
            return glynn_lanes<6>(A, n, cancel);
        case 7:
            return glynn_lanes<7>(A, n, cancel);
        default:
            return glynn_lanes<8>(A, n, cancel);
    }
}

// Complex sub-permanents with the steps in the lanes, as glynn_lanes: the same walk and snapshots,
// and each lane replays its segment's sums from its snapshot. A lane runs one step's prefix
// products and suffix chain alone, so the chains need no shuffle; two steps at once keep four
// chains of products in flight. The terms of all n + 1 rows must enter the totals
// in step order (segment by segment), which the lanes do not follow: each lane's term of a row
// goes as one 128-bit store (a store, not a shuffle) to a table of the block's steps in step order,
// the n + 1 rows of a step side by side; after the block the totals, four rows per register, add
// the steps' rows in order. Additions of single complex numbers would run one per cycle beside
// the 512-bit work, four times as many as these.
//
// NaN: std::complex may recover an infinity where the plain formula gives NaN, and a NaN term or
// a NaN of the plain formula's intermediates leaves a NaN in the totals. A block after which a
// total is NaN that was not before is done again from the totals before it, by the scalar steps.
// The first block's totals start as its first terms, which are checked with the rest.
//
// Measured on a Xeon with AVX-512 (two 512-bit FMA ports, 2.97 GHz): from order 8, the smallest
// with whole blocks, on, this beats the row-layout blocks of sub_block (2.6 against 3.2 us at
// n = 8, 0.47 against 0.76 ms at n = 16, 8.8 against 14.6 ms at n = 20). Adding the terms one
// complex number at a time, each row's chain on its own, took a third of the time.
constexpr int sub_lane_min_order = 8;
// Segments of 8 steps, half as long as glynn_lanes': the table of a block's terms (64 steps of up
// to 32 rows) then stays in the level-1 cache, which twice as many steps overflow at n = 20 (8.9
// ms against 11.0 with 16 steps, 9.2 with 4).
constexpr int sub_lane_segment = 8;
constexpr int sub_lane_block = 8 * sub_lane_segment;
// The walk of n + 1 rows in at most 8 registers.
constexpr int sub_lane_max_order = 31;
static_assert((std::uint64_t{1} << (sub_lane_min_order - 1)) % sub_lane_block == 0,
              "whole blocks of lane steps");

struct sub_lane_job {
    int n;                                // columns; the rows are 0 .. n
    const wide* mixed;                    // as lane_job's, over the n + 1 rows
    const double* sources[sub_lane_segment];  // as lane_job's
    wide* v;                              // the lanes' sums, as lane_job's
    wide* sums;                           // the first step's sums of a pass, row r at 2 r, 2 r + 1
    wide* prefix[2];                      // the two steps' prefix products, the same way
    double* terms;                        // the block's terms: step u's row r at 2 (u rows + r)
    std::size_t rows;                     // n + 1 rounded up to whole groups of four
};

// Row r's terms of step t of the eight lanes, from the real and imaginary parts in lane form, to
// their places among the block's steps (lane l's at u = l sub_lane_segment + t).
LUMICORDE_KERNEL __attribute__((always_inline)) inline void sub_lane_store(const sub_lane_job& job,
                                                                           int t, int r, wide re,
                                                                           wide im) {
    const std::size_t step = 2 * job.rows;
    double* at = job.terms + static_cast<std::size_t>(t) * step + 2 * static_cast<std::size_t>(r);
    const std::size_t lane = sub_lane_segment * step;
    const wide even = _mm512_unpacklo_pd(re, im);
    const wide odd = _mm512_unpackhi_pd(re, im);
    _mm_store_pd(at, _mm512_castpd512_pd128(even));
    _mm_store_pd(at + lane, _mm512_castpd512_pd128(odd));
    _mm_store_pd(at + 2 * lane, _mm512_extractf64x2_pd(even, 1));
    _mm_store_pd(at + 3 * lane, _mm512_extractf64x2_pd(odd, 1));
    _mm_store_pd(at + 4 * lane, _mm512_extractf64x2_pd(even, 2));
    _mm_store_pd(at + 5 * lane, _mm512_extractf64x2_pd(odd, 2));
    _mm_store_pd(at + 6 * lane, _mm512_extractf64x2_pd(even, 3));
    _mm_store_pd(at + 7 * lane, _mm512_extractf64x2_pd(odd, 3));
}

// Steps t0 and t0 + 1 (t0 even, so the first term is positive and the second negative) of every
// lane. first0: t0 is 0 (the sums are the snapshot); mixed0: t0 is sub_lane_segment / 2.
template <bool first0, bool mixed0>
LUMICORDE_KERNEL __attribute__((always_inline)) inline void sub_lane_pass(const sub_lane_job& job,
                                                                          int t0) {
    const int n = job.n;
    const double* src0 = job.sources[t0];
    const double* src1 = job.sources[t0 + 1];
    wide* v = job.v;
    wide* s0 = job.sums;
    // The second step's sums stay in v.
    wide* s1 = v;
    wide* q0 = job.prefix[0];
    wide* q1 = job.prefix[1];
    // Prefix products from 1, as the scalar steps: 1 * v_0 by the plain formula.
    const wide one = _mm512_set1_pd(1.0);
    const wide zero = _mm512_setzero_pd();
    wide p0re = one, p0im = zero, p1re = one, p1im = zero;
    for (int r = 0; r <= n; ++r) {
        wide re0, im0, re1, im1;
        lane_row_steps<first0, mixed0>(v, job.mixed, src0, src1, r, re0, im0, re1, im1);
        s0[2 * r] = re0;
        s0[2 * r + 1] = im0;
        lane_cmul(p0re, p0im, re0, im0);
        q0[2 * r] = p0re;
        q0[2 * r + 1] = p0im;
        lane_cmul(p1re, p1im, re1, im1);
        q1[2 * r] = p1re;
        q1[2 * r + 1] = p1im;
    }
    // The running suffix products; the second step's sign rides on F and on its term of row n,
    // negated exactly by -1.0 as the scalar steps' negation.
    const wide minus = _mm512_set1_pd(-1.0);
    wide f0re = s0[2 * n], f0im = s0[2 * n + 1];
    wide f1re = _mm512_mul_pd(s1[2 * n], minus), f1im = _mm512_mul_pd(s1[2 * n + 1], minus);
    sub_lane_store(job, t0, n, q0[2 * n - 2], q0[2 * n - 1]);
    sub_lane_store(job, t0 + 1, n, _mm512_mul_pd(q1[2 * n - 2], minus),
                   _mm512_mul_pd(q1[2 * n - 1], minus));
    for (int r = n - 1; r >= 1; --r) {
        wide t0re = f0re, t0im = f0im;
        lane_cmul(t0re, t0im, q0[2 * r - 2], q0[2 * r - 1]);
        sub_lane_store(job, t0, r, t0re, t0im);
        wide t1re = f1re, t1im = f1im;
        lane_cmul(t1re, t1im, q1[2 * r - 2], q1[2 * r - 1]);
        sub_lane_store(job, t0 + 1, r, t1re, t1im);
        lane_cmul(f0re, f0im, s0[2 * r], s0[2 * r + 1]);
        lane_cmul(f1re, f1im, s1[2 * r], s1[2 * r + 1]);
    }
    sub_lane_store(job, t0, 0, f0re, f0im);
    sub_lane_store(job, t0 + 1, 0, f1re, f1im);
}

// Adds the block's terms into the totals (interleaved real and imaginary parts, NV groups of four
// rows) in step order; `first` leaves out the block's first step, whose terms the totals hold.
template <int NV>
LUMICORDE_KERNEL inline void sub_lane_add_terms(const double* terms, double* totals, bool first) {
    wide acc[NV];
#pragma GCC unroll 8
    for (int g = 0; g < NV; ++g) acc[g] = _mm512_load_pd(totals + 8 * g);
    constexpr std::size_t step = 8 * NV;
    for (int u = first ? 1 : 0; u < sub_lane_block; ++u) {
        const double* at = terms + static_cast<std::size_t>(u) * step;
#pragma GCC unroll 8
        for (int g = 0; g < NV; ++g) acc[g] = _mm512_add_pd(acc[g], _mm512_load_pd(at + 8 * g));
    }
#pragma GCC unroll 8
    for (int g = 0; g < NV; ++g) _mm512_store_pd(totals + 8 * g, acc[g]);
}

template <int NV>
LUMICORDE_KERNEL void sub_permanents_lanes(const std::complex<double>* A, int n,
                                           std::complex<double>* out, const canceller& cancel) {
    using T = std::complex<double>;
    const std::size_t columns = static_cast<std::size_t>(n);
    const std::size_t height = columns + 1;
    const std::size_t stride = 8 * static_cast<std::size_t>(NV);
    aligned_buffer<double> cols_buffer(2 * columns * stride + 8);
    double* cols = aligned64(cols_buffer);
    copy_columns(A, height, columns, stride, cols);
    aligned_buffer<double> mixed_buffer(16 * height + 8);
    wide* mixed = reinterpret_cast<wide*>(aligned64(mixed_buffer));
    aligned_buffer<double> v_buffer(8 * stride + 8);
    aligned_buffer<double> snapshots_buffer(8 * stride + 8);
    aligned_buffer<double> chains_buffer(3 * 16 * height + 8);
    // Whole groups of four rows (NV of them); the rows past n keep zero terms and totals.
    const std::size_t padded = 4 * static_cast<std::size_t>(NV);
    aligned_buffer<double> terms_buffer(2 * padded * sub_lane_block + 8);
    aligned_buffer<double> totals_buffer(2 * padded + 8);
    aligned_buffer<double> saved_buffer(2 * height + 8);
    aligned_buffer<double> sums_buffer(stride + 8);
    aligned_buffer<T> prefix(height);

    lane_job walk_job;
    walk_job.n = n;
    walk_job.stride = stride;
    walk_job.snapshots = aligned64(snapshots_buffer);
    walk_job.v = reinterpret_cast<wide*>(aligned64(v_buffer));
    sub_lane_job job;
    job.n = n;
    job.mixed = mixed;
    job.v = walk_job.v;
    double* chains = aligned64(chains_buffer);
    job.sums = reinterpret_cast<wide*>(chains);
    for (int k = 0; k < 2; ++k) {
        job.prefix[k] =
            reinterpret_cast<wide*>(chains) + 2 * height * static_cast<std::size_t>(1 + k);
    }
    job.terms = aligned64(terms_buffer);
    job.rows = padded;
    double* totals = aligned64(totals_buffer);
    double* saved = aligned64(saved_buffer);
    for (std::size_t x = 0; x < 2 * padded * sub_lane_block; ++x) job.terms[x] = 0.0;
    for (std::size_t x = 0; x < 2 * padded; ++x) totals[x] = 0.0;
    lane_schedule<sub_lane_segment>(cols, stride, columns, height, job.sources, mixed);

    // Half row sums, each added from left to right.
    double* sums = aligned64(sums_buffer);
    for (std::size_t i = 0; i < height; ++i) {
        const T* row = A + i * columns;
        T sum = row[0];
        for (std::size_t j = 1; j < columns; ++j) {
            sum = sum + row[j];
        }
        put(sums + 2 * i, sum * 0.5);
    }
    for (std::size_t x = 2 * height; x < stride; ++x) {
        sums[x] = 0.0;
    }
    wide walk[NV];
    for (int i = 0; i < NV; ++i) walk[i] = _mm512_load_pd(sums + 8 * i);

    // Polls after as many steps as sub_block's blocks.
    constexpr std::uint64_t blocks_between_polls =
        blocks_per_poll * sub_groups * 4 / sub_lane_block;
    const std::uint64_t blocks = (std::uint64_t{1} << (n - 1)) / sub_lane_block;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        if ((b + 1) % blocks_between_polls == 0) {
            cancel.poll();
        }
        const std::uint64_t base = b * sub_lane_block;
        for (int u = 0; u < sub_lane_block; ++u) {
            if (b > 0 || u > 0) {
                const std::uint64_t step = base + static_cast<std::uint64_t>(u);
                lane_walk<NV>(walk, lane_column(cols, stride, n, step));
            }
            if (u % sub_lane_segment == 0) {
                lane_snapshot<NV>(walk_job, walk, u / sub_lane_segment);
            }
        }
        lane_transpose<NV>(walk_job);
        sub_lane_pass<true, false>(job, 0);
        for (int t0 = 2; t0 < sub_lane_segment; t0 += 2) {
            if (t0 == sub_lane_segment / 2) {
                sub_lane_pass<false, true>(job, t0);
            } else {
                sub_lane_pass<false, false>(job, t0);
            }
        }
        const bool first = b == 0;
        if (first) {
            // The all-+ vector's terms are stored, not added.
            for (std::size_t r = 0; r < height; ++r) {
                totals[2 * r] = job.terms[2 * r];
                totals[2 * r + 1] = job.terms[2 * r + 1];
            }
        }
        for (std::size_t x = 0; x < 2 * height; ++x) saved[x] = totals[x];
        // A total that is NaN already stays NaN whatever its terms: only new NaNs count.
        __mmask8 was_nan[NV];
        for (int g = 0; g < NV; ++g) {
            const wide x = _mm512_load_pd(totals + 8 * g);
            was_nan[g] = first ? 0 : _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q);
        }
        sub_lane_add_terms<NV>(job.terms, totals, first);
        __mmask8 nan = 0;
        for (int g = 0; g < NV; ++g) {
            const wide x = _mm512_load_pd(totals + 8 * g);
            nan |= _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q) & static_cast<__mmask8>(~was_nan[g]);
        }
        if (nan != 0) {
            // The scalar steps from the sums after the block's first step.
            for (std::size_t x = 0; x < 2 * height; ++x) totals[x] = saved[x];
            T* acc = reinterpret_cast<T*>(totals);
            double* s = sums;
            for (std::size_t x = 0; x < stride; ++x) s[x] = walk_job.snapshots[x];
            if (first) {
                sub_terms_one(s, n, false, true, prefix.data(), acc);
            } else {
                sub_terms_one(s, n, (base & 1U) != 0, false, prefix.data(), acc);
            }
            for (int u = 1; u < sub_lane_block; ++u) {
                const std::uint64_t step = base + static_cast<std::uint64_t>(u);
                add_rows(s, lane_column(cols, stride, n, step), s, stride);
                sub_terms_one(s, n, (step & 1U) != 0, false, prefix.data(), acc);
            }
        }
    }
    for (std::size_t r = 0; r < height; ++r) {
        out[r] = std::complex<double>(totals[2 * r], totals[2 * r + 1]) * 2.0;
    }
}

LUMICORDE_KERNEL void sub_permanents_lanes(const std::complex<double>* A, int n,
                                           std::complex<double>* out, const canceller& cancel) {
    switch ((n + 4) / 4) {
        case 3:
            return sub_permanents_lanes<3>(A, n, out, cancel);
        case 4:
            return sub_permanents_lanes<4>(A, n, out, cancel);
        case 5:
            return sub_permanents_lanes<5>(A, n, out, cancel);
        case 6:
            return sub_permanents_lanes<6>(A, n, out, cancel);
        case 7:
            return sub_permanents_lanes<7>(A, n, out, cancel);
        default:
            return sub_permanents_lanes<8>(A, n, out, cancel);
    }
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
#if LUMICORDE_HAVE_AVX2_KERNELS
    if constexpr (!std::is_same_v<T, double>) {
        if (usable(path) == simd_path::avx512 && n >= avx512_kernels::lane_min_order &&
            n <= avx512_kernels::lane_max_order) {
            return avx512_kernels::glynn_lanes(A, n, cancel);
        }
    }
#endif
    LUMICORDE_DISPATCH(glynn(A, n, cancel))
}

template <typename T>
T ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n, simd_path path,
              const canceller& cancel) {
    LUMICORDE_DISPATCH(ryser_range(A, start, end, n, cancel))
}

template <typename T>
void sub_permanents(const T* A, int n, T* out, simd_path path, const canceller& cancel) {
#if LUMICORDE_HAVE_AVX2_KERNELS
    if constexpr (!std::is_same_v<T, double>) {
        if (usable(path) == simd_path::avx512 && n >= avx512_kernels::sub_lane_min_order &&
            n <= avx512_kernels::sub_lane_max_order) {
            return avx512_kernels::sub_permanents_lanes(A, n, out, cancel);
        }
    }
#endif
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
