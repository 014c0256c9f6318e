/*
 * Tests fockstate's text parser and printer, its constructors and their error messages, copy and
 * move with owned and viewed photon bytes, photon-to-mode index mapping and the setting of
 * annotation groups. Table-driven cases pair each text with its mode count, per-mode counts and
 * printed form, or with the exact exception message. Two seeded random suites close the file:
 * printed states must parse back equal with equal hashes, and edited or random texts must either
 * parse and round-trip or throw invalid_argument or out_of_range.
 */
#include "state/fockstate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/fockstate_testing.h"

namespace {

using fockstate_testing::bytes_of;
using fockstate_testing::expect_throw_message;

struct ParseCase {
    const char* text;
    int m;
    std::vector<int> counts;
    const char* printed;  // to_str(true)
};

class FockstateParseTest : public ::testing::TestWithParam<ParseCase> {};

// Every parsed defined state must have photon bytes, and n must be the sum of the counts.
TEST_P(FockstateParseTest, ReadsCountsAndPrints) {
    const ParseCase& c = GetParam();
    const fockstate fs(c.text);
    EXPECT_EQ(fs.m, c.m);
    EXPECT_EQ(fs.to_vect(), c.counts);
    EXPECT_EQ(fs.to_str(true), c.printed);
    ASSERT_NE(fs.photons, nullptr);
    int total = 0;
    for (const int k : c.counts) total += k;
    EXPECT_EQ(fs.n, total);
}

// A number before a group is that group's photon count and a trailing number counts plain photons,
// so |{t:1}3{t:1}> has 1+3 t:1 photons and prints |4{t:1}>, while |{P:H}2> has one P:H photon and
// two plain ones. Equal groups merge, printing sorts them, {} counts a photon but prints plain,
// empty slots read as 0, leading zeros drop and 2j prints as (0,2).
INSTANTIATE_TEST_SUITE_P(
    Texts,
    FockstateParseTest,
    ::testing::Values(ParseCase{"|1,0,2>", 3, {1, 0, 2}, "|1,0,2>"},
                      ParseCase{"(1,0,2)", 3, {1, 0, 2}, "|1,0,2>"},
                      ParseCase{"[1,0,2]", 3, {1, 0, 2}, "|1,0,2>"},
                      ParseCase{"|1,0,2\xE3\x80\x89", 3, {1, 0, 2}, "|1,0,2>"},
                      ParseCase{"  | 1 , 0 , 2 >  ", 3, {1, 0, 2}, "|1,0,2>"},
                      ParseCase{"|2{P:H}>", 1, {2}, "|2{P:H}>"},
                      ParseCase{"|{P:H}{P:H}1>", 1, {3}, "|2{P:H}1>"},
                      ParseCase{"|{}>", 1, {1}, "|1>"},
                      ParseCase{"|{P:H}2>", 1, {3}, "|{P:H}2>"},
                      ParseCase{"|{t:1}{P:H}>", 1, {2}, "|{P:H}{t:1}>"},
                      ParseCase{"|{t:1}3{t:1}>", 1, {4}, "|4{t:1}>"},
                      ParseCase{"|{t:1}3,{t:1}>", 2, {4, 1}, "|{t:1}3,{t:1}>"},
                      ParseCase{"|1,>", 2, {1, 0}, "|1,0>"},
                      ParseCase{"|1,,2>", 3, {1, 0, 2}, "|1,0,2>"},
                      ParseCase{"|>", 0, {}, "|>"},
                      ParseCase{"()", 0, {}, "|>"},
                      ParseCase{"[ ]", 0, {}, "|>"},
                      ParseCase{"|0,0,0>", 3, {0, 0, 0}, "|0,0,0>"},
                      ParseCase{"|007>", 1, {7}, "|7>"},
                      ParseCase{"|1,{a:2j,P:V}>", 2, {1, 1}, "|1,{P:V,a:(0,2)}>"}));

// One byte per photon, 'A' plus its mode, in mode order whatever the groups; a vacuum points at
// the shared empty_photons and does not own it.
TEST(FockstateTest, ParsedBytesAreModeLettersInOrder) {
    EXPECT_EQ(bytes_of(fockstate("|1,0,2>")), "ACC");
    EXPECT_EQ(bytes_of(fockstate("|2{P:H},0,1>")), "AAC");
    const fockstate vacuum("|0,0>");
    EXPECT_EQ(vacuum.photons, empty_photons);
    EXPECT_FALSE(vacuum.owned);
}

// Mode 0 has 1+2+1 = 4 photons; its two t:1 groups merge into a count of 2 and u:2 counts 2, while
// mode 1 has no group and so no map entry.
TEST(FockstateTest, ParseGroupsAnnotatedPhotons) {
    const fockstate fs("|{t:1}2{u:2}1{t:1},3>");
    ASSERT_EQ(fs.annotations.size(), 1u);
    const auto& groups = fs.annotations.at(0);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.front().first, 2);
    EXPECT_EQ(groups.front().second->to_str(), "t:1");
    EXPECT_EQ(groups.back().first, 2);
    EXPECT_EQ(groups.back().second->to_str(), "u:2");
    EXPECT_EQ(fs[0], 4);
}

