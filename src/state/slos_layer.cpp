#include "state/slos_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LUMICORDE_HAVE_SLOS_VECTORS 1
#include <immintrin.h>
#else
#define LUMICORDE_HAVE_SLOS_VECTORS 0
#endif

namespace fs_detail {

namespace {

void scalar_layer(int B, const unsigned char* table, int m, const std::complex<double>* u,
                  std::complex<double>* out, std::uint64_t out_size,
                  const std::complex<double>* in, std::uint64_t rows) {
    std::fill(out, out + out_size, std::complex<double>(0.0, 0.0));
    switch (B) {
        case 1: return slos_layer_scalar<1>(table, m, u, out, in, rows);
        case 2: return slos_layer_scalar<2>(table, m, u, out, in, rows);
        case 3: return slos_layer_scalar<3>(table, m, u, out, in, rows);
        case 4: return slos_layer_scalar<4>(table, m, u, out, in, rows);
        case 5: return slos_layer_scalar<5>(table, m, u, out, in, rows);
        case 6: return slos_layer_scalar<6>(table, m, u, out, in, rows);
        case 7: return slos_layer_scalar<7>(table, m, u, out, in, rows);
        default: return slos_layer_scalar<8>(table, m, u, out, in, rows);
    }
}

#if LUMICORDE_HAVE_SLOS_VECTORS

// The textbook products of a row differ from the standard ones only where both parts are NaN;
// those are formed again by std::complex, which applies the recovery rules.
__attribute__((noinline)) void recover_products(std::complex<double> a,
                                                const std::complex<double>* u, int m, double* w) {
    for (int j = 0; j < m; ++j) {
        if (w[2 * j] != w[2 * j] && w[2 * j + 1] != w[2 * j + 1]) {
            const std::complex<double> z = a * u[j];
            w[2 * j] = z.real();
            w[2 * j + 1] = z.imag();
        }
    }
}

namespace sse2_kernels {

// SSE2 belongs to every x86-64 processor: the baseline path.
#define LUMICORDE_KERNEL

// Runs of rows as vectors of one complex number are slower than row by row.
constexpr bool kRuns = false;

struct ops {
    static constexpr int V = 1;
    using vec = __m128d;
    static vec set1(double x) { return _mm_set1_pd(x); }
    static vec load(const double* p) { return _mm_load_pd(p); }
    static vec loadu(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, vec v) { _mm_store_pd(p, v); }
    static void storeu(double* p, vec v) { _mm_storeu_pd(p, v); }
    static vec add(vec a, vec b) { return _mm_add_pd(a, b); }
    static vec mul(vec a, vec b) { return _mm_mul_pd(a, b); }
    static vec sub(vec a, vec b) { return _mm_sub_pd(a, b); }
    static unsigned unordered(vec v) {
        return static_cast<unsigned>(_mm_movemask_pd(_mm_cmpunord_pd(v, v)));
    }
    // The first count complex numbers of a vector, 1 <= count <= V; loads zero the others.
    static vec load_part(const double* p, int) { return _mm_loadu_pd(p); }
    static void store_part(double* p, vec v, int) { _mm_storeu_pd(p, v); }
    static vec swap_parts(vec v) { return _mm_shuffle_pd(v, v, 1); }
    static vec drop_first(vec) { return _mm_setzero_pd(); }
    static __m128d half(vec v, int) { return v; }
};

#include "state/slos_layer_body.h"
#undef LUMICORDE_KERNEL

}  // namespace sse2_kernels

namespace avx2_kernels {

// No FMA anywhere: a fused multiply-add rounds once instead of twice and would change the bits.
#define LUMICORDE_KERNEL __attribute__((target("avx2")))

constexpr bool kRuns = true;

struct ops {
    static constexpr int V = 2;
    using vec = __m256d;
    LUMICORDE_KERNEL static vec set1(double x) { return _mm256_set1_pd(x); }
    LUMICORDE_KERNEL static vec load(const double* p) { return _mm256_load_pd(p); }
    LUMICORDE_KERNEL static vec loadu(const double* p) { return _mm256_loadu_pd(p); }
    LUMICORDE_KERNEL static void store(double* p, vec v) { _mm256_store_pd(p, v); }
    LUMICORDE_KERNEL static void storeu(double* p, vec v) { _mm256_storeu_pd(p, v); }
    LUMICORDE_KERNEL static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
    LUMICORDE_KERNEL static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
    LUMICORDE_KERNEL static vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
    LUMICORDE_KERNEL static unsigned unordered(vec v) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)));
    }
    LUMICORDE_KERNEL static vec load_part(const double* p, int count) {
        return count >= 2 ? _mm256_loadu_pd(p) : _mm256_zextpd128_pd256(_mm_loadu_pd(p));
    }
    LUMICORDE_KERNEL static void store_part(double* p, vec v, int count) {
        if (count >= 2) {
            _mm256_storeu_pd(p, v);
        } else {
            _mm_storeu_pd(p, _mm256_castpd256_pd128(v));
        }
    }
    LUMICORDE_KERNEL static vec swap_parts(vec v) { return _mm256_permute_pd(v, 0x5); }
    LUMICORDE_KERNEL static vec drop_first(vec v) {
        return _mm256_blend_pd(v, _mm256_setzero_pd(), 0x3);
    }
    LUMICORDE_KERNEL static __m128d half(vec v, int h) {
        return h == 0 ? _mm256_castpd256_pd128(v) : _mm256_extractf128_pd(v, 1);
    }
};

