/*
 * Checks CompositeCircuit against hand-built matrices and against its own contract: range checks
 * on add, the order in which components act, merging and sharing of variables, merged versus
 * nested adds, refusal of self-containment, deep copies, describe text and concurrent copying.
 * Small helpers build components around given parameters and capture the out_of_range message of a
 * failed add. A seeded random builder produces circuits together with a reference product of fully
 * embedded m x m matrices, and the last test compares that product with unitary(). Anonymous names
 * are compared only for difference or distinctness, because their numbers depend on the
 * process-wide counter.
 */
#include "circuit/composite_circuit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "circuit/beam_splitter.h"
#include "circuit/circuit_testing.h"
#include "circuit/phase_shifter.h"

namespace {

using Circuit::ACircuit;
using Circuit::CompositeCircuit;
using cx = std::complex<double>;
using ParamPtr = std::shared_ptr<Symb::Parameter>;

using Circuit::Testing::expectThrowWithMessage;
using Circuit::Testing::number;
using Circuit::Testing::symbol;

std::shared_ptr<Circuit::BeamSplitter_Rx> rx(ParamPtr theta) {
    return Circuit::Testing::splitter<Circuit::BeamSplitter_Rx>(std::move(theta));
}

// The phase shifter holds `phi` itself, so a value set later through a composite can be read back
// from the caller's pointer.
std::shared_ptr<Circuit::PhaseShifter> ps(ParamPtr phi) {
    return std::make_shared<Circuit::PhaseShifter>(phi);
}

// Returns the out_of_range message, or an empty string when the add succeeds; any other exception,
// such as invalid_argument, propagates and fails the test.
std::string messageOfAdd(CompositeCircuit& c, unsigned int position,
                         std::shared_ptr<ACircuit> component) {
    try {
        c.add(position, std::move(component));
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "";
}

// One name per variable, taken from the first parameter of each group, in the manager's order;
// tests use this order for setAllVariableValues.
std::vector<std::string> variableNames(const ACircuit& c) {
    std::vector<std::string> out;
    for (const auto& g : c.variableManager().variables()) out.push_back(g.front()->name());
    return out;
}

TEST(CompositeCircuitTest, EmptyCircuitIsIdentity) {
    CompositeCircuit c(3, "");
    EXPECT_EQ(c.modeCount(), 3u);
    EXPECT_EQ(c.componentCount(), 0u);
    EXPECT_EQ(c.unitary(), ComplexMatrix::Identity(3, 3));
    // An empty name drops the ", name: " part of the header line.
    EXPECT_EQ(c.describe(), "[ modes: 3\n]");
    EXPECT_EQ(c.variableCount(), 0u);
    EXPECT_TRUE(c.parameters().empty());
}

TEST(CompositeCircuitTest, ZeroModesGiveEmptyMatrix) {
    CompositeCircuit c(0, "void");
    // A 0-mode composite fits at position 0 because 0 + 0 does not exceed 0; the result is a 0 x 0
    // matrix.
    c.add(0, std::make_shared<CompositeCircuit>(0, ""));
    EXPECT_EQ(c.unitary().size(), 0);
    EXPECT_EQ(c.describe(), "[ modes: 0, name: void\n[ modes: 0\n], h pos: 0\n]");
}

struct RangeCase {
    unsigned int m;
    unsigned int componentModes;  // 1: phase shifter, 2: beam splitter, else a composite
    unsigned int position;
    const char* message;  // empty when the add succeeds
};

// Names each instance in gtest output, for example "2On2Of3" for a 2-mode component at mode 2 of
// 3.
void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.componentModes << "On" << c.position << "Of" << c.m;
}

class CompositeCircuitRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(CompositeCircuitRangeTest, AddChecksRangeWithoutWrapAround) {
    const RangeCase& rc = GetParam();
    CompositeCircuit c(rc.m, "");
    std::shared_ptr<ACircuit> component;
    if (rc.componentModes == 1) {
        component = std::make_shared<Circuit::PhaseShifter>(0.5);
    } else if (rc.componentModes == 2) {
        component = std::make_shared<Circuit::BeamSplitter_Rx>(0.5);
    } else {
        // Any other size gives an empty named composite of that many modes.
        component = std::make_shared<CompositeCircuit>(rc.componentModes, "inner");
    }
    EXPECT_EQ(messageOfAdd(c, rc.position, component), rc.message);
    // A failed add must leave the entry list unchanged, so the count is 0 exactly when a message
    // is expected.
    EXPECT_EQ(c.componentCount(), std::string(rc.message).empty() ? 1u : 0u);
}

// With m = 3, a 2-mode component at 2 needs modes 2 and 3, and 2 + 2 = 4 > 3, so it throws; a
// 1-mode one at 2 fits, since 2 + 1 = 3. At position 4294967295 a 32-bit sum would wrap to a small
// number, yet the add must still be rejected. A 3-mode composite at 0 fills the circuit exactly,
// while a 4-mode one does not fit even at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositeCircuitRangeTest,
    ::testing::Values(RangeCase{3, 2, 2, "Cannot add a 2-mode component on mode 2"},
                      RangeCase{3, 2, 1, ""}, RangeCase{3, 1, 2, ""},
                      RangeCase{3, 1, 3, "Cannot add a 1-mode component on mode 3"},
                      RangeCase{3, 2, 4294967295u,
                                "Cannot add a 2-mode component on mode 4294967295"},
                      RangeCase{3, 1, 4294967295u,
                                "Cannot add a 1-mode component on mode 4294967295"},
                      RangeCase{3, 3, 0, ""},
                      RangeCase{3, 3, 1, "Cannot add a 3-mode component on mode 1"},
                      RangeCase{3, 4, 0, "Cannot add a 4-mode component on mode 0"}));

