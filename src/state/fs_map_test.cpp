/*
 * Checks fs_map against its definition: reference_entry rebuilds each entry by adding one photon
 * to a parent state and looking the result up in the current array, and reference_layer rebuilds a
 * layer from those entries. The tests cover the accessors and entry width, the error order of get,
 * of the constructor and of the layer, and masked tables. They also check that every table-fill
 * path and width writes the same bytes without touching memory past the table. Every layer path
 * must agree with the scalar kernel bit for bit, NaN payloads aside, including when the layer is
 * cut into blocks on several threads.
 */
#include "state/fs_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "state/fockstate.h"
#include "state/slos_layer.h"

namespace {

using cx = std::complex<double>;

// Copies the table into ints so that EXPECT_EQ prints readable byte values; table() builds the
// table first, so this works on a map constructed with generate false.
std::vector<int> table_bytes(const fs_map& map) {
    const unsigned char* t = map.table();
    return std::vector<int>(t, t + map.size());
}

// Entry (p, j) by the definition: parent state p with one more photon in mode j, looked up in
// the current array.
std::uint64_t reference_entry(const fs_array& current, const fs_array& parent, std::uint64_t p,
                              int j) {
    // A parent holds n - 1 photons, so incrementing mode j gives an n-photon state; for a masked
    // current array that state may be absent, and the lookup's fs_npos is what an empty entry must
    // read as.
    std::vector<int> counts = parent[p].to_vect();
    ++counts[static_cast<std::size_t>(j)];
    return current.find_idx(fockstate(counts));
}

TEST(FsMapTest, ThreeModesTwoPhotons) {
    const fs_array current(3, 2);
    const fs_array parent(3, 1);
    const fs_map map(current, parent, false);
    // Current holds 6 states, so positions 0 to 5 and the empty marker fit one byte; 3 rows of 3
    // entries make 9 bytes, and n() reports the parent's single photon.
    EXPECT_EQ(map.index_bytes(), 1);
    EXPECT_EQ(map.count(), 3u);
    EXPECT_EQ(map.size(), 9u);
    EXPECT_EQ(map.m(), 3);
    EXPECT_EQ(map.n(), 1);
    // Row 1 of the expected table is {1, 3, 4}, so entry (1, 2) is 4; the expected table is
    // symmetric, entry (p, j) equal to entry (j, p).
    EXPECT_EQ(map.get(1, 2), 4u);
    EXPECT_EQ(table_bytes(map), (std::vector<int>{0, 1, 2, 1, 3, 4, 2, 4, 5}));
}

TEST(FsMapTest, GetChecksModeThenIndex) {
    const fs_array current(3, 2);
    const fs_array parent(3, 1);
    const fs_map map(current, parent, true);
    auto message = [&](unsigned long long idx, int mode) {
        try {
            map.get(idx, mode);
        } catch (const std::out_of_range& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Three parents exist, so idx 3 is one past the last row.
    EXPECT_EQ(message(3, 0), "idx too large");
    EXPECT_EQ(message(0, 3), "mode id too large");
    // Both arguments are out of range and the mode message wins, so the mode is checked before the
    // index.
    EXPECT_EQ(message(3, 3), "mode id too large");
    // A negative mode gets the same message as one too large.
    EXPECT_EQ(message(0, -1), "mode id too large");
}

TEST(FsMapTest, VacuumParent) {
    const fs_array current(2, 1);
    const fs_array parent(2, 0);
    const fs_map map(current, parent, true);
    // The vacuum is the parent's only row; one more photon in mode 0 or mode 1 gives current
    // states 0 and 1.
    EXPECT_EQ(table_bytes(map), (std::vector<int>{0, 1}));
}

TEST(FsMapTest, EntryWidthFollowsCurrentCount) {
    const fs_array p75(7, 4);
    const fs_array c75(7, 5);
    // 462 states need positions up to 461 plus the empty marker, more than one byte holds, so B is
    // 2; the 252 states below still fit in one byte.
    EXPECT_EQ(c75.count(), 462u);
    EXPECT_EQ(fs_map(c75, p75, false).index_bytes(), 2);
    const fs_array p65(6, 4);
    const fs_array c65(6, 5);
    EXPECT_EQ(c65.count(), 252u);
    EXPECT_EQ(fs_map(c65, p65, false).index_bytes(), 1);
    const fs_array p(17, 6);
    const fs_array c(17, 7);
    // 245157 + 1 exceeds 65535, so entries take 3 bytes.
    EXPECT_EQ(c.count(), 245157u);
    EXPECT_EQ(fs_map(c, p, false).index_bytes(), 3);
}

TEST(FsMapTest, MaskedTable) {
    const fs_mask mask(3, 2, std::string("1 1"));
    const fs_array current(3, 2, mask);
    const fs_array parent(3, 1, mask);
    const fs_map map(current, parent, false);
    // Two parent rows of three one-byte entries against a current array of a single state: parent
    // 0 reaches it only through mode 2 and parent 1 only through mode 0; every other entry is all
    // 0xFF.
    EXPECT_EQ(table_bytes(map), (std::vector<int>{0xFF, 0xFF, 0, 0, 0xFF, 0xFF}));
    // An all-0xFF entry comes back as fs_npos rather than as the number its bytes spell.
    EXPECT_EQ(map.get(0, 0), fs_npos);
    EXPECT_EQ(map.get(0, 2), 0u);
    EXPECT_EQ(map.get(1, 0), 0u);
}

TEST(FsMapTest, TablesMatchDefinition) {
    const std::vector<fs_mask> masks = {fs_mask(5, 4), fs_mask(5, 4, std::string("1 1")),
                                        fs_mask(5, 4, std::list<std::string>{"2", " 0 1", "  2"})};
    for (int m = 1; m <= 5; ++m) {
        for (int n = 1; n <= 4; ++n) {
            for (std::size_t mk = 0; mk < masks.size(); ++mk) {
                const bool masked = mk > 0;
                // The masks are built for 5 modes and 4 photons, so masked arrays are made only at
                // m = 5.
                if (masked && m < 5) continue;
                const fs_array current = masked ? fs_array(m, n, masks[mk]) : fs_array(m, n);
                // A masked current array over an unmasked parent is allowed too.
                for (const bool parent_masked : {false, masked}) {
                    // A masked current array is paired both with an unmasked parent and with one
                    // under the same mask; an unmasked current gets only an unmasked parent, the
                    // one pairing the constructor accepts for it.
                    const fs_array parent =
                        parent_masked ? fs_array(m, n - 1, masks[mk]) : fs_array(m, n - 1);
                    // With generate false, the first get builds the table lazily.
                    const fs_map map(current, parent, false);
                    for (std::uint64_t p = 0; p < parent.count(); ++p) {
                        for (int j = 0; j < m; ++j) {
                            EXPECT_EQ(map.get(p, j), reference_entry(current, parent, p, j))
                                << m << " " << n << " " << mk << " " << p << " " << j;
                        }
                    }
                }
            }
        }
    }
}

TEST(FsMapTest, WideEntriesMatchDefinition) {
    // 3-byte entries over a larger space, checked on a sample of rows.
    const fs_array current(20, 6);
    const fs_array parent(20, 5);
    const fs_map map(current, parent, true);
    // 20 modes with 6 photons give 177100 current states, past 65535, so entries are 3 bytes;
    // taking every 97th row keeps the reference lookups short.
    ASSERT_EQ(map.index_bytes(), 3);
    for (std::uint64_t p = 0; p < parent.count(); p += 97) {
        for (int j = 0; j < 20; ++j) {
            EXPECT_EQ(map.get(p, j), reference_entry(current, parent, p, j));
        }
    }
}

TEST(FsMapTest, EveryRowMatchesDefinition) {
    // Rows that follow their predecessor's and rows ranked in full, at each of several widths.
    for (const auto& [m, n] : {std::pair{12, 5}, std::pair{3, 11}, std::pair{30, 3}}) {
        // The shapes span few modes with many photons, (3, 11), and many modes with few, (30, 3);
        // every row is compared, not a sample.
        const fs_array current(m, n);
        const fs_array parent(m, n - 1);
        const fs_map map(current, parent, true);
        for (std::uint64_t p = 0; p < parent.count(); ++p) {
            for (int j = 0; j < m; ++j) {
                ASSERT_EQ(map.get(p, j), reference_entry(current, parent, p, j))
                    << m << " " << n << " " << p << " " << j;
            }
        }
    }
}

TEST(FsMapTest, EveryFillPathAndWidthMatchesDefinition) {
    // Tables of one row, of few modes and of many, of more photons than modes, with rows ranked
    // in full and rows that follow their predecessor's, written by every path at every width
    // that holds them, into a buffer whose bytes past the table must stay as they were.
    const std::pair<int, int> shapes[] = {{1, 1},  {1, 6},  {2, 1},  {3, 4},  {5, 9},
                                          {7, 5},  {8, 3},  {9, 6},  {16, 4}, {17, 3},
                                          {24, 3}, {63, 2}, {2, 70}, {3, 67}, {10, 4}};
    // Bytes past the table are prefilled with 0xA5 and must still hold it afterwards, catching any
    // path that writes beyond parent_count x m x width bytes.
    constexpr std::size_t kGuard = 64;
    for (const auto& [m, n] : shapes) {
        const fs_array current(m, n);
        const fs_array parent(m, n - 1);
        // Expected entries are computed once per shape and reused for every path and width.
        const std::uint64_t entries = parent.count() * static_cast<std::uint64_t>(m);
        std::vector<std::uint64_t> want(entries);
        for (std::uint64_t e = 0; e < entries; ++e) {
            want[e] = reference_entry(current, parent, e / static_cast<std::uint64_t>(m),
                                      static_cast<int>(e % static_cast<std::uint64_t>(m)));
        }
        // The map's own B is the narrowest width tried; each wider width up to 4 must hold the
        // same values.
        const int natural = fs_map(current, parent, false).index_bytes();
        for (const fs_detail::index_path path :
             {fs_detail::index_path::scalar, fs_detail::index_path::avx2,
              fs_detail::index_path::avx512}) {
            // Paths this processor cannot run are skipped rather than tested through their scalar
            // fallback.
            if (!fs_detail::index_path_available(path)) continue;
            for (int width = natural; width <= 4; ++width) {
                const std::size_t bytes = static_cast<std::size_t>(entries) * width;
                std::vector<unsigned char> table(bytes + kGuard, 0xA5);
                // len is n - 1, the parent photon count; the empty interrupt means none is run.
                fs_detail::fill_unmasked_index(path, width, m, n - 1, parent.records(),
                                               parent.count(), table.data(), {});
                for (std::uint64_t e = 0; e < entries; ++e) {
                    std::uint64_t got = 0;
                    // Entries are little-endian, so bytes are folded from the highest down: at
                    // width 2, bytes 0x2C then 0x01 give 0x01 << 8 | 0x2C = 300.
                    for (int b = width - 1; b >= 0; --b) {
                        got = (got << 8) | table[static_cast<std::size_t>(e) * width +
                                                 static_cast<std::size_t>(b)];
                    }
                    ASSERT_EQ(got, want[e]) << "path " << static_cast<int>(path) << " m " << m
                                            << " n " << n << " width " << width << " entry " << e;
                }
                for (std::size_t k = bytes; k < table.size(); ++k) {
                    ASSERT_EQ(table[k], 0xA5) << "m " << m << " n " << n << " width " << width;
                }
            }
        }
    }
}

TEST(FsMapTest, FillRefusesShapesOutsideTheTable) {
    unsigned char table[8] = {};
    const char photons[1] = {'A'};
    for (const auto& [width, m, len] : {std::tuple{0, 2, 1}, std::tuple{5, 2, 1},
                                        std::tuple{1, 0, 1}, std::tuple{1, 64, 1},
                                        std::tuple{1, 2, -1}}) {
        // Width outside 1 to 4, m outside 1 to 63 and a negative photon count must each be refused
        // with std::invalid_argument.
        EXPECT_THROW(fs_detail::fill_unmasked_index(fs_detail::index_path::scalar, width, m, len,
                                                    photons, 1, table, {}),
                     std::invalid_argument)
            << width << " " << m << " " << len;
    }
}

TEST(FsMapTest, RefusesMismatchedArrays) {
    const fs_array c32(3, 2);
    const fs_array p31(3, 1);
    const fs_array p41(4, 1);
    const fs_array p30(3, 0);
    const fs_array c30(3, 0);
    const fs_mask mask(3, 2, std::string("1 1"));
    const fs_array c32m(3, 2, mask);
    const fs_array p31m(3, 1, mask);
    const fs_array p31other(3, 1, fs_mask(3, 2, std::string("11")));
    // Mode counts differ, 3 against 4.
    EXPECT_THROW(fs_map(c32, p41, false), std::invalid_argument);
    // The parent has two photons fewer rather than one.
    EXPECT_THROW(fs_map(c32, p30, false), std::invalid_argument);
    // The current array holds no photon.
    EXPECT_THROW(fs_map(c30, p30, false), std::invalid_argument);
    // An unmasked current over a masked parent is refused: a current state less one photon could
    // then be missing from the parent.
    EXPECT_THROW(fs_map(c32, p31m, false), std::invalid_argument);
    // Parent and current are masked differently.
    EXPECT_THROW(fs_map(c32m, p31other, false), std::invalid_argument);
    // A masked current over an unmasked parent is accepted, as is the same mask on both.
    EXPECT_NO_THROW(fs_map(c32m, p31, true));
    EXPECT_NO_THROW(fs_map(c32m, p31m, true));
}

TEST(FsMapTest, LayerWithIdentity) {
    const fs_array current(3, 2);
    const fs_array parent(3, 1);
    const fs_map map(current, parent, false);
    // u[4i] is row i, column i of a 3 x 3 row-major matrix, so u is the identity.
    std::vector<cx> u(9, 0.0);
    for (int i = 0; i < 3; ++i) u[static_cast<std::size_t>(i * 4)] = 1.0;
    const std::vector<cx> in = {{1, 2}, {3, 4}, {5, 6}};
    // out has 7 entries, one more than the 6 current states, and starts at 9, so the zeroing of
    // the whole buffer shows.
    std::vector<cx> out(7, 9.0);
    map.compute_slos_layer(u.data(), 3, 0, out.data(), out.size(), in.data(), in.size());
    // With k = 0 only U[0 + 3 x 0] is nonzero, so only mode 0 contributes: out[entry(i, 0)] =
    // in[i], and column 0 of the table is 0, 1, 2.
    EXPECT_EQ(out, (std::vector<cx>{in[0], in[1], in[2], 0, 0, 0, 0}));
    map.compute_slos_layer(u.data(), 3, 1, out.data(), out.size(), in.data(), in.size());
    // With k = 1 only mode 1 contributes and column 1 of the table is 1, 3, 4, so in[0], in[1] and
    // in[2] land at positions 1, 3 and 4.
    EXPECT_EQ(out, (std::vector<cx>{0, in[0], 0, in[1], in[2], 0, 0}));
}

TEST(FsMapTest, LayerChecksArgumentsBeforeWriting) {
    const fs_array current(3, 2);
    const fs_array parent(3, 1);
    const fs_map map(current, parent, false);
    const std::vector<cx> u(9, 1.0);
    const std::vector<cx> in(3, 1.0);
    std::vector<cx> out(6, 7.0);
    const std::vector<cx> untouched = out;
    // Arguments are U, U_size, m, k, out, out_size, in, in_size; m = 2 differs from the map's 3
    // modes.
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 2, 0, out.data(), 6, in.data(), 2),
                 std::invalid_argument);
    // k = 3 is past the last column.
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 3, 3, out.data(), 6, in.data(), 2),
                 std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 3, -1, out.data(), 6, in.data(), 2),
                 std::invalid_argument);
    // U_size 8 falls one short of 3 x 3.
    EXPECT_THROW(map.compute_slos_layer(u.data(), 8, 3, 0, out.data(), 6, in.data(), 2),
                 std::invalid_argument);
    // A larger U is not an m x m matrix read in part: its columns would be mixed.
    const std::vector<cx> u16(16, 1.0);
    EXPECT_THROW(map.compute_slos_layer(u16.data(), 16, 3, 0, out.data(), 6, in.data(), 2),
                 std::invalid_argument);
    // out_size 5 is below the 6 current states.
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 3, 0, out.data(), 5, in.data(), 2),
                 std::invalid_argument);
    // in_size 4 exceeds the 3 parent rows.
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 3, 0, out.data(), 6, in.data(), 4),
                 std::invalid_argument);
    // None of the rejected calls wrote to out.
    EXPECT_EQ(out, untouched);
    // An empty input is allowed: out is still zeroed and nothing is added.
    map.compute_slos_layer(u.data(), 9, 3, 0, out.data(), 6, in.data(), 0);
    EXPECT_EQ(out, std::vector<cx>(6, 0.0));
}