// A text of commas alone is the ndef form: one mode more than commas, no photons and no bytes,
// with blanks allowed between the commas.
TEST(FockstateTest, ParseReadsNdefForm) {
    for (const char* text : {"|,,>", "| , ,>", "(,,)"}) {
        const fockstate fs(text);
        EXPECT_EQ(fs.m, 3) << text;
        EXPECT_EQ(fs.n, 0) << text;
        EXPECT_EQ(fs.photons, nullptr) << text;
        EXPECT_FALSE(fs.owned) << text;
        EXPECT_EQ(fs.to_str(), "|,,>") << text;
    }
    EXPECT_EQ(fockstate("|,>").m, 2);
}

struct ParseError {
    const char* text;
    const char* message;
};

class FockstateParseErrorTest : public ::testing::TestWithParam<ParseError> {};

TEST_P(FockstateParseErrorTest, RejectsWithMessage) {
    const ParseError& c = GetParam();
    expect_throw_message<std::invalid_argument>([&] { fockstate fs(c.text); }, c.message);
}

const char* const bad = "invalid fock state representation";
const char* const bad_close = "invalid fock state representation (bad close)";

// Rejected: two counts split only by a blank, a blank between a count and its group, a leading
// empty slot, mismatched or missing closes including a cut-short three-byte close, anything after
// the close even blanks, anything before the open, counts overflowing int within a mode or across
// modes, and a photon in the 64th mode.
INSTANTIATE_TEST_SUITE_P(
    Texts,
    FockstateParseErrorTest,
    ::testing::Values(
        ParseError{"|1 ,0 2>", bad_close},
        ParseError{"|2 {P:H}>", bad_close},
        ParseError{"|0{P:H}>", "invalid fock state representation (annotation on 0 photons)"},
        ParseError{"|{P:H>", "invalid fock state representation (no annotation close)"},
        ParseError{"|,1>", bad_close},
        ParseError{"|,{P:H}>", bad_close},
        ParseError{"(1,2>", bad_close},
        ParseError{"[1,2)", bad_close},
        ParseError{"|1,2)", bad_close},
        ParseError{"|1,2", bad_close},
        ParseError{"|1,2\xE3\x80", bad_close},
        ParseError{"|1,2>x", "invalid fock state representation (extra chars)"},
        ParseError{"|1,2> \t", "invalid fock state representation (extra chars)"},
        ParseError{"1,2>", bad},
        ParseError{"", bad},
        ParseError{"\t|1>", bad},
        ParseError{"|{a:1x}>", "invalid annotation (the value is invalid: 1x)"},
        ParseError{"|2147483648>", "invalid fock state representation (photon count too large)"},
        ParseError{"|2147483647,1>",
                   "invalid fock state representation (photon count too large)"},
        ParseError{"|2147483647{a:1}1>",
                   "invalid fock state representation (photon count too large)"},
        ParseError{"|0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
                   "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1>",
                   "invalid fock state representation (photon in a mode above 62)"}));

