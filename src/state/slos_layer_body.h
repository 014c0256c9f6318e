// The vector layer, included once per instruction set by slos_layer.cpp inside a namespace that
// defines `ops` (V complex numbers per vector), `kRuns` (whether unmasked layers go by runs of
// rows) and the macro LUMICORDE_KERNEL (the function-level target attribute). No include guard,
// by design.

template <int B>
LUMICORDE_KERNEL inline std::uint32_t load_word(const unsigned char* p) {
    if constexpr (B == 1) {
        return *p;
    } else if constexpr (B == 2) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return B == 3 ? (v & 0xFFFFFFU) : v;
    }
}

// The products in[i] x u[j] of a row of finite factors, formed where they are added: with u =
// (c, d) and a = (x, y), x (c, d) + y (-d, c), the roundings of the textbook (xc - yd, xd + yc), as
// negation is exact. Formed in registers, they are not written to memory that the next row
// rewrites and every entry reads back: the processor orders such reads behind the row's scattered
// stores, about a fifth of the layer's time.
struct formed_products {
    __m128d x;
    __m128d y;
    const double* uu;
    const double* vv;
    LUMICORDE_KERNEL __m128d operator()(int j) const {
        return _mm_add_pd(_mm_mul_pd(x, _mm_load_pd(uu + 2 * j)),
                          _mm_mul_pd(y, _mm_load_pd(vv + 2 * j)));
    }
};

// The products of a row with a non-finite factor, formed beforehand with the recovery rules.
struct stored_products {
    const double* w;
    LUMICORDE_KERNEL __m128d operator()(int j) const { return _mm_load_pd(w + 2 * j); }
};

// Adds w(j) to out[t] for every non-empty entry t of modes j < end of the row.
template <int B, bool Whole, class Products>
LUMICORDE_KERNEL inline void scatter_row(const unsigned char* row, int m, int end, Products w,
                                         std::complex<double>* out) {
    constexpr std::uint32_t empty = static_cast<std::uint32_t>(empty_entry<B>());
    for (int j = 0; j < end; ++j) {
        const unsigned char* p = row + static_cast<std::size_t>(j) * B;
        // Whole-word loads: a 3-byte entry is read as 4 bytes, except the very last entry of the
        // table, assembled byte by byte so that nothing past the table is read.
        const std::uint32_t t = Whole || j + 1 < m
                                    ? load_word<B>(p)
                                    : static_cast<std::uint32_t>(load_entry<B>(p));
        if (t == empty) continue;
        double* o = reinterpret_cast<double*>(out + t);
        _mm_storeu_pd(o, _mm_add_pd(_mm_loadu_pd(o), w(j)));
    }
}

// The same for a table without empty entries, modes begin <= j < end < m: each entry is
// followed by another in its row, so every one is read as a whole word.
template <int B, class Products>
LUMICORDE_KERNEL inline void scatter_full(const unsigned char* row, int begin, int end, Products w,
                                          std::complex<double>* out) {
    double* o = reinterpret_cast<double*>(out);
    int j = begin;
    for (; j + 4 <= end; j += 4) {
        const unsigned char* p = row + static_cast<std::size_t>(j) * B;
        const std::size_t t0 = 2 * static_cast<std::size_t>(load_word<B>(p));
        const std::size_t t1 = 2 * static_cast<std::size_t>(load_word<B>(p + B));
        const std::size_t t2 = 2 * static_cast<std::size_t>(load_word<B>(p + 2 * B));
        const std::size_t t3 = 2 * static_cast<std::size_t>(load_word<B>(p + 3 * B));
        _mm_storeu_pd(o + t0, _mm_add_pd(_mm_loadu_pd(o + t0), w(j)));
        _mm_storeu_pd(o + t1, _mm_add_pd(_mm_loadu_pd(o + t1), w(j + 1)));
        _mm_storeu_pd(o + t2, _mm_add_pd(_mm_loadu_pd(o + t2), w(j + 2)));
        _mm_storeu_pd(o + t3, _mm_add_pd(_mm_loadu_pd(o + t3), w(j + 3)));
    }
    for (; j < end; ++j) {
        const unsigned char* p = row + static_cast<std::size_t>(j) * B;
        const std::size_t t = 2 * static_cast<std::size_t>(load_word<B>(p));
        _mm_storeu_pd(o + t, _mm_add_pd(_mm_loadu_pd(o + t), w(j)));
    }
}