// The layer by its definition, looping over current states and their parents.
std::vector<cx> reference_layer(const fs_array& current, const fs_array& parent,
                                const std::vector<cx>& u, int k, const std::vector<cx>& in) {
    // Adds terms in the layer's own order, ascending parent then mode, so the sums agree exactly
    // rather than to rounding.
    const int m = current.m();
    std::vector<cx> out(current.count(), 0.0);
    for (std::uint64_t p = 0; p < parent.count(); ++p) {
        for (int j = 0; j < m; ++j) {
            const std::uint64_t t = reference_entry(current, parent, p, j);
            // Column k of row-major U: row j starts at offset m x j.
            if (t != fs_npos) out[t] += in[p] * u[static_cast<std::size_t>(k + m * j)];
        }
    }
    return out;
}

TEST(FsMapTest, LayersMatchReferenceForEveryWidth) {
    std::mt19937_64 gen(11);
    std::normal_distribution<double> d;
    struct Shape {
        int m;
        int n;
    };
    // Current counts of 20, 495 and 177100 give 1-, 2- and 3-byte entries.
    for (const Shape s : {Shape{4, 3}, Shape{9, 4}, Shape{20, 6}}) {
        const fs_array current(s.m, s.n);
        const fs_array parent(s.m, s.n - 1);
        const fs_map map(current, parent, false);
        std::vector<cx> u(static_cast<std::size_t>(s.m * s.m));
        for (cx& x : u) x = cx(d(gen), d(gen));
        std::vector<cx> in(parent.count());
        for (cx& x : in) x = cx(d(gen), d(gen));
        std::vector<cx> out(current.count());
        // k = m - 1, the last column, reads the highest offsets of U.
        const int k = s.m - 1;
        map.compute_slos_layer(u.data(), s.m, k, out.data(), out.size(), in.data(), in.size());
        // Exact equality holds because both sides add the same terms in the same order.
        EXPECT_EQ(out, reference_layer(current, parent, u, k, in)) << s.m << " " << s.n;
    }
}

