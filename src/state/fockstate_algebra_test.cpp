/*
 * Tests the fock state algebra with GoogleTest. Enumeration by ++ is checked against a slow
 * recursive reference, and so is the fact that it works in place on one buffer. Table-driven cases
 * fix slicing bounds and equality, while single tests cover views, the mode-62 limit, + and +=,
 * the product, set_slice and prodnfact. The hashes are checked against written-out reference
 * formulas, and a seeded random search confirms that equal states always hash alike.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/fockstate.h"
#include "state/fockstate_testing.h"

namespace {

using fockstate_testing::expect_throw_message;

// The exact text thrown for operations on an ndef-state, repeated here so the tests pin the
// message down.
const char* const ndef_message = "cannot make operation on ndef-state";

// Every count vector of m modes and n photons in descending lexicographic order: the
// enumeration order, written down the slow and obvious way.
void all_counts(int m, int n, std::vector<int>& prefix, std::vector<std::vector<int>>& out) {
    // Once m - 1 counts are fixed, the last mode takes all remaining photons. Trying c from n down
    // to 0 yields descending order: for m=2, n=2 the output is [2,0], [1,1], [0,2]. It needs m ≥
    // 1, which every case here meets.
    if (static_cast<int>(prefix.size()) == m - 1) {
        prefix.push_back(n);
        out.push_back(prefix);
        prefix.pop_back();
        return;
    }
    for (int c = n; c >= 0; --c) {
        prefix.push_back(c);
        all_counts(m, n - c, prefix, out);
        prefix.pop_back();
    }
}

TEST(FockstateAlgebraTest, IncrementWalksTheEnumerationOrder) {
    // Construction gives the first state, with all photons in mode 0; five steps visit the other
    // five states of 3 modes and 2 photons.
    fockstate fs(3, 2);
    std::vector<std::string> seen{fs.to_str()};
    for (int i = 0; i < 5; ++i) seen.push_back((++fs).to_str());
    EXPECT_EQ(seen, (std::vector<std::string>{"|2,0,0>", "|1,1,0>", "|1,0,1>", "|0,2,0>",
                                              "|0,1,1>", "|0,0,2>"}));
    // One step past |0,0,2> releases the buffer; m and n are kept, and any further step throws.
    ++fs;
    EXPECT_EQ(fs.photons, nullptr);
    EXPECT_EQ(fs.m, 3);
    EXPECT_EQ(fs.n, 2);
    expect_throw_message<std::invalid_argument>([&] { ++fs; }, ndef_message);
}

class FockstateEnumerationTest : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(FockstateEnumerationTest, MatchesReferenceAndStaysInPlace) {
    const int m = GetParam().first;
    const int n = GetParam().second;
    std::vector<std::vector<int>> expected;
    std::vector<int> prefix;
    all_counts(m, n, prefix, expected);
    fockstate fs(m, n);
    // Recorded so that each step can be checked against it for reuse of the first state's buffer.
    const char* buffer = fs.photons;
    std::string previous;
    std::size_t count = 0;
    // The loop ends when ++ nulls the pointer after the last state; count then says how many
    // states were seen.
    for (; fs.photons != nullptr; ++fs) {
        ASSERT_LT(count, expected.size());
        EXPECT_EQ(fs.to_vect(), expected[count]);
        // Enumeration works in place: no new buffer per step.
        if (n > 0) {
            EXPECT_EQ(fs.photons, buffer);
        }
        // The raw bytes must rise strictly from state to state, which is the ascending byte-string
        // order operator++ relies on.
        const std::string bytes(fs.photons, fs.photons + n);
        if (count > 0) {
            EXPECT_LT(previous, bytes);
        }
        previous = bytes;
        ++count;
    }
    // The reference list is complete, so the enumeration missed none and ended on time.
    EXPECT_EQ(count, expected.size());
}

// The cases cover one mode, zero photons, more photons than modes and more modes than photons.
INSTANTIATE_TEST_SUITE_P(Spaces,
                         FockstateEnumerationTest,
                         ::testing::Values(std::make_pair(1, 0), std::make_pair(1, 3),
                                           std::make_pair(3, 0), std::make_pair(3, 2),
                                           std::make_pair(4, 4), std::make_pair(6, 3),
                                           std::make_pair(2, 7)));

TEST(FockstateAlgebraTest, VacuumAndNdefStatesEndTheEnumeration) {
    // A vacuum is the only state of its space, so one step ends it; "|>" has no modes and ends the
    // same way.
    fockstate vacuum(4);
    ++vacuum;
    EXPECT_EQ(vacuum.photons, nullptr);
    EXPECT_EQ(vacuum.m, 4);
    fockstate empty("|>");
    ++empty;
    EXPECT_EQ(empty.photons, nullptr);
    fockstate ndef;
    expect_throw_message<std::invalid_argument>([&] { ++ndef; }, ndef_message);
}

TEST(FockstateAlgebraTest, IncrementCopiesAViewOnce) {
    // Two photons in mode 0 of a 2-mode state, seen through bytes the state does not own.
    char bytes[] = {'A', 'A'};
    fockstate view(2, 2, bytes, false);
    // The first step must copy rather than write into the array.
    ++view;
    EXPECT_EQ(bytes[0], 'A');
    EXPECT_EQ(bytes[1], 'A');
    EXPECT_TRUE(view.owned);
    EXPECT_NE(view.photons, bytes);
    EXPECT_EQ(view.to_str(), "|1,1>");
    const char* own = view.photons;
    // The second step reuses the owned copy.
    ++view;
    EXPECT_EQ(view.photons, own);
    EXPECT_EQ(view.to_str(), "|0,2>");
}

TEST(FockstateAlgebraTest, IncrementRefusesModeSixtyThree) {
    // A photon in mode 62 of a 70-mode state is already the last allowed position, even though
    // further modes exist.
    std::vector<int> counts(70, 0);
    counts[62] = 1;
    fockstate fs(counts);
    expect_throw_message<std::invalid_argument>([&] { ++fs; },
                                                "cannot move a photon beyond mode 62");
    // The refused step left the state unchanged.
    EXPECT_EQ(fs[62], 1);
    counts[62] = 0;
    counts[61] = 1;
    fockstate earlier(counts);
    // A photon in mode 61 may still move to 62.
    ++earlier;
    EXPECT_EQ(earlier[62], 1);
}

TEST(FockstateAlgebraTest, IncrementLeavesGroupsOnTheirModes) {
    // The group sits on mode 0; ++ only rewrites photon bytes, so the entry stays on mode 0 even
    // though the photon is now in mode 1.
    fockstate fs("|{P:H}1,0>");
    ++fs;
    EXPECT_EQ(fs.to_str(true), "|{P:H},1>");
    EXPECT_EQ(fs.annotations.count(0), 1u);
}

TEST(FockstateAlgebraTest, AddAdvancesSeveralSteps) {
    const fockstate first("|1,0>");
    EXPECT_EQ((first + 0).to_str(), "|1,0>");
    EXPECT_EQ((first + 1).to_str(), "|0,1>");
    EXPECT_EQ(first.to_str(), "|1,0>");
    // Two steps from |1,0> pass the last state, giving an ndef-state, which prints as empty
    // counts.
    const fockstate past = first + 2;
    EXPECT_EQ(past.photons, nullptr);
    EXPECT_EQ(past.to_str(), "|,>");
    // The third step runs on an ndef-state and throws.
    expect_throw_message<std::invalid_argument>([&] { first + 3; }, ndef_message);
    // operator+ checks for ndef before looping, so even + 0 throws.
    expect_throw_message<std::invalid_argument>([&] { past + 0; }, ndef_message);

    fockstate walker(3, 2);
    walker += 4;
    EXPECT_EQ(walker.to_str(), "|0,1,1>");
    fockstate ndef_state = past;
    // += has no up-front check, so += 0 on an ndef-state returns the same object.
    EXPECT_EQ(&(ndef_state += 0), &ndef_state);
    expect_throw_message<std::invalid_argument>([&] { ndef_state += 1; }, ndef_message);

    fockstate last("|0,1>");
    // The first step ends the space, and the second throws; the state stays ndef.
    expect_throw_message<std::invalid_argument>([&] { last += 2; }, ndef_message);
    EXPECT_EQ(last.photons, nullptr);

    const char* negative = "cannot advance a fock state by a negative count";
    expect_throw_message<std::invalid_argument>([&] { first + -1; }, negative);
    expect_throw_message<std::invalid_argument>([&] { walker += -1; }, negative);
    // A negative count is refused before any step, so walker keeps its state.
    EXPECT_EQ(walker.to_str(), "|0,1,1>");
}

TEST(FockstateAlgebraTest, TensorProductAppendsModes) {
    const fockstate product = fockstate("|1,0>") * fockstate("|0,1>");
    EXPECT_EQ(product.to_str(), "|1,0,0,1>");
    // Photon bytes for modes 0 and 3: the second factor's photon moved up two modes.
    EXPECT_EQ(std::string(product.photons, product.photons + product.n), "AD");

    const fockstate annotated = fockstate("|{t:1},0>") * fockstate("|0,2{P:H}>");
    EXPECT_EQ(annotated.to_str(), "|{t:1},0,0,2{P:H}>");
    // The group of mode 1 in the second factor now sits on mode 3.
    EXPECT_EQ(annotated.annotations.count(3), 1u);

    const fockstate empty = fockstate(2) * fockstate(3);
    EXPECT_EQ(empty.m, 5);
    EXPECT_EQ(empty.n, 0);
    // A photon-free product still points at a buffer rather than null.
    EXPECT_NE(empty.photons, nullptr);
    // A zero-mode factor adds nothing.
    EXPECT_EQ((fockstate("|>") * fockstate("|2>")).to_str(), "|2>");

    expect_throw_message<std::invalid_argument>([] { fockstate() * fockstate(1); }, ndef_message);
    expect_throw_message<std::invalid_argument>([] { fockstate(1) * fockstate("|,>"); },
                                                ndef_message);

    // With 62 modes, a second factor's mode 0 lands on 62, the last allowed mode, and its mode 1
    // lands on 63.
    std::vector<int> wide(62, 0);
    wide[0] = 1;
    EXPECT_EQ((fockstate(wide) * fockstate("|1>"))[62], 1);
    expect_throw_message<std::invalid_argument>(
        [&] { fockstate(wide) * fockstate("|0,1>"); },
        "invalid fock state (photon in a mode above 62)");
    // Modes without photons may lie beyond 62.
    EXPECT_EQ((fockstate(wide) * fockstate("|1,0,0>")).m, 65);
}

TEST(FockstateAlgebraTest, IndexCountsPhotonsOfAMode) {
    const fockstate fs("|1,0,2>");
    EXPECT_EQ(fs[0], 1);
    EXPECT_EQ(fs[1], 0);
    EXPECT_EQ(fs[2], 2);
    for (const int k : {-1, 3}) {
        // Both a negative index and one equal to m are out of range.
        expect_throw_message<std::out_of_range>([&] { fs[k]; }, "invalid mode");
    }
    const fockstate past = fockstate("|1,0>") + 2;
    // An ndef-state reads 0 in every mode.
    EXPECT_EQ(past[0], 0);
    EXPECT_EQ(past[1], 0);
}

TEST(FockstateAlgebraTest, IteratorWalksModes) {
    const fockstate fs("|1,0,2>");
    EXPECT_EQ(std::vector<int>(fs.begin(), fs.end()), (std::vector<int>{1, 0, 2}));
    const fockstate empty;
    // A default state has no modes, so its iteration is empty.
    EXPECT_TRUE(empty.begin() == empty.end());
    // Iterators of different objects never compare equal, even with the same contents.
    EXPECT_FALSE(fs.begin() == fockstate("|1,0,2>").begin());
}

struct SliceCase {
    int start;
    int end;
    int step;
    const char* expected;
};

class FockstateSliceTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(FockstateSliceTest, SelectsModes) {
    const SliceCase& c = GetParam();
    const fockstate fs("|1,0,2,3>");
    EXPECT_EQ(fs.slice(c.start, c.end, c.step).to_str(), c.expected);
}

// Over |1,0,2,3>: negative bounds count from the end ({0,-1,3} ends at 3 and selects only mode 0);
// out-of-range bounds clamp; reversed or past-the-end starts give no modes; and a step wider than
// the range keeps just start.
INSTANTIATE_TEST_SUITE_P(Table,
                         FockstateSliceTest,
                         ::testing::Values(SliceCase{1, 3, 1, "|0,2>"},
                                           SliceCase{-2, 4, 1, "|2,3>"},
                                           SliceCase{0, 4, 2, "|1,2>"},
                                           SliceCase{1, 4, 2, "|0,3>"},
                                           SliceCase{0, 100, 1, "|1,0,2,3>"},
                                           SliceCase{3, 1, 1, "|>"},
                                           SliceCase{-100, 2, 1, "|1,0>"},
                                           SliceCase{0, -1, 3, "|1>"},
                                           SliceCase{7, 100, 1, "|>"},
                                           SliceCase{1, 2, 1, "|0>"},
                                           SliceCase{0, 4, 5, "|1>"}));

TEST(FockstateAlgebraTest, SliceCarriesGroupsOfSelectedModes) {
    const fockstate fs("|{t:1},1,2{P:H},{u:2}>");
    // Step 2 from 1 selects modes 1 and 3, and the group of mode 3 becomes mode 1 of the slice.
    EXPECT_EQ(fs.slice(1, 4, 2).to_str(), "|1,{u:2}>");
    EXPECT_EQ(fs.slice(0, 4, 2).to_str(), "|{t:1},2{P:H}>");
    EXPECT_FALSE(fs.slice(1, 2, 1).has_annotations());
    // A slice without photons has no groups, even for selected modes with an entry.
    fockstate moved("|{t:1},0>");
    ++moved;
    // After ++ the photon is in mode 1 while the group entry stays on mode 0, so the slice of mode
    // 0 has no photons and therefore no groups.
    EXPECT_FALSE(moved.slice(0, 1, 1).has_annotations());
}

TEST(FockstateAlgebraTest, SliceRefusesBadStepAndNdefState) {
    const fockstate fs("|1,0,2>");
    for (const int step : {0, -1}) {
        expect_throw_message<std::invalid_argument>([&] { fs.slice(0, 3, step); },
                                                    "slice step must be at least 1");
    }
    const fockstate past = fockstate("|1,0>") + 2;
    expect_throw_message<std::invalid_argument>([&] { past.slice(0, 1, 1); }, ndef_message);
    int start = -1;
    int end = 5;
    int nmodes = 0;
    int nphotons = 0;
    expect_throw_message<std::invalid_argument>(
        [&] { past._check_slice(start, end, 1, nmodes, nphotons); }, ndef_message);
    // The bounds were normalised before the ndef check threw: with m=2, -1 became 1 and 5 was
    // clamped to 2.
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 2);
}

TEST(FockstateAlgebraTest, CheckSliceNormalisesAndCounts) {
    const fockstate fs("|1,0,2,3>");
    int start = -3;
    int end = -1;
    int nmodes = -1;
    int nphotons = -1;
    fs._check_slice(start, end, 1, nmodes, nphotons);
    // Over four modes, -3 becomes 1 and -1 becomes 3, selecting modes 1 and 2 with counts 0 and 2.
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 3);
    EXPECT_EQ(nmodes, 2);
    EXPECT_EQ(nphotons, 2);
    start = 0;
    end = 4;
    fs._check_slice(start, end, 3, nmodes, nphotons);
    // Step 3 over [0, 4) selects modes 0 and 3, with 1 + 3 photons.
    EXPECT_EQ(nmodes, 2);
    EXPECT_EQ(nphotons, 4);
    // The extremes: INT_MIN plus 4 is still negative and clamps to 0, INT_MAX clamps to 4, and a
    // step of INT_MAX still gives one mode without overflow.
    start = -2147483647 - 1;
    end = 2147483647;
    fs._check_slice(start, end, 2147483647, nmodes, nphotons);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 4);
    EXPECT_EQ(nmodes, 1);
}

TEST(FockstateAlgebraTest, SetSliceReplacesModes) {
    const fockstate fs("|1,0,2>");
    EXPECT_EQ(fs.set_slice(fockstate("|3,3>"), 0, 2).to_str(), "|3,3,2>");
    EXPECT_EQ(fs.set_slice(fockstate("|0,1>"), 0, 2).to_str(), "|0,1,2>");
    EXPECT_EQ(fs.set_slice(fockstate("|4>"), -1, 3).to_str(), "|1,0,4>");
    EXPECT_EQ(fs.set_slice(fockstate("|0,0,0>"), 0, 3).to_str(), "|0,0,0>");
    // Replacing every photon with none leaves the shared empty buffer.
    EXPECT_EQ(fs.set_slice(fockstate("|0,0,0>"), 0, 3).photons, empty_photons);
    // set_slice builds a new state and leaves the original alone.
    EXPECT_EQ(fs.to_str(), "|1,0,2>");
    expect_throw_message<std::invalid_argument>([&] { fs.set_slice(fockstate("|3>"), 0, 2); },
                                                "invalid fockstate to replace in slice");
    expect_throw_message<std::invalid_argument>([&] { fs.set_slice(fockstate("|,>"), 0, 2); },
                                                ndef_message);
    expect_throw_message<std::invalid_argument>(
        [] { (fockstate("|1,0>") + 2).set_slice(fockstate(1), 0, 1); }, ndef_message);
}

TEST(FockstateAlgebraTest, SetSliceWithReversedBoundsChangesNothing) {
    const fockstate fs("|{t:1}1,0,2{P:H}>");
    // Reversed bounds select no modes, so a zero-mode replacement returns the state unchanged,
    // groups included.
    const fockstate same = fs.set_slice(fockstate("|>"), 2, 0);
    EXPECT_EQ(same, fs);
    EXPECT_EQ(same.to_str(), fs.to_str());
    // A start past m, with end below it, is reversed as well.
    EXPECT_EQ(fs.set_slice(fockstate("|>"), 5, 1), fs);
    // The selection has width 0, so a 2-mode replacement is refused.
    expect_throw_message<std::invalid_argument>([&] { fs.set_slice(fockstate(2), 2, 0); },
                                                "invalid fockstate to replace in slice");
}

TEST(FockstateAlgebraTest, SetSliceMovesGroups) {
    const fockstate fs("|{t:1},{u:1},{w:1}>");
    const fockstate replaced = fs.set_slice(fockstate("|{P:H}>"), 1, 2);
    // The group of mode 1 is dropped and the replacement's group takes its place.
    EXPECT_EQ(replaced.to_str(), "|{t:1},{P:H},{w:1}>");
    EXPECT_EQ(fs.set_slice(fockstate("|2>"), 1, 2).to_str(), "|{t:1},2,{w:1}>");
    EXPECT_EQ(fs.set_slice(fockstate("|0>"), 1, 2).to_str(), "|{t:1},0,{w:1}>");
    // The result has no photons, so even groups outside the range are dropped.
    EXPECT_FALSE(fockstate("|{t:1}>").set_slice(fockstate(1), 0, 1).has_annotations());
}

TEST(FockstateAlgebraTest, SetSliceRefusesModeSixtyThree) {
    std::vector<int> counts(70, 0);
    const fockstate wide(counts);
    // A replacement photon placed at mode 62 is allowed; at 63 it is refused.
    EXPECT_EQ(wide.set_slice(fockstate("|1>"), 62, 63)[62], 1);
    expect_throw_message<std::invalid_argument>(
        [&] { wide.set_slice(fockstate("|1>"), 63, 64); },
        "invalid fock state (photon in a mode above 62)");
}

struct EqualityCase {
    const char* a;
    const char* b;
    bool equal;
};

class FockstateEqualityTest : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(FockstateEqualityTest, ComparesBothWays) {
    const EqualityCase& c = GetParam();
    const fockstate a(c.a);
    const fockstate b(c.b);
    // Each pair is checked in both orders, together with !=, and equal pairs must also hash alike.
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
    EXPECT_EQ(a != b, !c.equal);
    if (c.equal) {
        EXPECT_EQ(a.hash(), b.hash());
    }
}

// The table shows that the bracket syntax does not matter, that an ndef-state differs from a zero
// state of the same width, and that groups decide by their printed text: {t:1} matches {t:1.0},
// while {t:0} and {t:-0} differ.
INSTANTIATE_TEST_SUITE_P(Table,
                         FockstateEqualityTest,
                         ::testing::Values(EqualityCase{"|1,0>", "(1,0)", true},
                                           EqualityCase{"|1,0>", "|0,1>", false},
                                           EqualityCase{"|1,0>", "|1,0,0>", false},
                                           EqualityCase{"|1,0>", "|2,0>", false},
                                           EqualityCase{"|>", "()", true},
                                           EqualityCase{"|,>", "|0,0>", false},
                                           EqualityCase{"|,>", "[,]", true},
                                           EqualityCase{"|{P:H}1>", "|{P:H}{P:V}>", false},
                                           EqualityCase{"|{P:H},0>", "|1,0>", false},
                                           EqualityCase{"|{P:H},0>", "|{P:(0,0)},0>", true},
                                           EqualityCase{"|{P:H}{t:1}>", "|{t:1}{P:H}>", true},
                                           EqualityCase{"|2{P:H}>", "|{P:H}{P:V}>", false},
                                           EqualityCase{"|{t:1}>", "|{t:1.0}>", true},
                                           EqualityCase{"|{t:0}>", "|{t:-0}>", false}));

TEST(FockstateAlgebraTest, EqualityOfNdefAndEmptyStates) {
    // Both have zero modes, which equality treats as equal whatever the pointer.
    EXPECT_EQ(fockstate(), fockstate("|>"));
    EXPECT_EQ(fockstate("|>"), fockstate());
    const fockstate past = fockstate("|1,0>") + 2;
    // past has one photon and "|,>" none, so n differs.
    EXPECT_NE(past, fockstate("|,>"));
    EXPECT_EQ(past, fockstate("|1,0>") + 2);
    // One is ndef and the other is defined.
    EXPECT_NE(past, fockstate(2));
    // The hash sees the text alone, which an ndef-state shares with any other of the same m.
    EXPECT_EQ(past.hash(), fockstate("|,>").hash());
}

TEST(FockstateAlgebraTest, EqualityComparesGroupEntries) {
    fockstate with_entry("|1,0>");
    // An entry with an empty list still counts as an entry.
    with_entry.set_mode_annotations(1, {});
    EXPECT_NE(with_entry, fockstate("|1,0>"));
    EXPECT_NE(fockstate("|1,0>"), with_entry);
    fockstate other_entry("|1,0>");
    other_entry.set_mode_annotations(0, {});
    EXPECT_NE(with_entry, other_entry);
    fockstate same_entry("|1,0>");
    same_entry.set_mode_annotations(1, {});
    // Matching keys with matching empty lists compare equal.
    EXPECT_EQ(with_entry, same_entry);
}

TEST(FockstateAlgebraTest, ProdnfactMultipliesFactorials) {
    // 3!·2! = 12.
    EXPECT_EQ(fockstate("|3,0,2>").prodnfact(), 12u);
    EXPECT_EQ(fockstate(3).prodnfact(), 1u);
    EXPECT_EQ(fockstate().prodnfact(), 1u);
    EXPECT_EQ(fockstate("|20>").prodnfact(), 2432902008176640000u);
    EXPECT_EQ((fockstate("|1,0>") + 2).prodnfact(), 1u);
    expect_throw_message<std::overflow_error>([] { fockstate("|21>").prodnfact(); },
                                              "product of factorials exceeds 2^64 - 1");
    // 20! fits in 64 bits, but 20!·4! does not.
    expect_throw_message<std::overflow_error>([] { fockstate("|20,4>").prodnfact(); },
                                              "product of factorials exceeds 2^64 - 1");
}

// Reference djb2: start at 5381, then h·33 plus each byte read as signed.
std::uint64_t djb2(const std::string& text) {
    std::uint64_t h = 5381;
    for (const char c : text) {
        h = h * 33 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    }
    return h;
}

TEST(FockstateAlgebraTest, HashIsDjb2OfTheText) {
    EXPECT_EQ(fockstate("|1,0>").hash(), fockstate("(1,0)").hash());
    EXPECT_NE(fockstate("|1,0>").hash(), fockstate("|{P:H},0>").hash());
    EXPECT_EQ(fockstate("|{P:H},0>").hash(), djb2("|{P:H},0>"));
    EXPECT_EQ(fockstate().hash(), djb2("|>"));
    // An unsigned-byte variant gives the same result here because all bytes of "|1>" are below
    // 128.
    std::uint64_t h = 5381;
    for (const char c : std::string("|1>")) h = h * 33 + static_cast<unsigned char>(c);
    EXPECT_EQ(fockstate("|1>").hash(), h);
}

// Reference mixer that the vector hash is expected to match: seed plus value plus a constant, then
// two rounds of xor-shift and multiply, then a final xor-shift.
std::uint64_t mix(std::uint64_t s, std::uint64_t h) {
    std::uint64_t x = s + h + 0x9e3779b9u;
    x ^= x >> 32;
    x *= 0xe9846af9b1a615dULL;
    x ^= x >> 32;
    x *= 0xe9846af9b1a615dULL;
    x ^= x >> 28;
    return x;
}

TEST(FockstateAlgebraTest, VectorHashFollowsTheMixer) {
    const std::hash<std::vector<fockstate>> hasher;
    // An empty vector keeps seed 0.
    EXPECT_EQ(hasher({}), 0u);
    const fockstate a("|1,0>");
    const fockstate b("|{t:1},2>");
    EXPECT_EQ(hasher({a}), mix(0, a.hash()));
    EXPECT_EQ(hasher({a, b}), mix(mix(0, a.hash()), b.hash()));
    // The fold depends on order.
    EXPECT_NE(hasher({a, b}), hasher({b, a}));
}

// Random states in a small space, so that equal pairs come up often; groups set in varying
// order and through different paths.
fockstate random_small_state(std::mt19937& gen) {
    // "t:1" and "t:1.0" are both listed so that differently spelled groups can still meet as
    // equal.
    static const char* const texts[] = {"P:H", "P:V", "t:1", "t:1.0", "u:2"};
    std::uniform_int_distribution<int> bit(0, 1);
    std::uniform_int_distribution<int> pick(0, 4);
    // Two modes: mode 0 holds 1 or 2 photons and mode 1 holds 0 or 1, a space small enough that
    // equal pairs come up often.
    std::vector<int> counts{1 + bit(gen), bit(gen)};
    fockstate fs(counts);
    for (int k = 0; k < 2; ++k) {
        if (bit(gen) == 0) continue;
        std::list<annotation> list;
        // Up to one group per photon of the mode; a count of 0 sets an entry with an empty list.
        const int count = std::uniform_int_distribution<int>(0, counts[static_cast<std::size_t>(k)])(gen);
        for (int i = 0; i < count; ++i) list.emplace_back(texts[pick(gen)]);
        fs.set_mode_annotations(k, list);
    }
    // Half the time the state is rebuilt from its own text, so equal states can come from
    // different paths.
    if (bit(gen) == 0) {
        const std::string text = fs.to_str();
        return fockstate(text.c_str());
    }
    return fs;
}

TEST(FockstateAlgebraTest, EqualStatesHashAlike) {
    // A fixed seed keeps the run repeatable.
    std::mt19937 gen(2024);
    int equal_pairs = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const fockstate a = random_small_state(gen);
        const fockstate b = random_small_state(gen);
        ASSERT_EQ(a == b, b == a) << a.to_str() << " " << b.to_str();
        if (a == b) {
            ++equal_pairs;
            EXPECT_EQ(a.hash(), b.hash()) << a.to_str() << " " << b.to_str();
            const std::hash<std::vector<fockstate>> hasher;
            // With a == b the element hashes match, so order can no longer change the vector hash.
            EXPECT_EQ(hasher({a, b}), hasher({b, a}));
        }
    }
    // Ensures the property was actually exercised on enough equal pairs.
    EXPECT_GT(equal_pairs, 100);
}

}  // namespace
