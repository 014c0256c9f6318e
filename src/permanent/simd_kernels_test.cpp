#include "permanent/simd_kernels.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "permanent/permanent.h"
#include "permanent/reference_kernels_testing.h"

namespace {

using permanent_detail::available_paths;
using permanent_detail::path_name;
using permanent_detail::simd_path;
using cx = std::complex<double>;

// Bit patterns, so that -0.0 and 0.0 differ and nothing is compared with tolerance.
std::vector<std::uint64_t> bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return {b};
}
std::vector<std::uint64_t> bits(cx x) {
    std::vector<std::uint64_t> b = bits(x.real());
    b.push_back(bits(x.imag())[0]);
    return b;
}

template <typename T>
T random_value(std::mt19937_64& gen) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    if constexpr (std::is_same_v<T, cx>) {
        const double re = d(gen);
        return {re, d(gen)};
    } else {
        return d(gen);
    }
}

template <typename T>
std::vector<T> random_matrix(int n, std::mt19937_64& gen) {
    std::vector<T> a(static_cast<std::size_t>(n * n) + 1);
    for (auto& x : a) x = random_value<T>(gen);
    return a;
}

// Part by part, bit for bit, but any NaN matches any NaN: the sign and payload of a NaN are not
// part of the contract.
template <typename T>
void expect_same_or_nans(const T& expected, const T& got, const std::string& where) {
    for (std::size_t part = 0; part < bits(got).size(); ++part) {
        const double e = reinterpret_cast<const double*>(&expected)[part];
        const double g = reinterpret_cast<const double*>(&got)[part];
        if (!(std::isnan(e) && std::isnan(g))) {
            EXPECT_EQ(bits(e), bits(g)) << where << " part " << part;
        }
    }
}

template <typename T>
void expect_sub_permanents_match(const std::vector<T>& a, int n, simd_path path) {
    std::vector<T> got(static_cast<std::size_t>(n) + 1);
    std::vector<T> expected(got.size());
    permanent_detail::sub_permanents(a.data(), n, got.data(), path);
    reference::sub_permanents(a.data(), n, expected.data());
    for (std::size_t r = 0; r < got.size(); ++r) {
        expect_same_or_nans(expected[r], got[r],
                            std::string(path_name(path)) + " n=" + std::to_string(n) + " r=" +
                                std::to_string(r));
    }
}

template <typename T>
class SimdKernelsTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<double, cx>;
TYPED_TEST_SUITE(SimdKernelsTest, ElementTypes, );

TYPED_TEST(SimdKernelsTest, RowProductMatchesPlainOrder) {
    std::mt19937_64 gen(11);
    for (simd_path path : available_paths()) {
        for (int n = 0; n <= 40; ++n) {
            std::vector<TypeParam> row(static_cast<std::size_t>(n) + 1);
            // Values near 1 keep long products normal, so every rounding shows.
            for (auto& x : row) x = TypeParam(1.0) + random_value<TypeParam>(gen) * 0.5;
            EXPECT_EQ(bits(permanent_detail::row_product(row.data(), n, path)),
                      bits(reference::row_product(row.data(), n)))
                << path_name(path) << " n=" << n;
        }
    }
}

TYPED_TEST(SimdKernelsTest, GlynnMatchesPlainStepsToTheBit) {
    std::mt19937_64 gen(12);
    for (simd_path path : available_paths()) {
        for (int n = 2; n <= 16; ++n) {
            const std::vector<TypeParam> a = random_matrix<TypeParam>(n, gen);
            EXPECT_EQ(bits(permanent_detail::glynn(a.data(), n, path)),
                      bits(reference::glynn(a.data(), n)))
                << path_name(path) << " n=" << n;
        }
    }
}

// Orders past the table above, where complex Glynn on AVX-512 walks whole blocks of steps in the
// lanes: odd and even orders, several register counts.
TYPED_TEST(SimdKernelsTest, GlynnMatchesPlainStepsAtLargerOrders) {
    std::mt19937_64 gen(16);
    for (simd_path path : available_paths()) {
        for (int n : {17, 18, 21}) {
            const std::vector<TypeParam> a = random_matrix<TypeParam>(n, gen);
            EXPECT_EQ(bits(permanent_detail::glynn(a.data(), n, path)),
                      bits(reference::glynn(a.data(), n)))
                << path_name(path) << " n=" << n;
        }
    }
}