// NaN matches NaN of any sign and payload: the paths fix only that a NaN is NaN.
bool same_or_nans(double a, double b) {
    // memcmp tells -0.0 from +0.0, which == treats as equal, so the sign of a zero must match as
    // well.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Every path of the layer against the plain definition, bit for bit but for the bits of a NaN,
// on tables of each entry width, unmasked and masked, with factors that exercise the recovery
// rules of the standard product and with a partial input. Unmasked pairs of 8 modes or more go
// by runs of rows.
TEST(FsMapTest, EveryPathMatchesScalarBitForBitAndNanForNan) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int m;
        int n;
        const char* mask;  // null for an unmasked pair
    };
    const Case cases[] = {
        {6, 3, nullptr}, {6, 3, "1"},   {7, 5, nullptr},  {9, 4, "1 0"}, {13, 6, nullptr},
        {8, 7, "1"},     {63, 1, nullptr}, {3, 9, "2 1"}, {17, 4, "  1"}, {1, 3, nullptr},
        {16, 4, nullptr}, {16, 2, nullptr}, {20, 3, nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<fs_mask> mask =
            c.mask ? std::optional<fs_mask>(fs_mask(c.m, c.n, std::string(c.mask))) : std::nullopt;
        const fs_array current = mask ? fs_array(c.m, c.n, *mask) : fs_array(c.m, c.n);
        const fs_array parent = mask ? fs_array(c.m, c.n - 1, *mask) : fs_array(c.m, c.n - 1);
        const fs_map map(current, parent, true);
        std::mt19937_64 gen(static_cast<std::uint64_t>(c.m * 100 + c.n));
        std::normal_distribution<double> d;
        // u is one column of m coefficients, indexed by mode, not the full m x m matrix: the
        // fs_detail kernels take the column directly.
        std::vector<cx> u(static_cast<std::size_t>(c.m));
        for (cx& x : u) x = cx(d(gen), d(gen));
        std::vector<cx> in(parent.count());
        for (cx& x : in) x = cx(d(gen), d(gen));
        const std::vector<cx> finite_u = u;
        const std::vector<cx> finite_in = in;
        // The same entries written at every width that holds them: a table of exactly its own
        // size, so that a read past its end shows under the sanitizers.
        for (int width = map.index_bytes(); width <= 4; ++width) {
            const std::uint64_t entries = map.count() * static_cast<std::uint64_t>(c.m);
            std::vector<unsigned char> table(entries * static_cast<std::uint64_t>(width));
            for (std::uint64_t e = 0; e < entries; ++e) {
                const std::uint64_t v = map.get(e / static_cast<std::uint64_t>(c.m),
                                                static_cast<int>(e % static_cast<std::uint64_t>(c.m)));
                // Bytes are written lowest first; an empty entry gets 0xFF in every byte, as the
                // map stores it.
                for (int b = 0; b < width; ++b) {
                    table[e * static_cast<std::uint64_t>(width) + static_cast<std::uint64_t>(b)] =
                        v == fs_npos ? 0xFF : static_cast<unsigned char>(v >> (8 * b));
                }
            }
            // Finite factors; then special inputs, which stop some runs of rows; then special
            // coefficients of u as well.
            for (int special = 0; special < 3; ++special) {
                // Only special 0 restores the finite factors, so special 2 keeps special 1's
                // inputs and u[0] = -0.0 and adds its own coefficients.
                if (special == 0) {
                    u = finite_u;
                    in = finite_in;
                }
                if (special == 1) {
                    u[0] = cx(-0.0, 0.0);
                    in[0] = cx(inf, -inf);
                    if (in.size() > 2) in[in.size() / 2] = cx(0.0, nan);
                    if (in.size() > 5) in[in.size() / 5 + 1] = cx(1.0, inf);
                    // For a one-row parent this overwrites in[0], so the row holds (-0.0, -0.0)
                    // rather than the infinities.
                    in.back() = cx(-0.0, -0.0);
                }
                if (special == 2) {
                    // With a single mode both writes hit u[0], and the second one stays.
                    u[c.m > 1 ? 1 : 0] = cx(inf, 0.0);
                    u[c.m - 1] = cx(nan, inf);
                }
                // A partial input of a third of the rows; for a parent of one or two rows that is
                // zero rows.
                for (const std::uint64_t rows : {std::uint64_t{in.size()}, std::uint64_t{in.size() / 3}}) {
                    // want has three entries past the current states, and check compares them as
                    // well.
                    std::vector<cx> want(current.count() + 3, 0.0);
                    const unsigned char* t = table.data();
                    // The scalar kernel is a template on the entry width, so the run-time width
                    // selects an instantiation.
                    switch (width) {
                        case 1: fs_detail::slos_layer_scalar<1>(t, c.m, u.data(), want.data(), in.data(), rows); break;
                        case 2: fs_detail::slos_layer_scalar<2>(t, c.m, u.data(), want.data(), in.data(), rows); break;
                        case 3: fs_detail::slos_layer_scalar<3>(t, c.m, u.data(), want.data(), in.data(), rows); break;
                        default: fs_detail::slos_layer_scalar<4>(t, c.m, u.data(), want.data(), in.data(), rows); break;
                    }
                    for (const fs_detail::slos_path path :
                         {fs_detail::slos_path::scalar, fs_detail::slos_path::sse2,
                          fs_detail::slos_path::avx2, fs_detail::slos_path::avx512}) {
                        if (!fs_detail::slos_path_available(path)) continue;
                        // Unmasked pairs also run with the parents' highest modes, which
                        // replace the zeroing of out by stores.
                        static const char no_photon = 'A';
                        // For n > 1 this points at the last photon byte of the first parent
                        // record, with n - 1, the record length, passed alongside; a zero-photon
                        // parent gets a single placeholder byte instead.
                        const char* last = c.n > 1 ? parent.records() + (c.n - 2) : &no_photon;
                        for (const char* last_photon : {static_cast<const char*>(nullptr), last}) {
                            // The stores variant is run only for unmasked pairs.
                            if (last_photon != nullptr && mask) continue;
                          // Whatever out held before must not show through.
                          for (const cx fill : {cx(7.0, 7.0), cx(nan, -inf)}) {
                            const auto check = [&](const std::vector<cx>& got, int threads, int depth) {
                                for (std::size_t k = 0; k < want.size(); ++k) {
                                    ASSERT_TRUE(same_or_nans(want[k].real(), got[k].real()) &&
                                                same_or_nans(want[k].imag(), got[k].imag()))
                                        << "path " << static_cast<int>(path) << " m " << c.m << " n " << c.n
                                        << " width " << width << " special " << special << " rows " << rows
                                        << " stores " << (last_photon != nullptr) << " fill " << fill.real()
                                        << " threads " << threads << " depth " << depth << " at " << k;
                                }
                            };
                            // got starts from the fill, not from zero, so any entry a path fails
                            // to write differs from want.
                            std::vector<cx> got(want.size(), fill);
                            fs_detail::slos_layer(path, width, t, map.count(), c.m, u.data(), got.data(),
                                                  got.size(), in.data(), rows, last_photon,
                                                  static_cast<std::size_t>(c.n - 1));
                            check(got, 0, 0);
                            // A whole layer cut into blocks of parents that share their first
                            // photons, on one thread and on several.
                            if (last_photon == nullptr || rows != in.size()) continue;
                            // depth runs up to n - 2, at most 3, so pairs of fewer than three
                            // photons skip the blocks.
                            for (int depth = 1; depth <= std::min(3, c.n - 2); ++depth) {
                                // One thread and three must both give the reference's exact bits.
                                for (const unsigned threads : {1U, 3U}) {
                                    std::fill(got.begin(), got.end(), fill);
                                    fs_detail::slos_layer_blocks(
                                        path, width, t, map.count(), c.m, u.data(), got.data(),
                                        got.size(), in.data(), last_photon,
                                        static_cast<std::size_t>(c.n - 1), threads, depth);
                                    check(got, static_cast<int>(threads), depth);
                                }
                            }
                          }
                        }
                    }
                }
            }
        }
    }
}