// One row: its sums, and with the parents' highest modes (top < m) the first terms of its new
// children; modes below jlo <= top are left out. Returns the position after its last new child,
// or reached when it has none.
template <int B, class Products>
LUMICORDE_KERNEL inline std::uint64_t layer_row(const unsigned char* row, int m, int jlo, int top,
                                                bool whole, Products w,
                                                std::complex<double>* out,
                                                std::uint64_t reached) {
    if (top < m) {
        scatter_full<B>(row, jlo, top, w, out);
    } else if (whole) {
        scatter_row<B, true>(row, m, top, w, out);
    } else {
        scatter_row<B, false>(row, m, top, w, out);
    }
    if (top < m) {
        // Children of modes top.. are new and adjacent: stored as 0 + w, the sum that zeroing
        // first and adding would form (-0 becomes +0).
        const __m128d zero = _mm_setzero_pd();
        const std::uint64_t first = load_entry<B>(row + static_cast<std::size_t>(top) * B);
        double* o = reinterpret_cast<double*>(out + first);
        for (int j = top; j < m; ++j) _mm_storeu_pd(o + 2 * (j - top), _mm_add_pd(zero, w(j)));
        reached = first + static_cast<std::uint64_t>(m - top);
    }
    return reached;
}

// The products of the rows of a run with one u[j]: for in = (x, y) and u[j] = (c, d), (x, y) (c, c)
// + (y, x) (-d, d), the roundings of formed_products for finite factors (only the order of the two
// terms of the imaginary part differs, and that addition commutes).
LUMICORDE_KERNEL inline typename ops::vec run_products(typename ops::vec x, typename ops::vec s,
                                                       const double* cc, const double* dd, int j) {
    constexpr int V = ops::V;
    return ops::add(ops::mul(x, ops::load(cc + 2 * V * j)), ops::mul(s, ops::load(dd + 2 * V * j)));
}

// What every run of a layer reads, and its output.
struct run_tables {
    const double* uu;
    const double* vv;
    const double* cc;
    const double* dd;
    double* out;
};

