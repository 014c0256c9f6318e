#include "state/fs_map.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "state/slos_layer.h"

#if defined(__x86_64__) && defined(__GNUC__) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <immintrin.h>
#define LUMICORDE_HAVE_INDEX_VECTORS 1
#define LUMICORDE_INDEX_AVX2 __attribute__((target("avx2")))
#define LUMICORDE_INDEX_AVX512 __attribute__((target("avx512f,avx512bw")))
#else
#define LUMICORDE_HAVE_INDEX_VECTORS 0
#endif

namespace {

int entry_width(std::uint64_t current_count) {
    // Smallest B with count + 1 < 256^B, so the all-0xFF value lies above every position.
    int b = 1;
    while (b < 8 && ((current_count + 1) >> (8 * b)) != 0) ++b;
    return b;
}

// Ranks sorted photon strings of length len over m modes in enumeration order, by the
// combinatorial number system: a string b ranks sum over positions pos of
// S[pos][b[pos]] - S[pos][b[pos - 1]] (b[-1] = 0), where S[pos][x] counts the strings that agree
// up to pos - 1 and hold a value v < x at pos, that is sum over v < x of the number of
// non-decreasing tails of length len - pos - 1 over the modes v..m-1. Every partial sum is at
// most the space's count, which arrays keep below 2^32.
class photon_ranker {
public:
    photon_ranker(int m, int len)
        : _m(m), _len(len), _s(static_cast<std::size_t>(len) * static_cast<std::size_t>(m + 1)) {
        // tails(k, r): non-decreasing strings of length r over k values, C(k + r - 1, r). Such a
        // string starts with the lowest value (then r - 1 more over k values) or avoids it.
        const std::size_t rows = static_cast<std::size_t>(len) + 1;
        std::vector<std::uint64_t> tails(static_cast<std::size_t>(m + 1) * rows, 0);
        auto at = [rows](int k, int r) {
            return static_cast<std::size_t>(k) * rows + static_cast<std::size_t>(r);
        };
        for (int k = 0; k <= m; ++k) {
            tails[at(k, 0)] = 1;
            for (int r = 1; r <= len && k > 0; ++r) {
                tails[at(k, r)] = tails[at(k, r - 1)] + tails[at(k - 1, r)];
            }
        }
        for (int pos = 0; pos < len; ++pos) {
            std::uint64_t acc = 0;
            for (int x = 0; x <= m; ++x) {
                _s[_at(pos, x)] = acc;
                if (x < m) acc += tails[at(m - x, len - pos - 1)];
            }
        }
    }

    std::uint64_t term(int pos, int x) const { return _s[_at(pos, x)]; }

    std::uint64_t rank(const char* photons) const {
        std::uint64_t r = 0;
        int prev = 0;
        for (int pos = 0; pos < _len; ++pos) {
            const int v = photons[pos] - 'A';
            r += term(pos, v) - term(pos, prev);
            prev = v;
        }
        return r;
    }

private:
    std::size_t _at(int pos, int x) const {
        return static_cast<std::size_t>(pos) * static_cast<std::size_t>(_m + 1) +
               static_cast<std::size_t>(x);
    }

    int _m;
    int _len;
    std::vector<std::uint64_t> _s;
};

// Rows or states between two runs of the interrupt hook: a few milliseconds of the build.
constexpr std::uint64_t kInterruptStride = std::uint64_t{1} << 16;

inline void store_entry(unsigned char* p, int b, std::uint64_t v) {
    for (int i = 0; i < b; ++i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xFF);
}

}  // namespace

fs_map::fs_map(const fs_array& current, const fs_array& parent, bool generate)
    : _index_bytes(entry_width(current.count())),
      _parent_count(parent.count()),
      _m(current.m()),
      _n(current.n() - 1),
      _current(&current),
      _parent(&parent),
      _current_count(current.count()) {
    if (current.m() != parent.m()) {
        throw std::invalid_argument("current and parent arrays must have the same mode count");
    }
    if (current.n() < 1) throw std::invalid_argument("current array must hold at least one photon");
    if (parent.n() != current.n() - 1) {
        throw std::invalid_argument("parent array must hold one photon less than current array");
    }
    if (parent.masked() && (!current.masked() || *parent.mask() != *current.mask())) {
        throw std::invalid_argument("parent array must be unmasked or masked like current array");
    }
    if (generate) this->generate();
}

void fs_map::generate() const { generate(std::function<void()>()); }

void fs_map::generate(const std::function<void()>& interrupt) const {
    if (_table) return;
    _current->generate(interrupt);
    _parent->generate(interrupt);
    const std::size_t bytes =
        static_cast<std::size_t>(_index_bytes) * static_cast<std::size_t>(_m) * _parent_count;
    // An unmasked table is written in full; a masked one starts with every entry empty.
    fs_detail::page_vector<unsigned char> table(bytes);
    if (_current->masked() || _parent->masked()) {
        std::fill(table.begin(), table.end(), static_cast<unsigned char>(0xFF));
        _fill_masked(table.data(), interrupt);
    } else {
        _fill_unmasked(table.data(), interrupt);
    }
    _table = std::move(table);
}