// Layers large enough to run as blocks on several threads, through the map's own entry point,
// against the plain definition: finite factors, then special inputs and coefficients.
TEST(FsMapTest, LargeLayersMatchScalarBitForBitAndNanForNan) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [m, n] : {std::pair{30, 5}, std::pair{16, 8}}) {
        const fs_array current(m, n);
        const fs_array parent(m, n - 1);
        const fs_map map(current, parent, true);
        // Keeps both shapes large: (30, 5) has 278256 current states and (16, 8) has 490314.
        ASSERT_GE(current.count(), std::uint64_t{1} << 18);
        std::mt19937_64 gen(static_cast<std::uint64_t>(m));
        std::normal_distribution<double> d;
        std::vector<cx> u(static_cast<std::size_t>(m * m));
        for (cx& x : u) x = cx(d(gen), d(gen));
        std::vector<cx> in(parent.count());
        for (cx& x : in) x = cx(d(gen), d(gen));
        const int k = 1;
        for (int special = 0; special < 3; ++special) {
            if (special == 1) {
                in[0] = cx(inf, -inf);
                in[in.size() / 2] = cx(0.0, nan);
                in[in.size() / 3] = cx(-0.0, -0.0);
                in.back() = cx(1.0, inf);
            }
            // Row m / 2 of column k, so the NaN reaches only the terms of that one mode.
            if (special == 2) u[static_cast<std::size_t>(k + m * (m / 2))] = cx(nan, inf);
            // The scalar kernel takes column k alone: U[k + m x j] for each mode j.
            std::vector<cx> column(static_cast<std::size_t>(m));
            for (int j = 0; j < m; ++j) {
                column[static_cast<std::size_t>(j)] = u[static_cast<std::size_t>(k + m * j)];
            }
            std::vector<cx> want(current.count(), 0.0);
            // Both shapes exceed 65535 current states, so the table has 3-byte entries and the
            // width-3 kernel matches it.
            ASSERT_EQ(map.index_bytes(), 3);
            fs_detail::slos_layer_scalar<3>(map.table(), m, column.data(), want.data(), in.data(),
                                            in.size());
            // Prefilled with (NaN, 7), so stale output cannot pass as a result.
            std::vector<cx> got(current.count(), cx(nan, 7.0));
            map.compute_slos_layer(u.data(), m, k, got.data(), got.size(), in.data(), in.size());
            for (std::size_t x = 0; x < want.size(); ++x) {
                ASSERT_TRUE(same_or_nans(want[x].real(), got[x].real()) &&
                            same_or_nans(want[x].imag(), got[x].imag()))
                    << "m " << m << " n " << n << " special " << special << " at " << x;
            }
        }
    }
}

TEST(FsMapTest, ChosenPathIsAvailable) {
    // Whatever path is chosen, this processor must be able to run it.
    EXPECT_TRUE(fs_detail::slos_path_available(fs_detail::slos_chosen_path()));
    EXPECT_TRUE(fs_detail::index_path_available(fs_detail::index_chosen_path()));
#ifdef LUMICORDE_FORCE_SCALAR
    // A build forced to scalar must choose scalar for both the layer and the table fill.
    EXPECT_EQ(fs_detail::slos_chosen_path(), fs_detail::slos_path::scalar);
    EXPECT_EQ(fs_detail::index_chosen_path(), fs_detail::index_path::scalar);
#endif
}

}  // namespace
