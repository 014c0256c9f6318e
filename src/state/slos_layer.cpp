#include "state/slos_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "state/task_threads.h"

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

// A slice of a layer cut by block_plan: rows [begin, end) of the table.
struct block_task {
    std::uint64_t begin;
    std::uint64_t end;
    // A block's lowest mode, which is the last of its prefix, or a column's mode.
    int mode;
    // A block's first child and the first child of the next block; a column's first child.
    std::uint64_t out_begin = 0;
    std::uint64_t out_end = 0;
};

// The number of multisets of r modes out of k, saturated past 2^64 - 1.
std::uint64_t multisets(int k, int r) { return fs_space_count(k, r).value_or(~std::uint64_t{0}); }

// The parents of an unmasked pair, every state of `photons` photons in m modes in enumeration
// order, cut for layer_blocks. A parent a_1 <= ... <= a_p takes mode j into a child; let d be the
// first place with j < a_d:
// - d > depth: the entry belongs to the parent's block, the parents that share its first `depth`
//   photons, and every such entry has j >= a_depth. A block's entries reach only the children
//   with its prefix, and reach all of them: blocks are layers of their own, side by side in out.
// - d <= depth: the child inserts j at place d. Over the parents that share a_1..a_{d-1} and have
//   a_d > j, in order, these children are consecutive in out: the column of mode j over those
//   rows adds in[i] x u[j] to a contiguous range of out.
// For a child, removing a larger mode gives an earlier parent and a deeper place d. So with the
// blocks first, then the columns of place depth, depth - 1, ..., 1, each child receives its terms
// in the order of its parents, as the row-by-row layer adds them; within one of those phases a
// child receives one term at most, so its slices may run in any order.
class block_plan {
   public:
    block_plan(int m, int photons, int depth, std::uint64_t rows)
        : _m(m), _photons(photons), _depth(depth) {
        _valid = m >= 1 && depth >= 1 && depth < photons && multisets(m, photons) == rows;
    }

    bool valid() const { return _valid; }

    std::vector<block_task> blocks() const {
        std::vector<block_task> tasks;
        walk(_depth, [&](const std::vector<int>& prefix, std::uint64_t begin, std::uint64_t size,
                         std::uint64_t) {
            tasks.push_back(block_task{begin, begin + size, prefix.back()});
        });
        return tasks;
    }

    // The columns of place d, cut into slices of at most kColumnRows rows.
    std::vector<block_task> columns(int d) const {
        std::vector<block_task> tasks;
        walk(d, [&](const std::vector<int>& prefix, std::uint64_t begin, std::uint64_t,
                    std::uint64_t group_end) {
            // Parents with a_1..a_{d-1} and a_d > x - 1 start at this prefix's first parent.
            const int lowest = d > 1 ? prefix[static_cast<std::size_t>(d - 2)] : 0;
            const int x = prefix.back();
            if (x == lowest) return;
            for (std::uint64_t r = begin; r < group_end; r += kColumnRows) {
                tasks.push_back(block_task{r, std::min(group_end, r + kColumnRows), x - 1});
            }
        });
        return tasks;
    }

   private:
    static constexpr std::uint64_t kColumnRows = std::uint64_t{1} << 15;

    // Calls fn(prefix, begin, size, group_end) for every prefix of d photons, in order: the rows
    // [begin, begin + size) of the parents that start with it, and the end of those that share
    // its first d - 1 photons.
    template <class F>
    void walk(int d, F fn) const {
        std::vector<int> prefix(static_cast<std::size_t>(d), 0);
        std::uint64_t begin = 0;
        std::uint64_t group_end = 0;
        for (;;) {
            const int last = prefix.back();
            const int lowest = d > 1 ? prefix[static_cast<std::size_t>(d - 2)] : 0;
            if (last == lowest) {
                group_end = begin + multisets(_m - lowest, _photons - d + 1);
            }
            const std::uint64_t size = multisets(_m - last, _photons - d);
            fn(prefix, begin, size, group_end);
            begin += size;
            int i = d - 1;
            while (i >= 0 && prefix[static_cast<std::size_t>(i)] == _m - 1) --i;
            if (i < 0) return;
            const int next = prefix[static_cast<std::size_t>(i)] + 1;
            for (int k = i; k < d; ++k) prefix[static_cast<std::size_t>(k)] = next;
        }
    }

    int _m;
    int _photons;
    int _depth;
    bool _valid;
};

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