// A run of rows [0, L) of an unmasked pair that share every photon but the highest, which is
// t0, t0 + 1, ..., m - 1 (row r = s + [t0 + r]; any tail of such a run is one too). Its entries
// fall in three kinds, each handled as contiguous vectors:
// - modes j < t0: the children (s + [j]) + [t0 + r] of the rows are the new children of parent
//   s + [j], adjacent in out, so the run adds one vector of its rows' products per mode;
// - modes t0 + r.. of row r: its new children s + [t0 + r, t0 + b], b >= r, adjacent in out;
// - mode t0 + a < t0 + b of row b: child s + [t0 + a, t0 + b] again, whose first term row a has
//   just formed. No row between them reaches it, so both terms are added in registers, in row
//   order, and the child is stored once: (0 + in[a] u[t0 + b]) + in[b] u[t0 + a].
// No other row of the run reaches those children and each is reached by the run once, so only the
// order of runs matters for the sums, and runs come in row order. Modes below jlo <= t0 are left
// out. Returns false, having written nothing, when an input of the run is not finite: its rows
// need the recovery rules.
template <int B>
LUMICORDE_KERNEL inline bool layer_run(const unsigned char* row, std::size_t row_bytes, int m,
                                       int jlo, int t0, int L, const double* in,
                                       const run_tables& tables, std::uint64_t& reached) {
    constexpr int V = ops::V;
    const double* uu = tables.uu;
    const double* vv = tables.vv;
    const double* cc = tables.cc;
    const double* dd = tables.dd;
    double* out = tables.out;
    using vec = typename ops::vec;
    unsigned bad = 0;
    for (int k = 0; k < L; k += V) {
        const vec x = ops::load_part(in + 2 * k, std::min(V, L - k));
        bad |= ops::unordered(ops::sub(x, x));
    }
    if (bad != 0) return false;
    // Entries of modes below t0 < m - 1 are followed by another in the row: whole-word loads.
    for (int k = 0; k < L; k += V) {
        const int count = std::min(V, L - k);
        const vec x = ops::load_part(in + 2 * k, count);
        const vec s = ops::swap_parts(x);
        for (int j = jlo; j < t0; ++j) {
            double* o = out + 2 * (static_cast<std::size_t>(load_word<B>(row + j * B)) + k);
            ops::store_part(o, ops::add(ops::load_part(o, count), run_products(x, s, cc, dd, j)),
                            count);
        }
    }
    for (int a = 0; a < L; ++a) {
        const unsigned char* p = row + a * row_bytes + static_cast<std::size_t>(t0 + a) * B;
        // The table's very last entry is assembled byte by byte: nothing past it is read.
        const std::uint64_t first = t0 + a + 1 < m ? load_word<B>(p) : load_entry<B>(p);
        double* o = out + 2 * first;
        const int ja = t0 + a;
        const vec xa = ops::set1(in[2 * a]);
        const vec ya = ops::set1(in[2 * a + 1]);
        // Vectors from the run's start, as every later run reads it: the loads then find the
        // stores whole. The child s + [t0 + a, t0 + a] has one term here: a zero input adds +-0
        // to 0 + w, which is never -0, so the sum is 0 + w.
        for (int b = a; b < L; b += V) {
            const int count = std::min(V, L - b);
            const vec first_terms = ops::add(ops::mul(xa, ops::loadu(uu + 2 * (t0 + b))),
                                             ops::mul(ya, ops::loadu(vv + 2 * (t0 + b))));
            vec x = ops::load_part(in + 2 * b, count);
            if (b == a) x = ops::drop_first(x);
            const vec sum = ops::add(ops::add(ops::set1(0.0), first_terms),
                                     run_products(x, ops::swap_parts(x), cc, dd, ja));
            ops::store_part(o + 2 * (b - a), sum, count);
        }
        reached = first + static_cast<std::uint64_t>(L - a);
    }
    return true;
}

// layer_run for a run length L known at compile time: the run's inputs stay in registers and
// every loop but the one over the modes below t0 unrolls; that one runs m - L times for every run
// of this length, so its exit is predicted. The children of the run's new entries are one block
// from the entry of its first row and mode t0, read whole unless it is the table's last entry.
template <int B, int L>
LUMICORDE_KERNEL __attribute__((always_inline)) inline bool fixed_run(
    const unsigned char* row, int jlo, int t0, bool whole, const double* in,
    const run_tables& tables, std::uint64_t& reached) {
    constexpr int V = ops::V;
    const double* uu = tables.uu;
    const double* vv = tables.vv;
    const double* cc = tables.cc;
    const double* dd = tables.dd;
    double* out = tables.out;
    constexpr int NV = (L + V - 1) / V;
    using vec = typename ops::vec;
    vec x[NV];
    vec s[NV];
    unsigned bad = 0;
#pragma GCC unroll 64
    for (int k = 0; k < NV; ++k) {
        x[k] = ops::load_part(in + 2 * V * k, std::min(V, L - V * k));
        bad |= ops::unordered(ops::sub(x[k], x[k]));
    }
    if (bad != 0) return false;
#pragma GCC unroll 64
    for (int k = 0; k < NV; ++k) s[k] = ops::swap_parts(x[k]);
    // Entries of modes below t0 < m - 1 are followed by another in the row: whole-word loads.
    if constexpr (L == 1 && V == 2) {
        // One row: a vector holds the products of two modes instead of one and a zero, formed
        // as formed_products does.
        const vec xa = ops::set1(in[0]);
        const vec ya = ops::set1(in[1]);
        int j = jlo;
        for (; j + 1 < t0; j += 2) {
            const vec both = ops::add(ops::mul(xa, ops::loadu(uu + 2 * j)),
                                      ops::mul(ya, ops::loadu(vv + 2 * j)));
            double* o = out + 2 * static_cast<std::size_t>(load_word<B>(row + j * B));
            _mm_storeu_pd(o, _mm_add_pd(_mm_loadu_pd(o), ops::half(both, 0)));
            o = out + 2 * static_cast<std::size_t>(load_word<B>(row + (j + 1) * B));
            _mm_storeu_pd(o, _mm_add_pd(_mm_loadu_pd(o), ops::half(both, 1)));
        }
        if (j < t0) {
            const __m128d w = formed_products{_mm_set1_pd(in[0]), _mm_set1_pd(in[1]), uu, vv}(j);
            double* o = out + 2 * static_cast<std::size_t>(load_word<B>(row + j * B));
            _mm_storeu_pd(o, _mm_add_pd(_mm_loadu_pd(o), w));
        }
    } else {
        for (int j = jlo; j < t0; ++j) {
            double* o = out + 2 * static_cast<std::size_t>(load_word<B>(row + j * B));
#pragma GCC unroll 64
            for (int k = 0; k < NV; ++k) {
                const int count = std::min(V, L - V * k);
                ops::store_part(o + 2 * V * k,
                                ops::add(ops::load_part(o + 2 * V * k, count),
                                         run_products(x[k], s[k], cc, dd, j)),
                                count);
            }
        }
    }
    const std::uint64_t first = whole ? load_word<B>(row + t0 * B) : load_entry<B>(row + t0 * B);
    double* o = out + 2 * first;
#pragma GCC unroll 64
    for (int a = 0; a < L; ++a) {
        const vec xa = ops::set1(in[2 * a]);
        const vec ya = ops::set1(in[2 * a + 1]);
#pragma GCC unroll 64
        for (int b = a; b < L; b += V) {
            const int count = std::min(V, L - b);
            const vec first_terms = ops::add(ops::mul(xa, ops::loadu(uu + 2 * (t0 + b))),
                                             ops::mul(ya, ops::loadu(vv + 2 * (t0 + b))));
            vec xb = ops::load_part(in + 2 * b, count);
            if (b == a) xb = ops::drop_first(xb);
            const vec sum = ops::add(ops::add(ops::set1(0.0), first_terms),
                                     run_products(xb, ops::swap_parts(xb), cc, dd, t0 + a));
            ops::store_part(o + 2 * (b - a), sum, count);
        }
        o += 2 * (L - a);
    }
    reached = first + static_cast<std::uint64_t>(L * (L + 1) / 2);
    return true;
}