TEST(CompositeCircuitTest, FailedAddLeavesVariablesUnchanged) {
    CompositeCircuit c(2, "");
    // 1 + 2 = 3 exceeds 2 modes, and the throw comes before any merge, so "t" never reaches the
    // manager.
    EXPECT_THROW(c.add(1, rx(symbol("t"))), std::out_of_range);
    EXPECT_EQ(c.variableManager().symbolCount(), 0u);
    // An empty pointer is rejected with invalid_argument rather than out_of_range.
    EXPECT_THROW(c.add(0, std::shared_ptr<ACircuit>{}), std::invalid_argument);
}

TEST(CompositeCircuitTest, OrderOfComponentsIsOrderOfAction) {
    const double phi = 0.7;
    auto shifter = std::make_shared<Circuit::PhaseShifter>(phi);
    auto splitter = std::make_shared<Circuit::BeamSplitter_Ry>(1.3);
    // d is the phase shifter on mode 0, diag(e^{i phi}, 1).
    ComplexMatrix d = ComplexMatrix::Identity(2, 2);
    d(0, 0) = std::polar(1.0, phi);
    const ComplexMatrix b = splitter->unitary();

    CompositeCircuit shifterFirst(2, "");
    shifterFirst.add(0, shifter).add(0, splitter);
    // The first component added acts first, so it stands rightmost in the product: b * d.
    EXPECT_TRUE(shifterFirst.unitary().isApprox(b * d, 1e-15));

    CompositeCircuit splitterFirst(2, "");
    splitterFirst.add(0, splitter).add(0, shifter);
    EXPECT_TRUE(splitterFirst.unitary().isApprox(d * b, 1e-15));
}

TEST(CompositeCircuitTest, PhaseShifterTouchesOnlyItsRow) {
    CompositeCircuit c(4, "");
    c.add(2, std::make_shared<Circuit::PhaseShifter>(1.0));
    ComplexMatrix expected = ComplexMatrix::Identity(4, 4);
    // Only entry (2,2) changes, to e^{i}, and the matrix is compared exactly, so no other entry
    // may pick up rounding.
    expected(2, 2) = cx(std::cos(1.0), std::sin(1.0));
    EXPECT_EQ(c.unitary(), expected);
}

TEST(CompositeCircuitTest, SharedNameIsOneVariableOfTheComposite) {
    auto a = rx(symbol("t"));
    auto b = rx(symbol("t"));
    CompositeCircuit c(3, "");
    c.add(0, a).add(1, b);
    // Two distinct parameter objects named "t" form a single variable of the composite.
    EXPECT_EQ(c.variableCount(), 1u);
    EXPECT_TRUE(c.setVariableValue("t", 0.9));
    EXPECT_EQ(a->theta()->value(), 0.9);
    EXPECT_EQ(b->theta()->value(), 0.9);
    // Once both values are set the variable is no longer counted, so variableCount counts only
    // variables still without a value.
    EXPECT_EQ(c.variableCount(), 0u);
}