namespace {

// Writes the row's positions as B-byte little-endian entries: for B = 3, whole words where the
// next entry (or the next row) follows to take the spill-over, bytes for the table's very last
// entry.
template <int B>
void store_row(unsigned char* row, const std::uint32_t* pos, int m, bool last_row) {
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    // The word copies below lay the host's bytes down as they are, which is the table's order
    // only on a little-endian host.
    (void)last_row;
    for (int j = 0; j < m; ++j) store_entry(row + static_cast<std::size_t>(j) * B, B, pos[j]);
#else
    if constexpr (B == 4) {
        std::memcpy(row, pos, static_cast<std::size_t>(m) * 4);
    } else if constexpr (B == 3) {
        for (int j = 0; j + 1 < m; ++j) {
            std::memcpy(row + static_cast<std::size_t>(j) * 3, &pos[j], 4);
        }
        unsigned char* p = row + static_cast<std::size_t>(m - 1) * 3;
        if (last_row) {
            store_entry(p, 3, pos[m - 1]);
        } else {
            std::memcpy(p, &pos[m - 1], 4);
        }
    } else {
        for (int j = 0; j < m; ++j) {
            using entry = std::conditional_t<B == 1, std::uint8_t, std::uint16_t>;
            const entry v = static_cast<entry>(pos[j]);
            std::memcpy(row + static_cast<std::size_t>(j) * B, &v, B);
        }
    }
#endif
}

}  // namespace

namespace {

// Entries of a row, at most 63, padded to whole vectors of eight or sixteen.
constexpr int kRowLanes = 64;

// The full ranking of a row, gap by gap (see fill_rows): the children of modes j in
// [low(k), high[k]), low(0) = 0 and low(k) = high[k - 1], are value[k] + diff(k, j), for k up
// to count - 1 < len.
struct row_gaps {
    explicit row_gaps(int len)
        : high(static_cast<std::size_t>(len)), value(static_cast<std::size_t>(len)) {}
    int count = 0;
    std::vector<int> high;
    std::vector<std::uint32_t> value;
};

// What the rows of an unmasked table are ranked with: 32-bit terms of the current space's
// ranking, their differences between consecutive positions, and the sums over the photons of
// the parents so far (every position is below the current count, itself below 2^32, so the sums
// may wrap on the way and still come out exact).
class index_terms {
public:
    index_terms(int m, int len)
        : _m(m), _len(len), _lanes((m + 15) / 16 * 16), _terms(ranker_terms(m, len)) {
        // diff(k, j) = term(k, j) - term(k + 1, j); padding lanes hold 0.
        _diff.assign(static_cast<std::size_t>(len) * static_cast<std::size_t>(_lanes), 0);
        for (int k = 0; k < len; ++k) {
            for (int j = 0; j < m; ++j) {
                _diff[static_cast<std::size_t>(k) * static_cast<std::size_t>(_lanes) +
                      static_cast<std::size_t>(j)] = term(k, j) - term(k + 1, j);
            }
        }
        // The sums of gaps() for the first parent, every photon in mode 0.
        _p.assign(static_cast<std::size_t>(len) + 1, 0);
        _q.assign(static_cast<std::size_t>(len), 0);
        _w.resize(static_cast<std::size_t>(len));
        for (int i = 0; i < len; ++i) _w[static_cast<std::size_t>(i)] = 0 - diff(i)[0];
    }

    const std::uint32_t* diff(int k) const {
        return _diff.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(_lanes);
    }

