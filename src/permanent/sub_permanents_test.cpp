/*
 * Checks sub_permanents for both double and complex entries, against exact small cases and against
 * a brute-force permanent of each row-deleted matrix. The typed suite runs every test once per
 * element type. without_row builds the matrix that deleting one row leaves, and random_value fills
 * inputs from fixed seeds, so each run sees the same matrices.
 */
#include "permanent/sub_permanents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "permanent/brute_force_testing.h"

namespace {

using reference::brute_force_permanent;
using reference::magnitude;

using cx = std::complex<double>;

// Copies the (n+1) x n row-major matrix row by row, skipping row r, which gives the n x n matrix
// whose permanent out[r] must hold.
template <typename T>
std::vector<T> without_row(const std::vector<T>& a, int n, int r) {
    std::vector<T> out;
    for (int i = 0; i <= n; ++i) {
        if (i == r) continue;
        for (int j = 0; j < n; ++j) out.push_back(a[static_cast<std::size_t>(i * n + j)]);
    }
    return out;
}

template <typename T>
T random_value(std::mt19937_64& gen);
template <>
double random_value<double>(std::mt19937_64& gen) {
    return std::uniform_real_distribution<double>(-1.0, 1.0)(gen);
}
template <>
cx random_value<cx>(std::mt19937_64& gen) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    double re = d(gen);
    return {re, d(gen)};
}

template <typename T>
class SubPermanentsTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<double, cx>;
TYPED_TEST_SUITE(SubPermanentsTest, ElementTypes, );

TYPED_TEST(SubPermanentsTest, TwoByOneSwapsTheEntries) {
    const std::vector<TypeParam> a = {TypeParam(3.5), TypeParam(-7.25)};
    std::vector<TypeParam> out(2);
    sub_permanents(a.data(), 1, out.data());
    EXPECT_EQ(out[0], TypeParam(-7.25));
    EXPECT_EQ(out[1], TypeParam(3.5));
}

// Rows (1,2), (3,4), (5,6): deleting row 0 leaves 3*6 + 4*5 = 38, deleting row 1 leaves 1*6 + 2*5
// = 16, and deleting row 2 leaves 1*4 + 2*3 = 10. Small integers keep these exact, so EXPECT_EQ is
// fair.
TYPED_TEST(SubPermanentsTest, ThreeByTwoIsExact) {
    const std::vector<TypeParam> a = {1, 2, 3, 4, 5, 6};
    std::vector<TypeParam> out(3);
    sub_permanents(a.data(), 2, out.data());
    EXPECT_EQ(out[0], TypeParam(38));
    EXPECT_EQ(out[1], TypeParam(16));
    EXPECT_EQ(out[2], TypeParam(10));
}

TYPED_TEST(SubPermanentsTest, EmptyMatrixGivesOneWithoutReading) {
    TypeParam out[1] = {TypeParam(42)};
    sub_permanents<TypeParam>(nullptr, 0, out);
    EXPECT_EQ(out[0], TypeParam(1));
}

// A null A and an out[0] still at 0 show that the order check throws before anything is read or
// written.
TYPED_TEST(SubPermanentsTest, OrdersPastSixtyFourAreRefusedBeforeAnyRead) {
    TypeParam out[66] = {};
    EXPECT_THROW(sub_permanents<TypeParam>(nullptr, 65, out), std::invalid_argument);
    EXPECT_EQ(out[0], TypeParam(0));
}

TYPED_TEST(SubPermanentsTest, AgreesWithPerRowBruteForce) {
    std::mt19937_64 gen(1234);
    for (int n = 2; n <= 7; ++n) {
        std::vector<TypeParam> a(static_cast<std::size_t>((n + 1) * n));
        for (auto& x : a) x = random_value<TypeParam>(gen);
        std::vector<TypeParam> out(static_cast<std::size_t>(n + 1));
        sub_permanents(a.data(), n, out.data());
        for (int r = 0; r <= n; ++r) {
            const TypeParam expected = brute_force_permanent(without_row(a, n, r), n);
            // The tolerance is 1e-12 times (1 + |expected|), so small permanents are held to an
            // absolute 1e-12.
            EXPECT_NEAR(magnitude(out[static_cast<std::size_t>(r)] - expected), 0.0,
                        1e-12 * (1.0 + magnitude(expected)))
                << "n=" << n << " r=" << r;
        }
    }
}

// Every term of a permanent takes one entry from each row, so a zero row makes every permanent
// that keeps it zero. Only deleting that row leaves a permanent the test expects to be nonzero.
TYPED_TEST(SubPermanentsTest, ZeroRowLeavesOnlyItsOwnDeletion) {
    std::mt19937_64 gen(99);
    const int n = 5;
    for (int zero_row = 0; zero_row <= n; ++zero_row) {
        std::vector<TypeParam> a(static_cast<std::size_t>((n + 1) * n));
        for (auto& x : a) x = random_value<TypeParam>(gen);
        for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(zero_row * n + j)] = TypeParam(0);
        std::vector<TypeParam> out(static_cast<std::size_t>(n + 1));
        sub_permanents(a.data(), n, out.data());
        for (int r = 0; r <= n; ++r) {
            if (r == zero_row) {
                EXPECT_NE(out[static_cast<std::size_t>(r)], TypeParam(0));
            } else {
                EXPECT_NEAR(magnitude(out[static_cast<std::size_t>(r)]), 0.0, 1e-14);
            }
        }
    }
}

}  // namespace
