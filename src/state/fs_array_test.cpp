/*
 * Checks fs_array's enumeration of photon states against stepping a fockstate directly, unmasked
 * and filtered by an fs_mask, where each record is n bytes, one letter per photon from 'A' for
 * mode 0, in non-decreasing order. Around that it checks counts, refused shapes and overflowing
 * spaces, lookups through find_idx and find, iteration before and after generate(), copies, and
 * norm_coefs. Each test builds its own arrays, so no state is shared between them.
 */
#include "state/fs_array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/fockstate.h"

namespace {

// Only the first n bytes of photons are taken, so a vacuum state gives the empty string.
std::string bytes(const fockstate& s) {
    return std::string(s.photons, static_cast<std::size_t>(s.n));
}

// Slices the flat buffer from records() into count() strings of n bytes each; size() is count()
// times n, as in 6 records of 2 bytes giving 12.
std::vector<std::string> records(const fs_array& a) {
    std::vector<std::string> out;
    const char* r = a.records();
    for (std::uint64_t i = 0; i < a.count(); ++i) {
        const std::size_t n = static_cast<std::size_t>(a.n());
        out.emplace_back(r + i * n, n);
    }
    return out;
}

// Every state of the enumeration, by stepping fockstate itself, filtered by the mask.
std::vector<std::string> reference_records(int m, int n, const fs_mask* mask) {
    std::vector<std::string> out;
    // Stepping past the last state leaves photons null, which ends the loop.
    for (fockstate s(m, n); s.photons != nullptr; ++s) {
        // Only states the mask accepts are kept, in the order the stepping yields them.
        if (mask == nullptr || mask->match(s, true)) out.push_back(bytes(s));
    }
    return out;
}

TEST(FsArrayTest, ThreeModesTwoPhotons) {
    const fs_array a(3, 2);
    EXPECT_EQ(a.count(), 6u);
    EXPECT_EQ(a.size(), 12u);
    // Three modes and two photons give C(4, 2) = 6 states; the letters name each photon's mode.
    EXPECT_EQ(records(a), (std::vector<std::string>{"AA", "AB", "AC", "BB", "BC", "CC"}));
    // {0, 1, 1} is one photon in each of modes 1 and 2, the record "BC" at index 4.
    EXPECT_EQ(a.find_idx(fockstate(std::vector<int>{0, 1, 1})), 4u);
    EXPECT_EQ(a[4].to_vect(), (std::vector<int>{0, 1, 1}));
    // A state taken by index does not own its photons.
    EXPECT_FALSE(a[4].owned);
    // Index 6 equals count(), one past the last state.
    EXPECT_THROW(a[6], std::out_of_range);
}

TEST(FsArrayTest, CountsMatchEnumeration) {
    for (int m = 1; m <= 6; ++m) {
        for (int n = 0; n <= 5; ++n) {
            const fs_array a(m, n);
            EXPECT_EQ(records(a), reference_records(m, n, nullptr)) << m << " " << n;
        }
    }
}

TEST(FsArrayTest, LongRecordsMatchEnumeration) {
    // Records of up to 16 photons are formed in one integer, longer ones byte by byte.
    for (const auto& [m, n] : {std::pair{63, 2}, std::pair{9, 7}, std::pair{5, 8}, std::pair{3, 9},
                               std::pair{4, 12}, std::pair{1, 16}, std::pair{3, 16},
                               std::pair{2, 17}, std::pair{3, 20}}) {
        const fs_array a(m, n);
        EXPECT_EQ(records(a), reference_records(m, n, nullptr)) << m << " " << n;
    }
}

TEST(FsArrayTest, EveryRecordLengthMatchesEnumeration) {
    // Each record length, in spaces where the last run holds one record or all of them, so that
    // the whole-word stores near the buffer's end show under the sanitizers.
    for (int n = 1; n <= 17; ++n) {
        for (const int m : {1, 2, 5}) {
            // For five modes, records longer than 12 photons are left out.
            if (m == 5 && n > 12) continue;
            const fs_array a(m, n);
            EXPECT_EQ(records(a), reference_records(m, n, nullptr)) << m << " " << n;
        }
    }
}

TEST(FsArrayTest, Vacuum) {
    const fs_array a(4, 0);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(a.size(), 0u);
    // The vacuum is the single state; a state with a photon is absent, and a state over a
    // different mode count throws instead of missing.
    EXPECT_EQ(a.find_idx(fockstate(4)), 0u);
    EXPECT_EQ(a.find_idx(fockstate(std::vector<int>{0, 1, 0, 0})), fs_npos);
    EXPECT_THROW(a.find_idx(fockstate(3)), std::invalid_argument);
}

TEST(FsArrayTest, OneMode) {
    const fs_array a(1, 5);
    EXPECT_EQ(records(a), std::vector<std::string>{"AAAAA"});
}

TEST(FsArrayTest, RefusesShapesOutsideTheModel) {
    EXPECT_THROW(fs_array(0, 2), std::invalid_argument);
    EXPECT_THROW(fs_array(-3, 2), std::invalid_argument);
    EXPECT_THROW(fs_array(3, -1), std::invalid_argument);
    // 64 modes are refused only with photons: the same mode count with none is accepted below.
    EXPECT_THROW(fs_array(64, 1), std::invalid_argument);
    EXPECT_EQ(fs_array(64, 0).count(), 1u);
    EXPECT_EQ(fs_array(63, 1).count(), 63u);
}

TEST(FsArrayTest, RefusesCountsFromNpos) {
    // C(63 + 30 - 1, 30) overflows 64 bits; C(40 + 10 - 1, 10) = 8217822536 fits but exceeds npos.
    EXPECT_THROW(fs_array(63, 30), std::overflow_error);
    EXPECT_THROW(fs_array(40, 10), std::overflow_error);
    // The mask does not lift the refusal: the full space's count is what overflows.
    EXPECT_THROW(fs_array(40, 10, fs_mask(40, 10, std::string("1"))), std::overflow_error);
    // C(201, 200) = 201 states for 200 photons over two modes.
    EXPECT_EQ(fs_space_count(2, 200), 201u);
    EXPECT_EQ(fs_space_count(40, 10), 8217822536ULL);
    // A count that overflows 64 bits comes back as an empty optional rather than throwing.
    EXPECT_FALSE(fs_space_count(63, 30).has_value());
}

TEST(FsArrayTest, MaskedArraysKeepCompletableStates) {
    const fs_mask mask(3, 3, std::string("2 1"));
    const fs_array one(3, 1, mask);
    // With one photon only the states that can still grow into the mask's pattern remain: modes 0
    // and 2.
    EXPECT_EQ(records(one), (std::vector<std::string>{"A", "C"}));
    const fs_array three(3, 3, mask);
    // At the mask's full three photons just {2, 0, 1} is left, so {0, 3, 0} is absent.
    EXPECT_EQ(records(three), std::vector<std::string>{"AAC"});
    EXPECT_EQ(three.find_idx(fockstate(std::vector<int>{2, 0, 1})), 0u);
    EXPECT_EQ(three.find_idx(fockstate(std::vector<int>{0, 3, 0})), fs_npos);
}

TEST(FsArrayTest, MaskedArraysMatchEnumeration) {
    const std::vector<fs_mask> masks = {
        fs_mask(5, 4, std::string("1 1")),
        fs_mask(5, 4, std::list<std::string>{"2  ", " 0 1", "*1"}),
        fs_mask(5, 6, std::string("00000")),
        fs_mask(3, 2, std::string("11")),
    };
    for (const fs_mask& mask : masks) {
        for (int n = 0; n <= 4; ++n) {
            const fs_array a(5, n, mask);
            const std::vector<std::string> want = reference_records(5, n, &mask);
            EXPECT_EQ(a.count(), want.size());
            EXPECT_EQ(records(a), want);
            for (std::uint64_t i = 0; i < want.size(); ++i) {
                // find_idx inverts indexing for every kept position, masked or not.
                EXPECT_EQ(a.find_idx(a[i]), i);
            }
        }
    }
}

TEST(FsArrayTest, MaskBeyondModesFailsAtConstruction) {
    // A mask over four modes cannot apply to a three-mode array.
    EXPECT_THROW(fs_array(3, 1, fs_mask(4, 3, std::string("   1"))), std::out_of_range);
}

TEST(FsArrayTest, CopyStartsWithoutBuffer) {
    const fs_array a(4, 3, fs_mask(4, 3, std::string("1")));
    a.generate();
    // b is a copy of an array whose buffer was already generated; its records must still match
    // a's.
    const fs_array b(a);
    EXPECT_EQ(b.count(), a.count());
    EXPECT_EQ(records(b), records(a));
}

TEST(FsArrayTest, IteratesWithAndWithoutBuffer) {
    for (const bool masked : {false, true}) {
        const fs_mask mask(4, 3, std::string(" 1"));
        const fs_array a = masked ? fs_array(4, 3, mask) : fs_array(4, 3);
        std::vector<std::string> walked;
        for (auto it = a.begin(); it != a.end(); ++it) walked.push_back(bytes(*it));
        EXPECT_EQ(walked, reference_records(4, 3, masked ? &mask : nullptr));
        // An iterator made before the buffer keeps walking its own state.
        auto early = a.begin();
        a.generate();
        std::vector<std::string> buffered;
        std::vector<std::string> early_walk;
        for (auto it = a.begin(); it != a.end(); ++it) buffered.push_back(bytes(*it));
        for (; early != a.end(); ++early) early_walk.push_back(bytes(*early));
        // Iterators made after generate() read the buffer and must yield the same states as the
        // walk without it.
        EXPECT_EQ(buffered, walked);
        EXPECT_EQ(early_walk, walked);
    }
}

TEST(FsArrayTest, IteratorPositionsAndEnd) {
    const fs_array a(3, 2);
    EXPECT_TRUE(fs_array::const_iterator(&a, 6ULL) == a.end());
    // Any position at or past count() compares equal to end.
    EXPECT_TRUE(fs_array::const_iterator(&a, 60ULL) == a.end());
    EXPECT_EQ((*fs_array::const_iterator(&a, 3ULL)).to_vect(), (std::vector<int>{0, 2, 0}));
    auto end = a.end();
    ++end;
    EXPECT_TRUE(end == a.end());
    // Dereferencing end gives an undefined state that still carries the mode count.
    EXPECT_EQ((*end).photons, nullptr);
    EXPECT_EQ((*end).m, 3);
    const fs_array b(3, 2);
    // Iterators of two arrays differ even at the same position.
    EXPECT_FALSE(a.begin() == b.begin());
    EXPECT_TRUE(a.find(fockstate(std::vector<int>{0, 2, 0})) == fs_array::const_iterator(&a, 3ULL));
    EXPECT_TRUE(a.find(fockstate(std::vector<int>{0, 1, 0})) == a.end());
}

TEST(FsArrayTest, WalkingIteratorYieldsOwningCopies) {
    const fs_array a(2, 1);
    auto it = a.begin();
    const fockstate first = *it;
    ++it;
    EXPECT_EQ(first.to_vect(), (std::vector<int>{1, 0}));
    // A state read through a walking iterator is an owning copy and survives the increment.
    EXPECT_TRUE(first.owned);
    const fs_array vac(2, 0);
    EXPECT_EQ((*vac.begin()).to_vect(), (std::vector<int>{0, 0}));
    // The vacuum state yielded by iteration has a photon pointer even with no photons.
    EXPECT_NE((*vac.begin()).photons, nullptr);
}

TEST(FsArrayTest, FindIgnoresOtherPhotonCountsAndUndefinedStates) {
    const fs_array a(3, 2);
    // A state with a different photon count is simply absent (fs_npos), unlike a different mode
    // count, which throws.
    EXPECT_EQ(a.find_idx(fockstate(std::vector<int>{1, 1, 1})), fs_npos);
    fockstate last(std::vector<int>{0, 0, 2});
    ++last;
    ASSERT_EQ(last.photons, nullptr);
    EXPECT_EQ(a.find_idx(last), fs_npos);
    EXPECT_THROW(a.find_idx(fockstate(std::vector<int>{1, 1})), std::invalid_argument);
}

TEST(FsArrayTest, NormCoefsScaleBySqrtFactorials) {
    const fs_array a(2, 2);
    std::vector<std::complex<double>> c = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    // States are {2,0}, {1,1}, {0,2}: the first and last scale by sqrt(2!), the middle by 1; c[3]
    // lies past count() and stays as it was.
    a.norm_coefs(c.data());
    EXPECT_EQ(c[0], std::complex<double>(std::sqrt(2.0), 2 * std::sqrt(2.0)));
    EXPECT_EQ(c[1], std::complex<double>(3, 4));
    EXPECT_EQ(c[2], std::complex<double>(5 * std::sqrt(2.0), 6 * std::sqrt(2.0)));
    EXPECT_EQ(c[3], std::complex<double>(7, 8));
    // A size below count() throws before any coefficient changes, as c[0] shows, scaled only once.
    EXPECT_THROW(a.norm_coefs(c.data(), 2), std::invalid_argument);
    EXPECT_EQ(c[0], std::complex<double>(std::sqrt(2.0), 2 * std::sqrt(2.0)));
}

TEST(FsArrayTest, NormCoefsMatchFactorialProducts) {
    // Small and large arrays of every photon count up to 20 take each of the computation's paths.
    struct Shape {
        int m;
        int n;
    };
    for (const Shape s : {Shape{1, 0}, Shape{1, 1}, Shape{2, 1}, Shape{3, 3}, Shape{4, 5},
                          Shape{5, 8}, Shape{4, 9}, Shape{6, 12}, Shape{3, 12}, Shape{3, 17},
                          Shape{6, 10}, Shape{7, 17},
                          Shape{2, 18}, Shape{2, 20},
                          // Over a million states: scaled in slices on several threads.
                          Shape{14, 10}}) {
        const fs_array a(s.m, s.n);
        // The imaginary part -2 checks that both parts are multiplied by the same real factor.
        std::vector<std::complex<double>> c(a.count(), std::complex<double>(1.0, -2.0));
        a.norm_coefs(c.data(), c.size());
        for (std::uint64_t i = 0; i < a.count(); ++i) {
            // prodnfact stays within 64 bits up to 20 photons, hence the shapes' limit.
            const double want = std::sqrt(static_cast<double>(a[i].prodnfact()));
            ASSERT_EQ(c[i], std::complex<double>(want, -2.0 * want)) << s.m << " " << s.n;
        }
    }
}

TEST(FsArrayTest, NormCoefsBeyondTwentyPhotons) {
    // 25 photons in one mode: 25! does not fit 64 bits.
    const fs_array a(2, 25);
    std::vector<std::complex<double>> c(a.count(), 1.0);
    a.norm_coefs(c.data(), c.size());
    double f25 = 1;
    // The reference factorial is built in double, which carries 25! only approximately, so the
    // checks allow a relative error of 1e-15.
    for (int k = 2; k <= 25; ++k) f25 *= k;
    EXPECT_NEAR(c[0].real() / std::sqrt(f25), 1.0, 1e-15);
    EXPECT_NEAR(c[25].real() / std::sqrt(f25), 1.0, 1e-15);
    double f12 = 1;
    double f13 = 1;
    for (int k = 2; k <= 13; ++k) {
        if (k <= 12) f12 *= k;
        f13 *= k;
    }
    // State 12 holds 13 and 12 photons, so its factor is sqrt(13! times 12!).
    EXPECT_EQ(c[12].real(), std::sqrt(f13 * f12));
}

}  // namespace