TEST(CompositeCircuitTest, NewNamesOfOneComponentEnterInAscendingOrder) {
    auto bs = std::make_shared<Circuit::BeamSplitter_Rx>(symbol("b"), symbol("a"), number(0),
                                                         number(0), number(0));
    // The component lists its own names in its own order, theta "b" before the top-left phase "a".
    EXPECT_EQ(variableNames(*bs), (std::vector<std::string>{"b", "a"}));
    CompositeCircuit c(2, "");
    c.add(0, bs).add(0, ps(symbol("z"))).add(0, ps(symbol("b"))).add(0, ps(symbol("c")));
    // Names that are new in one add enter sorted, giving "a", "b"; later adds append "z", skip "b"
    // as already present, and append "c", so the whole list is not sorted.
    EXPECT_EQ(variableNames(c), (std::vector<std::string>{"a", "b", "z", "c"}));
    // The values follow that list: a = 1 goes to the top-left phase and b = 2 goes to theta and to
    // the second phase shifter.
    ASSERT_TRUE(c.setAllVariableValues({1, 2, 3, 4}));
    EXPECT_EQ(bs->phi(Circuit::ABeamSplitter::TopLeft)->value(), 1);
    EXPECT_EQ(bs->theta()->value(), 2);
    // A value count that differs from the variable count is refused.
    EXPECT_FALSE(c.setAllVariableValues({1, 2, 3}));
}

TEST(CompositeCircuitTest, MergedAddSharesComponentsAtShiftedPositions) {
    auto inner = std::make_shared<CompositeCircuit>(2, "inner");
    auto p0 = ps(symbol("x"));
    auto p1 = ps(symbol("y"));
    inner->add(0, p0).add(1, p1);

    CompositeCircuit merged(4, "");
    // The entries at 0 and 1 of inner land at 2 and 3, and they are the same objects, not clones.
    merged.add(2, inner, true);
    ASSERT_EQ(merged.componentCount(), 2u);
    EXPECT_EQ(merged.components().front().position, 2u);
    EXPECT_EQ(merged.components().back().position, 3u);
    EXPECT_EQ(merged.components().front().component, p0);
    EXPECT_EQ(merged.components().back().component, p1);
    // Setting "y" writes p1, which inner shares, so inner has only "x" left without a value.
    EXPECT_TRUE(merged.setVariableValue("y", 0.5));
    EXPECT_EQ(p1->phi()->value(), 0.5);
    EXPECT_EQ(inner->variableCount(), 1u);

    CompositeCircuit nested(4, "");
    // Without merge, inner itself becomes the one entry, and its unset "x" is the composite's only
    // free variable.
    nested.add(2, inner, false);
    ASSERT_EQ(nested.componentCount(), 1u);
    EXPECT_EQ(nested.components().front().component, inner);
    EXPECT_EQ(nested.variableCount(), 1u);
}

TEST(CompositeCircuitTest, MergedAddChecksSummedPositionWithoutWrapAround) {
    auto inner = std::make_shared<CompositeCircuit>(3, "");
    inner->add(0, ps(number(0))).add(2, ps(number(0)));
    CompositeCircuit c(4, "");
    // The first entry's position 4294967295 + 0 is checked without wrapping, and the message shows
    // the unwrapped number.
    expectThrowWithMessage<std::out_of_range>([&] { c.add(4294967295u, inner, true); },
                                              "Cannot add a 1-mode component on mode 4294967295");
    EXPECT_EQ(c.componentCount(), 0u);
    // The first entry fits, the second does not: the first stays.
    expectThrowWithMessage<std::out_of_range>([&] { c.add(2, inner, true); },
                                              "Cannot add a 1-mode component on mode 4");
    EXPECT_EQ(c.componentCount(), 1u);
    // Unmerged, the whole 3-mode inner is checked at the given position.
    expectThrowWithMessage<std::out_of_range>([&] { c.add(4294967295u, inner, false); },
                                              "Cannot add a 3-mode component on mode 4294967295");
}

