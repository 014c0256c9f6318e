#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "state/fs_array.h"
#include "state/page_allocator.h"

/// The index table of one layer of the layer-by-layer (SLOS) amplitude computation: for every
/// state p of the parent array (n - 1 photons) and every mode j, the position in the current
/// array (n photons) of p with one more photon in mode j.
///
/// Table format: count() rows of m() entries, entry (p, j) at byte B x (p x m + j), each a B-byte
/// little-endian position, all bytes 0xFF for a state absent from the current array. B is the
/// fewest bytes that hold current count + 1.
///
/// The map refers to both arrays without owning them; they must outlive the map. Not safe for
/// concurrent use: const operations build the table lazily.
class fs_map {
public:
    static constexpr int version = 1;

    /// Throws std::invalid_argument unless both arrays have the same mode count, current holds at
    /// least one photon and parent one photon fewer, and parent is unmasked or masked like
    /// current (so that every current state less one photon is a parent state).
    fs_map(const fs_array& current, const fs_array& parent, bool generate);

    /// Builds the table (and both arrays' buffers) if absent.
    void generate() const;
    /// The same, running interrupt (when not empty) every few milliseconds of the build; what it
    /// throws leaves the table absent, as before the call (array buffers already built stay).
    void generate(const std::function<void()>& interrupt) const;
    /// The position stored in entry (idx, mode), or fs_npos for an empty entry. Throws
    /// std::out_of_range "mode id too large" (also for a negative mode), then "idx too large".
    std::uint64_t get(unsigned long long idx, int mode) const;

    /// One layer: out[0..out_size) is zeroed, then for every parent position i < in_size and mode
    /// j, out[entry(i, j)] += in[i] x U[k + m x j] (U row-major m x m: row j, column k is the
    /// amplitude of a photon entering in mode k to leave in mode j). Terms are added by ascending
    /// i, then j. Throws std::invalid_argument, before anything is written, unless m equals m(),
    /// 0 <= k < m, U_size == m x m, in_size <= count() and out_size >= the current count.
    void compute_slos_layer(const std::complex<double>* U, unsigned long U_size, int m, int k,
                            std::complex<double>* out, unsigned long out_size,
                            const std::complex<double>* in, unsigned long in_size) const;
    /// As above, for a U known to hold m x m coefficients.
    void compute_slos_layer(const std::complex<double>* U, int m, int k, std::complex<double>* out,
                            unsigned long out_size, const std::complex<double>* in,
                            unsigned long in_size) const;

    /// Rows of the table: the parent count.
    std::uint64_t count() const { return _parent_count; }
    /// Length of the table in bytes.
    std::uint64_t size() const {
        return static_cast<std::uint64_t>(_m) * _parent_count *
               static_cast<std::uint64_t>(_index_bytes);
    }
    int m() const { return _m; }
    /// Photon count of the parent layer.
    int n() const { return _n; }
    /// B, the bytes of one entry.
    int index_bytes() const { return _index_bytes; }
    /// The table (builds it first).
    const unsigned char* table() const;

private:
    /// The table of an unmasked pair, row by row in memory order.
    void _fill_unmasked(unsigned char* table, const std::function<void()>& interrupt) const;
    /// The table of a masked pair, from the current states.
    void _fill_masked(unsigned char* table, const std::function<void()>& interrupt) const;

    int _index_bytes;
    std::uint64_t _parent_count;
    int _m;
    int _n;
    mutable std::optional<fs_detail::page_vector<unsigned char>> _table;
    const fs_array* _current;
    const fs_array* _parent;
    std::uint64_t _current_count;
};

namespace fs_detail {

/// Instruction sets of the unmasked table fill, chosen at run time like the layer's.
enum class index_path { scalar, avx2, avx512 };

/// Whether the path is compiled in and this processor and its OS can run it.
bool index_path_available(index_path path);

/// The path of fs_map's table build, decided once per process: the widest available one, or
/// scalar when the build forces it (LUMICORDE_FORCE_SCALAR).
index_path index_chosen_path();

/// Writes the whole table of an unmasked pair, B-byte entries (1 <= B <= 4, wide enough for the
/// current count + 1), for the parent records of len photons over m modes (1 <= m <= 63) and
/// the current space of len + 1 photons. Every path writes the same bytes; an unavailable one
/// falls back to scalar. interrupt, when not empty, runs every few milliseconds of the fill.
/// Throws std::invalid_argument for a shape outside those bounds.
void fill_unmasked_index(index_path path, int B, int m, int len, const char* parent,
                         std::uint64_t parent_count, unsigned char* table,
                         const std::function<void()>& interrupt);

}  // namespace fs_detail