// Run lengths up to this take fixed_run; longer ones, rare, layer_run.
constexpr int kFixedRuns = 16;

// fixed_run by run length, inlined: an indirect call costs its saved registers and the reloads of
// the tables, about a tenth of the layer. GCC no longer inlines it by itself once it takes a
// first mode (15% slower at (16, 8)).
template <int B>
LUMICORDE_KERNEL LUMICORDE_INLINE_RUNS bool fixed_run_of(
    int L, const unsigned char* row, int jlo, int t0, bool whole, const double* in,
    const run_tables& tables, std::uint64_t& reached) {
    static_assert(kFixedRuns == 16, "one case per run length");
    switch (L) {
#define LUMICORDE_RUN(l) \
    case l: return fixed_run<B, l>(row, jlo, t0, whole, in, tables, reached);
        LUMICORDE_RUN(1) LUMICORDE_RUN(2) LUMICORDE_RUN(3) LUMICORDE_RUN(4)
        LUMICORDE_RUN(5) LUMICORDE_RUN(6) LUMICORDE_RUN(7) LUMICORDE_RUN(8)
        LUMICORDE_RUN(9) LUMICORDE_RUN(10) LUMICORDE_RUN(11) LUMICORDE_RUN(12)
        LUMICORDE_RUN(13) LUMICORDE_RUN(14) LUMICORDE_RUN(15) LUMICORDE_RUN(16)
#undef LUMICORDE_RUN
        default: return false;
    }
}

// u as the vectors that rows and runs multiply by, formed once per layer and read by every thread.
struct layer_factors {
    // Zero past m: a run reads whole vectors from any mode below m.
    alignas(64) double uu[2 * (64 + ops::V)] = {};
    alignas(64) double vv[2 * (64 + ops::V)] = {};
    // Per mode, a vector of (c, c) and one of (-d, d), for the products of a run.
    alignas(64) double cc[2 * ops::V * 64];
    alignas(64) double dd[2 * ops::V * 64];
    bool finite = true;