TEST(CompositeCircuitTest, CircuitCannotContainItself) {
    auto outer = std::make_shared<CompositeCircuit>(3, "");
    auto inner = std::make_shared<CompositeCircuit>(3, "");
    outer->add(0, inner);
    // Adding outer to itself, outer into inner (which outer already holds), and inner to itself
    // must each throw.
    for (auto [target, component] :
         {std::pair{outer, outer}, std::pair{inner, outer}, std::pair{inner, inner}}) {
        expectThrowWithMessage<std::invalid_argument>([&] { target->add(0, component); },
                                                      "Cannot add a circuit to itself");
    }
    // The throws leave both circuits as they were, and outer still computes a plain identity.
    EXPECT_EQ(outer->componentCount(), 1u);
    EXPECT_EQ(inner->componentCount(), 0u);
    EXPECT_EQ(outer->unitary(), ComplexMatrix::Identity(3, 3));
}

TEST(CompositeCircuitTest, MergingItselfDoublesItsEntries) {
    auto c = std::make_shared<CompositeCircuit>(2, "");
    c->add(0, rx(number(0.3))).add(1, ps(number(0.2)));
    // The test requires the merge to add only the two entries present before the call, giving 4
    // entries rather than growing without end.
    c->add(0, c, true);
    EXPECT_EQ(c->componentCount(), 4u);
}

TEST(CompositeCircuitTest, CopyIsIndependentAndEqual) {
    CompositeCircuit source(3, "src");
    auto inner = std::make_shared<CompositeCircuit>(2, "");
    inner->add(0, ps(symbol("")));
    // The free variables are "t" and the anonymous phase inside inner; the numeric 0.4 adds none,
    // hence 2 below.
    source.add(0, rx(symbol("t"))).add(1, inner).add(2, ps(number(0.4)));
    CompositeCircuit copy(source);
    EXPECT_EQ(copy.name(), "src");
    EXPECT_EQ(copy.componentCount(), 3u);
    EXPECT_EQ(copy.variableCount(), 2u);
    auto s = source.components().begin();
    for (const auto& entry : copy.components()) {
        EXPECT_EQ(entry.position, s->position);
        // Every component is a different object from the source's.
        EXPECT_NE(entry.component, s->component);
        ++s;
    }
    EXPECT_EQ(variableNames(copy)[0], "t");
    EXPECT_NE(variableNames(copy)[1], variableNames(source)[1]);  // anonymous renamed
    // With equal values in both circuits, the matrices must match exactly.
    ASSERT_TRUE(source.setAllVariableValues({0.1, 0.2}));
    ASSERT_TRUE(copy.setAllVariableValues({0.1, 0.2}));
    EXPECT_EQ(copy.unitary(), source.unitary());
    // A value set in the copy must not reach the source's parameter, which stays at 0.1, and the
    // matrices then differ.
    ASSERT_TRUE(copy.setVariableValue("t", 1.5));
    EXPECT_EQ(source.components().front().component->parameters()[0]->value(), 0.1);
    EXPECT_NE(copy.unitary(), source.unitary());

    auto cloned = std::dynamic_pointer_cast<CompositeCircuit>(source.clone());
    ASSERT_TRUE(cloned);
    // With values set, parameters print as numbers, so the clone's new anonymous names do not
    // affect describe.
    EXPECT_EQ(cloned->describe(), source.describe());
}