    // The gaps of the parent rec (len > 0 photons, highest top > 0) below its top, for a parent
    // that follows one whose top was m - 1 (or the first parent): its photon k, the first at
    // top, was raised and the photons after it copied. So is every parent that reaches here,
    // and the ones in between change only their last photon: the sums over the photons before
    // k are those kept from earlier rows.
    //
    // The child of mode j in gap k' <= k ranks p(k' + 1) - diff(k', photon k') + q(k) - q(k'),
    // where p(x) sums the terms of the parent's photons below x, term(i, v[i]) - term(i, v[i - 1])
    // (v[-1] = 0), and q(x) the shifted terms term(i + 1, v[i]) - term(i + 1, v[i - 1]) for
    // 1 <= i <= x. Photons after k equal top and add nothing to either sum.
    void gaps(const char* rec, int top, row_gaps& out) {
        int k = _len - 1;
        while (k > 0 && rec[k - 1] - 'A' == top) --k;
        const int before = k > 0 ? rec[k - 1] - 'A' : 0;
        const std::uint32_t p = _p[static_cast<std::size_t>(k)] + term(k, top) - term(k, before);
        const std::uint32_t q =
            k > 0 ? _q[static_cast<std::size_t>(k) - 1] + term(k + 1, top) - term(k + 1, before)
                  : 0;
        for (int i = k; i < _len; ++i) {
            _p[static_cast<std::size_t>(i) + 1] = p;
            _q[static_cast<std::size_t>(i)] = q;
            _w[static_cast<std::size_t>(i)] = p - diff(i)[top] - q;
        }
        for (int i = 0; i <= k; ++i) {
            out.high[static_cast<std::size_t>(i)] = rec[i] - 'A';
            out.value[static_cast<std::size_t>(i)] = _w[static_cast<std::size_t>(i)] + q;
        }
        out.count = k + 1;
    }

private:
    static std::vector<std::uint32_t> ranker_terms(int m, int len) {
        const photon_ranker ranker(m, len + 1);
        std::vector<std::uint32_t> terms(static_cast<std::size_t>(len + 1) *
                                         static_cast<std::size_t>(m + 1));
        for (int pos = 0; pos <= len; ++pos) {
            for (int x = 0; x <= m; ++x) {
                terms[static_cast<std::size_t>(pos) * static_cast<std::size_t>(m + 1) +
                      static_cast<std::size_t>(x)] =
                    static_cast<std::uint32_t>(ranker.term(pos, x));
            }
        }
        return terms;
    }

    std::uint32_t term(int pos, int x) const {
        return _terms[static_cast<std::size_t>(pos) * static_cast<std::size_t>(_m + 1) +
                      static_cast<std::size_t>(x)];
    }

    int _m;
    int _len;
    int _lanes;
    std::vector<std::uint32_t> _terms;
    std::vector<std::uint32_t> _diff;
    // p(x + 1), q(x) and p(x + 1) - diff(x, v[x]) - q(x) of gaps() for the photons so far.
    std::vector<std::uint32_t> _p;
    std::vector<std::uint32_t> _q;
    std::vector<std::uint32_t> _w;
};

// Every row of the table, in order. Row q holds the ranks, in the current space, of parent q
// with photon j inserted. With top the parent's highest mode, the children of modes j >= top
// (the parent, then j) are new to the enumeration and follow each other: they start where the
// previous row's run ended. When the parent is the previous one with its top photon raised by
// one (the previous top below m - 1), every child of a mode up to the previous top is the
// previous row's child of that mode, plus one (for the previous top, the second of its run).
//
// The other rows are ranked in full. Inserted at position k (after the parent's photons at or
// below j), the child's rank is the parent's terms before k, the terms of j at k and of the
// parent's photon k at k + 1, and the parent's later terms shifted by one position. Within one
// gap between parent photons k is fixed, so the rank is a constant of the gap plus
// term(k, j) - term(k + 1, j), a difference tabulated once per table.
//
// Row holds one row's positions: run(base) sets lane j to base + j, follow(top, base) raises
// the lanes below top by one and sets the others to base + j, rank(terms, gaps, base) sets the
// lanes below the top from the gaps and the others to base + j, store(q) writes row q. Inlined
// into each instruction set's entry point.
template <class Row>
__attribute__((always_inline)) inline void fill_rows(index_terms& terms, int m, int len,
                                                     const char* parent,
                                                     std::uint64_t parent_count,
                                                     const std::function<void()>& interrupt,
                                                     Row& row) {
    row_gaps gaps(len);
    std::uint32_t run_start = 0;  // first new child of the row
    std::uint64_t next_check = kInterruptStride;
    std::uint64_t q = 0;
    // One block per parent ranked in full (the first, and every one after a top of m - 1),
    // followed by the parents that raise its top to m - 1 one mode at a time.
    while (q < parent_count) {
        if (interrupt && q >= next_check) {
            interrupt();
            next_check = q + kInterruptStride;
        }
        const char* rec = parent + q * static_cast<std::uint64_t>(len);
        const int first_top = len > 0 ? rec[len - 1] - 'A' : 0;
        if (first_top > 0) {
            terms.gaps(rec, first_top, gaps);
            row.rank(terms, gaps, run_start - static_cast<std::uint32_t>(first_top));
        } else {
            row.run(run_start);
        }
        row.store(q);
        run_start += static_cast<std::uint32_t>(m - first_top);
        ++q;
        const std::uint64_t last = std::min<std::uint64_t>(
            parent_count, q + static_cast<std::uint64_t>(m - 1 - first_top));
        for (int top = first_top + 1; q < last; ++q, ++top) {
            row.follow(top, run_start - static_cast<std::uint32_t>(top));
            row.store(q);
            run_start += static_cast<std::uint32_t>(m - top);
        }
    }
}

// The plain path: one entry at a time.
template <int B>
class scalar_row {
public:
    scalar_row(unsigned char* table, int m, std::uint64_t parent_count)
        : _table(table), _m(m), _parent_count(parent_count) {}