// A null text gets the same message as texts that fail at the start.
TEST(FockstateTest, NullTextIsRejected) {
    expect_throw_message<std::invalid_argument>([] { fockstate fs(static_cast<const char*>(nullptr)); },
                                                bad);
}

// 62 empty modes, then one photon in mode 62 and an empty mode 63: mode 62 takes the last usable
// byte, and a 64th mode is accepted while empty.
TEST(FockstateTest, ModeSixtyTwoHoldsPhotons) {
    std::string text = "|";
    for (int k = 0; k < 62; ++k) text += "0,";
    text += "1,0>";
    const fockstate fs(text.c_str());
    EXPECT_EQ(fs.m, 64);
    EXPECT_EQ(bytes_of(fs), "\x7F");
    EXPECT_EQ(fs.to_str(), text);
}

// Default construction gives ndef with zero modes; a mode count alone gives the vacuum on the
// shared empty_photons; a mode count and a photon count put the photons in mode 0 in an owned
// buffer, except a count of 0, which shares empty_photons.
TEST(FockstateTest, ConstructorsBuildDocumentedStates) {
    const fockstate ndef;
    EXPECT_EQ(ndef.m, 0);
    EXPECT_EQ(ndef.n, 0);
    EXPECT_EQ(ndef.photons, nullptr);
    EXPECT_EQ(ndef.to_str(), "|>");

    const fockstate vacuum(3);
    EXPECT_EQ(vacuum.to_str(), "|0,0,0>");
    EXPECT_EQ(vacuum.photons, empty_photons);

    const fockstate first(3, 2);
    EXPECT_EQ(first.to_str(), "|2,0,0>");
    EXPECT_TRUE(first.owned);
    EXPECT_EQ(fockstate(4, 0).photons, empty_photons);

    const fockstate from_counts(std::vector<int>{1, 0, 2});
    EXPECT_EQ(bytes_of(from_counts), "ACC");
    EXPECT_EQ(fockstate(std::vector<int>{}).m, 0);
    EXPECT_EQ(fockstate(std::vector<int>{}).photons, empty_photons);
}

TEST(FockstateTest, ConstructorsRefuseOutOfModelInput) {
    using V = std::vector<int>;
    expect_throw_message<std::invalid_argument>(
        [] { fockstate fs(-1); }, "invalid fock state (negative number of modes)");
    expect_throw_message<std::invalid_argument>(
        [] { fockstate fs(-1, 0); }, "invalid fock state (negative number of modes)");
    expect_throw_message<std::invalid_argument>(
        [] { fockstate fs(2, -1); }, "invalid fock state (negative photon count)");
    expect_throw_message<std::invalid_argument>(
        [] { fockstate fs(0, 1); }, "invalid fock state (photons without modes)");
    expect_throw_message<std::invalid_argument>(
        [] { fockstate fs(V{1, -1}); }, "invalid fock state (negative photon count)");
    // The sum of counts overflowing int is rejected even though each count fits.
    expect_throw_message<std::invalid_argument>(
        [] { fockstate fs(V{2147483647, 1}); }, "invalid fock state (too many photons)");
    // A photon in mode 63 is rejected, while the same 64-mode vector holding photons only up to
    // mode 62 is accepted.
    V beyond(64, 0);
    beyond[63] = 1;
    expect_throw_message<std::invalid_argument>(
        [&] { fockstate fs(beyond); }, "invalid fock state (photon in a mode above 62)");
    beyond[63] = 0;
    beyond[62] = 2;
    EXPECT_EQ(fockstate(beyond).n, 2);
}