    LUMICORDE_KERNEL layer_factors(const std::complex<double>* u, int m) {
        constexpr int V = ops::V;
        for (int j = 0; j < m; ++j) {
            uu[2 * j] = u[j].real();
            uu[2 * j + 1] = u[j].imag();
            vv[2 * j] = -u[j].imag();
            vv[2 * j + 1] = u[j].real();
            finite = finite && std::isfinite(u[j].real()) && std::isfinite(u[j].imag());
            for (int l = 0; l < V; ++l) {
                cc[2 * (V * j + l)] = u[j].real();
                cc[2 * (V * j + l) + 1] = u[j].real();
                dd[2 * (V * j + l)] = -u[j].imag();
                dd[2 * (V * j + l) + 1] = u[j].imag();
            }
        }
    }
};

// What every slice of a layer shares.
struct layer_job {
    const layer_factors* factors;
    const unsigned char* table;
    std::uint64_t table_rows;
    int m;
    const std::complex<double>* u;
    std::complex<double>* out;
    const std::complex<double>* in;
    // Rows of the layer: [0, rows) of the table.
    std::uint64_t rows;
    const char* last_photon;
    std::size_t stride;
};

// Rows [r0, r1) of the layer, each row's modes below jlo left out, which needs the parents'
// highest modes (jlo <= top). reached is where the rows' first new child is stored; returns the
// position after their last one. One copy, not inlined, serves whole layers and blocks: two
// would nearly double the time the sanitizer builds take to compile this file.
template <int B>
LUMICORDE_KERNEL __attribute__((noinline)) std::uint64_t layer_rows(
    const layer_job& job, std::uint64_t r0, std::uint64_t r1, int jlo, std::uint64_t reached) {
    constexpr int V = ops::V;
    // A copy of its own: the compiler then knows that the stores to out leave it unchanged, and
    // reads it again after none of them (10% less time at (16, 7)).
    const layer_factors f = *job.factors;
    const unsigned char* const table = job.table;
    const int m = job.m;
    const std::complex<double>* const in = job.in;
    std::complex<double>* const out = job.out;
    const char* const last_photon = job.last_photon;
    const std::size_t stride = job.stride;
    const std::uint64_t rows = job.rows;
    const int vectors = (m + V - 1) / V;
    alignas(64) double w[2 * 64] = {};
    const std::size_t row_bytes = static_cast<std::size_t>(m) * B;
    // Rows before the table's last one may read a word past their last entry.
    const std::uint64_t whole_rows = B == 3 && rows == job.table_rows ? rows - 1 : rows;
    // A table far larger than the caches streams through once: fetched ahead past the outer
    // caches, it leaves them to the lines of out (5% less time at 500 MB).
    constexpr std::uint64_t kAhead = 16;
    const bool stream = rows * row_bytes >= (std::uint64_t{64} << 20);
    // Runs need parents with photons (the vacuum has no highest mode) and finite factors. Below 8
    // modes they are too short to pay for themselves (16% slower at 6 modes, 20 photons).
    const bool runs = kRuns && last_photon != nullptr && stride > 0 && f.finite && m >= 8;
    // Rows [.., by_row) take the row-by-row path: a run with a non-finite input, or a last run
    // cut short by r1.
    std::uint64_t by_row = r0;
    const run_tables tables{f.uu, f.vv, f.cc, f.dd, reinterpret_cast<double*>(out)};
    // The first row of the next run not fetched ahead yet.
    std::uint64_t next_run = r0;
    for (std::uint64_t i = r0; i < r1; ++i) {
        const unsigned char* row = table + i * row_bytes;
        const int top = last_photon != nullptr ? last_photon[i * stride] - 'A' : m;
        if (stream && runs) {
            // Runs read only their first row, up to its top entry: those lines alone are fetched,
            // for the runs that start within kAhead rows past this one's (5% less time at
            // 200 MB).
            if (next_run < i) next_run = i;
            const std::uint64_t horizon = i + static_cast<std::uint64_t>(m - top) + kAhead;
            while (next_run < r1 && next_run < horizon) {
                const int run_top = last_photon[next_run * stride] - 'A';
                const unsigned char* first_row = table + next_run * row_bytes;
                _mm_prefetch(reinterpret_cast<const char*>(first_row + jlo * B), _MM_HINT_NTA);
                _mm_prefetch(reinterpret_cast<const char*>(first_row + run_top * B),
                             _MM_HINT_NTA);
                next_run += static_cast<std::uint64_t>(m - run_top);
            }
        } else if (stream && i + kAhead < r1) {
            const char* ahead = reinterpret_cast<const char*>(row + kAhead * row_bytes);
            _mm_prefetch(ahead, _MM_HINT_NTA);
            _mm_prefetch(ahead + row_bytes - 1, _MM_HINT_NTA);
        }
        if constexpr (kRuns) {
            if (runs && i >= by_row) {
                const int L = m - top;
                const double* run_in = reinterpret_cast<const double*>(in + i);
                bool done = false;
                if (static_cast<std::uint64_t>(L) <= r1 - i) {
                    // One-byte entries make tables of at most 254 states: not worth the code of
                    // fixed runs.
                    if constexpr (B >= 2) {
                        if (L <= kFixedRuns) {
                            done = fixed_run_of<B>(L, row, jlo, top, i + 1 < job.table_rows,
                                                   run_in, tables, reached);
                        } else {
                            done = layer_run<B>(row, row_bytes, m, jlo, top, L, run_in, tables,
                                                reached);
                        }
                    } else {
                        done = layer_run<B>(row, row_bytes, m, jlo, top, L, run_in, tables,
                                            reached);
                    }
                }
                if (done) {
                    i += static_cast<std::uint64_t>(L) - 1;
                    continue;
                }
                by_row = i + static_cast<std::uint64_t>(L);
            }
        }
        const bool whole = i < whole_rows;
        // The textbook product of finite factors never has two NaN parts, so only rows with a
        // non-finite factor need the recovery rules of the standard product.
        if (f.finite && std::isfinite(in[i].real()) && std::isfinite(in[i].imag())) {
            const formed_products p{_mm_set1_pd(in[i].real()), _mm_set1_pd(in[i].imag()), f.uu,
                                    f.vv};
            reached = layer_row<B>(row, m, jlo, top, whole, p, out, reached);
            continue;
        }
        const typename ops::vec x = ops::set1(in[i].real());
        const typename ops::vec y = ops::set1(in[i].imag());
        for (int v = 0; v < vectors; ++v) {
            ops::store(w + 2 * V * v, ops::add(ops::mul(x, ops::load(f.uu + 2 * V * v)),
                                               ops::mul(y, ops::load(f.vv + 2 * V * v))));
        }
        recover_products(in[i], job.u, m, w);
        reached = layer_row<B>(row, m, jlo, top, whole, stored_products{w}, out, reached);
    }
    return reached;
}