    void run(std::uint32_t base) {
        for (int j = 0; j < _m; ++j) _pos[j] = base + static_cast<std::uint32_t>(j);
    }
    void follow(int top, std::uint32_t base) {
        for (int j = 0; j < top; ++j) _pos[j] += 1;
        run_from(top, base);
    }
    void rank(const index_terms& terms, const row_gaps& gaps, std::uint32_t base) {
        int low = 0;
        for (int k = 0; k < gaps.count; ++k) {
            const std::uint32_t* diff = terms.diff(k);
            const std::size_t g = static_cast<std::size_t>(k);
            for (int j = low; j < gaps.high[g]; ++j) _pos[j] = gaps.value[g] + diff[j];
            low = gaps.high[g];
        }
        run_from(low, base);
    }
    void store(std::uint64_t q) {
        store_row<B>(_table + q * static_cast<std::size_t>(_m) * B, _pos, _m,
                     q + 1 == _parent_count);
    }

private:
    void run_from(int top, std::uint32_t base) {
        for (int j = top; j < _m; ++j) _pos[j] = base + static_cast<std::uint32_t>(j);
    }

    unsigned char* _table;
    int _m;
    std::uint64_t _parent_count;
    std::uint32_t _pos[kRowLanes];
};

template <int B>
void fill_scalar(int m, int len, const char* parent, std::uint64_t parent_count,
                 unsigned char* table, const std::function<void()>& interrupt) {
    index_terms terms(m, len);
    scalar_row<B> row(table, m, parent_count);
    fill_rows(terms, m, len, parent, parent_count, interrupt, row);
}

#if LUMICORDE_HAVE_INDEX_VECTORS

// Bytes written per eight entries: at least 8 x B, spilling over the entries that follow.
template <int B>
constexpr std::size_t kPackedStore = B == 1 ? 8 : B == 2 ? 16 : 32;

// C vectors of eight lanes, held in registers across the rows.
template <int B, int C>
class avx2_row {
public:
    LUMICORDE_INDEX_AVX2 avx2_row(unsigned char* table, int m, std::uint64_t parent_count)
        : _table(table), _m(m), _parent_count(parent_count) {
        const std::size_t row_bytes = static_cast<std::size_t>(m) * B;
        const std::size_t table_bytes = row_bytes * parent_count;
        // A row's stores reach this far past its start. Each row is written whole after the
        // one before, so a spill over the next rows is overwritten in turn; rows whose stores
        // would pass the table's end are written entry by entry.
        const std::size_t reach = static_cast<std::size_t>(C - 1) * 8 * B + kPackedStore<B>;
        _vector_rows = table_bytes >= reach ? (table_bytes - reach) / row_bytes + 1 : 0;
        for (int c = 0; c < C; ++c) _v[c] = _mm256_setzero_si256();
    }

    LUMICORDE_INDEX_AVX2 void run(std::uint32_t base) {
        const __m256i b = _mm256_set1_epi32(static_cast<int>(base));
        for (int c = 0; c < C; ++c) _v[c] = _mm256_add_epi32(b, lane_index(c));
    }
    LUMICORDE_INDEX_AVX2 void follow(int top, std::uint32_t base) {
        const __m256i b = _mm256_set1_epi32(static_cast<int>(base));
        const __m256i t = _mm256_set1_epi32(top);
        for (int c = 0; c < C; ++c) {
            const __m256i j = lane_index(c);
            const __m256i below = _mm256_cmpgt_epi32(t, j);
            // Lanes below the top gain one (subtracting the all-ones mask).
            _v[c] = _mm256_blendv_epi8(_mm256_add_epi32(b, j), _mm256_sub_epi32(_v[c], below),
                                       below);
        }
    }
    LUMICORDE_INDEX_AVX2 void rank(const index_terms& terms, const row_gaps& gaps,
                                   std::uint32_t base) {
        const __m256i b = _mm256_set1_epi32(static_cast<int>(base));
        int k = 0;
        int low = 0;
        for (int c = 0; c < C; ++c) {
            const __m256i j = lane_index(c);
            __m256i row = _mm256_add_epi32(b, j);
            // The gaps that meet this chunk; the last of them may go on into the next one.
            while (k < gaps.count && low < 8 * c + 8) {
                const int high = gaps.high[static_cast<std::size_t>(k)];
                const __m256i in_gap =
                    _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(low), j),
                                        _mm256_cmpgt_epi32(_mm256_set1_epi32(high), j));
                const __m256i value = _mm256_set1_epi32(
                    static_cast<int>(gaps.value[static_cast<std::size_t>(k)]));
                const __m256i d = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(terms.diff(k) + 8 * c));
                row = _mm256_blendv_epi8(row, _mm256_add_epi32(value, d), in_gap);
                if (high > 8 * c + 8) break;
                low = high;
                ++k;
            }
            _v[c] = row;
        }
    }
    LUMICORDE_INDEX_AVX2 void store(std::uint64_t q) {
        unsigned char* row = _table + q * static_cast<std::size_t>(_m) * B;
        if (q >= _vector_rows) {
            alignas(32) std::uint32_t pos[8 * C];
            for (int c = 0; c < C; ++c) {
                _mm256_store_si256(reinterpret_cast<__m256i*>(pos + 8 * c), _v[c]);
            }
            // m is at most 8 x C; the bound says so to the compiler.
            store_row<B>(row, pos, std::min(_m, 8 * C), q + 1 == _parent_count);
            return;
        }
        for (int c = 0; c < C; ++c, row += 8 * B) {
            const __m256i packed = pack(_v[c]);
            if constexpr (kPackedStore<B> == 8) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm256_castsi256_si128(packed));
            } else if constexpr (kPackedStore<B> == 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm256_castsi256_si128(packed));
            } else {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), packed);
            }
        }
    }