// The orders where complex Glynn on AVX-512 keeps the most registers for its walk, too large for
// the plain steps in a test: against the AVX2 path, which the tests above check against them.
TEST(SimdKernelsTest, GlynnOnAvx512MatchesAvx2AtTheLargestOrders) {
    if (available_paths().back() != simd_path::avx512) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    // Order 29 takes a minute under AddressSanitizer and several under ThreadSanitizer; the plain
    // build checks it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::vector<int> orders = {25};
#else
    const std::vector<int> orders = {25, 29};
#endif
    std::mt19937_64 gen(17);
    for (int n : orders) {
        const std::vector<cx> a = random_matrix<cx>(n, gen);
        EXPECT_EQ(bits(permanent_detail::glynn(a.data(), n, simd_path::avx512)),
                  bits(permanent_detail::glynn(a.data(), n, simd_path::avx2)))
            << "n=" << n;
    }
}

TYPED_TEST(SimdKernelsTest, RyserMatchesPlainStepsToTheBit) {
    std::mt19937_64 gen(13);
    for (simd_path path : available_paths()) {
        for (int n = 1; n <= 16; ++n) {
            const std::vector<TypeParam> a = random_matrix<TypeParam>(n, gen);
            const std::uint64_t total = std::uint64_t{1} << n;
            for (int tasks : {1, 3, 7}) {
                const std::uint64_t chunk = total / static_cast<std::uint64_t>(tasks);
                std::uint64_t start = 1;
                for (int t = 0; t < tasks; ++t) {
                    const std::uint64_t end =
                        t == tasks - 1 ? total : chunk * static_cast<std::uint64_t>(t + 1);
                    if (start < end) {
                        EXPECT_EQ(bits(permanent_detail::ryser_range(a.data(), start, end, n, path)),
                                  bits(reference::ryser_range(a.data(), start, end, n)))
                            << path_name(path) << " n=" << n << " [" << start << ", " << end << ")";
                    }
                    start = end;
                }
            }
        }
    }
}

// Every one of the n + 1 sub-permanents of a random matrix, on one path, against the plain steps.
template <typename T>
void expect_sub_permanents_match_plain_steps(simd_path path, int n, std::mt19937_64& gen) {
    const std::vector<T> a = random_matrix<T>(n + 1, gen);
    std::vector<T> got(static_cast<std::size_t>(n) + 1);
    std::vector<T> expected(got.size());
    permanent_detail::sub_permanents(a.data(), n, got.data(), path);
    reference::sub_permanents(a.data(), n, expected.data());
    for (std::size_t r = 0; r < got.size(); ++r) {
        EXPECT_EQ(bits(got[r]), bits(expected[r])) << path_name(path) << " n=" << n << " r=" << r;
    }
}

TYPED_TEST(SimdKernelsTest, SubPermanentsMatchPlainStepsToTheBit) {
    std::mt19937_64 gen(15);
    for (simd_path path : available_paths()) {
        for (int n = 2; n <= 16; ++n) {
            expect_sub_permanents_match_plain_steps<TypeParam>(path, n, gen);
        }
    }
}

// Orders past the table above, where complex sub-permanents on AVX-512 run whole blocks of steps
// in the lanes: odd and even orders, several register counts.
TYPED_TEST(SimdKernelsTest, SubPermanentsMatchPlainStepsAtLargerOrders) {
    std::mt19937_64 gen(18);
    for (simd_path path : available_paths()) {
        for (int n : {17, 18, 21}) {
            expect_sub_permanents_match_plain_steps<TypeParam>(path, n, gen);
        }
    }
}