template <int B>
LUMICORDE_KERNEL void layer(const unsigned char* table, std::uint64_t table_rows, int m,
                            const std::complex<double>* u, std::complex<double>* out,
                            std::uint64_t out_size, const std::complex<double>* in,
                            std::uint64_t rows, const char* last_photon, std::size_t stride) {
    const layer_factors factors(u, m);
    const layer_job job{&factors, table, table_rows, m, u, out, in, rows, last_photon, stride};
    if (last_photon == nullptr) std::memset(static_cast<void*>(out), 0, out_size * sizeof(*out));
    // With the parents' highest modes, the children first reached by rows [0, rows) are out[0,
    // reached); the rest is zeroed at the end.
    const std::uint64_t reached = layer_rows<B>(job, 0, rows, 0, 0);
    if (last_photon != nullptr && reached < out_size) {
        std::memset(static_cast<void*>(out + reached), 0, (out_size - reached) * sizeof(*out));
    }
}

// out[k] += in[k] x u for k in [0, count), the standard products: the textbook ones of
// run_products, formed again by std::complex where both parts are NaN.
LUMICORDE_KERNEL inline void add_products(std::complex<double> u, const std::complex<double>* in,
                                          std::uint64_t count, std::complex<double>* out) {
    constexpr int V = ops::V;
    using vec = typename ops::vec;
    const vec c = ops::set1(u.real());
    alignas(64) double dd[2 * V];
    for (int l = 0; l < V; ++l) {
        dd[2 * l] = -u.imag();
        dd[2 * l + 1] = u.imag();
    }
    const vec d = ops::load(dd);
    const double* src = reinterpret_cast<const double*>(in);
    double* dst = reinterpret_cast<double*>(out);
    for (std::uint64_t k = 0; k < count; k += V) {
        const int n = static_cast<int>(std::min<std::uint64_t>(V, count - k));
        const vec x = ops::load_part(src + 2 * k, n);
        vec w = ops::add(ops::mul(x, c), ops::mul(ops::swap_parts(x), d));
        if (ops::unordered(w) != 0) {
            alignas(64) double z[2 * V];
            ops::store(z, w);
            for (int l = 0; l < n; ++l) {
                if (z[2 * l] != z[2 * l] && z[2 * l + 1] != z[2 * l + 1]) {
                    const std::complex<double> p = in[k + l] * u;
                    z[2 * l] = p.real();
                    z[2 * l + 1] = p.imag();
                }
            }
            w = ops::load(z);
        }
        ops::store_part(dst + 2 * k, ops::add(ops::load_part(dst + 2 * k, n), w), n);
    }
}