private:
    LUMICORDE_INDEX_AVX2 static __m256i lane_index(int c) {
        return _mm256_add_epi32(_mm256_set1_epi32(8 * c),
                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    // Eight positions to 8 x B bytes at the start of a vector: each 128-bit half keeps the low
    // B bytes of its four entries, then the halves' 4 x B bytes are joined as 32-bit words.
    LUMICORDE_INDEX_AVX2 static __m256i pack(__m256i v) {
        if constexpr (B == 4) {
            return v;
        } else {
            constexpr char z = -1;
            const __m256i bytes =
                B == 1   ? _mm256_setr_epi8(0, 4, 8, 12, z, z, z, z, z, z, z, z, z, z, z, z,
                                            0, 4, 8, 12, z, z, z, z, z, z, z, z, z, z, z, z)
                : B == 2 ? _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, z, z, z, z, z, z, z, z,
                                            0, 1, 4, 5, 8, 9, 12, 13, z, z, z, z, z, z, z, z)
                         : _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z,
                                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z);
            const __m256i words = B == 1   ? _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1)
                                  : B == 2 ? _mm256_setr_epi32(0, 1, 4, 5, 2, 2, 2, 2)
                                           : _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 3);
            return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, bytes), words);
        }
    }

    unsigned char* _table;
    int _m;
    std::uint64_t _parent_count;
    std::uint64_t _vector_rows;
    __m256i _v[C];
};

template <int B, int C>
LUMICORDE_INDEX_AVX2 void fill_avx2(int m, int len, const char* parent,
                                    std::uint64_t parent_count, unsigned char* table,
                                    const std::function<void()>& interrupt) {
    index_terms terms(m, len);
    avx2_row<B, C> row(table, m, parent_count);
    fill_rows(terms, m, len, parent, parent_count, interrupt, row);
}

template <int B>
void fill_avx2_rows(int m, int len, const char* parent, std::uint64_t parent_count,
                    unsigned char* table, const std::function<void()>& interrupt) {
    switch ((m + 7) / 8) {
        case 1: return fill_avx2<B, 1>(m, len, parent, parent_count, table, interrupt);
        case 2: return fill_avx2<B, 2>(m, len, parent, parent_count, table, interrupt);
        case 3: return fill_avx2<B, 3>(m, len, parent, parent_count, table, interrupt);
        case 4: return fill_avx2<B, 4>(m, len, parent, parent_count, table, interrupt);
        case 5: return fill_avx2<B, 5>(m, len, parent, parent_count, table, interrupt);
        case 6: return fill_avx2<B, 6>(m, len, parent, parent_count, table, interrupt);
        case 7: return fill_avx2<B, 7>(m, len, parent, parent_count, table, interrupt);
        default: return fill_avx2<B, 8>(m, len, parent, parent_count, table, interrupt);
    }
}

// C vectors of sixteen lanes, held in registers across the rows; lanes are chosen by masks, and
// every row is stored exactly, by byte-masked stores, so nothing spills.
template <int B, int C>
class avx512_row {
public:
    LUMICORDE_INDEX_AVX512 avx512_row(unsigned char* table, int m)
        : _table(table), _m(m) {
        const int last_entries = m - 16 * (C - 1);
        _last_mask = last_entries * B >= 64 ? ~__mmask64{0}
                                            : (__mmask64{1} << (last_entries * B)) - 1;
        for (int c = 0; c < C; ++c) _v[c] = _mm512_setzero_si512();
    }