// A view does not own its bytes; copying, assigning or even moving it allocates an owned buffer,
// so all three stay readable after the source buffer is released.
TEST(FockstateTest, CopyOfViewOwnsItsBytes) {
    auto buffer = std::make_unique<char[]>(2);
    buffer[0] = 'A';
    buffer[1] = 'B';
    const fockstate view(2, 2, buffer.get(), false);
    EXPECT_EQ(view.photons, buffer.get());
    fockstate copied(view);
    fockstate assigned(1);
    assigned = view;
    fockstate second_view(2, 2, buffer.get(), false);
    fockstate moved(std::move(second_view));
    buffer.reset();
    for (const fockstate* fs : {&copied, &assigned, &moved}) {
        EXPECT_TRUE(fs->owned);
        EXPECT_EQ(fs->to_str(), "|1,1>");
    }
}

// ++ past the last state drops the bytes but keeps n and the groups; the copy constructor, copy()
// and the move constructor drop such groups, while copy assignment keeps them.
TEST(FockstateTest, CopyOfNdefStateDropsGroupsButAssignmentKeepsThem) {
    fockstate last("|{P:H}>");
    ++last;
    ASSERT_EQ(last.photons, nullptr);
    ASSERT_TRUE(last.has_annotations());

    const fockstate copied(last);
    EXPECT_EQ(copied.photons, nullptr);
    EXPECT_EQ(copied.n, 1);
    EXPECT_FALSE(copied.has_annotations());
    EXPECT_FALSE(last.copy().has_annotations());
    fockstate assigned("|3,1>");
    assigned = last;
    EXPECT_EQ(assigned.photons, nullptr);
    EXPECT_EQ(assigned.m, 1);
    EXPECT_EQ(assigned.n, 1);
    EXPECT_TRUE(assigned.has_annotations());

    const fockstate moved(std::move(last));
    EXPECT_EQ(moved.photons, nullptr);
    EXPECT_FALSE(moved.has_annotations());
}

// Photon bytes and annotation objects are duplicated, so clearing the original leaves both copies
// intact; self-assignment keeps the text.
TEST(FockstateTest, CopiesAreDeep) {
    fockstate original("|2{P:H},{t:1}>");
    fockstate copied(original);
    fockstate assigned;
    assigned = original;
    EXPECT_EQ(copied, original);
    EXPECT_EQ(assigned, original);
    EXPECT_NE(copied.photons, original.photons);
    EXPECT_NE(copied.annotations.at(0).front().second.get(),
              original.annotations.at(0).front().second.get());
    original.clear_annotations();
    EXPECT_EQ(copied.to_str(), "|2{P:H},{t:1}>");
    EXPECT_EQ(assigned.to_str(), "|2{P:H},{t:1}>");
    assigned = assigned;
    EXPECT_EQ(assigned.to_str(), "|2{P:H},{t:1}>");
}

// Moving hands over the owned buffer and leaves the source with no bytes and no groups, still
// usable as an assignment target.
TEST(FockstateTest, MoveTakesOverOwnedBuffer) {
    fockstate source("|2{P:H},1>");
    const char* bytes = source.photons;
    fockstate target(std::move(source));
    EXPECT_EQ(target.photons, bytes);
    EXPECT_EQ(target.to_str(), "|2{P:H},1>");
    EXPECT_EQ(source.photons, nullptr);
    EXPECT_FALSE(source.has_annotations());
    source = target;
    EXPECT_EQ(source, target);
}

