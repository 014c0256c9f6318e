/*
 * Checks compile errors, offset searches with named groups, ASCII-only classes, subjects
 * containing NUL, and left-to-right literal replacement.
 */
#include "state/pcre2_regex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(Pcre2RegexTest, BadPatternThrowsWithLibraryText) {
    try {
        pcre2_regex bad("(unclosed");
        FAIL();
    } catch (const std::invalid_argument& e) {
        // The message comes from pcre2_get_error_message, not from this wrapper.
        EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos)
            << e.what();
    }
}

TEST(Pcre2RegexTest, SearchFindsLeftmostMatchFromOffset) {
    const pcre2_regex regex(R"((?P<word>[a-z]+)(?P<digits>\d+)?)");
    pcre2_regex::match m(regex);
    const std::string subject = "12 ab 3cd45";
    ASSERT_TRUE(regex.search(subject, 0, m));
    // "12" is skipped because a match needs a letter first, so "ab" spans 3..5; the space after it
    // leaves digits unset.
    EXPECT_EQ(m.start(), 3u);
    EXPECT_EQ(m.end(), 5u);
    EXPECT_EQ(m.group(regex.group_number("word")), "ab");
    // An unset group reads as empty.
    EXPECT_EQ(m.group(regex.group_number("digits")), "");
    // Resuming at 5 skips the space and "3", so the match is "cd45" with digits "45".
    ASSERT_TRUE(regex.search(subject, m.end(), m));
    EXPECT_EQ(m.group(0), "cd45");
    EXPECT_EQ(m.group(regex.group_number("digits")), "45");
    EXPECT_FALSE(regex.search(subject, subject.size(), m));
    // Numbers beyond the pattern's groups read as empty instead of touching other memory.
    EXPECT_EQ(m.group(99), "");
}

TEST(Pcre2RegexTest, AsciiClassesOnly) {
    const pcre2_regex regex(R"(\w+)");
    pcre2_regex::match m(regex);
    // Without UTF mode the two bytes of each é are not word characters, so only "t" matches.
    const std::string subject = "\xC3\xA9t\xC3\xA9";
    ASSERT_TRUE(regex.search(subject, 0, m));
    EXPECT_EQ(m.group(0), "t");
}

TEST(Pcre2RegexTest, SubjectWithNulIsSearchedWhole) {
    const pcre2_regex regex("b");
    pcre2_regex::match m(regex);
    const std::string subject("a\0b", 3);
    ASSERT_TRUE(regex.search(subject, 0, m));
    EXPECT_EQ(m.start(), 2u);
}

TEST(Pcre2RegexTest, ReplaceAllScansLeftToRightWithoutOverlap) {
    const pcre2_regex sign_fix(R"(\+-|-\+)");
    EXPECT_EQ(sign_fix.replace_all("+-1", "-"), "-1");
    // "-+" at 0 is replaced and scanning resumes at 2, so the overlapping "+-" at 1 is never
    // taken.
    EXPECT_EQ(sign_fix.replace_all("-+-1", "-"), "--1");
    EXPECT_EQ(sign_fix.replace_all("1+-2j", "-"), "1-2j");
    EXPECT_EQ(sign_fix.replace_all("", "-"), "");
    EXPECT_EQ(sign_fix.replace_all("12", "-"), "12");
    // A replacement longer than the text needs the second, exactly sized pass.
    EXPECT_EQ(sign_fix.replace_all("+-+-", "$1$2 long"), "$1$2 long$1$2 long");
}

TEST(Pcre2RegexTest, GroupNumberOfAbsentNameThrows) {
    const pcre2_regex regex("(?P<x>a)");
    // x is the pattern's first capturing group.
    EXPECT_EQ(regex.group_number("x"), 1u);
    EXPECT_THROW(regex.group_number("y"), std::invalid_argument);
}

}  // namespace
