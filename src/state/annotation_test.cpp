/*
 * Exercises annotation through Google Test. Parameterized tables pin down four things: the exact
 * tag values parsed from accepted texts, the exception type and full message for rejected texts,
 * the canonical printed form, and the result of compatible_annotation. Single tests check the
 * polarization table's bit patterns, tag lookup, equality, incremental parsing and copies. Seeded
 * random generators then write texts by hand in random forms to check print-then-parse round
 * trips, and feed random or mutated texts to confirm that only std::invalid_argument or
 * std::out_of_range escapes. The last tests cover long inputs, concurrent use from many threads
 * and a comma-decimal numeric locale.
 */
#include "state/annotation.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using cf = std::complex<float>;

// Reinterprets a 32-bit pattern as a float through memcpy, which avoids the undefined behaviour of
// a pointer cast; bits_of below is its inverse.
float float_from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Comparing bit patterns instead of floats tells -0 from 0 and catches any rounding difference in
// the last bit.
std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Expected angles are built from exact bit patterns rather than decimal literals, so they match
// the table's floats bit for bit; PolarizationTableHasExactBitPatterns checks the same patterns
// against the table.
const float pi = float_from_bits(0x40490FDBu);
const float half_pi = float_from_bits(0x3FC90FDBu);
const float three_half_pi = float_from_bits(0x4096CBE4u);

// Lets each case write its expected map inline as a braced list; tags({}) gives the empty map.
annotation::map_type tags(std::initializer_list<annotation::map_type::value_type> entries) {
    return annotation::map_type(entries);
}

// ---------------------------------------------------------------------------------------------
// Accepted texts and the exact tag maps they give.

struct ParseCase {
    // The input handed to the annotation constructor; expected lists every tag it must yield, with
    // exact float values.
    const char* text;
    annotation::map_type expected;
};

// Makes Google Test name a failing case by its input text instead of dumping the struct's raw
// bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.text; }

class AnnotationParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AnnotationParseTest, GivesExactTags) {
    const ParseCase& c = GetParam();
    const annotation a(c.text);
    // The size check catches extra tags, so the loop below only has to look up each expected tag.
    ASSERT_EQ(a.size(), c.expected.size()) << c.text;
    for (const auto& [tag, value] : c.expected) {
        ASSERT_TRUE(a.contains(tag)) << c.text << " lacks " << tag;
        // The default (-99,-99) matches no expected value, so a get that fell back to the default
        // would show as a mismatch.
        const cf got = a.get(tag, cf(-99.0f, -99.0f));
        // Bit comparison: also tells -0 from 0.
        EXPECT_EQ(bits_of(got.real()), bits_of(value.real())) << c.text << " " << tag;
        EXPECT_EQ(bits_of(got.imag()), bits_of(value.imag())) << c.text << " " << tag;
    }
}

