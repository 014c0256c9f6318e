#include "state/fs_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/fockstate.h"
#include "state/slos_layer.h"

namespace {

using cx = std::complex<double>;

std::vector<int> table_bytes(const fs_map& map) {
    const unsigned char* t = map.table();
    return std::vector<int>(t, t + map.size());
}

// Entry (p, j) by the definition: parent state p with one more photon in mode j, looked up in
// the current array.
std::uint64_t reference_entry(const fs_array& current, const fs_array& parent, std::uint64_t p,
                              int j) {
    std::vector<int> counts = parent[p].to_vect();
    ++counts[static_cast<std::size_t>(j)];
    return current.find_idx(fockstate(counts));
}

TEST(FsMapTest, ThreeModesTwoPhotons) {
    const fs_array current(3, 2);
    const fs_array parent(3, 1);
    const fs_map map(current, parent, false);
    EXPECT_EQ(map.index_bytes(), 1);
    EXPECT_EQ(map.count(), 3u);
    EXPECT_EQ(map.size(), 9u);
    EXPECT_EQ(map.m(), 3);
    EXPECT_EQ(map.n(), 1);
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
    EXPECT_EQ(message(3, 0), "idx too large");
    EXPECT_EQ(message(0, 3), "mode id too large");
    EXPECT_EQ(message(3, 3), "mode id too large");
    EXPECT_EQ(message(0, -1), "mode id too large");
}

TEST(FsMapTest, VacuumParent) {
    const fs_array current(2, 1);
    const fs_array parent(2, 0);
    const fs_map map(current, parent, true);
    EXPECT_EQ(table_bytes(map), (std::vector<int>{0, 1}));
}

TEST(FsMapTest, EntryWidthFollowsCurrentCount) {
    const fs_array p75(7, 4);
    const fs_array c75(7, 5);
    EXPECT_EQ(c75.count(), 462u);
    EXPECT_EQ(fs_map(c75, p75, false).index_bytes(), 2);
    const fs_array p65(6, 4);
    const fs_array c65(6, 5);
    EXPECT_EQ(c65.count(), 252u);
    EXPECT_EQ(fs_map(c65, p65, false).index_bytes(), 1);
    const fs_array p(17, 6);
    const fs_array c(17, 7);
    EXPECT_EQ(c.count(), 245157u);
    EXPECT_EQ(fs_map(c, p, false).index_bytes(), 3);
}

TEST(FsMapTest, MaskedTable) {
    const fs_mask mask(3, 2, std::string("1 1"));
    const fs_array current(3, 2, mask);
    const fs_array parent(3, 1, mask);
    const fs_map map(current, parent, false);
    EXPECT_EQ(table_bytes(map), (std::vector<int>{0xFF, 0xFF, 0, 0, 0xFF, 0xFF}));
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
                if (masked && m < 5) continue;
                const fs_array current = masked ? fs_array(m, n, masks[mk]) : fs_array(m, n);
                // A masked current array over an unmasked parent is allowed too.
                for (const bool parent_masked : {false, masked}) {
                    const fs_array parent =
                        parent_masked ? fs_array(m, n - 1, masks[mk]) : fs_array(m, n - 1);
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
    ASSERT_EQ(map.index_bytes(), 3);
    for (std::uint64_t p = 0; p < parent.count(); p += 97) {
        for (int j = 0; j < 20; ++j) {
            EXPECT_EQ(map.get(p, j), reference_entry(current, parent, p, j));
        }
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
    EXPECT_THROW(fs_map(c32, p41, false), std::invalid_argument);
    EXPECT_THROW(fs_map(c32, p30, false), std::invalid_argument);
    EXPECT_THROW(fs_map(c30, p30, false), std::invalid_argument);
    EXPECT_THROW(fs_map(c32, p31m, false), std::invalid_argument);
    EXPECT_THROW(fs_map(c32m, p31other, false), std::invalid_argument);
    EXPECT_NO_THROW(fs_map(c32m, p31, true));
    EXPECT_NO_THROW(fs_map(c32m, p31m, true));
}

TEST(FsMapTest, LayerWithIdentity) {
    const fs_array current(3, 2);
    const fs_array parent(3, 1);
    const fs_map map(current, parent, false);
    std::vector<cx> u(9, 0.0);
    for (int i = 0; i < 3; ++i) u[static_cast<std::size_t>(i * 4)] = 1.0;
    const std::vector<cx> in = {{1, 2}, {3, 4}, {5, 6}};
    std::vector<cx> out(7, 9.0);
    map.compute_slos_layer(u.data(), 3, 0, out.data(), out.size(), in.data(), in.size());
    EXPECT_EQ(out, (std::vector<cx>{in[0], in[1], in[2], 0, 0, 0, 0}));
    map.compute_slos_layer(u.data(), 3, 1, out.data(), out.size(), in.data(), in.size());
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
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 2, 0, out.data(), 6, in.data(), 2),
                 std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 3, 3, out.data(), 6, in.data(), 2),
                 std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 3, -1, out.data(), 6, in.data(), 2),
                 std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(u.data(), 8, 3, 0, out.data(), 6, in.data(), 2),
                 std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 3, 0, out.data(), 5, in.data(), 2),
                 std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(u.data(), 9, 3, 0, out.data(), 6, in.data(), 4),
                 std::invalid_argument);
    EXPECT_EQ(out, untouched);
    map.compute_slos_layer(u.data(), 9, 3, 0, out.data(), 6, in.data(), 0);
    EXPECT_EQ(out, std::vector<cx>(6, 0.0));
}

