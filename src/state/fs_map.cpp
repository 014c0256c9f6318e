#include "state/fs_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "state/slos_layer.h"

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

void fs_map::_fill_unmasked(unsigned char* table, const std::function<void()>& interrupt) const {
    // Row q holds the ranks, in the current space, of parent q with photon j inserted. With top
    // the parent's highest mode, the children of modes j >= top (the parent, then j) are new to
    // the enumeration and follow each other: they start where the previous row's run ended.
    // When the parent is the previous one with its top photon raised by one (the previous top
    // below m - 1), every child of a lower mode is the previous row's child of that mode, plus
    // one, and the child of the previous top is the second of the previous run.
    //
    // The other rows are ranked in full. Inserted at position k (after the parent's photons at
    // or below j), the child's rank is the parent's terms before k, the terms of j at k and of
    // the parent's photon k at k + 1, and the parent's later terms shifted by one position: per
    // row, prefix sums and shifted suffix sums, then one step per mode.
    const int len = _n;
    const int n = len + 1;
    const photon_ranker ranker(_m, n);
    const char* parent = _parent->records();
    const std::size_t row_bytes =
        static_cast<std::size_t>(_m) * static_cast<std::size_t>(_index_bytes);
    std::vector<int> v(static_cast<std::size_t>(len) + 1);
    std::vector<std::uint64_t> prefix(static_cast<std::size_t>(len) + 1);
    std::vector<std::uint64_t> shifted(static_cast<std::size_t>(len) + 2);
    std::uint32_t pos[64];
    std::uint64_t run_start = 0;  // first new child of the row
    int previous_top = _m - 1;
    for (std::uint64_t q = 0; q < _parent_count; ++q) {
        if (interrupt && q % kInterruptStride == kInterruptStride - 1) interrupt();
        const char* rec = parent + q * static_cast<std::uint64_t>(len);
        const int top = len > 0 ? rec[len - 1] - 'A' : 0;
        if (previous_top < _m - 1) {
            for (int j = 0; j < previous_top; ++j) pos[j] += 1;
            pos[previous_top] = static_cast<std::uint32_t>(run_start - (_m - previous_top) + 1);
        } else {
            for (int i = 0; i < len; ++i) v[static_cast<std::size_t>(i)] = rec[i] - 'A';
            // Only children of modes below the top are ranked here, inserted at or before the
            // first top photon, kmax; the top photons after it add nothing to the sums.
            int kmax = len > 0 ? len - 1 : 0;
            while (kmax > 0 && v[static_cast<std::size_t>(kmax) - 1] == top) --kmax;
            // prefix[k]: terms of the child's positions below k, which are the parent's own.
            prefix[0] = 0;
            for (int i = 0; i < kmax; ++i) {
                const int prev = i > 0 ? v[static_cast<std::size_t>(i) - 1] : 0;
                prefix[static_cast<std::size_t>(i) + 1] =
                    prefix[static_cast<std::size_t>(i)] +
                    ranker.term(i, v[static_cast<std::size_t>(i)]) - ranker.term(i, prev);
            }
            // shifted[k]: terms of the child's positions from k + 2 on, which hold parent
            // photons k + 1 onwards, each preceded by the parent's photon before it.
            shifted[static_cast<std::size_t>(kmax)] = 0;
            for (int k = kmax - 1; k >= 0; --k) {
                shifted[static_cast<std::size_t>(k)] =
                    shifted[static_cast<std::size_t>(k) + 1] +
                    ranker.term(k + 2, v[static_cast<std::size_t>(k) + 1]) -
                    ranker.term(k + 2, v[static_cast<std::size_t>(k)]);
            }
            int k = 0;
            for (int j = 0; j < top; ++j) {
                while (k < len && v[static_cast<std::size_t>(k)] <= j) ++k;
                const int before = k > 0 ? v[static_cast<std::size_t>(k) - 1] : 0;
                std::uint64_t r = prefix[static_cast<std::size_t>(k)] + ranker.term(k, j) -
                                  ranker.term(k, before);
                if (k < len) {
                    r += ranker.term(k + 1, v[static_cast<std::size_t>(k)]) -
                         ranker.term(k + 1, j) + shifted[static_cast<std::size_t>(k)];
                }
                pos[j] = static_cast<std::uint32_t>(r);
            }
        }
        for (int j = top; j < _m; ++j) pos[j] = static_cast<std::uint32_t>(run_start + (j - top));
        run_start += static_cast<std::uint64_t>(_m - top);
        previous_top = top;
        unsigned char* row = table + q * row_bytes;
        const bool last = q + 1 == _parent_count;
        switch (_index_bytes) {
            case 1: store_row<1>(row, pos, _m, last); break;
            case 2: store_row<2>(row, pos, _m, last); break;
            case 3: store_row<3>(row, pos, _m, last); break;
            default: store_row<4>(row, pos, _m, last); break;
        }
    }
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
    if (U_size < static_cast<unsigned long>(m) * static_cast<unsigned long>(m)) {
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
