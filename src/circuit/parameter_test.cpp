/*
 * Checks Symb::Parameter's three kinds, numeric, named and anonymous, together with their copy
 * rules, value access, printing and the process-wide counter behind generated "__<n>" names.
 * Counter tests read the counter before constructing parameters and derive the expected names from
 * that value. The counter cases cover wrap-around and concurrent drawing from several threads.
 */
#include "circuit/parameter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "circuit/circuit_testing.h"

namespace {

const double kPi = std::acos(-1.0);

std::string printed(const Symb::Parameter& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

// The expected generated name for counter value n.
std::string anonymousName(std::uint32_t n) { return "__" + std::to_string(n); }

// The counter is process-wide and tests of one binary may share a process, so expectations are
// relative to the value the counter stands at.
TEST(ParameterTest, DefaultConstructedAreAnonymousWithConsecutiveNames) {
    const std::uint32_t start = Symb::anonymousCounter.load();
    Symb::Parameter a;
    Symb::Parameter b;
    EXPECT_EQ(a.name(), anonymousName(start));
    // Consecutive only if no other thread draws in between; each construction takes one number.
    EXPECT_EQ(b.name(), anonymousName(start + 1));
    for (const auto* p : {&a, &b}) {
        EXPECT_TRUE(p->isAnonymous());
        EXPECT_FALSE(p->hasValue());
        // An anonymous symbol without a value prints nothing.
        EXPECT_EQ(printed(*p), "");
    }
}

TEST(ParameterTest, EmptyNameGivesAnonymousParameter) {
    const std::uint32_t start = Symb::anonymousCounter.load();
    Symb::Parameter p(std::string{});
    EXPECT_TRUE(p.isAnonymous());
    EXPECT_EQ(p.name(), anonymousName(start));
}

TEST(ParameterTest, NameOfGeneratedFormIsNamedNotAnonymous) {
    const std::uint32_t start = Symb::anonymousCounter.load();
    // A given name of the generated form stays a named symbol, is printed quoted, and draws no
    // number.
    Symb::Parameter p(std::string("__3"));
    EXPECT_FALSE(p.isAnonymous());
    EXPECT_EQ(p.name(), "__3");
    EXPECT_EQ(printed(p), "\"__3\"");
    EXPECT_EQ(Symb::anonymousCounter.load(), start);
}

struct PrintCase {
    double value;
    const char* text;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.text; }

class ParameterPrintTest : public ::testing::TestWithParam<PrintCase> {};

// The default stream precision is six significant digits: 1234567 needs seven and switches to
// exponent form, 100000 fits in six and prints plainly, and 1e-7 prints in exponent form.
TEST_P(ParameterPrintTest, NumericPrintsValueWithSixSignificantDigits) {
    const PrintCase& c = GetParam();
    Symb::Parameter p(c.value);
    // A numeric parameter has an empty name and is still not anonymous.
    EXPECT_EQ(p.name(), "");
    EXPECT_FALSE(p.isAnonymous());
    EXPECT_EQ(printed(p), c.text);
}

INSTANTIATE_TEST_SUITE_P(Values, ParameterPrintTest,
                         ::testing::Values(PrintCase{0.5, "0.5"}, PrintCase{kPi, "3.14159"},
                                           PrintCase{0.0, "0"}, PrintCase{-1.0, "-1"},
                                           PrintCase{1234567.0, "1.23457e+06"},
                                           PrintCase{1e-7, "1e-07"}, PrintCase{100000.0, "100000"}));

TEST(ParameterTest, PrintFollowsStreamSettings) {
    Symb::Parameter p(kPi);
    std::ostringstream os;
    // The stream's own precision applies, giving three significant digits.
    os << std::setprecision(3) << p;
    EXPECT_EQ(os.str(), "3.14");
}

TEST(ParameterTest, NamedPrintsQuotedNameUntilValueSet) {
    Symb::Parameter p(std::string("theta"));
    EXPECT_EQ(printed(p), "\"theta\"");
    p.setValue(2.0);
    // Once set, the value is printed instead of the name, and the name itself is kept.
    EXPECT_EQ(printed(p), "2");
    EXPECT_EQ(p.name(), "theta");
}

TEST(ParameterTest, ValueThrowsUntilSet) {
    Symb::Parameter p(std::string("x"));
    EXPECT_FALSE(p.hasValue());
    Circuit::Testing::expectThrowWithMessage<std::runtime_error>([&] { (void)p.value(); },
                                                                 "Parameter has no value");
    // A failed read does not mark the parameter as set.
    EXPECT_FALSE(p.hasValue());
    p.setValue(1.0);
    EXPECT_TRUE(p.hasValue());
    EXPECT_EQ(p.value(), 1.0);
    // A later setValue overwrites the earlier value.
    p.setValue(-2.5);
    EXPECT_EQ(p.value(), -2.5);
}

TEST(ParameterTest, CopyOfAnonymousDrawsTheCounter) {
    Symb::Parameter source;
    source.setValue(0.25);
    const std::uint32_t at = Symb::anonymousCounter.load();
    Symb::Parameter copy(source);
    // Copying an anonymous source draws a new number even when it has a value; the value is copied
    // as well.
    EXPECT_EQ(copy.name(), anonymousName(at));
    EXPECT_TRUE(copy.isAnonymous());
    EXPECT_EQ(copy.value(), 0.25);

    Symb::Parameter unset;
    Symb::Parameter unsetCopy(unset);
    // An unset anonymous source gets a new name too.
    EXPECT_NE(unsetCopy.name(), unset.name());
    EXPECT_FALSE(unsetCopy.hasValue());
}

TEST(ParameterTest, CopyKeepsNameOfNamedAndNumeric) {
    const std::uint32_t start = Symb::anonymousCounter.load();
    Symb::Parameter named(std::string("t"));
    Symb::Parameter namedCopy(named);
    EXPECT_EQ(namedCopy.name(), "t");
    EXPECT_FALSE(namedCopy.isAnonymous());
    EXPECT_FALSE(namedCopy.hasValue());

    Symb::Parameter numeric(1.5);
    Symb::Parameter numericCopy(numeric);
    EXPECT_EQ(numericCopy.name(), "");
    EXPECT_FALSE(numericCopy.isAnonymous());
    EXPECT_EQ(numericCopy.value(), 1.5);
    // Copying named and numeric parameters draws no numbers.
    EXPECT_EQ(Symb::anonymousCounter.load(), start);
}

TEST(ParameterTest, InitSymbolRenames) {
    Symb::Parameter p(std::string("a"));
    p.initSymbol("b");
    EXPECT_EQ(p.name(), "b");
    EXPECT_FALSE(p.isAnonymous());
    const std::uint32_t at = Symb::anonymousCounter.load();
    // An empty name turns a named parameter anonymous and draws the next number.
    p.initSymbol("");
    EXPECT_EQ(p.name(), anonymousName(at));
    EXPECT_TRUE(p.isAnonymous());
}

TEST(ParameterTest, CounterWrapsToZero) {
    const std::uint32_t saved = Symb::anonymousCounter.load();
    // The first draw gets 4294967295 and the next one wraps to 0; the counter is restored before
    // the checks.
    Symb::anonymousCounter.store(4294967295u);
    Symb::Parameter last;
    Symb::Parameter first;
    Symb::anonymousCounter.store(saved);
    EXPECT_EQ(last.name(), "__4294967295");
    EXPECT_EQ(first.name(), "__0");
}

TEST(ParameterTest, ConcurrentCreationDrawsDistinctNames) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own vector; uniqueness rests on the atomic fetch_add
        // alone.
        threads.emplace_back([&names, t] {
            for (int i = 0; i < kPerThread; ++i) names[t].push_back(Symb::Parameter().name());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& v : names) all.insert(v.begin(), v.end());
    // 4 x 500 = 2000 names, all distinct.
    EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
}

}  // namespace