// The layer by its definition, looping over current states and their parents.
std::vector<cx> reference_layer(const fs_array& current, const fs_array& parent,
                                const std::vector<cx>& u, int k, const std::vector<cx>& in) {
    const int m = current.m();
    std::vector<cx> out(current.count(), 0.0);
    for (std::uint64_t p = 0; p < parent.count(); ++p) {
        for (int j = 0; j < m; ++j) {
            const std::uint64_t t = reference_entry(current, parent, p, j);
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
    for (const Shape s : {Shape{4, 3}, Shape{9, 4}, Shape{20, 6}}) {
        const fs_array current(s.m, s.n);
        const fs_array parent(s.m, s.n - 1);
        const fs_map map(current, parent, false);
        std::vector<cx> u(static_cast<std::size_t>(s.m * s.m));
        for (cx& x : u) x = cx(d(gen), d(gen));
        std::vector<cx> in(parent.count());
        for (cx& x : in) x = cx(d(gen), d(gen));
        std::vector<cx> out(current.count());
        const int k = s.m - 1;
        map.compute_slos_layer(u.data(), s.m, k, out.data(), out.size(), in.data(), in.size());
        EXPECT_EQ(out, reference_layer(current, parent, u, k, in)) << s.m << " " << s.n;
    }
}

#if defined(__SSE2__)
TEST(FsMapTest, VectorLayerMatchesScalarBitForBit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const fs_mask mask(6, 3, std::string("1"));
    const fs_array current(6, 3, mask);
    const fs_array parent(6, 2, mask);
    const fs_map map(current, parent, true);
    std::mt19937_64 gen(5);
    std::normal_distribution<double> d;
    std::vector<cx> u(6);
    for (cx& x : u) x = cx(d(gen), d(gen));
    // Infinite and NaN parts exercise the recovery rules of the standard product.
    u[1] = cx(inf, 0.0);
    u[2] = cx(nan, inf);
    u[3] = cx(-0.0, 0.0);
    std::vector<cx> in(parent.count());
    for (cx& x : in) x = cx(d(gen), d(gen));
    in[1] = cx(inf, -inf);
    in[2] = cx(0.0, nan);
    in[3] = cx(-0.0, -0.0);
    std::vector<cx> scalar(current.count(), 0.0);
    std::vector<cx> vector(current.count(), 0.0);
    fs_detail::slos_layer_scalar<1>(map.table(), 6, u.data(), scalar.data(), in.data(), in.size());
    fs_detail::slos_layer_sse2<1>(map.table(), 6, u.data(), vector.data(), in.data(), in.size());
    auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    };
    for (std::size_t t = 0; t < scalar.size(); ++t) {
        EXPECT_TRUE(same(scalar[t].real(), vector[t].real())) << t;
        EXPECT_TRUE(same(scalar[t].imag(), vector[t].imag())) << t;
    }
}
#endif

}  // namespace