#include "state/slos_layer_body.h"
#undef LUMICORDE_KERNEL

}  // namespace avx2_kernels

#define LUMICORDE_LAYER(ns, b) \
    ns::layer<b>(table, table_rows, m, u, out, out_size, in, rows, last_photon, stride)
#define LUMICORDE_DISPATCH(ns)                             \
    switch (B) {                                           \
        case 1: return LUMICORDE_LAYER(ns, 1);             \
        case 2: return LUMICORDE_LAYER(ns, 2);             \
        case 3: return LUMICORDE_LAYER(ns, 3);             \
        case 4: return LUMICORDE_LAYER(ns, 4);             \
        default: break;                                    \
    }

#endif

}  // namespace

bool slos_path_available(slos_path path) {
#if LUMICORDE_HAVE_SLOS_VECTORS
    // The checks include the OS's saving of the vector registers.
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    static const bool avx512 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    switch (path) {
        case slos_path::scalar:
        case slos_path::sse2: return true;
        case slos_path::avx2: return avx2;
        case slos_path::avx512: return avx512 && avx2;
    }
    return false;
#else
    return path == slos_path::scalar;
#endif
}

slos_path slos_chosen_path() {
#ifdef LUMICORDE_FORCE_SCALAR
    return slos_path::scalar;
#else
    static const slos_path path = slos_path_available(slos_path::avx512) ? slos_path::avx512
                                  : slos_path_available(slos_path::avx2) ? slos_path::avx2
                                  : slos_path_available(slos_path::sse2) ? slos_path::sse2
                                                                         : slos_path::scalar;
    return path;
#endif
}

void slos_layer(slos_path path, int B, const unsigned char* table, std::uint64_t table_rows, int m,
                const std::complex<double>* u, std::complex<double>* out, std::uint64_t out_size,
                const std::complex<double>* in, std::uint64_t rows, const char* last_photon,
                std::size_t stride) {
#if LUMICORDE_HAVE_SLOS_VECTORS
    if (m >= 1 && m <= 63 && slos_path_available(path)) {
        switch (path) {
            // Processors with AVX-512 run the 256-bit code: 512-bit vectors measured 20% slower
            // at (16, 8), as the processor lowers its clock for them, and the same code built
            // for AVX-512 no faster.
            case slos_path::avx512:
            case slos_path::avx2: LUMICORDE_DISPATCH(avx2_kernels) break;
            case slos_path::sse2: LUMICORDE_DISPATCH(sse2_kernels) break;
            case slos_path::scalar: break;
        }
    }
#endif
    (void)table_rows;
    (void)path;
    (void)last_photon;
    (void)stride;
    scalar_layer(B, table, m, u, out, out_size, in, rows);
}

}  // namespace fs_detail