    LUMICORDE_INDEX_AVX512 void run(std::uint32_t base) {
        const __m512i b = _mm512_set1_epi32(static_cast<int>(base));
        for (int c = 0; c < C; ++c) _v[c] = _mm512_add_epi32(b, lane_index(c));
    }
    LUMICORDE_INDEX_AVX512 void follow(int top, std::uint32_t base) {
        const __m512i b = _mm512_set1_epi32(static_cast<int>(base));
        const __m512i t = _mm512_set1_epi32(top);
        const __m512i one = _mm512_set1_epi32(1);
        for (int c = 0; c < C; ++c) {
            const __m512i j = lane_index(c);
            _v[c] = _mm512_mask_add_epi32(_mm512_add_epi32(b, j), _mm512_cmplt_epi32_mask(j, t),
                                          _v[c], one);
        }
    }
    LUMICORDE_INDEX_AVX512 void rank(const index_terms& terms, const row_gaps& gaps,
                                     std::uint32_t base) {
        const __m512i b = _mm512_set1_epi32(static_cast<int>(base));
        int k = 0;
        int low = 0;
        for (int c = 0; c < C; ++c) {
            const __m512i j = lane_index(c);
            __m512i row = _mm512_add_epi32(b, j);
            // The gaps that meet this chunk; the last of them may go on into the next one.
            while (k < gaps.count && low < 16 * c + 16) {
                const int high = gaps.high[static_cast<std::size_t>(k)];
                const __mmask16 in_gap =
                    _mm512_cmpge_epi32_mask(j, _mm512_set1_epi32(low)) &
                    _mm512_cmplt_epi32_mask(j, _mm512_set1_epi32(high));
                const __m512i value = _mm512_set1_epi32(
                    static_cast<int>(gaps.value[static_cast<std::size_t>(k)]));
                const __m512i d = _mm512_loadu_si512(terms.diff(k) + 16 * c);
                row = _mm512_mask_add_epi32(row, in_gap, value, d);
                if (high > 16 * c + 16) break;
                low = high;
                ++k;
            }
            _v[c] = row;
        }
    }
    LUMICORDE_INDEX_AVX512 void store(std::uint64_t q) {
        unsigned char* row = _table + q * static_cast<std::size_t>(_m) * B;
        for (int c = 0; c < C; ++c, row += 16 * B) {
            // All 16 x B bytes of a whole chunk (B % 4 keeps the shift below 64).
            constexpr __mmask64 kWhole =
                B == 4 ? ~__mmask64{0} : (__mmask64{1} << (16 * (B % 4))) - 1;
            const __mmask64 mask = c + 1 < C ? kWhole : _last_mask;
            _mm512_mask_storeu_epi8(row, mask, pack(_v[c]));
        }
    }

private:
    LUMICORDE_INDEX_AVX512 static __m512i lane_index(int c) {
        return _mm512_add_epi32(
            _mm512_set1_epi32(16 * c),
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    }
    // Sixteen positions to 16 x B bytes at the start of a vector, as on AVX2: each 128-bit
    // quarter keeps the low B bytes of its four entries, then the quarters' 4 x B bytes are
    // joined as 32-bit words.
    LUMICORDE_INDEX_AVX512 static __m512i pack(__m512i v) {
        if constexpr (B == 4) {
            return v;
        } else {
            // The same byte choice in every quarter: byte b of entry e at 4 e + b.
            alignas(64) static constexpr std::array<std::int8_t, 64> kBytes = [] {
                std::array<std::int8_t, 64> t{};
                for (int i = 0; i < 64; ++i) {
                    const int at = i % 16;
                    t[static_cast<std::size_t>(i)] =
                        at < 4 * B ? static_cast<std::int8_t>(4 * (at / B) + at % B) : -1;
                }
                return t;
            }();
            const __m512i words =
                B == 1   ? _mm512_setr_epi32(0, 4, 8, 12, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)
                : B == 2 ? _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 2, 2, 2, 2, 2, 2, 2, 2)
                         : _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 3, 3, 3);
            return _mm512_maskz_permutexvar_epi32(
                0xFFFF, words, _mm512_shuffle_epi8(v, _mm512_load_si512(kBytes.data())));
        }
    }

    unsigned char* _table;
    int _m;
    __mmask64 _last_mask;
    __m512i _v[C];
};

template <int B, int C>
LUMICORDE_INDEX_AVX512 void fill_avx512(int m, int len, const char* parent,
                                        std::uint64_t parent_count, unsigned char* table,
                                        const std::function<void()>& interrupt) {
    index_terms terms(m, len);
    avx512_row<B, C> row(table, m);
    fill_rows(terms, m, len, parent, parent_count, interrupt, row);
}

template <int B>
void fill_avx512_rows(int m, int len, const char* parent, std::uint64_t parent_count,
                      unsigned char* table, const std::function<void()>& interrupt) {
    switch ((m + 15) / 16) {
        case 1: return fill_avx512<B, 1>(m, len, parent, parent_count, table, interrupt);
        case 2: return fill_avx512<B, 2>(m, len, parent, parent_count, table, interrupt);
        case 3: return fill_avx512<B, 3>(m, len, parent, parent_count, table, interrupt);
        default: return fill_avx512<B, 4>(m, len, parent, parent_count, table, interrupt);
    }
}

