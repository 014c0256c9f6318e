/*
 * Checks how fockstate reads its annotation groups: lookup per mode and per photon, polarization
 * detection, splitting into indistinguishable groups, and spreading photons over group sizes.
 * Tests set groups by filling the annotations map directly. Results are compared as string
 * vectors, and partition sets, whose order is unspecified, as sorted rows of state texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/fockstate.h"
#include "state/fockstate_testing.h"

namespace {

using fockstate_testing::expect_throw_message;

std::vector<std::string> texts_of(const std::list<annotation>& list) {
    std::vector<std::string> out;
    for (const annotation& a : list) out.push_back(a.to_str());
    return out;
}

std::vector<std::string> texts_of(const std::list<fockstate>& list) {
    std::vector<std::string> out;
    for (const fockstate& fs : list) out.push_back(fs.to_str());
    return out;
}

// A partition set as sorted rows of state texts, for comparison with a literal.
std::set<std::vector<std::string>> rows_of(const std::unordered_set<std::vector<fockstate>>& set) {
    std::set<std::vector<std::string>> out;
    for (const auto& tuple : set) {
        std::vector<std::string> row;
        for (const fockstate& fs : tuple) {
            // state_of builds states from counts, so no partitioned state may carry annotations.
            EXPECT_FALSE(fs.has_annotations());
            row.push_back(fs.to_str());
        }
        out.insert(row);
    }
    return out;
}

// Mode 1 holds photons 1 to 4; its two groups cover three of them, leaving the fourth unannotated.
TEST(FockstatePhotonsTest, ModeAndPhotonAnnotationsFollowGroupOrder) {
    fockstate fs("|1,4>");
    fs.annotations[1].emplace_back(2, std::make_unique<annotation>("t:1"));
    fs.annotations[1].emplace_back(1, std::make_unique<annotation>("u:2"));
    const std::vector<std::string> expected{"t:1", "t:1", "u:2", ""};
    EXPECT_EQ(texts_of(fs.get_mode_annotations(1)), expected);
    for (int k = 1; k <= 4; ++k) {
        EXPECT_EQ(fs.get_photon_annotation(k).to_str(), expected[static_cast<std::size_t>(k - 1)]);
    }
    // Mode 0 has no entry, so its one photon gets a single empty annotation.
    EXPECT_EQ(texts_of(fs.get_mode_annotations(0)), std::vector<std::string>{""});
    EXPECT_TRUE(fs.get_photon_annotation(0).empty());
}

TEST(FockstatePhotonsTest, AnnotationIndicesAreChecked) {
    const fockstate fs("|{t:1},2>");
    for (const int mode : {-1, 2}) {
        expect_throw_message<std::out_of_range>([&] { fs.get_mode_annotations(mode); },
                                                "invalid mode");
    }
    for (const int k : {-1, 3}) {
        expect_throw_message<std::out_of_range>([&] { fs.get_photon_annotation(k); },
                                                "photon index out of range");
    }
    // A vacuum has n 0, so every photon index is out of range.
    expect_throw_message<std::out_of_range>([] { fockstate(3).get_photon_annotation(0); },
                                            "photon index out of range");
    // Past the last state the photon count stays but the photons are gone.
    const fockstate past = fockstate("|{t:1}>") + 1;
    ASSERT_EQ(past.n, 1);
    expect_throw_message<std::out_of_range>([&] { past.get_photon_annotation(0); },
                                            "photon index out of range");
    // The byte 'C' names mode 2, outside this two-mode state, so the mode check fires rather than
    // the index check.
    const char bytes[] = {'A', 'C'};
    const fockstate broken(2, 2, bytes, false);
    expect_throw_message<std::out_of_range>([&] { broken.get_photon_annotation(1); },
                                            "mode index out of range");
}

// ++ moves one photon to mode 1, yet mode 0 still lists both grouped photons.
TEST(FockstatePhotonsTest, GroupsBeyondMovedPhotonsStillList) {
    fockstate fs("|2{t:1},0>");
    ++fs;
    EXPECT_EQ(texts_of(fs.get_mode_annotations(0)), (std::vector<std::string>{"t:1", "t:1"}));
    EXPECT_EQ(texts_of(fs.get_mode_annotations(1)), std::vector<std::string>{""});
}

// Any value of the P tag counts, alone or beside other tags.
TEST(FockstatePhotonsTest, HasPolarizationLooksForTheTagP) {
    EXPECT_TRUE(fockstate("|{P:H},0>").has_polarization());
    EXPECT_TRUE(fockstate("|{P:V,t:1}>").has_polarization());
    EXPECT_TRUE(fockstate("|{P:(1,2)}>").has_polarization());
    EXPECT_FALSE(fockstate("|{t:1}>").has_polarization());
    EXPECT_FALSE(fockstate("|2>").has_polarization());
    fockstate cleared("|{P:H}>");
    cleared.clear_annotations();
    EXPECT_FALSE(cleared.has_polarization());
}

struct SeparateCase {
    const char* state;
    std::vector<std::string> parts;
};

class FockstateSeparateTest : public ::testing::TestWithParam<SeparateCase> {};

TEST_P(FockstateSeparateTest, SplitsIntoIndistinguishableGroups) {
    const SeparateCase& c = GetParam();
    const std::list<fockstate> parts = fockstate(c.state).separate_state();
    EXPECT_EQ(texts_of(parts), c.parts);
    // The unannotated check is skipped only when the single part is the input text unchanged.
    if (c.parts.size() > 1 || c.parts[0] != c.state) {
        for (const fockstate& fs : parts) EXPECT_FALSE(fs.has_annotations());
    }
}

// Parts follow the first photon of each group, so both t orders give |1,0> first; P:H and P:V
// merge, unannotated photons share a group with annotated ones, and the t:1 photon of mode 2 joins
// the mode-0 group.
INSTANTIATE_TEST_SUITE_P(
    Table,
    FockstateSeparateTest,
    ::testing::Values(SeparateCase{"|{t:1},{t:2}>", {"|1,0>", "|0,1>"}},
                      SeparateCase{"|{t:2},{t:1}>", {"|1,0>", "|0,1>"}},
                      SeparateCase{"|{P:H},{P:V}>", {"|1,1>"}},
                      SeparateCase{"|{t:1},1>", {"|1,1>"}},
                      SeparateCase{"|1,{t:1},{t:2}>", {"|1,1,0>", "|0,0,1>"}},
                      SeparateCase{"|{t:1},{u:2},{t:2}>", {"|1,1,0>", "|0,0,1>"}},
                      SeparateCase{"|2{t:1},{t:2},{t:1}>", {"|2,0,1>", "|0,1,0>"}},
                      SeparateCase{"|{t:1}{t:2}>", {"|1>", "|1>"}},
                      SeparateCase{"|1,2>", {"|1,2>"}},
                      SeparateCase{"|0,0>", {"|0,0>"}},
                      SeparateCase{"|>", {"|>"}}));

TEST(FockstatePhotonsTest, SeparateCopiesUngroupedStates) {
    fockstate fs("|1,0>");
    fs.set_mode_annotations(1, {});
    // An entry (even an empty one) forces the grouping; one group gives the state unannotated.
    const std::list<fockstate> parts = fs.separate_state();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_FALSE(parts.front().has_annotations());
    // Two steps on leave no photon bytes, so separate_state returns the state unchanged as the
    // only part.
    const fockstate past = fockstate("|{t:1},{t:2}>") + 2;
    ASSERT_EQ(past.photons, nullptr);
    const std::list<fockstate> ndef_parts = past.separate_state();
    ASSERT_EQ(ndef_parts.size(), 1u);
    EXPECT_EQ(ndef_parts.front(), past);
}

TEST(FockstatePhotonsTest, PartitionDistributesPhotons) {
    const fockstate two_kinds("|{t:1},{t:2}>");
    // Tuples are ordered, so the two assignments of distinct photons are different rows.
    EXPECT_EQ(rows_of(fockstate("|1,1>").partition(two_kinds)),
              (std::set<std::vector<std::string>>{{"|1,0>", "|0,1>"}, {"|0,1>", "|1,0>"}}));
    // Both photons of |2,0> are alike, leaving one row.
    EXPECT_EQ(rows_of(fockstate("|2,0>").partition(two_kinds)),
              (std::set<std::vector<std::string>>{{"|1,0>", "|1,0>"}}));
    // |2> gives one size of 2, so each row holds two of the three photons and the third is
    // dropped.
    EXPECT_EQ(rows_of(fockstate("|1,1,1>").partition(fockstate("|2>"))),
              (std::set<std::vector<std::string>>{{"|1,1,0>"}, {"|1,0,1>"}, {"|0,1,1>"}}));
    const auto six = fockstate("|1,1,1>").partition(two_kinds);
    EXPECT_EQ(six.size(), 6u);
    for (const auto& tuple : six) {
        ASSERT_EQ(tuple.size(), 2u);
        EXPECT_EQ(tuple[0].n, 1);
        EXPECT_EQ(tuple[1].n, 1);
        EXPECT_NE(tuple[0], tuple[1]);
    }
}

TEST(FockstatePhotonsTest, PartitionIsEmptyWhenSizesCannotBeMet) {
    // Three groups of one photon cannot be filled from a single photon.
    EXPECT_TRUE(fockstate("|1,0>").partition(fockstate("|{t:1},{t:2},{t:3}>")).empty());
    // A vacuum separates into itself with n 0, a size of zero, so nothing comes out.
    EXPECT_TRUE(fockstate("|1,0>").partition(fockstate(2)).empty());
    // ndef states on either side give an empty set.
    EXPECT_TRUE(fockstate("|,>").partition(fockstate("|1>")).empty());
    EXPECT_TRUE((fockstate("|1,0>") + 2).partition(fockstate("|1>")).empty());
    EXPECT_TRUE(fockstate("|1,0>").partition(fockstate("|1>") + 1).empty());
}

TEST(FockstatePhotonsTest, IdxPartitionsEnumeratesDepthFirst) {
    std::vector<std::vector<int>> built;
    // Depth-first order: every second pick for first pick 0 comes before first pick 1.
    const auto parts = fockstate::_idx_partitions({0, 1, 2}, {1, 1}, built);
    const std::vector<std::vector<std::vector<int>>> expected{
        {{0}, {1}}, {{0}, {2}}, {{1}, {0}}, {{1}, {2}}, {{2}, {0}}, {{2}, {1}}};
    EXPECT_EQ(parts, expected);
    // built is restored after the enumeration.
    EXPECT_TRUE(built.empty());
    const auto pairs = fockstate::_idx_partitions({0, 1, 2, 3}, {2}, built);
    EXPECT_EQ(pairs.size(), 6u);
    EXPECT_EQ(pairs.front(), (std::vector<std::vector<int>>{{0, 1}}));
    EXPECT_EQ(pairs.back(), (std::vector<std::vector<int>>{{2, 3}}));
    // A zero size yields nothing, too large a size nothing, and no sizes one empty partition.
    EXPECT_TRUE(fockstate::_idx_partitions({0, 1}, {0}, built).empty());
    EXPECT_TRUE(fockstate::_idx_partitions({0, 1}, {3}, built).empty());
    EXPECT_EQ(fockstate::_idx_partitions({0, 1}, {}, built).size(), 1u);
}

TEST(FockstatePhotonsTest, PartitionCountMatchesCombinatorics) {
    // 4 distinct photons into sizes 2 and 1: C(4,2) * C(2,1) = 12 distinct tuples.
    const fockstate fs("|1,1,1,1>");
    // The two t:1 photons merge into one group and t:2 forms another, so the sizes are {2, 1}.
    const fockstate sizes("|{t:1}{t:1}{t:2}>");
    EXPECT_EQ(fs.partition(sizes).size(), 12u);
    // Photons of one mode are alike, so fewer tuples stay distinct.
    EXPECT_EQ(fockstate("|4>").partition(sizes).size(), 1u);
}

}  // namespace