// The cases show that a trailing comma is accepted, that written order does not matter, and that a
// letter such as V gives the same value under any tag name ("X:V").
INSTANTIATE_TEST_SUITE_P(
    Grammar, AnnotationParseTest,
    ::testing::Values(
        ParseCase{"", tags({})},
        ParseCase{"P:H,t:0.5", tags({{"P", {0.0f, 0.0f}}, {"t", {0.5f, 0.0f}}})},
        ParseCase{"t:0.5,P:H,", tags({{"P", {0.0f, 0.0f}}, {"t", {0.5f, 0.0f}}})},
        ParseCase{"b:1,a:2j", tags({{"a", {0.0f, 2.0f}}, {"b", {1.0f, 0.0f}}})},
        // Sign fixes: a mixed doubled sign is a minus.
        ParseCase{"a:1+-2j", tags({{"a", {1.0f, -2.0f}}})},
        ParseCase{"a:1-+2j", tags({{"a", {1.0f, -2.0f}}})},
        ParseCase{"a:-+1", tags({{"a", {-1.0f, 0.0f}}})},
        ParseCase{"a:+-1", tags({{"a", {-1.0f, 0.0f}}})},
        ParseCase{"a:+1", tags({{"a", {1.0f, 0.0f}}})},
        ParseCase{"a:(+-1,-+2)", tags({{"a", {-1.0f, -2.0f}}})},
        // Number forms.
        ParseCase{"a:(1.5,-2e-1)", tags({{"a", {1.5f, -0.2f}}})},
        ParseCase{"a:.5", tags({{"a", {0.5f, 0.0f}}})},
        ParseCase{"a:1.", tags({{"a", {1.0f, 0.0f}}})},
        ParseCase{"a:1e5", tags({{"a", {100000.0f, 0.0f}}})},
        ParseCase{"a:1E+2", tags({{"a", {100.0f, 0.0f}}})},
        ParseCase{"a:.5e1", tags({{"a", {5.0f, 0.0f}}})},
        ParseCase{"a:-0", tags({{"a", {-0.0f, 0.0f}}})},
        ParseCase{"a:0.1", tags({{"a", {0.1f, 0.0f}}})},
        // Imaginary forms; the real part of the complex form needs a sign after it.
        ParseCase{"a:2i", tags({{"a", {0.0f, 2.0f}}})},
        ParseCase{"a:2j", tags({{"a", {0.0f, 2.0f}}})},
        ParseCase{"a:1e5j", tags({{"a", {0.0f, 100000.0f}}})},
        ParseCase{"t:12j", tags({{"t", {0.0f, 12.0f}}})},
        ParseCase{"t:0.5j", tags({{"t", {0.0f, 0.5f}}})},
        ParseCase{"t:1.5j", tags({{"t", {0.0f, 1.5f}}})},
        ParseCase{"t:1e-5+2j", tags({{"t", {1e-5f, 2.0f}}})},
        ParseCase{"t:-1.5-2.5i", tags({{"t", {-1.5f, -2.5f}}})},
        ParseCase{"t:.5+.5j", tags({{"t", {0.5f, 0.5f}}})},
        // The marker class [i|j] also admits a bar.
        ParseCase{"t:2|", tags({{"t", {0.0f, 2.0f}}})},
        // Polarization letters, accepted for every tag.
        ParseCase{"P:H", tags({{"P", {0.0f, 0.0f}}})},
        ParseCase{"P:V", tags({{"P", {pi, 0.0f}}})},
        ParseCase{"P:D", tags({{"P", {half_pi, 0.0f}}})},
        ParseCase{"P:A", tags({{"P", {half_pi, pi}}})},
        ParseCase{"P:R", tags({{"P", {half_pi, three_half_pi}}})},
        ParseCase{"P:L", tags({{"P", {half_pi, half_pi}}})},
        ParseCase{"X:V", tags({{"X", {pi, 0.0f}}})},
        // Names: letters, digits and underscores, not digits only.
        ParseCase{"a1:2", tags({{"a1", {2.0f, 0.0f}}})},
        ParseCase{"_:2", tags({{"_", {2.0f, 0.0f}}})},
        ParseCase{"1a:2", tags({{"1a", {2.0f, 0.0f}}})},
        ParseCase{"B:1,a:2,_:3",
                  tags({{"B", {1.0f, 0.0f}}, {"_", {3.0f, 0.0f}}, {"a", {2.0f, 0.0f}}})}));

// ---------------------------------------------------------------------------------------------
// Rejected texts: the exception type and the whole message.

enum class Kind { InvalidArgument, OutOfRange };

// text is the input; kind and message give the exception that must be thrown, with message
// compared in full.
struct RejectCase {
    const char* text;
    Kind kind;
    const char* message;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.text; }

class AnnotationRejectTest : public ::testing::TestWithParam<RejectCase> {};

// Exactly one catch clause should run. An accepted text reaches FAIL, and an exception of any
// other type escapes the test body and fails the test.
TEST_P(AnnotationRejectTest, ThrowsDocumentedError) {
    const RejectCase& c = GetParam();
    try {
        annotation a(c.text);
        FAIL() << c.text << " was accepted as " << a.to_str();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(c.kind, Kind::InvalidArgument) << c.text;
        EXPECT_STREQ(e.what(), c.message) << c.text;
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(c.kind, Kind::OutOfRange) << c.text;
        EXPECT_STREQ(e.what(), c.message) << c.text;
    }
}