#endif

}  // namespace

namespace fs_detail {

bool index_path_available(index_path path) {
#if LUMICORDE_HAVE_INDEX_VECTORS
    // The check includes the OS's saving of the vector registers.
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    static const bool avx512 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    }();
    switch (path) {
        case index_path::scalar: return true;
        case index_path::avx2: return avx2;
        case index_path::avx512: return avx512;
    }
    return false;
#else
    return path == index_path::scalar;
#endif
}

index_path index_chosen_path() {
#ifdef LUMICORDE_FORCE_SCALAR
    return index_path::scalar;
#else
    static const index_path path = index_path_available(index_path::avx512) ? index_path::avx512
                                   : index_path_available(index_path::avx2) ? index_path::avx2
                                                                            : index_path::scalar;
    return path;
#endif
}

void fill_unmasked_index(index_path path, int B, int m, int len, const char* parent,
                         std::uint64_t parent_count, unsigned char* table,
                         const std::function<void()>& interrupt) {
    if (m < 1 || m > 63 || len < 0 || B < 1 || B > 4) {
        throw std::invalid_argument("index table shape out of range");
    }
#if LUMICORDE_HAVE_INDEX_VECTORS
    if (path == index_path::avx512 && index_path_available(path)) {
        switch (B) {
            case 1: return fill_avx512_rows<1>(m, len, parent, parent_count, table, interrupt);
            case 2: return fill_avx512_rows<2>(m, len, parent, parent_count, table, interrupt);
            case 3: return fill_avx512_rows<3>(m, len, parent, parent_count, table, interrupt);
            default: return fill_avx512_rows<4>(m, len, parent, parent_count, table, interrupt);
        }
    }
    if (path == index_path::avx2 && index_path_available(path)) {
        switch (B) {
            case 1: return fill_avx2_rows<1>(m, len, parent, parent_count, table, interrupt);
            case 2: return fill_avx2_rows<2>(m, len, parent, parent_count, table, interrupt);
            case 3: return fill_avx2_rows<3>(m, len, parent, parent_count, table, interrupt);
            default: return fill_avx2_rows<4>(m, len, parent, parent_count, table, interrupt);
        }
    }
#endif
    (void)path;
    switch (B) {
        case 1: return fill_scalar<1>(m, len, parent, parent_count, table, interrupt);
        case 2: return fill_scalar<2>(m, len, parent, parent_count, table, interrupt);
        case 3: return fill_scalar<3>(m, len, parent, parent_count, table, interrupt);
        default: return fill_scalar<4>(m, len, parent, parent_count, table, interrupt);
    }
}

}  // namespace fs_detail

void fs_map::_fill_unmasked(unsigned char* table, const std::function<void()>& interrupt) const {
    fs_detail::fill_unmasked_index(fs_detail::index_chosen_path(), _index_bytes, _m, _n,
                                   _parent->records(), _parent_count, table, interrupt);
}

void fs_map::_fill_masked(unsigned char* table, const std::function<void()>& interrupt) const {
    const char* current = _current->records();
    const char* parent = _parent->records();
    const int n = _n + 1;
    const int len = _n;
    const std::size_t m = static_cast<std::size_t>(_m);
    const std::size_t b = static_cast<std::size_t>(_index_bytes);

    const photon_ranker ranker(_m, len);
    // A masked parent holds a subset of its space in rank order: its ranks, ascending, turn a
    // rank into a position by bisection.
    std::vector<std::uint64_t> parent_ranks;
    if (_parent->masked()) {
        parent_ranks.resize(_parent_count);
        for (std::uint64_t q = 0; q < _parent_count; ++q) {
            parent_ranks[q] = ranker.rank(parent + q * static_cast<std::uint64_t>(len));
        }
    }

    // Per current state, the rank of the state less photon i, for each i that ends a run, from
    // prefix sums of the terms before i and suffix sums of the (shifted) terms after it.
    std::vector<std::uint64_t> prefix(static_cast<std::size_t>(n) + 1);
    std::vector<std::uint64_t> suffix(static_cast<std::size_t>(n) + 1);
    std::vector<int> v(static_cast<std::size_t>(n));
    const char* rec = current;
    for (std::uint64_t c = 0; c < _current_count; ++c, rec += n) {
        if (interrupt && c % kInterruptStride == kInterruptStride - 1) interrupt();
        for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = rec[i] - 'A';
        prefix[0] = 0;
        for (int pos = 0; pos < len; ++pos) {
            const int prev = pos > 0 ? v[static_cast<std::size_t>(pos - 1)] : 0;
            prefix[static_cast<std::size_t>(pos) + 1] =
                prefix[static_cast<std::size_t>(pos)] +
                ranker.term(pos, v[static_cast<std::size_t>(pos)]) - ranker.term(pos, prev);
        }
        // suffix[i] = sum over key positions pos > i of the terms of a key whose byte pos is
        // rec[pos + 1], preceded by rec[pos].
        suffix[static_cast<std::size_t>(len)] = 0;
        for (int pos = len - 1; pos >= 0; --pos) {
            std::uint64_t next = suffix[static_cast<std::size_t>(pos) + 1];
            if (pos + 1 < len) {
                next += ranker.term(pos + 1, v[static_cast<std::size_t>(pos) + 2]) -
                        ranker.term(pos + 1, v[static_cast<std::size_t>(pos) + 1]);
            }
            suffix[static_cast<std::size_t>(pos)] = next;
        }
        for (int i = 0; i < n; ++i) {
            const int mode = v[static_cast<std::size_t>(i)];
            if (i + 1 < n && v[static_cast<std::size_t>(i) + 1] == mode) continue;
            std::uint64_t r = prefix[static_cast<std::size_t>(i)];
            if (i < len) {
                const int prev = i > 0 ? v[static_cast<std::size_t>(i) - 1] : 0;
                r += ranker.term(i, v[static_cast<std::size_t>(i) + 1]) - ranker.term(i, prev) +
                     suffix[static_cast<std::size_t>(i)];
            }
            std::uint64_t q = r;
            if (_parent->masked()) {
                auto it = std::lower_bound(parent_ranks.begin(), parent_ranks.end(), r);
                // Only a state really in the parent array gets an entry.
                if (it == parent_ranks.end() || *it != r) continue;
                q = static_cast<std::uint64_t>(it - parent_ranks.begin());
            }
            unsigned char* entry = table + (q * m + static_cast<std::size_t>(mode)) * b;
            store_entry(entry, _index_bytes, c);
        }
    }
}

