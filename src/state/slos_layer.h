#pragma once

#include <complex>
#include <cstdint>

#include "state/fs_array.h"

// Kernels of fs_map::compute_slos_layer over an index table of B-byte entries. Every path adds,
// for every row i and mode j in that order, in[i] x u[j] to out[entry(i, j)], the product being
// the standard complex product, recovery of infinities included; all paths give the same bits,
// except that a NaN part may differ in sign and payload (NaN on one path is NaN on all).
namespace fs_detail {

/// Instruction sets of the layer. The vector paths are compiled with target attributes and
/// chosen at run time, so one build runs on every x86-64 processor; avx512 runs the 256-bit
/// code of avx2, which keeps the processor's clock up.
enum class slos_path { scalar, sse2, avx2, avx512 };

/// Whether the path is compiled in and this processor and its OS can run it.
bool slos_path_available(slos_path path);

/// The path of fs_map::compute_slos_layer, decided once per process: the widest available one,
/// or scalar when the build forces it (LUMICORDE_FORCE_SCALAR).
slos_path slos_chosen_path();

/// One layer over rows [0, rows) of a table of table_rows rows of m entries of B bytes: out[0,
/// out_size) is zeroed and receives the sums. Every entry stored in the table is below out_size,
/// rows <= table_rows, 1 <= m <= 63, and out does not overlap in. An unavailable path falls back
/// to scalar.
///
/// last_photon, when not null, says the table is that of an unmasked pair: last_photon[i x
/// stride] is the photon byte ('A' + mode) of the highest occupied mode of parent i ('A' for a
/// parent without photons). The vector paths then write each child's first term
/// where it is formed instead of zeroing out beforehand: a child's terms arrive by descending
/// mode, the first from the parent without its highest photon, and those children follow each
/// other in out, in the order of their parents. With parents of photons (stride > 0), the AVX2
/// path also takes together the parents that differ only in their highest photon.
void slos_layer(slos_path path, int B, const unsigned char* table, std::uint64_t table_rows, int m,
                const std::complex<double>* u, std::complex<double>* out, std::uint64_t out_size,
                const std::complex<double>* in, std::uint64_t rows,
                const char* last_photon = nullptr, std::size_t stride = 0);

/// slos_layer over every row of an unmasked pair's table (rows = table_rows), its parents of
/// `stride` >= 2 photons, cut into blocks of the parents that share their first `depth` photons
/// (1 <= depth < stride) and columns of the entries that leave those blocks, on up to `threads`
/// threads; the same bits as slos_layer (NaN for NaN). slos_layer takes this road by itself for
/// large layers.
/// Shapes that cannot be cut so, and the scalar path, run slos_layer instead.
void slos_layer_blocks(slos_path path, int B, const unsigned char* table,
                       std::uint64_t table_rows, int m, const std::complex<double>* u,
                       std::complex<double>* out, std::uint64_t out_size,
                       const std::complex<double>* in, const char* last_photon,
                       std::size_t stride, unsigned threads, int depth);

template <int B>
inline std::uint64_t load_entry(const unsigned char* p) {
    // The table is little-endian whatever the host.
    std::uint64_t v = 0;
    for (int b = B - 1; b >= 0; --b) v = (v << 8) | p[b];
    return v;
}

template <int B>
constexpr std::uint64_t empty_entry() {
    return B >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * (B % 8))) - 1;
}

/// The plain definition, entry by entry, adding into out as it stands: the reference that every
/// other path is tested against.
template <int B>
void slos_layer_scalar(const unsigned char* table, int m, const std::complex<double>* u,
                       std::complex<double>* out, const std::complex<double>* in,
                       std::uint64_t rows) {
    const std::size_t row_bytes = static_cast<std::size_t>(m) * B;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const unsigned char* row = table + i * row_bytes;
        const std::complex<double> a = in[i];
        for (int j = 0; j < m; ++j) {
            const std::uint64_t t = load_entry<B>(row + static_cast<std::size_t>(j) * B);
            if (t == empty_entry<B>() || t == fs_npos) continue;
            out[t] += a * u[j];
        }
    }
}

}  // namespace fs_detail
