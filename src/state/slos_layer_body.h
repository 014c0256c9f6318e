// The vector layer, included once per instruction set by slos_layer.cpp inside a namespace that
// defines `ops` (V complex numbers per vector) and the macro LUMICORDE_KERNEL (the function-level
// target attribute). No include guard, by design.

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

// The same for a table without empty entries, modes j < end < m: each entry is followed by
// another in its row, so every one is read as a whole word.
template <int B, class Products>
LUMICORDE_KERNEL inline void scatter_full(const unsigned char* row, int end, Products w,
                                          std::complex<double>* out) {
    double* o = reinterpret_cast<double*>(out);
    int j = 0;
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
// children. Returns the position after its last new child, or reached when it has none.
template <int B, class Products>
LUMICORDE_KERNEL inline std::uint64_t layer_row(const unsigned char* row, int m, int top,
                                                bool whole, Products w,
                                                std::complex<double>* out,
                                                std::uint64_t reached) {
    if (top < m) {
        scatter_full<B>(row, top, w, out);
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

template <int B>
LUMICORDE_KERNEL void layer(const unsigned char* table, std::uint64_t table_rows, int m,
                            const std::complex<double>* u, std::complex<double>* out,
                            std::uint64_t out_size, const std::complex<double>* in,
                            std::uint64_t rows, const char* last_photon, std::size_t stride) {
    constexpr int V = ops::V;
    const int vectors = (m + V - 1) / V;
    alignas(64) double uu[2 * 64] = {};
    alignas(64) double vv[2 * 64] = {};
    alignas(64) double w[2 * 64] = {};
    bool u_finite = true;
    for (int j = 0; j < m; ++j) {
        uu[2 * j] = u[j].real();
        uu[2 * j + 1] = u[j].imag();
        vv[2 * j] = -u[j].imag();
        vv[2 * j + 1] = u[j].real();
        u_finite = u_finite && std::isfinite(u[j].real()) && std::isfinite(u[j].imag());
    }
    const std::size_t row_bytes = static_cast<std::size_t>(m) * B;
    if (last_photon == nullptr) std::memset(static_cast<void*>(out), 0, out_size * sizeof(*out));
    // With the parents' highest modes, the children first reached by rows [0, rows) are out[0,
    // reached); the rest is zeroed at the end.
    std::uint64_t reached = 0;
    // Rows before the table's last one may read a word past their last entry.
    const std::uint64_t whole_rows = B == 3 && rows == table_rows ? rows - 1 : rows;
    // A table far larger than the caches streams through once: fetched ahead past the outer
    // caches, it leaves them to the lines of out (5% less time at 500 MB).
    constexpr std::uint64_t kAhead = 16;
    const bool stream = rows * row_bytes >= (std::uint64_t{64} << 20);
    for (std::uint64_t i = 0; i < rows; ++i) {
        const unsigned char* row = table + i * row_bytes;
        if (stream && i + kAhead < rows) {
            const char* ahead = reinterpret_cast<const char*>(row + kAhead * row_bytes);
            _mm_prefetch(ahead, _MM_HINT_NTA);
            _mm_prefetch(ahead + row_bytes - 1, _MM_HINT_NTA);
        }
        const int top = last_photon != nullptr ? last_photon[i * stride] - 'A' : m;
        const bool whole = i < whole_rows;
        // The textbook product of finite factors never has two NaN parts, so only rows with a
        // non-finite factor need the recovery rules of the standard product.
        if (u_finite && std::isfinite(in[i].real()) && std::isfinite(in[i].imag())) {
            const formed_products p{_mm_set1_pd(in[i].real()), _mm_set1_pd(in[i].imag()), uu, vv};
            reached = layer_row<B>(row, m, top, whole, p, out, reached);
            continue;
        }
        const typename ops::vec x = ops::set1(in[i].real());
        const typename ops::vec y = ops::set1(in[i].imag());
        for (int v = 0; v < vectors; ++v) {
            ops::store(w + 2 * V * v, ops::add(ops::mul(x, ops::load(uu + 2 * V * v)),
                                               ops::mul(y, ops::load(vv + 2 * V * v))));
        }
        recover_products(in[i], u, m, w);
        reached = layer_row<B>(row, m, top, whole, stored_products{w}, out, reached);
    }
    if (last_photon != nullptr && reached < out_size) {
        std::memset(static_cast<void*>(out + reached), 0, (out_size - reached) * sizeof(*out));
    }
}