const unsigned char* fs_map::table() const {
    generate();
    return _table->data();
}

std::uint64_t fs_map::get(unsigned long long idx, int mode) const {
    if (mode < 0 || mode >= _m) throw std::out_of_range("mode id too large");
    if (idx >= _parent_count) throw std::out_of_range("idx too large");
    generate();
    const unsigned char* p =
        _table->data() + (idx * static_cast<std::uint64_t>(_m) + static_cast<std::uint64_t>(mode)) *
                             static_cast<std::uint64_t>(_index_bytes);
    bool empty = true;
    std::uint64_t v = 0;
    for (int b = _index_bytes - 1; b >= 0; --b) {
        empty = empty && p[b] == 0xFF;
        v = (v << 8) | p[b];
    }
    return empty ? fs_npos : v;
}

void fs_map::compute_slos_layer(const std::complex<double>* U, unsigned long U_size, int m, int k,
                                std::complex<double>* out, unsigned long out_size,
                                const std::complex<double>* in, unsigned long in_size) const {
    if (m != _m) throw std::invalid_argument("m must equal the map's mode count");
    if (k < 0 || k >= m) throw std::invalid_argument("k must be a mode between 0 and m - 1");
    // U is read as m rows of length m: more coefficients than that would not be a shorter read of
    // the caller's matrix but a different one, with its columns mixed.
    if (U_size != static_cast<unsigned long>(m) * static_cast<unsigned long>(m)) {
        throw std::invalid_argument("U must hold m x m coefficients");
    }
    if (in_size > _parent_count) {
        throw std::invalid_argument("in holds more coefficients than the parent array has states");
    }
    if (out_size < _current_count) {
        throw std::invalid_argument(
            "out holds fewer coefficients than the current array has states");
    }
    generate();
    // A current array with photons has at most 63 modes, so the column fits on the stack.
    std::complex<double> u[63];
    for (int j = 0; j < m; ++j) u[j] = U[k + m * j];
    // An unmasked pair lets the kernel store each child's first term instead of zeroing out.
    static const char no_photon = 'A';
    const char* last_photon = nullptr;
    if (!_current->masked() && !_parent->masked()) {
        last_photon = _n > 0 ? _parent->records() + (_n - 1) : &no_photon;
    }
    // Every element of out is written below: fresh pages of a large out are faulted in first,
    // in parallel, instead of one by one inside the layer's scattered updates.
    fs_detail::prefault(out, out_size * sizeof(*out));
    fs_detail::slos_layer(fs_detail::slos_chosen_path(), _index_bytes, _table->data(),
                          _parent_count, m, u, out, out_size, in, in_size, last_photon,
                          static_cast<std::size_t>(_n));
}

void fs_map::compute_slos_layer(const std::complex<double>* U, int m, int k,
                                std::complex<double>* out, unsigned long out_size,
                                const std::complex<double>* in, unsigned long in_size) const {
    const unsigned long side = m > 0 ? static_cast<unsigned long>(m) : 0;
    compute_slos_layer(U, side * side, m, k, out, out_size, in, in_size);
}