// Infinities where std::complex recovers them from the NaN of the plain formula, zeros of both
// signs, subnormals: the vector paths take the scalar steps for a block with any NaN.
TYPED_TEST(SimdKernelsTest, SubPermanentsAgreeOnSpecialValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double values[] = {-0.0, 0.0, 1e300, -1e-300, tiny, 3.0, -inf, 0.5};
    for (simd_path path : available_paths()) {
        for (int n : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17}) {
            std::vector<TypeParam> a(static_cast<std::size_t>((n + 1) * n));
            for (std::size_t i = 0; i < a.size(); ++i) {
                const double re = values[(i * 5 + static_cast<std::size_t>(n)) % 8];
                if constexpr (std::is_same_v<TypeParam, cx>) {
                    a[i] = cx(re, values[(i * 3 + 1) % 8]);
                } else {
                    a[i] = re;
                }
            }
            expect_sub_permanents_match(a, n, path);
        }
    }
}

// The orders where complex sub-permanents on AVX-512 keep the most registers for their walk, too
// large for the plain steps in a test: against the AVX2 path, which the tests above check.
TEST(SimdKernelsTest, SubPermanentsOnAvx512MatchAvx2AtTheLargestOrders) {
    if (available_paths().back() != simd_path::avx512) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::vector<int> orders = {24};
#else
    const std::vector<int> orders = {24, 28};
#endif
    std::mt19937_64 gen(20);
    for (int n : orders) {
        const std::vector<cx> a = random_matrix<cx>(n + 1, gen);
        std::vector<cx> got(static_cast<std::size_t>(n) + 1);
        std::vector<cx> expected(got.size());
        permanent_detail::sub_permanents(a.data(), n, got.data(), simd_path::avx512);
        permanent_detail::sub_permanents(a.data(), n, expected.data(), simd_path::avx2);
        for (std::size_t r = 0; r < got.size(); ++r) {
            EXPECT_EQ(bits(got[r]), bits(expected[r])) << "n=" << n << " r=" << r;
        }
    }
}

// Huge entries in the last two columns: the products overflow, and the plain formula gives NaN,
// while the sign of column n - 2 is + (the first half of the walk) and never after, so the blocks
// of steps that the vector paths redo by the scalar steps are followed by blocks they do not.
TYPED_TEST(SimdKernelsTest, SubPermanentsRecoverInfinitiesInSomeBlocks) {
    std::mt19937_64 gen(19);
    for (simd_path path : available_paths()) {
        for (int n : {9, 12, 17}) {
            std::vector<TypeParam> a = random_matrix<TypeParam>(n + 1, gen);
            for (int i = 0; i <= n; ++i) {
                a[static_cast<std::size_t>(i * n + n - 2)] = TypeParam(1e200);
                a[static_cast<std::size_t>(i * n + n - 1)] = TypeParam(1e200);
            }
            expect_sub_permanents_match(a, n, path);
        }
    }
}

TYPED_TEST(SimdKernelsTest, PublicKernelsMatchPlainSteps) {
    std::mt19937_64 gen(14);
    for (int n = 1; n <= 12; ++n) {
        const std::vector<TypeParam> a = random_matrix<TypeParam>(n, gen);
        EXPECT_EQ(bits(permanent_glynn(a.data(), n)), bits(reference::glynn(a.data(), n)));
        for (int tasks : {1, 2, 5, 8}) {
            EXPECT_EQ(bits(permanent_ryser_mt(a.data(), n, tasks)),
                      bits(reference::ryser_mt(a.data(), n)))
                << "n=" << n << " tasks=" << tasks;
        }
    }
}

TYPED_TEST(SimdKernelsTest, PathsAgreeOnSpecialValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    for (simd_path path : available_paths()) {
        for (int n : {2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 17}) {
            std::vector<TypeParam> a(static_cast<std::size_t>(n * n));
            const double values[] = {-0.0, 0.0, 1e300, -1e-300, tiny, 3.0, -inf};
            for (std::size_t i = 0; i < a.size(); ++i) {
                const double re = values[i % 7];
                if constexpr (std::is_same_v<TypeParam, cx>) {
                    a[i] = cx(re, values[(i * 3 + 1) % 6]);
                } else {
                    a[i] = re;
                }
            }
            const TypeParam expected = reference::glynn(a.data(), n);
            const TypeParam got = permanent_detail::glynn(a.data(), n, path);
            expect_same_or_nans(expected, got,
                                std::string(path_name(path)) + " n=" + std::to_string(n));
        }
    }
}