struct block_phase {
    const layer_job* job;
    const std::vector<block_task>* tasks;
};

template <int B>
LUMICORDE_KERNEL void run_block(const void* context, std::uint64_t t) {
    const block_phase& phase = *static_cast<const block_phase*>(context);
    const block_task& task = (*phase.tasks)[t];
    const std::uint64_t reached =
        layer_rows<B>(*phase.job, task.begin, task.end, task.mode, task.out_begin);
    if (reached < task.out_end) {
        std::memset(static_cast<void*>(phase.job->out + reached), 0,
                    (task.out_end - reached) * sizeof(std::complex<double>));
    }
}

LUMICORDE_KERNEL inline void run_column(const void* context, std::uint64_t t) {
    const block_phase& phase = *static_cast<const block_phase*>(context);
    const block_task& task = (*phase.tasks)[t];
    add_products(phase.job->u[task.mode], phase.job->in + task.begin, task.end - task.begin,
                 phase.job->out + task.out_begin);
}

template <int B>
LUMICORDE_KERNEL void layer_blocks(const unsigned char* table, std::uint64_t table_rows, int m,
                                   const std::complex<double>* u, std::complex<double>* out,
                                   std::uint64_t out_size, const std::complex<double>* in,
                                   const char* last_photon, std::size_t stride, unsigned threads,
                                   int depth) {
    const layer_factors factors(u, m);
    const layer_job job{&factors, table, table_rows, m, u, out, in, table_rows, last_photon,
                        stride};
    const block_plan plan(m, static_cast<int>(stride), depth, table_rows);
    const std::size_t row_bytes = static_cast<std::size_t>(m) * B;
    const auto entry = [&](std::uint64_t row, int mode) {
        return load_entry<B>(table + row * row_bytes + static_cast<std::size_t>(mode) * B);
    };
    // Every phase's slices are listed before the first runs: should a list fail to allocate, out
    // is left as it was.
    std::vector<std::vector<block_task>> lists;
    lists.reserve(static_cast<std::size_t>(depth) + 1);
    lists.push_back(plan.blocks());
    std::vector<block_task>& blocks = lists.front();
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // A block's first parent has its lowest mode in every place past the prefix: its first
        // new child, that of that mode, is the block's first child.
        blocks[b].out_begin = entry(blocks[b].begin, blocks[b].mode);
        if (b > 0) blocks[b - 1].out_end = blocks[b].out_begin;
    }
    blocks.back().out_end = out_size;
    for (int d = depth; d >= 1; --d) {
        lists.push_back(plan.columns(d));
        for (block_task& task : lists.back()) task.out_begin = entry(task.begin, task.mode);
    }
    std::vector<block_phase> contexts;
    std::vector<task_phase> phases;
    contexts.reserve(lists.size());
    phases.reserve(lists.size());
    for (const std::vector<block_task>& list : lists) {
        contexts.push_back(block_phase{&job, &list});
        phases.push_back(task_phase{list.size(), phases.empty() ? run_block<B> : run_column,
                                    &contexts.back()});
    }
    run_phases(threads, phases.data(), phases.size());
}
