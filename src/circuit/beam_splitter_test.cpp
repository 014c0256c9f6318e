/*
 * Checks the three beam-splitter conventions and the phase shifter against matrices written out
 * from their definitions, together with the parameter and variable handling they inherit from
 * ACircuit. A parameterized suite runs each convention-independent check once per convention,
 * through a factory that builds a splitter from five parameters. The plain tests cover specific
 * angles, describe() text, variables grouped by name, cloning, empty pointers and visitor
 * dispatch. Many comparisons use EXPECT_EQ, which needs exact equality, so expected values are
 * computed with the same cos and sin of the same half angle as the code.
 */
#include "circuit/beam_splitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/circuit_testing.h"
#include "circuit/phase_shifter.h"

namespace {

using Circuit::ABeamSplitter;
using cx = std::complex<double>;
using ParamPtr = std::shared_ptr<Symb::Parameter>;

// acos(-1) yields pi as a double without relying on a platform macro.
const double kPi = std::acos(-1.0);

using Circuit::Testing::expectThrowWithMessage;
using Circuit::Testing::number;
using Circuit::Testing::symbol;

ComplexMatrix mat2(cx a, cx b, cx c, cx d) {
    ComplexMatrix m(2, 2);
    m << a, b, c, d;
    return m;
}

// Goes through operator<<, so each use also checks that the stream operator writes describe().
std::string describeOf(const Circuit::ACircuit& c) {
    std::ostringstream os;
    os << c;
    return os.str();
}

// Builds a beam splitter of one convention from five parameters.
using Factory = std::function<std::shared_ptr<ABeamSplitter>(ParamPtr, ParamPtr, ParamPtr,
                                                             ParamPtr, ParamPtr)>;

// Adapts each concrete class's five-parameter constructor to the common Factory type, so one list
// of cases drives every parameterized test.
template <typename BS>
Factory factory() {
    return [](ParamPtr t, ParamPtr tl, ParamPtr bl, ParamPtr tr, ParamPtr br) {
        return std::make_shared<BS>(t, tl, bl, tr, br);
    };
}

// The core matrix written out from its definition, independently of the classes.
ComplexMatrix expectedCore(const std::string& convention, double theta) {
    // Uses theta * 0.5 and std::cos and std::sin just as halfAngle does, so the results match bit
    // for bit and exact comparison holds. The last branch serves "H".
    const double c = std::cos(theta * 0.5);
    const double s = std::sin(theta * 0.5);
    if (convention == "Rx") return mat2(c, cx(0, s), cx(0, s), c);
    if (convention == "Ry") return mat2(c, -s, s, c);
    return mat2(c, s, s, -c);
}

struct ConventionCase {
    const char* name;
    Factory make;
};

// Makes gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const ConventionCase& c, std::ostream* os) { *os << c.name; }

class BeamSplitterConventionTest : public ::testing::TestWithParam<ConventionCase> {};

TEST_P(BeamSplitterConventionTest, CoreMatrixFollowsConvention) {
    const ConventionCase& c = GetParam();
    // Spans zero, pi and a negative angle; with every phase zero, unitPhase(0) is exactly 1, so
    // unitary() must equal the core exactly.
    for (double theta : {0.0, 0.3, kPi / 2, kPi, 2.5, -1.2}) {
        auto bs = c.make(number(theta), number(0), number(0), number(0), number(0));
        EXPECT_EQ(bs->conventionName(), c.name);
        EXPECT_EQ(bs->getCoreUnitary(), expectedCore(c.name, theta)) << theta;
        EXPECT_EQ(bs->unitary(), expectedCore(c.name, theta)) << theta;
    }
}

TEST_P(BeamSplitterConventionTest, ZeroAnglesGiveCoreAtZero) {
    auto bs = GetParam().make(number(0), number(0), number(0), number(0), number(0));
    EXPECT_EQ(bs->modeCount(), 2u);
    // Rx and Ry are the identity at theta 0; H is a reflection, diag(1, -1).
    const ComplexMatrix expected = std::string(GetParam().name) == "H"
                                       ? mat2(1, 0, 0, -1)
                                       : ComplexMatrix(ComplexMatrix::Identity(2, 2));
    EXPECT_EQ(bs->unitary(), expected);
}

TEST_P(BeamSplitterConventionTest, PhasesActOnInputsRightAndOutputsLeft) {
    const double theta = 1.1, tl = 0.3, bl = -0.7, tr = 1.9, br = 2.6;
    auto bs = GetParam().make(number(theta), number(tl), number(bl), number(tr), number(br));
    // Builds the input and output phase diagonals from the header's formula. The class takes one
    // exponential of each summed angle, so rounding differs and a tolerance is used instead of
    // equality.
    const ComplexMatrix in = mat2(std::polar(1.0, tl), 0, 0, std::polar(1.0, bl));
    const ComplexMatrix out = mat2(std::polar(1.0, tr), 0, 0, std::polar(1.0, br));
    const ComplexMatrix expected = out * expectedCore(GetParam().name, theta) * in;
    EXPECT_TRUE(bs->unitary().isApprox(expected, 1e-14));
    // Checks unitarity: U^H U must be the identity.
    EXPECT_TRUE((bs->unitary().adjoint() * bs->unitary()).isApprox(
        ComplexMatrix::Identity(2, 2), 1e-14));
    // Each phase is taken where its location says.
    EXPECT_EQ(bs->phi(ABeamSplitter::TopLeft)->value(), tl);
    EXPECT_EQ(bs->phi(ABeamSplitter::BottomLeft)->value(), bl);
    EXPECT_EQ(bs->phi(ABeamSplitter::TopRight)->value(), tr);
    EXPECT_EQ(bs->phi(ABeamSplitter::PhaseLocation::BottomRight)->value(), br);
    EXPECT_EQ(bs->theta()->value(), theta);
}

TEST_P(BeamSplitterConventionTest, DescribeWritesConventionAndFiveParameters) {
    // Default stream formatting keeps six significant digits: pi prints as 3.14159, -1e-7 switches
    // to exponent form, and the symbol "a" is quoted.
    auto bs = GetParam().make(number(0.5), number(0), number(kPi), symbol("a"), number(-1e-7));
    EXPECT_EQ(describeOf(*bs), std::string("BeamSplitter_") + GetParam().name +
                                   "(0.5,0,3.14159,\"a\",-1e-07)");
}

TEST_P(BeamSplitterConventionTest, CloneHasSameConventionAndFreshParameters) {
    // The anonymous theta and the symbol "n" are the only unvalued parameters, so the copy must
    // have exactly two variables.
    auto source = GetParam().make(symbol(""), number(0.1), number(0.2), number(0.3), symbol("n"));
    auto copy = std::dynamic_pointer_cast<ABeamSplitter>(source->clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->conventionName(), GetParam().name);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(copy->parameters()[i], source->parameters()[i]);
    EXPECT_TRUE(copy->theta()->isAnonymous());
    EXPECT_NE(copy->theta()->name(), source->theta()->name());
    EXPECT_EQ(copy->phi(ABeamSplitter::BottomRight)->name(), "n");
    EXPECT_EQ(copy->phi(ABeamSplitter::TopRight)->value(), 0.3);
    EXPECT_EQ(copy->variableCount(), 2u);
    // Filling the copy's variables must leave the source's symbols unset, proving the clone owns
    // its parameters.
    ASSERT_TRUE(copy->setAllVariableValues({0.7, 0.8}));
    EXPECT_FALSE(source->theta()->hasValue());
    EXPECT_FALSE(source->phi(ABeamSplitter::BottomRight)->hasValue());
    EXPECT_EQ(copy->theta()->value(), 0.7);
}

INSTANTIATE_TEST_SUITE_P(Conventions, BeamSplitterConventionTest,
                         ::testing::Values(ConventionCase{"Rx", factory<Circuit::BeamSplitter_Rx>()},
                                           ConventionCase{"Ry", factory<Circuit::BeamSplitter_Ry>()},
                                           ConventionCase{"H", factory<Circuit::BeamSplitter_H>()}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BeamSplitterTest, RxAtPiKeepsTinyCosine) {
    Circuit::BeamSplitter_Rx bs(kPi);
    const ComplexMatrix u = bs.unitary();
    const double c = std::cos(kPi / 2);
    // Guards the premise: if cos(pi / 2) were exactly zero, the test could not tell a kept value
    // from a rounded one.
    EXPECT_NE(c, 0.0);
    EXPECT_EQ(u, mat2(c, cx(0, 1), cx(0, 1), c));
}

TEST(BeamSplitterTest, HAtHalfPi) {
    Circuit::BeamSplitter_H bs(kPi / 2);
    const double c = std::cos(kPi / 4);
    const double s = std::sin(kPi / 4);
    EXPECT_EQ(bs.unitary(), mat2(c, s, s, -c));
}

TEST(BeamSplitterTest, RyOutputPhaseMultipliesTopRow) {
    Circuit::BeamSplitter_Ry bs(number(0), number(0), number(0), number(kPi / 2), number(0));
    // With theta 0 the Ry core is the identity, so only u(0, 0) changes, to e^{i pi / 2}, built
    // from cos and sin to match unitPhase exactly.
    EXPECT_EQ(bs.unitary(), mat2(cx(std::cos(kPi / 2), std::sin(kPi / 2)), 0, 0, 1));
}

TEST(BeamSplitterTest, NumericConstructorGivesZeroPhasesAndNoVariables) {
    Circuit::BeamSplitter_Rx bs(0.5);
    EXPECT_EQ(bs.describe(), "BeamSplitter_Rx(0.5,0,0,0,0)");
    EXPECT_EQ(bs.parameters().size(), 5u);
    // Numeric parameters form no variable, so only an empty value list is accepted.
    EXPECT_EQ(bs.variableCount(), 0u);
    EXPECT_TRUE(bs.setAllVariableValues({}));
    EXPECT_FALSE(bs.setAllVariableValues({1.0}));
}

TEST(BeamSplitterTest, SymbolicThetaDescribesByNameOrNothing) {
    Circuit::BeamSplitter_Rx namedBs(symbol("t"), number(0), number(0), number(0), number(0));
    EXPECT_EQ(namedBs.describe(), "BeamSplitter_Rx(\"t\",0,0,0,0)");
    Circuit::BeamSplitter_Rx anonymousBs(symbol(""), number(0), number(0), number(0), number(0));
    // An anonymous symbol prints as nothing between its delimiters.
    EXPECT_EQ(anonymousBs.describe(), "BeamSplitter_Rx(,0,0,0,0)");
}

TEST(BeamSplitterTest, DescribeIgnoresSettingsOfTargetStream) {
    Circuit::BeamSplitter_Ry bs(kPi);
    std::ostringstream os;
    os << std::fixed;
    // These settings would change 3.14159 if describe() wrote straight into this stream.
    os.precision(12);
    os << bs;
    EXPECT_EQ(os.str(), "BeamSplitter_Ry(3.14159,0,0,0,0)");
}

TEST(BeamSplitterTest, UnsetThetaThrowsUntilVariableSet) {
    Circuit::BeamSplitter_H bs(symbol("t"), number(0), number(0), number(0), number(0));
    // Requires std::runtime_error itself, not a subclass, with this exact text.
    expectThrowWithMessage<std::runtime_error>([&] { (void)bs.unitary(); },
                                               "Parameter has no value");
    // "u" names no variable, so the call fails and theta stays unset.
    EXPECT_FALSE(bs.setVariableValue("u", 1.0));
    EXPECT_TRUE(bs.setVariableValue("t", 1.0));
    EXPECT_EQ(bs.unitary(), expectedCore("H", 1.0));
}

TEST(BeamSplitterTest, SharedNameFormsOneVariable) {
    auto t1 = symbol("t");
    auto t2 = symbol("t");
    // Two separate Parameter objects named "t" join one variable group.
    Circuit::BeamSplitter_Rx bs(t1, t2, number(0), number(0), number(0));
    EXPECT_EQ(bs.variableCount(), 1u);
    // Two values for one group are rejected before any write, so neither symbol gets a value.
    EXPECT_FALSE(bs.setAllVariableValues({1.0, 2.0}));
    EXPECT_FALSE(t1->hasValue());
    EXPECT_FALSE(t2->hasValue());
    EXPECT_TRUE(bs.setAllVariableValues({1.0}));
    EXPECT_EQ(t1->value(), 1.0);
    EXPECT_EQ(t2->value(), 1.0);
    // variableCount counts only groups still lacking a value, so it drops to zero once both
    // symbols are set.
    EXPECT_EQ(bs.variableCount(), 0u);
    // Valued groups still take a value each.
    EXPECT_TRUE(bs.setAllVariableValues({3.0}));
    EXPECT_EQ(t2->value(), 3.0);
}

TEST(BeamSplitterTest, VariablesInOrderOfFirstAppearance) {
    // Groups follow the order in which they first appear among the parameters, not alphabetical
    // order: "b" at theta takes values[0].
    Circuit::BeamSplitter_Rx bs(symbol("b"), symbol("a"), number(0), number(0), number(0));
    ASSERT_TRUE(bs.setAllVariableValues({1.0, 2.0}));
    EXPECT_EQ(bs.theta()->value(), 1.0);
    EXPECT_EQ(bs.phi(ABeamSplitter::TopLeft)->value(), 2.0);
}

TEST(BeamSplitterTest, ParametersAreSharedNotCopied) {
    auto theta = symbol("t");
    Circuit::BeamSplitter_Ry bs(theta, number(0), number(0), number(0), number(0));
    // The splitter holds the caller's pointer, so a value set afterwards reaches unitary().
    EXPECT_EQ(bs.theta(), theta);
    theta->setValue(0.4);
    EXPECT_EQ(bs.unitary(), expectedCore("Ry", 0.4));
}

TEST(BeamSplitterTest, EmptyParameterPointersAreDroppedAndAccessIsBounded) {
    // The four empty pointers are dropped and only theta remains at index 0. Reading a phase at
    // index 1, and so unitary() and describe(), throws std::out_of_range.
    Circuit::BeamSplitter_Rx bs(number(1.0), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(bs.parameters().size(), 1u);
    EXPECT_THROW((void)bs.phi(ABeamSplitter::TopLeft), std::out_of_range);
    EXPECT_THROW((void)bs.unitary(), std::out_of_range);
    EXPECT_THROW((void)bs.describe(), std::out_of_range);
    Circuit::BeamSplitter_Rx full(1.0);
    // An index past the enumerators is still caught by the bounds check in at().
    EXPECT_THROW((void)full.phi(static_cast<ABeamSplitter::PhaseLocation>(5)), std::out_of_range);
}

TEST(BeamSplitterTest, CloneOfAnonymousThetaIsIndependent) {
    Circuit::BeamSplitter_Rx source(symbol(""), number(0), number(0), number(0), number(0));
    auto copy = source.clone();
    EXPECT_EQ(copy->variableCount(), 1u);
    ASSERT_TRUE(copy->setAllVariableValues({0.5}));
    EXPECT_FALSE(source.theta()->hasValue());
    // Once set, the copy's symbolic theta gives the same matrix as a numeric theta of 0.5.
    EXPECT_EQ(copy->unitary(), Circuit::BeamSplitter_Rx(0.5).unitary());
}

TEST(PhaseShifterTest, UnitaryIsPhase) {
    Circuit::PhaseShifter ps(kPi);
    EXPECT_EQ(ps.modeCount(), 1u);
    ComplexMatrix expected(1, 1);
    // cos(pi) is exactly -1 but sin(pi) is a tiny nonzero value, so the imaginary part is taken
    // from std::sin.
    expected(0, 0) = cx(-1.0, std::sin(kPi));
    EXPECT_EQ(ps.unitary(), expected);
    EXPECT_EQ(ps.describe(), "PhaseShifter(3.14159)");
}

TEST(PhaseShifterTest, SymbolicPhase) {
    auto phi = symbol("phi");
    Circuit::PhaseShifter ps(phi);
    EXPECT_EQ(ps.describe(), "PhaseShifter(\"phi\")");
    EXPECT_EQ(ps.phi(), phi);
    EXPECT_THROW((void)ps.unitary(), std::runtime_error);
    EXPECT_EQ(ps.variableCount(), 1u);
    EXPECT_TRUE(ps.setVariableValue("phi", 0.25));
    // std::polar(1.0, 0.25) gives the expected e^{0.25 i}.
    EXPECT_EQ(ps.unitary()(0, 0), std::polar(1.0, 0.25));
    EXPECT_EQ(Circuit::PhaseShifter(symbol("")).describe(), "PhaseShifter()");
}

TEST(PhaseShifterTest, CloneIsIndependent) {
    Circuit::PhaseShifter source(symbol(""));
    auto copy = source.clone();
    EXPECT_NE(copy->parameters()[0], source.parameters()[0]);
    // A cloned anonymous parameter gets a new name, so the two cannot merge into one variable by
    // name.
    EXPECT_NE(copy->parameters()[0]->name(), source.parameters()[0]->name());
    ASSERT_TRUE(copy->setAllVariableValues({1.0}));
    EXPECT_FALSE(source.phi()->hasValue());
}

TEST(PhaseShifterTest, EmptyPointerMakesAccessOutOfRange) {
    Circuit::PhaseShifter ps(ParamPtr{});
    // An empty pointer is dropped, leaving no parameter for phi() to read at index 0.
    EXPECT_TRUE(ps.parameters().empty());
    EXPECT_THROW((void)ps.unitary(), std::out_of_range);
    EXPECT_THROW((void)ps.describe(), std::out_of_range);
}

// Every component reaches the overload of its own class.
class RecordingVisitor : public Circuit::ICircuitVisitor {
   public:
    std::vector<std::string> seen;
    void process(const Circuit::BeamSplitter_Rx&) override { seen.push_back("Rx"); }
    void process(const Circuit::BeamSplitter_Ry&) override { seen.push_back("Ry"); }
    void process(const Circuit::BeamSplitter_H&) override { seen.push_back("H"); }
    void process(const Circuit::PhaseShifter&) override { seen.push_back("PS"); }
    void process(const Circuit::CompositeCircuit&) override { seen.push_back("CC"); }
};

TEST(BeamSplitterTest, AcceptCallsOverloadOfOwnClass) {
    RecordingVisitor v;
    std::vector<std::shared_ptr<Circuit::ACircuit>> parts{
        std::make_shared<Circuit::BeamSplitter_H>(0.1),
        std::make_shared<Circuit::BeamSplitter_Rx>(0.1),
        std::make_shared<Circuit::PhaseShifter>(0.1),
        std::make_shared<Circuit::BeamSplitter_Ry>(0.1)};
    for (const auto& p : parts) p->accept(v);
    // Each recorded name follows the order of parts and comes from its own class's overload, the
    // phase shifter included.
    EXPECT_EQ(v.seen, (std::vector<std::string>{"H", "Rx", "PS", "Ry"}));
}

}  // namespace