TEST(CompositeCircuitTest, DescribeListsEntriesAndNests) {
    CompositeCircuit mzi(2, "mzi");
    mzi.add(0, std::make_shared<Circuit::PhaseShifter>(0.5))
        .add(0, std::make_shared<Circuit::BeamSplitter_Rx>(1.0));
    // Values use the stream's default formatting, so 1.0 prints as "1"; the splitter's extra
    // parameters print as 0.
    EXPECT_EQ(mzi.describe(),
              "[ modes: 2, name: mzi\nPhaseShifter(0.5), h pos: 0\n"
              "BeamSplitter_Rx(1,0,0,0,0), h pos: 0\n]");

    auto inner = std::make_shared<CompositeCircuit>(1, "");
    inner->add(0, ps(symbol("phi")));
    CompositeCircuit outer(3, "");
    outer.add(0, std::make_shared<Circuit::BeamSplitter_H>(0.25)).add(1, inner);
    std::ostringstream os;
    // Streaming gives the describe text; a nested composite appears as its own bracketed block
    // followed by its position, and an unset named symbol prints quoted.
    os << outer;
    EXPECT_EQ(os.str(),
              "[ modes: 3\nBeamSplitter_H(0.25,0,0,0,0), h pos: 0\n"
              "[ modes: 1\nPhaseShifter(\"phi\"), h pos: 0\n], h pos: 1\n]");
}

TEST(CompositeCircuitTest, UnsetParameterFailsUnitary) {
    CompositeCircuit c(2, "");
    c.add(0, rx(number(0.1))).add(1, ps(symbol("p")));
    // unitary() passes on the error of reading the unset "p".
    expectThrowWithMessage<std::runtime_error>([&] { (void)c.unitary(); },
                                               "Parameter has no value");
}