// One sign vector of the walk (step `peak`) drives the product of the even rows past the largest
// double, to infinity in both parts; the odd rows' product is i. The plain formula then gives NaN
// in both parts and std::complex gives -inf + inf i: only that recovery keeps the permanent
// infinite instead of NaN, at a step inside a block of the vector paths.
TEST(SimdKernelsTest, GlynnRecoversInfiniteTermsOnEveryPath) {
    for (int n : {12, 13, 17}) {
        const std::uint64_t peak = (std::uint64_t{1} << (n - 1)) - 999;
        const std::uint64_t gray = peak ^ (peak >> 1);
        const int even_rows = n / 2;
        const double y = std::pow(1.7e308, 1.0 / even_rows) / ((n - 1) / 2.0);
        std::vector<cx> a(static_cast<std::size_t>(n * n), cx(0.0));
        for (int r = 0; r < n; ++r) {
            cx* row = a.data() + static_cast<std::size_t>(r * n);
            if (r % 2 == 1 || r >= 2 * even_rows) {
                row[n - 1] = r == 1 ? cx(0.0, 2.0) : cx(2.0, 0.0);
                continue;
            }
            const cx entry = r == 2 * even_rows - 2 ? cx(y, y) : cx(y, 0.0);
            for (int j = 0; j < n; ++j) {
                const bool minus = j < n - 1 && ((gray >> j) & 1U) != 0;
                row[j] = minus ? -entry : entry;
            }
        }
        const cx expected = reference::glynn(a.data(), n);
        ASSERT_FALSE(std::isnan(expected.real()) || std::isnan(expected.imag())) << n;
        for (simd_path path : available_paths()) {
            EXPECT_EQ(bits(permanent_detail::glynn(a.data(), n, path)), bits(expected))
                << path_name(path) << " n=" << n;
        }
    }
}

TEST(SimdKernelsTest, ChosenPathIsAvailable) {
#ifdef LUMICORDE_FORCE_SCALAR
    EXPECT_EQ(permanent_detail::chosen_path(), simd_path::scalar);
#else
    // The widest path the processor runs.
    EXPECT_EQ(permanent_detail::chosen_path(), available_paths().back());
#endif
}

TEST(SimdKernelsTest, GlynnVisitsTheReflectedGrayCode) {
    // For n = 3: (+,+,+), (-,+,+), (-,-,+), (+,-,+) with term signs +, -, +, -.
    const permanent_detail::gray_step expected[] = {{0, true, true}, {1, true, false},
                                                    {0, false, true}};
    for (std::uint64_t s = 1; s <= 3; ++s) {
        const auto step = permanent_detail::glynn_step(s);
        EXPECT_EQ(step.column, expected[s - 1].column) << s;
        EXPECT_EQ(step.minus, expected[s - 1].minus) << s;
        EXPECT_EQ(step.negative, expected[s - 1].negative) << s;
    }
}

TEST(SimdKernelsTest, RyserVisitsTheGrayCodeSubsets) {
    // For n = 3: {0}, {0, 1}, {1}, {1, 2}, {0, 1, 2}, {0, 2}, {2}.
    const unsigned expected[] = {0b001, 0b011, 0b010, 0b110, 0b111, 0b101, 0b100};
    unsigned set = expected[0];
    for (std::uint64_t k = 2; k <= 7; ++k) {
        const auto step = permanent_detail::ryser_step(k, 3);
        const unsigned bit = 1U << step.column;
        EXPECT_EQ((set & bit) != 0, step.minus) << k;
        set ^= bit;
        EXPECT_EQ(set, expected[k - 1]) << k;
        const int size = __builtin_popcount(set);
        EXPECT_EQ(step.negative, (3 - size) % 2 != 0) << k;
    }
}

}  // namespace