// The text after "[name:value]. " is the report built by the parser, and these cases fix it byte
// for byte. The last two cases are values too small and too large for float, and both raise
// out_of_range from the conversion.
INSTANTIATE_TEST_SUITE_P(
    Grammar, AnnotationRejectTest,
    ::testing::Values(
        RejectCase{"a:1x", Kind::InvalidArgument, "invalid annotation (the value is invalid: 1x)"},
        RejectCase{"a:Hx", Kind::InvalidArgument, "invalid annotation (the value is invalid: Hx)"},
        RejectCase{"a:x", Kind::InvalidArgument,
                   "invalid annotation (unknown polarization value: x)"},
        RejectCase{"a:h", Kind::InvalidArgument,
                   "invalid annotation (unknown polarization value: h)"},
        RejectCase{"1:2", Kind::InvalidArgument,
                   "invalid annotation (digit only name is forbidden: 1)"},
        RejectCase{"a:1,a:2", Kind::InvalidArgument, "invalid annotation (duplicate tag)"},
        RejectCase{"a:1, b:2", Kind::InvalidArgument,
                   "invalid annotation (a part of the string is not detected as [name:value]. "
                   "a:1,,b:2)"},
        RejectCase{"a:1;b:2", Kind::InvalidArgument,
                   "invalid annotation (a part of the string is not detected as [name:value]. "
                   "a:1,b:2)"},
        RejectCase{"a:1+2", Kind::InvalidArgument,
                   "invalid annotation (a part of the string is not detected as [name:value]. "
                   "a:1)"},
        RejectCase{"abc", Kind::InvalidArgument, "invalid annotation (cannot parse value)"},
        RejectCase{"a:", Kind::InvalidArgument, "invalid annotation (cannot parse value)"},
        RejectCase{",", Kind::InvalidArgument, "invalid annotation (cannot parse value)"},
        // The coverage check runs before any per-pair check.
        RejectCase{"1:x,a:1 ", Kind::InvalidArgument,
                   "invalid annotation (a part of the string is not detected as [name:value]. "
                   "1:x,,a:1)"},
        // Per-pair checks run pair by pair: the earlier pair's error wins.
        RejectCase{"a:x,1:2", Kind::InvalidArgument,
                   "invalid annotation (unknown polarization value: x)"},
        RejectCase{"1:x,a:x", Kind::InvalidArgument,
                   "invalid annotation (digit only name is forbidden: 1)"},
        // The standard conversion's own errors.
        RejectCase{"a:--2", Kind::InvalidArgument, "stof"},
        RejectCase{"a:++2", Kind::InvalidArgument, "stof"},
        RejectCase{"a:1e39", Kind::OutOfRange, "stof"},
        RejectCase{"a:(1,1e39)", Kind::OutOfRange, "stof"},
        RejectCase{"a:1e-50", Kind::OutOfRange, "stof"}));

// ---------------------------------------------------------------------------------------------
// Printing.

struct PrintCase {
    // printed is the exact text to_str must return for an annotation parsed from text.
    const char* text;
    const char* printed;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.text; }

class AnnotationPrintTest : public ::testing::TestWithParam<PrintCase> {};

TEST_P(AnnotationPrintTest, PrintsCanonicalText) {
    EXPECT_EQ(annotation(GetParam().text).to_str(), GetParam().printed);
}

// A "P" value equal to a table pair prints as its letter even when written as a number; "P:-0"
// prints H because -0 compares equal to 0. The same value under another tag prints as numbers. An
// imaginary part of zero or -0 is dropped. Plain notation switches to exponent form between 1e15
// and 1e16. Tags print in byte order: Z, _, a.
INSTANTIATE_TEST_SUITE_P(
    Printing, AnnotationPrintTest,
    ::testing::Values(PrintCase{"", ""}, PrintCase{"t:0.5,P:H,", "P:H,t:0.5"},
                      PrintCase{"b:1,a:2j", "a:(0,2),b:1"}, PrintCase{"P:V", "P:V"},
                      PrintCase{"X:V", "X:3.1415927"}, PrintCase{"P:(3.1415927,0)", "P:V"},
                      PrintCase{"P:3.1415927", "P:V"}, PrintCase{"P:0", "P:H"},
                      PrintCase{"P:-0", "P:H"}, PrintCase{"P:(1,2)", "P:(1,2)"},
                      PrintCase{"P:A,Q:A", "P:A,Q:(1.5707964,3.1415927)"},
                      PrintCase{"P:R", "P:R"}, PrintCase{"P:L", "P:L"}, PrintCase{"P:D", "P:D"},
                      PrintCase{"a:1e-5", "a:1e-05"}, PrintCase{"a:0.0001", "a:0.0001"},
                      PrintCase{"a:1e20", "a:1e+20"}, PrintCase{"a:1e15", "a:1000000000000000"},
                      PrintCase{"a:1e16", "a:1e+16"},
                      PrintCase{"a:-0", "a:-0"}, PrintCase{"a:(1,-0)", "a:1"},
                      PrintCase{"a:0.1", "a:0.1"}, PrintCase{"a:1.5707964", "a:1.5707964"},
                      PrintCase{"a:(0,-2.5)", "a:(0,-2.5)"}, PrintCase{"a:1+-2j", "a:(1,-2)"},
                      PrintCase{"Z:1,_:2,a:3", "Z:1,_:2,a:3"}));