// Forced inlining of the runs of rows (see fixed_run_of) for GCC, the compiler of release builds.
// Clang takes several minutes more to compile it under the sanitizers.
#if defined(__clang__)
#define LUMICORDE_INLINE_RUNS inline
#else
#define LUMICORDE_INLINE_RUNS __attribute__((always_inline)) inline
#endif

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
#define LUMICORDE_BLOCKS(ns, b)                                                          \
    ns::layer_blocks<b>(table, table_rows, m, u, out, out_size, in, last_photon, stride, \
                        threads, depth)
// Runs kernel(ns, B) and returns `done`; breaks out for widths past 4.
#define LUMICORDE_SWITCH(ns, kernel, done) \
    switch (B) {                           \
        case 1: kernel(ns, 1); return done; \
        case 2: kernel(ns, 2); return done; \
        case 3: kernel(ns, 3); return done; \
        case 4: kernel(ns, 4); return done; \
        default: break;                    \
    }
#define LUMICORDE_DISPATCH(ns) LUMICORDE_SWITCH(ns, LUMICORDE_LAYER, )
#define LUMICORDE_DISPATCH_BLOCKS(ns) LUMICORDE_SWITCH(ns, LUMICORDE_BLOCKS, true)

// Children from which a layer is cut into blocks on several threads: at (16, 8), the last layer
// (490,314 children) takes 45% less time on 8 threads, the one before (170,544) no less.
constexpr std::uint64_t kBlockChildren = std::uint64_t{1} << 18;

// slos_layer_blocks, when the path runs here and the table can be cut as asked.
bool layer_blocks(slos_path path, int B, const unsigned char* table, std::uint64_t table_rows,
                  int m, const std::complex<double>* u, std::complex<double>* out,
                  std::uint64_t out_size, const std::complex<double>* in,
                  const char* last_photon, std::size_t stride, unsigned threads, int depth) {
    if (m < 1 || m > 63 || !slos_path_available(path) || last_photon == nullptr ||
        stride > 255 || !block_plan(m, static_cast<int>(stride), depth, table_rows).valid()) {
        return false;
    }
    switch (path) {
        case slos_path::avx512:
        case slos_path::avx2: LUMICORDE_DISPATCH_BLOCKS(avx2_kernels) break;
        case slos_path::sse2: LUMICORDE_DISPATCH_BLOCKS(sse2_kernels) break;
        case slos_path::scalar: break;
    }
    return false;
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
    // A layer far larger than the caches runs at the rate one core moves its scattered lines;
    // blocks on several cores share the memory system's bandwidth instead.
    if (path != slos_path::scalar && m >= 1 && m <= 63 && last_photon != nullptr &&
        stride >= 2 && stride < 255 && rows == table_rows &&
        multisets(m, static_cast<int>(stride) + 1) >= kBlockChildren) {
        const unsigned threads = task_threads();
        // The first block, of the parents that start with `depth` photons in mode 0, is the
        // largest: the shallowest cut whose largest block is at most a thread's share lets the
        // threads finish together, with the fewest columns. At (20, 10), blocks that share two
        // photons take the largest layer to a quarter of its one-thread time on 8 threads,
        // blocks that share one to over a third, and three to a quarter again but to more than
        // two on 4 threads.
        const int photons = static_cast<int>(stride);
        int depth = 1;
        while (depth < std::min(3, photons - 1) &&
               multisets(m, photons - depth) > table_rows / threads) {
            ++depth;
        }
        if (threads > 1 && layer_blocks(path, B, table, table_rows, m, u, out, out_size, in,
                                        last_photon, stride, threads, depth)) {
            return;
        }
    }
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

void slos_layer_blocks(slos_path path, int B, const unsigned char* table,
                       std::uint64_t table_rows, int m, const std::complex<double>* u,
                       std::complex<double>* out, std::uint64_t out_size,
                       const std::complex<double>* in, const char* last_photon,
                       std::size_t stride, unsigned threads, int depth) {
#if LUMICORDE_HAVE_SLOS_VECTORS
    if (layer_blocks(path, B, table, table_rows, m, u, out, out_size, in, last_photon, stride,
                     std::max(1U, threads), depth)) {
        return;
    }
#endif
    (void)threads;
    (void)depth;
    slos_layer(path, B, table, table_rows, m, u, out, out_size, in, table_rows, last_photon,
               stride);
}

}  // namespace fs_detail