TEST(CompositeCircuitTest, ConcurrentCopiesOfOneSourceDrawDistinctNames) {
    auto source = std::make_shared<CompositeCircuit>(4, "");
    // Fifty anonymous splitters at modes 0, 1 and 2 in turn; each fits in 4 modes.
    for (unsigned int i = 0; i < 50; ++i) source->add(i % 3, rx(symbol("")));
    constexpr int kThreads = 4;
    std::vector<std::shared_ptr<CompositeCircuit>> copies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own slot of copies, and the shared counter gives every
        // copied anonymous parameter a new number.
        threads.emplace_back([&copies, &source, t] {
            copies[static_cast<std::size_t>(t)] = std::make_shared<CompositeCircuit>(*source);
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> names;
    for (const auto& c : copies) {
        ASSERT_EQ(c->variableCount(), 50u);
        for (const auto& n : variableNames(*c)) names.insert(n);
    }
    // 4 copies x 50 renamed parameters must give 200 different names.
    EXPECT_EQ(names.size(), std::size_t{kThreads * 50});
}

// A circuit with components of more than two modes takes the general block path.
TEST(CompositeCircuitTest, NestedCompositeActsOnItsBlock) {
    auto inner = std::make_shared<CompositeCircuit>(3, "");
    inner->add(0, std::make_shared<Circuit::BeamSplitter_H>(0.4))
        .add(1, std::make_shared<Circuit::BeamSplitter_Ry>(1.4))
        .add(2, std::make_shared<Circuit::PhaseShifter>(0.3));
    CompositeCircuit outer(5, "");
    outer.add(0, std::make_shared<Circuit::BeamSplitter_Rx>(2.0)).add(1, inner);
    ComplexMatrix embedded = ComplexMatrix::Identity(5, 5);
    // inner sits at mode 1, so its 3 x 3 matrix fills rows and columns 1 to 3 of 5.
    embedded.block(1, 1, 3, 3) = inner->unitary();
    ComplexMatrix first = ComplexMatrix::Identity(5, 5);
    first.block(0, 0, 2, 2) = Circuit::BeamSplitter_Rx(2.0).unitary();
    // The splitter on modes 0 and 1 acts first, so it stands on the right.
    EXPECT_TRUE(outer.unitary().isApprox(embedded * first, 1e-14));
}

// Random circuits against products of fully embedded m x m matrices, built here without the
// block update under test.
class RandomCircuitBuilder {
   public:
    explicit RandomCircuitBuilder(std::uint32_t seed) : _gen(seed) {}

    // Returns the circuit and, through `reference`, the product of its embedded matrices.
    std::shared_ptr<CompositeCircuit> build(unsigned int m, int depth, ComplexMatrix& reference) {
        // A circuit with no components leaves reference as the identity.
        auto c = std::make_shared<CompositeCircuit>(m, "r");
        reference = ComplexMatrix::Identity(m, m);
        // Between 0 and 12 components.
        std::uniform_int_distribution<int> count(0, 12);
        const int n = count(_gen);
        for (int i = 0; i < n; ++i) {
            std::shared_ptr<ACircuit> component;
            ComplexMatrix block;
            // Kind 4, a nested composite, is drawn only while depth > 0, which ends the recursion
            // after depth levels.
            const int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 4 : 3)(_gen);
            if (kind == 4 && m >= 1) {
                const unsigned int k = std::uniform_int_distribution<unsigned int>(1, m)(_gen);
                // The nested circuit's block is the recursive reference product, not its own
                // unitary(), so the check stays independent of the code under test.
                component = build(k, depth - 1, block);
            } else if (kind == 0 || m < 2) {
                const double phi = angle();
                component = std::make_shared<Circuit::PhaseShifter>(phi);
                block = ComplexMatrix::Constant(1, 1, std::polar(1.0, phi));
            } else {
                component = beamSplitter(kind, block);
            }
            const unsigned int k = component->modeCount();
            if (k > m) continue;
            // pos ranges over 0 to m - k, so every add here fits.
            const unsigned int pos = std::uniform_int_distribution<unsigned int>(0, m - k)(_gen);
            c->add(pos, component);
            ComplexMatrix embedded = ComplexMatrix::Identity(m, m);
            embedded.block(pos, pos, k, k) = block;
            // Multiplying on the left makes later components act after earlier ones.
            reference = embedded * reference;
        }
        return c;
    }

   private:
    // Angles range over more than a full turn in each direction.
    double angle() { return std::uniform_real_distribution<double>(-7.0, 7.0)(_gen); }

    // The reference block is out * core * in: the input phases tl and bl act first, then the core
    // rotation at half-angle t/2, then the output phases tr and br. For t = pi, c = 0 and s = 1,
    // so the Rx core is [[0, i], [i, 0]].
    std::shared_ptr<ACircuit> beamSplitter(int kind, ComplexMatrix& block) {
        const double t = angle(), tl = angle(), bl = angle(), tr = angle(), br = angle();
        const double c = std::cos(t / 2), s = std::sin(t / 2);
        ComplexMatrix core(2, 2);
        std::shared_ptr<ACircuit> bs;
        if (kind == 1) {
            core << c, cx(0, s), cx(0, s), c;
            bs = Circuit::Testing::splitter<Circuit::BeamSplitter_Rx>(number(t), tl, bl, tr, br);
        } else if (kind == 2) {
            core << c, -s, s, c;
            bs = Circuit::Testing::splitter<Circuit::BeamSplitter_Ry>(number(t), tl, bl, tr, br);
        } else {
            core << c, s, s, -c;
            bs = Circuit::Testing::splitter<Circuit::BeamSplitter_H>(number(t), tl, bl, tr, br);
        }
        ComplexMatrix in = ComplexMatrix::Zero(2, 2);
        in(0, 0) = std::polar(1.0, tl);
        in(1, 1) = std::polar(1.0, bl);
        ComplexMatrix out = ComplexMatrix::Zero(2, 2);
        out(0, 0) = std::polar(1.0, tr);
        out(1, 1) = std::polar(1.0, br);
        block = out * core * in;
        return bs;
    }

    std::mt19937 _gen;
};

TEST(CompositeCircuitTest, RandomCircuitsMatchEmbeddedProductsAndAreUnitary) {
    RandomCircuitBuilder builder(20261214);
    for (int trial = 0; trial < 200; ++trial) {
        // m cycles through 1 to 9, with nesting at most 2 levels deep.
        const unsigned int m = 1 + static_cast<unsigned int>(trial % 9);
        ComplexMatrix reference;
        auto c = builder.build(m, 2, reference);
        const ComplexMatrix u = c->unitary();
        ASSERT_EQ(u.rows(), m);
        // Largest entry-wise difference from the reference.
        const double productError = (u - reference).cwiseAbs().maxCoeff();
        // U^H U must be the identity up to rounding.
        const double unitarityError =
            (u.adjoint() * u - ComplexMatrix::Identity(m, m)).cwiseAbs().maxCoeff();
        EXPECT_LT(productError, 1e-12) << c->describe();
        EXPECT_LT(unitarityError, 1e-12) << c->describe();
        // A deep copy gives the same matrix bit for bit.
        EXPECT_EQ(CompositeCircuit(*c).unitary(), u);
    }
}

}  // namespace