// Checks lookup in both directions: left.at by letter, as parsing uses it, and right.at by exact
// pair, as printing uses it. The size of six guards against a missing or extra letter.
TEST(AnnotationTest, PolarizationTableHasExactBitPatterns) {
    ASSERT_EQ(polarization_map.size(), 6u);
    const auto pair_of = [](char letter) { return polarization_map.left.at(letter); };
    EXPECT_EQ(bits_of(pair_of('V').first), 0x40490FDBu);
    EXPECT_EQ(bits_of(pair_of('D').first), 0x3FC90FDBu);
    EXPECT_EQ(bits_of(pair_of('R').second), 0x4096CBE4u);
    EXPECT_EQ(pair_of('H'), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(pair_of('A'), std::make_pair(half_pi, pi));
    EXPECT_EQ(pair_of('L'), std::make_pair(half_pi, half_pi));
    EXPECT_EQ(polarization_map.right.at(std::make_pair(half_pi, three_half_pi)), 'R');
}

TEST(AnnotationTest, StrValueOfAbsentTagThrowsOutOfRange) {
    const annotation a("a:1");
    // A present tag must still print through str_value before the absent-tag case is tried.
    EXPECT_EQ(a.str_value("a"), "1");
    try {
        (void)a.str_value("b");
        FAIL();
    } catch (const std::out_of_range& e) {
        // The message is the standard library's own text from map::at, as the header documents.
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
}

TEST(AnnotationTest, GetReturnsValueOrDefault) {
    const annotation a("t:(1,2)");
    EXPECT_EQ(a.get("t", cf(5.0f, 5.0f)), cf(1.0f, 2.0f));
    EXPECT_EQ(a.get("u", cf(5.0f, 6.0f)), cf(5.0f, 6.0f));
    // A default-constructed annotation has no tags, so get always returns the default.
    EXPECT_EQ(annotation().get("P", cf(1.0f, 0.0f)), cf(1.0f, 0.0f));
}

// Equality compares the ordered maps, so written order and a trailing comma do not matter, and -0
// equals 0 as a float.
TEST(AnnotationTest, EqualityIgnoresWrittenOrder) {
    EXPECT_EQ(annotation("P:H,t:0.5"), annotation("t:0.5,P:H,"));
    EXPECT_NE(annotation("a:1"), annotation("a:1,b:2"));
    EXPECT_NE(annotation("a:1"), annotation("a:2"));
    EXPECT_NE(annotation("a:1"), annotation("b:1"));
    EXPECT_EQ(annotation(), annotation(""));
    EXPECT_EQ(annotation("a:-0"), annotation("a:0"));
}

TEST(AnnotationTest, ParseAddsToExistingTagsAndKeepsEarlierPairsOnFailure) {
    annotation a("a:1");
    a.parse("b:2");
    EXPECT_EQ(a.to_str(), "a:1,b:2");
    // "c:3" is inserted before the duplicate "a" throws; a keeps its old value 1 and d is never
    // reached.
    EXPECT_THROW(a.parse("c:3,a:5,d:4"), std::invalid_argument);
    EXPECT_EQ(a.to_str(), "a:1,b:2,c:3");
    // A coverage failure inserts nothing.
    EXPECT_THROW(a.parse("e:1 "), std::invalid_argument);
    EXPECT_EQ(a.to_str(), "a:1,b:2,c:3");
    // Parsing an empty text is accepted and adds nothing.
    a.parse("");
    EXPECT_EQ(a.size(), 3u);
}

TEST(AnnotationTest, TextWithEmbeddedNulIsNotCovered) {
    // The explicit length of 7 keeps the NUL and "b:2" in the text. If the text were cut at the
    // NUL, "a:1" alone would parse and nothing would throw.
    const std::string text("a:1\0b:2", 7);
    EXPECT_THROW(annotation{text}, std::invalid_argument);
}

// Copies own separate maps: extending b leaves a unchanged, and assignment then replaces a's tags
// with b's.
TEST(AnnotationTest, CopyIsIndependent) {
    annotation a("a:1");
    annotation b = a;
    b.parse("b:2");
    EXPECT_EQ(a.to_str(), "a:1");
    a = b;
    EXPECT_EQ(a.to_str(), "a:1,b:2");
}

// ---------------------------------------------------------------------------------------------
// Merge check.

struct MergeCase {
    // self calls compatible_annotation with other; compatible is the expected result and merged
    // the expected to_str of the output object.
    const char* self;
    const char* other;
    bool compatible;
    const char* merged;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.self << " with " << c.other; }

class AnnotationMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(AnnotationMergeTest, MergesNonPolarizationTags) {
    const MergeCase& c = GetParam();
    const annotation self(c.self);
    // merged starts with a tag that no expected result contains, so each case also requires the
    // output to be rebuilt from self and not appended to.
    annotation merged("stale:1");
    EXPECT_EQ(self.compatible_annotation(annotation(c.other), merged), c.compatible);
    EXPECT_EQ(merged.to_str(), c.merged);
}

// A different "P" never clashes ("P:H" with "P:V" keeps H), and other's "P" is never copied in (""
// with "P:V,a:1" gives "a:1"). On a clash the output still holds self's tags.
INSTANTIATE_TEST_SUITE_P(
    Merge, AnnotationMergeTest,
    ::testing::Values(MergeCase{"P:H,t:1", "P:V,t:1,u:2", true, "P:H,t:1,u:2"},
                      MergeCase{"t:1", "t:2", false, "t:1"},
                      MergeCase{"t:1", "P:V", true, "t:1"},
                      MergeCase{"", "P:V,a:1", true, "a:1"},
                      MergeCase{"b:1", "", true, "b:1"},
                      MergeCase{"t:(1,2)", "t:(1,3)", false, "t:(1,2)"},
                      // Tags are visited in order: a is added before the clash on c.
                      MergeCase{"c:1", "a:1,c:2,d:1", false, "a:1,c:1"}));

TEST(AnnotationTest, MergeIntoItself) {
    annotation a("t:1");
    // The output is the object being called, which the header allows; u is added and other's P is
    // dropped.
    EXPECT_TRUE(a.compatible_annotation(annotation("P:V,u:2"), a));
    EXPECT_EQ(a.to_str(), "t:1,u:2");
    // Merging an annotation with itself, as both argument and output, leaves it unchanged and
    // compatible.
    EXPECT_TRUE(a.compatible_annotation(a, a));
    EXPECT_EQ(a.to_str(), "t:1,u:2");
}

// ---------------------------------------------------------------------------------------------
// Properties over seeded random input.

// A float that the parser can produce: finite and normal or zero (the conversion rejects
// subnormals as out of range).
float random_parsable_float(std::mt19937& gen) {
    // Case 0 gives small integers and case 1 values in [-2,2). Cases 2 and 3 both take the default
    // branch: they reinterpret random bits and retry until the value is normal or zero. So half
    // the draws span the whole exponent range, -0 included.
    switch (std::uniform_int_distribution<int>(0, 3)(gen)) {
        case 0:
            return static_cast<float>(std::uniform_int_distribution<int>(-5, 5)(gen));
        case 1:
            return std::uniform_real_distribution<float>(-2.0f, 2.0f)(gen);
        default: {
            for (;;) {
                const float f = float_from_bits(static_cast<std::uint32_t>(gen()));
                if (std::isnormal(f) || f == 0.0f) {
                    return f;
                }
            }
        }
    }
}

// Nine significant digits name every float exactly; written independently of the printer.
std::string written_float(float f) {
    char buffer[32];
    // The float is widened to double for the variadic call; nine significant digits read back to
    // the same float, and snprintf keeps this text independent of annotation's printer.
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(f));
    return buffer;
}

std::string random_tag(std::mt19937& gen) {
    // Twelve characters before the terminating NUL, hence indexes 0 to 11. A name of digits only
    // gets a 'd' appended because the parser rejects such names.
    static const char alphabet[] = "abcPQxyz_019";
    std::string tag;
    const int length = std::uniform_int_distribution<int>(1, 3)(gen);
    for (int i = 0; i < length; ++i) {
        tag += alphabet[std::uniform_int_distribution<int>(0, 11)(gen)];
    }
    if (tag.find_first_not_of("0123456789") == std::string::npos) {
        tag += 'd';
    }
    return tag;
}

TEST(AnnotationTest, PrintThenParseGivesEqualAnnotation) {
    std::mt19937 gen(20261214);
    // Each round picks up to five tags. A repeated tag is skipped because the parser rejects
    // duplicates, so a round may hold fewer tags than count.
    for (int round = 0; round < 2000; ++round) {
        // Build the expected map, then reach it through text written by hand in random forms.
        annotation::map_type expected;
        std::string text;
        const int count = std::uniform_int_distribution<int>(0, 5)(gen);
        for (int i = 0; i < count; ++i) {
            const std::string tag = random_tag(gen);
            if (expected.count(tag) != 0) {
                continue;
            }
            const int form = std::uniform_int_distribution<int>(0, 2)(gen);
            cf value;
            std::string written;
            // Form 0 writes one of the six table letters, form 1 a real number alone, and form 2 a
            // parenthesized pair. Every pair ends with a comma, which the grammar accepts as
            // trailing.
            if (form == 0) {
                const auto entry = std::next(polarization_map.left.begin(),
                                             std::uniform_int_distribution<int>(0, 5)(gen));
                value = cf(entry->second.first, entry->second.second);
                written = std::string(1, entry->first);
            } else {
                const float real = random_parsable_float(gen);
                const float imaginary = form == 1 ? 0.0f : random_parsable_float(gen);
                value = cf(real, imaginary);
                written = form == 1 ? written_float(real)
                                    : "(" + written_float(real) + "," +
                                          written_float(imaginary) + ")";
            }
            expected.emplace(tag, value);
            text += tag + ":" + written + ",";
        }
        const annotation parsed(text);
        // The parse must give exactly the map built above. The printed text must then parse back
        // to an equal annotation and print identically, so to_str reads back as a fixed point.
        ASSERT_EQ(parsed.tags(), expected) << text;
        const std::string printed = parsed.to_str();
        const annotation reparsed(printed);
        ASSERT_EQ(reparsed, parsed) << printed;
        ASSERT_EQ(reparsed.to_str(), printed);
    }
}

// Parses `text`; true when accepted. Any exception other than the two documented kinds escapes
// and fails the test.
bool parses_or_throws_documented(const std::string& text) {
    try {
        const annotation a(text);
        // Every accepted text also goes through a to_str round trip; a mismatch records a failure
        // but still counts the text as accepted.
        const annotation again(a.to_str());
        EXPECT_EQ(again, a) << text;
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

TEST(AnnotationTest, RandomTextsRaiseOnlyDocumentedErrors) {
    static const char alphabet[] = "aP_1:,.()+-eEij|HVx 0{}9";
    std::mt19937 gen(1214);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int length = std::uniform_int_distribution<int>(0, 24)(gen);
        for (int i = 0; i < length; ++i) {
            // pick runs from 0 to sizeof alphabet. Values below sizeof-1 select a listed
            // character, and the two top values, the NUL's index and one beyond, take the
            // random-byte branch.
            const int pick = std::uniform_int_distribution<int>(0, static_cast<int>(sizeof alphabet))(gen);
            // One slot past the alphabet's letters gives an arbitrary byte, NUL and 0x80+ included.
            text += pick < static_cast<int>(sizeof alphabet) - 1
                        ? alphabet[pick]
                        : static_cast<char>(std::uniform_int_distribution<int>(0, 255)(gen));
        }
        // Counts accepted texts for the lower bound checked after the loop.
        accepted += parses_or_throws_documented(text) ? 1 : 0;
    }
    // The alphabet is dense in grammar tokens, so some texts must get through.
    EXPECT_GT(accepted, 100);
}

// Each round starts from a valid seed and applies one to four edits: insert a token, erase a
// character, replace one, or append the tail from at. The append duplicates pairs and lengthens
// the text, which also exercises duplicate-tag rejection.
TEST(AnnotationTest, MutatedTextsRaiseOnlyDocumentedErrors) {
    static const char* const seeds[] = {"P:H,t:0.5", "a:(1.5,-2e-1),b:2j", "x:1+-2j,y:.5e3",
                                        "P:V,w:(1,-2),_q:-+1", "t:12j,u:1e5,v:L"};
    static const char tokens[] = ":,()+-.eEij0123456789HVDARLx_ {}";
    std::mt19937 gen(9);
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[std::uniform_int_distribution<int>(0, 4)(gen)];
        const int edits = std::uniform_int_distribution<int>(1, 4)(gen);
        for (int e = 0; e < edits; ++e) {
            // For an empty text at is forced to 0; erase and replace are skipped there since no
            // character exists, while insert and append still work.
            const std::size_t last = text.empty() ? 0 : text.size() - 1;
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, last)(gen);
            const char token =
                tokens[std::uniform_int_distribution<std::size_t>(0, sizeof tokens - 2)(gen)];
            switch (std::uniform_int_distribution<int>(0, 3)(gen)) {
                case 0:
                    text.insert(at, 1, token);
                    break;
                case 1:
                    if (!text.empty()) text.erase(at, 1);
                    break;
                case 2:
                    if (!text.empty()) text[at] = token;
                    break;
                default:
                    text += text.substr(at);
                    break;
            }
        }
        parses_or_throws_documented(text);
    }
}