// to_str(false) prints only per-mode counts; to_str(true) prints each group with its count, then
// the plain remainder.
TEST(FockstateTest, ToStrWritesGroupsAndRemainders) {
    fockstate fs("|{a:1}2,2{a:1},3{a:1}{b:2},0>");
    EXPECT_EQ(fs.to_str(true), "|{a:1}2,2{a:1},3{a:1}{b:2},0>");
    EXPECT_EQ(fs.to_str(false), "|3,2,4,0>");
    // Once photons move away from their groups the remainder goes negative.
    fockstate moved("|{P:H}1,0>");
    ++moved;
    EXPECT_EQ(moved.to_str(true), "|{P:H},1>");
    // The second step leaves mode 0 with 0 photons against a group of 1, so the remainder prints
    // as 0 - 1 = -1.
    ++moved;
    EXPECT_EQ(moved.to_str(true), "|{P:H}-1,2>");
    EXPECT_EQ(fockstate(1).to_str(), "|0>");
    EXPECT_EQ(fockstate("|,>").to_str(), "|,>");
}

// to_vect(out) resizes out to m, replacing its old content; an ndef state counts 0 in every mode.
TEST(FockstateTest, ToVectCountsModes) {
    const fockstate fs("|2,0,1>");
    std::vector<int> out{9, 9, 9, 9, 9};
    fs.to_vect(out);
    EXPECT_EQ(out, (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(fockstate("|,,>").to_vect(), (std::vector<int>{0, 0, 0}));
}

// mode2photon gives the index of a mode's first photon, or -1 for an empty mode; with n kept but
// no bytes, photon2mode throws while mode2photon reports -1.
TEST(FockstateTest, PhotonAndModeIndices) {
    const fockstate fs("|1,0,2>");
    EXPECT_EQ(fs.photon2mode(0), 0);
    EXPECT_EQ(fs.photon2mode(1), 2);
    EXPECT_EQ(fs.photon2mode(2), 2);
    EXPECT_EQ(fs.mode2photon(0), 0);
    EXPECT_EQ(fs.mode2photon(1), -1);
    EXPECT_EQ(fs.mode2photon(2), 1);
    for (const int k : {-1, 3}) {
        expect_throw_message<std::out_of_range>([&] { fs.photon2mode(k); },
                                                "photon index out of range");
        expect_throw_message<std::out_of_range>([&] { fs.mode2photon(k); },
                                                "mode index out of range");
    }
    fockstate past("|1>");
    ++past;
    EXPECT_EQ(past.n, 1);
    expect_throw_message<std::out_of_range>([&] { past.photon2mode(0); },
                                            "photon index out of range");
    EXPECT_EQ(past.mode2photon(0), -1);
}

// At the largest int mode count, indexing, lookup and groups still answer for the last mode; a
// vacuum has no next state, so ++ gives ndef.
TEST(FockstateTest, HugeModeCountsStayInRange) {
    const int big = 2147483647;
    fockstate vacuum(big);
    EXPECT_EQ(vacuum[big - 1], 0);
    EXPECT_EQ(vacuum.mode2photon(big - 1), -1);
    vacuum.set_mode_annotations(big - 1, {});
    EXPECT_TRUE(vacuum.get_mode_annotations(big - 1).empty());
    fockstate first(big, 2);
    EXPECT_EQ(first[0], 2);
    EXPECT_EQ(first[big - 1], 0);
    ++vacuum;
    EXPECT_EQ(vacuum.photons, nullptr);
}

// Only spaces are skipped, not tabs, and an empty text stays on its NUL.
TEST(FockstateTest, SkipBlanksSkipsSpacesOnly) {
    const char* text = "  \tx";
    EXPECT_EQ(skip_blanks(text), text + 2);
    EXPECT_EQ(*skip_blanks(""), '\0');
}

// Setting annotation groups.

std::list<annotation> annotations_of(std::initializer_list<const char*> texts) {
    std::list<annotation> out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

// Writes each group as count{text} in stored order; at() throws when the mode has no entry.
std::string groups_of(const fockstate& fs, int mode) {
    std::string out;
    for (const auto& g : fs.annotations.at(static_cast<unsigned long>(mode))) {
        out += std::to_string(g.first) + "{" + g.second->to_str() + "}";
    }
    return out;
}

// Equal annotations merge, groups sort by text with the empty one first, each call replaces the
// mode's groups, and an empty list leaves an empty entry.
TEST(FockstateTest, SetModeAnnotationsMergesAndSorts) {
    fockstate fs("|3,1>");
    fs.set_mode_annotations(0, annotations_of({"t:1", "t:1", "u:2"}));
    EXPECT_EQ(groups_of(fs, 0), "2{t:1}1{u:2}");
    fs.set_mode_annotations(0, annotations_of({"u:2", "t:1"}));
    EXPECT_EQ(groups_of(fs, 0), "1{t:1}1{u:2}");
    fs.set_mode_annotations(0, annotations_of({"u:2", "", "t:1"}));
    EXPECT_EQ(groups_of(fs, 0), "1{}1{t:1}1{u:2}");
    fs.set_mode_annotations(1, {});
    EXPECT_EQ(fs.annotations.count(1), 1u);
    EXPECT_EQ(groups_of(fs, 1), "");
}

TEST(FockstateTest, SetModeAnnotationsRejectsBadModeAndTooMany) {
    fockstate fs("|2,1>");
    fs.set_mode_annotations(0, annotations_of({"t:1"}));
    // Three annotations for a mode of 2 photons are rejected; afterwards the entry is still
    // present but empty.
    expect_throw_message<std::invalid_argument>(
        [&] { fs.set_mode_annotations(0, annotations_of({"t:1", "t:1", "u:2"})); },
        "invalid mode annotations");
    EXPECT_EQ(fs.annotations.count(0), 1u);
    EXPECT_EQ(groups_of(fs, 0), "");
    for (const int mode : {-1, 2}) {
        expect_throw_message<std::invalid_argument>(
            [&] { fs.set_mode_annotations(mode, {}); }, "invalid mode index");
    }
}

TEST(FockstateTest, SetAnnotationsFromTexts) {
    // Texts are grouped per mode as by set_mode_annotations; the one with an embedded NUL is read
    // up to that NUL, so its group prints as t:1.
    const fockstate fs(std::vector<int>{2, 1}, {{0, {"P:H", "P:H"}}, {1, {std::string("t:1\0junk", 8)}}});
    EXPECT_EQ(groups_of(fs, 0), "2{P:H}");
    EXPECT_EQ(fs.to_str(), "|2{P:H},{t:1}>");
    const fockstate from_text("|1,0>", {{0, {"P:H"}}});
    EXPECT_EQ(from_text.to_str(), "|{P:H},0>");
    EXPECT_TRUE(from_text.has_polarization());

    expect_throw_message<std::invalid_argument>(
        [] { fockstate bad_mode("|1>", {{1, {"t:1"}}}); }, "invalid mode index");
    // Two annotations for one photon are rejected, and so is a bad later mode after an earlier
    // mode was accepted.
    expect_throw_message<std::invalid_argument>(
        [] { fockstate too_many("|1,0>", {{0, {"P:H", "P:V"}}}); }, "invalid mode annotations");
    expect_throw_message<std::invalid_argument>(
        [] { fockstate later_bad(std::vector<int>{1, 1}, {{0, {"t:1"}}, {1, {"t:1", "u:1"}}}); },
        "invalid mode annotations");
    // The text is parsed before its mode is checked.
    EXPECT_THROW(fockstate("|1>", {{1, {"1:2"}}}), std::invalid_argument);
}

// Empty entries count as entries too, and clearing removes them along with the annotated ones.
TEST(FockstateTest, ClearAnnotationsRemovesEveryEntry) {
    fockstate fs("|{P:H}1,1>");
    fs.set_mode_annotations(1, {});
    ASSERT_EQ(fs.annotations.size(), 2u);
    fs.clear_annotations();
    EXPECT_TRUE(fs.annotations.empty());
    EXPECT_FALSE(fs.has_annotations());
    EXPECT_EQ(fs.to_str(), "|2,1>");
}

// Random defined states: counts, and a few annotated groups per mode.
fockstate random_state(std::mt19937& gen) {
    // 1 to 8 modes of 0 to 3 photons, each mode taking up to its photon count of annotations drawn
    // from six texts, so some photons stay plain.
    static const char* const texts[] = {"P:H", "P:V", "t:1", "t:2,u:(1,-2)", "P:D,w:0.5", "x:3j"};
    std::uniform_int_distribution<int> modes(1, 8);
    std::uniform_int_distribution<int> count(0, 3);
    std::uniform_int_distribution<int> pick(0, 5);
    const int m = modes(gen);
    std::vector<int> counts(static_cast<std::size_t>(m));
    for (int& c : counts) c = count(gen);
    std::map<int, std::list<std::string>> groups;
    for (int k = 0; k < m; ++k) {
        const int annotated = std::uniform_int_distribution<int>(0, counts[static_cast<std::size_t>(k)])(gen);
        for (int i = 0; i < annotated; ++i) groups[k].push_back(texts[pick(gen)]);
    }
    return fockstate(counts, groups);
}

// The fixed seed gives the same 500 states on every run; equality is checked both ways, along with
// the hash and a second print.
TEST(FockstateTest, PrintThenParseRoundTrips) {
    std::mt19937 gen(12345);
    for (int trial = 0; trial < 500; ++trial) {
        const fockstate fs = random_state(gen);
        const std::string text = fs.to_str(true);
        const fockstate back(text.c_str());
        EXPECT_EQ(back, fs) << text;
        EXPECT_EQ(fs, back) << text;
        EXPECT_EQ(back.to_str(true), text);
        EXPECT_EQ(back.hash(), fs.hash()) << text;
    }
}

TEST(FockstateTest, MangledTextsFailCleanly) {
    // Random edits of valid texts: every outcome is a state or a documented exception.
    std::mt19937 gen(777);
    // The alphabet is mostly characters found in state texts, including the three bytes of the
    // long close.
    const std::string alphabet = "|()[]<>{},: 0123456789PHVtuxj.-+e\xE3\x80\x89";
    int parsed = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text = random_state(gen).to_str(true);
        const int edits = std::uniform_int_distribution<int>(1, 3)(gen);
        for (int e = 0; e < edits; ++e) {
            // pos may equal the size, so an insert can append; erase and replace skip that
            // position.
            const std::size_t pos = std::uniform_int_distribution<std::size_t>(0, text.size())(gen);
            const char c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(gen)];
            switch (std::uniform_int_distribution<int>(0, 2)(gen)) {
                case 0:
                    text.insert(pos, 1, c);
                    break;
                case 1:
                    if (pos < text.size()) text.erase(pos, 1);
                    break;
                default:
                    if (pos < text.size()) text[pos] = c;
            }
        }
        // Any mangled text that parses must print and parse back to an equal state.
        try {
            const fockstate fs(text.c_str());
            const fockstate back(fs.to_str(true).c_str());
            EXPECT_EQ(back, fs) << text;
            ++parsed;
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
            // A number beyond single precision inside an annotation.
        }
    }
    // Some edited texts must still parse, or the round-trip check above would check nothing.
    EXPECT_GT(parsed, 0);
    // And texts of random bytes, NUL excluded.
    for (int trial = 0; trial < 2000; ++trial) {
        std::string text(std::uniform_int_distribution<std::size_t>(0, 12)(gen), ' ');
        for (char& c : text) c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(gen));
        if (trial % 2 == 0) text.insert(0, "|");
        try {
            const fockstate fs(text.c_str());
            EXPECT_EQ(fockstate(fs.to_str(true).c_str()), fs) << text;
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
    }
}

}  // namespace
