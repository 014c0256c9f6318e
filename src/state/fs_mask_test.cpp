/*
 * Tests fs_mask matching on fockstates built from per-mode counts through fs, with each expected
 * result traced by hand through the exact and completion tests. The tests cover how condition
 * bytes turn into demands, how condition length, mode count and photon total limit what is read,
 * and when the out-of-range throw is reached or skipped.
 */
#include "state/fs_mask.h"

#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/fockstate.h"

namespace {

fockstate fs(const std::vector<int>& counts) { return fockstate(counts); }

TEST(FsMaskTest, NoConditionsAcceptsEverything) {
    const fs_mask mask(3, 1);
    EXPECT_TRUE(mask.match(fs({5, 0, 0}), true));
    EXPECT_TRUE(mask.match(fs({5, 0, 0}), false));
    EXPECT_TRUE(mask.match(fs({0, 0, 0}), false));
}

TEST(FsMaskTest, ExactTestChecksConstrainedModesOnly) {
    const fs_mask mask(3, 1, std::string("1 0"));
    EXPECT_TRUE(mask.match(fs({1, 5, 0}), false));
    EXPECT_FALSE(mask.match(fs({1, 5, 1}), false));
    // Mode 0 demands 1 but holds 0, so the exact test fails even though mode 2's demand of 0 is
    // met.
    EXPECT_FALSE(mask.match(fs({0, 0, 0}), false));
}

TEST(FsMaskTest, ExactTestIgnoresPhotonTotals) {
    // The state has 2 photons against a total of 5, but only the completion test reads the total.
    EXPECT_TRUE(fs_mask(2, 5, std::string("11")).match(fs({1, 1}), false));
}

TEST(FsMaskTest, CompletionTestCountsMissingPhotons) {
    const fs_mask mask(3, 3, std::string("2 1"));
    EXPECT_TRUE(mask.match(fs({1, 0, 0}), true));
    EXPECT_TRUE(mask.match(fs({2, 0, 1}), true));
    // Two photons leave a budget of 1, but modes 0 and 2 each still need one more.
    EXPECT_FALSE(mask.match(fs({1, 1, 0}), true));
    EXPECT_FALSE(mask.match(fs({3, 0, 0}), true));
    // Four photons exceed the total of 3, so the state fails before any mode is read.
    EXPECT_FALSE(mask.match(fs({2, 1, 1}), true));
}

TEST(FsMaskTest, CompletionTestDoesNotPlaceSurplusPhotons) {
    // The budget of 2 need only cover mode 1's missing photon; the rest may stay unused.
    EXPECT_TRUE(fs_mask(2, 3, std::string("11")).match(fs({1, 0}), true));
}

TEST(FsMaskTest, CharacterCodesDemandCounts) {
    struct Case {
        char code;
        int demanded;  // -1: free
    };
    // ':' and '@' are codes 58 and 64, giving demands 10 and 16; 'P' (80) and 0xC3 lie outside 48
    // to 79 and leave the mode free.
    for (const Case c : {Case{'0', 0}, Case{'9', 9}, Case{':', 10}, Case{'@', 16}, Case{'A', 17},
                         Case{'O', 31}, Case{'P', -1}, Case{'a', -1}, Case{'*', -1},
                         Case{static_cast<char>(0xC3), -1}}) {
        const fs_mask mask(1, 40, std::string(1, c.code));
        for (int held : {0, 9, 10, 16, 17, 31}) {
            const bool expected = c.demanded < 0 || held == c.demanded;
            EXPECT_EQ(mask.match(fs({held}), false), expected) << c.code << " " << held;
        }
    }
}

TEST(FsMaskTest, ConditionLengthAgainstModeCount) {
    // Bytes at or past m are ignored; a short condition leaves the remaining modes free.
    EXPECT_TRUE(fs_mask(2, 4, std::string("1111")).match(fs({1, 1, 5}), false));
    EXPECT_TRUE(fs_mask(3, 4, std::string("1")).match(fs({1, 7, 5}), false));
}

TEST(FsMaskTest, NoModesFitsWithinTheTotal) {
    // With m of 0 no condition byte is read, so the exact test always passes and the completion
    // test checks only the photon total.
    const fs_mask mask(0, 2, std::string("111"));
    EXPECT_TRUE(mask.match(fs({3, 3}), false));
    EXPECT_TRUE(mask.match(fs({1, 1}), true));
    EXPECT_FALSE(mask.match(fs({2, 1}), true));
}

TEST(FsMaskTest, AnyConditionMayFit) {
    const fs_mask mask(2, 2, std::list<std::string>{"2 ", " 2"});
    EXPECT_TRUE(mask.match(fs({2, 0}), false));
    EXPECT_TRUE(mask.match(fs({0, 2}), false));
    EXPECT_FALSE(mask.match(fs({1, 1}), false));
}

TEST(FsMaskTest, ConstrainedModeBeyondStateThrowsWhenReached) {
    const fs_mask mask(4, 3, std::string("   1"));
    EXPECT_THROW(mask.match(fs({1, 0, 0}), false), std::out_of_range);
    try {
        mask.match(fs({1, 0, 0}), true);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid mode");
    }
    // Not reached: an earlier mode already fails, or the budget is negative.
    EXPECT_FALSE(fs_mask(4, 3, std::string("0  1")).match(fs({1, 0, 0}), false));
    EXPECT_FALSE(fs_mask(4, 0, std::string("   1")).match(fs({1, 0, 0}), true));
    // An earlier condition fits first.
    EXPECT_TRUE(fs_mask(4, 3, std::list<std::string>{"1", "   1"}).match(fs({1, 0, 0}), false));
}

TEST(FsMaskTest, ModesBeyondTheLastPhotonModeHoldNothing) {
    // Photons lie in modes 0 to 62 only, so a state with more modes has none in the others; no
    // mode number may alias the byte of a low mode (256 + 65 is 'A' again modulo 256).
    std::vector<int> counts(300, 0);
    counts[0] = 1;
    counts[1] = 2;
    const fockstate state(counts);
    for (const int mode : {63, 191, 192, 256, 257, 299}) {
        std::string demand_zero(static_cast<std::size_t>(mode), ' ');
        std::string demand_one = demand_zero;
        demand_zero += '0';
        demand_one += '1';
        // A far mode holds nothing, so demanding 0 fits. Demanding 1 fails the exact test, and
        // fails completion at total 3 with a budget of 0. It passes at total 4, where one photon
        // is still missing.
        EXPECT_TRUE(fs_mask(300, 3, demand_zero).match(state, false)) << mode;
        EXPECT_FALSE(fs_mask(300, 3, demand_one).match(state, false)) << mode;
        EXPECT_FALSE(fs_mask(300, 3, demand_one).match(state, true)) << mode;
        EXPECT_TRUE(fs_mask(300, 4, demand_one).match(state, true)) << mode;
    }
}

TEST(FsMaskTest, CopiesCompareEqual) {
    const fs_mask a(3, 2, std::list<std::string>{"1 1", "2"});
    const fs_mask b(a);
    EXPECT_TRUE(a == b);
    // Condition lists compare element by element, so order matters.
    EXPECT_FALSE(a == fs_mask(3, 2, std::list<std::string>{"2", "1 1"}));
    EXPECT_FALSE(a == fs_mask(3, 3, std::list<std::string>{"1 1", "2"}));
}

}  // namespace