TEST(AnnotationTest, LongTextsFailFast) {
    // Each of these once took time quadratic in its length; a hang here shows as a test timeout.
    const std::string digits(200000, '1');
    // The inputs are a long digit run ending in a bad character, a long name with no value, and an
    // unclosed pair. Each must be rejected with invalid_argument without a long stall.
    EXPECT_THROW(annotation("a:" + digits + "x"), std::invalid_argument);
    EXPECT_THROW(annotation(std::string(200000, 'a') + ":"), std::invalid_argument);
    EXPECT_THROW(annotation("a:(" + digits + "," + digits), std::invalid_argument);
    std::string many;
    // Builds 20000 distinct tags t0 to t19999 in one text; all must be accepted.
    for (int i = 0; i < 20000; ++i) {
        many += "t" + std::to_string(i) + ":" + std::to_string(i) + ",";
    }
    EXPECT_EQ(annotation(many).size(), 20000u);
}

TEST(AnnotationTest, ConcurrentFirstParsesAgree) {
    // Eight threads build and print annotations at the same time, and all must get the same
    // canonical text.
    std::vector<std::thread> threads;
    std::vector<std::string> printed(8);
    for (std::size_t t = 0; t < printed.size(); ++t) {
        // Each thread writes only its own slot of printed, so the vector needs no lock. The join
        // below orders those writes before the reads.
        threads.emplace_back([&printed, t] {
            for (int i = 0; i < 200; ++i) {
                printed[t] = annotation("t:0.5,P:H,w:1+-2j").to_str();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& text : printed) {
        EXPECT_EQ(text, "P:H,t:0.5,w:(1,-2)");
    }
}

TEST(AnnotationTest, NumbersReadTheSameUnderACommaDecimalLocale) {
    const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    // The current name is copied into a string because the pointer setlocale returns may be
    // overwritten by later setlocale calls.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const char* chosen = nullptr;
    for (const char* name : candidates) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) {
        // Without any of the candidate locales installed, the test is reported as skipped rather
        // than passed.
        GTEST_SKIP() << "no comma-decimal locale installed";
    }
    // Only the parse runs under the comma-decimal locale; "1.5e1" must still read as 15 and ".25"
    // as 0.25.
    const annotation a("t:0.5,u:1.5e1+-.25j");
    // The previous locale is restored before printing and before the rest of the suite runs.
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(a.to_str(), "t:0.5,u:(15,-0.25)");
}

}  // namespace
