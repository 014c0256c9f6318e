/*
 * Tests of the fidelity problem. Fitness and gradient are checked against closed forms for single
 * components, against central finite differences on random circuits, and bit for bit against the
 * circuit's own unitary. Further tests cover the component summary, the bounds, the constructor's
 * refusals and its unitarity tolerance, the NaN and infinity edge cases, the counters, the stop
 * flag and cloning. The circuit helpers give every free component a symbol of its own ("x0", "x1",
 * ...), so variable j is always the j-th free component and the paths that skip the circuit apply.
 */
#include "optimizer/optimization_problem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "optimizer/mesh_testing.h"

namespace Circuit {
namespace {

using Testing::beamSplitter;
using Testing::number;
using Testing::symbol;

constexpr double kPi = 3.141592653589793;

// An m-mode circuit with one component at position 0, the shape the closed-form tests use.
std::shared_ptr<CompositeCircuit> single(unsigned int m, std::shared_ptr<ACircuit> component) {
    auto circuit = std::make_shared<CompositeCircuit>(m);
    circuit->add(0, std::move(component));
    return circuit;
}

// Central differences of the counted fitness; h balances truncation (h^2) and rounding (eps / h).
std::vector<double> finiteDifferences(const ACircuitOptimizationProblem& problem,
                                      std::vector<double> x) {
    // With h = 1e-5, truncation is about h^2 = 1e-10 and rounding about 1e-16 / 1e-5 = 1e-11, both
    // under the 1e-9 tolerance the gradient test applies.
    const double h = 1e-5;
    std::vector<double> g(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        // x is a private copy, but it is reused across j. Each entry must be restored, or the next
        // derivative would be taken at a shifted point.
        const double saved = x[j];
        x[j] = saved + h;
        // These are counted fitness() calls, so each variable adds two to NfuncEval.
        const double up = problem.fitness(x);
        x[j] = saved - h;
        const double down = problem.fitness(x);
        x[j] = saved;
        g[j] = (up - down) / (2 * h);
    }
    return g;
}

template <typename F>
void expectRuntimeError(F&& f, const std::string& message) {
    Testing::expectThrowWithMessage<std::runtime_error>(std::forward<F>(f), message);
}

// On the identity target, theta = pi/2 gives sin^2(pi/4) = 0.5, and the gradient sin(x)/2 is the
// derivative of sin^2(x/2).
TEST(CircuitOptimizationFidelityTest, BeamSplitterFitnessAndGradientFollowTheFormulas) {
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(2, 2),
                                         single(2, beamSplitter(1, symbol("t"))));
    // The values include negatives and 5.5, beyond pi, so the formulas are tested outside one
    // half-period.
    for (double x : {kPi / 2, 0.3, 2.0, -1.1, 5.5}) {
        EXPECT_NEAR(problem.fitness({x}), std::pow(std::sin(x / 2), 2), 1e-15) << x;
        const std::vector<double> g = problem.gradient({x});
        ASSERT_EQ(g.size(), 1u);
        EXPECT_NEAR(g[0], std::sin(x) / 2, 1e-15) << x;
    }
    EXPECT_NEAR(problem.fitness({kPi / 2}), 0.5, 1e-15);
}

// (1 - cos x)/2 equals sin^2(x/2), so a free phase shifter gives the same fitness and gradient as
// a free beam splitter on this target.
TEST(CircuitOptimizationFidelityTest, PhaseShifterFitnessAndGradientFollowTheFormulas) {
    CircuitOptimization_Fidelity problem(
        ComplexMatrix::Identity(2, 2), single(2, std::make_shared<PhaseShifter>(symbol("p"))));
    for (double x : {kPi / 2, 0.3, 2.0, -1.1, 5.5}) {
        EXPECT_NEAR(problem.fitness({x}), (1 - std::cos(x)) / 2, 1e-15) << x;
        EXPECT_NEAR(problem.gradient({x}).at(0), std::sin(x) / 2, 1e-15) << x;
    }
}

// Free components of every kind, each with its own variable, among fixed beam splitters whose
// fixed phases are not zero: the gradient is exact for all of them.
TEST(CircuitOptimizationFidelityTest, GradientAgreesWithFiniteDifferences) {
    std::mt19937_64 gen(11);
    // Kind 0 is a free phase shifter, 1 to 3 a free beam splitter of that convention, 4 a fixed
    // beam splitter with a numeric angle and four random further arguments.
    std::uniform_int_distribution<int> kindOf(0, 4);
    std::uniform_real_distribution<double> angle(0.0, 2 * kPi);
    for (unsigned int m : {2u, 3u, 5u, 6u}) {
        auto circuit = std::make_shared<CompositeCircuit>(m);
        // A beam splitter starting at position p spans p and p + 1, so p stops at m - 2. For m = 2
        // only 0 is possible. Phase shifters may sit on any mode.
        std::uniform_int_distribution<unsigned int> posOf(0, m - 2);
        std::uniform_int_distribution<unsigned int> modeOf(0, m - 1);
        // Incremented once per free component, so it ends equal to the number of variables, as the
        // assertion below requires.
        int names = 0;
        // 8m components: 16 for m = 2, 48 for m = 6.
        for (int c = 0; c < 8 * static_cast<int>(m); ++c) {
            const int kind = kindOf(gen);
            if (kind == 0) {
                circuit->add(modeOf(gen), std::make_shared<PhaseShifter>(
                                              symbol("x" + std::to_string(names++))));
            } else if (kind == 4) {
                circuit->add(posOf(gen), beamSplitter(1 + c % 3, number(angle(gen)), angle(gen),
                                                      angle(gen), angle(gen), angle(gen)));
            } else {
                circuit->add(posOf(gen),
                             beamSplitter(kind, symbol("x" + std::to_string(names++))));
            }
        }
        CircuitOptimization_Fidelity problem(Testing::randomUnitary(static_cast<int>(m), gen),
                                             circuit);
        ASSERT_EQ(problem.getVariableCount(), static_cast<unsigned int>(names));
        for (int trial = 0; trial < 3; ++trial) {
            const std::vector<double> x = Testing::randomPoint(problem.getVariableCount(), gen);
            const std::vector<double> g = problem.gradient(x);
            const std::vector<double> expected = finiteDifferences(problem, x);
            ASSERT_EQ(g.size(), expected.size());
            for (std::size_t j = 0; j < g.size(); ++j) {
                EXPECT_NEAR(g[j], expected[j], 1e-9) << "m " << m << " variable " << j;
            }
        }
    }
}

// Random circuits of every kind, free and fixed, with and without beam-splitter phases.
std::shared_ptr<CompositeCircuit> randomCircuit(unsigned int m, std::mt19937_64& gen, int& names) {
    // Kind 5 adds a free beam splitter with two random and two zero further arguments, beside the
    // all-random fixed kind 4.
    std::uniform_int_distribution<int> kindOf(0, 5);
    std::uniform_real_distribution<double> angle(0.0, 2 * kPi);
    std::uniform_int_distribution<unsigned int> posOf(0, m - 2);
    auto circuit = std::make_shared<CompositeCircuit>(m);
    for (int c = 0; c < 8 * static_cast<int>(m); ++c) {
        const int kind = kindOf(gen);
        // The convention cycles 1, 2, 3 with c, so fixed and phased splitters appear in every
        // convention.
        const int convention = 1 + c % 3;
        if (kind == 0) {
            // Adding c % 2 lets a phase shifter reach mode m - 1, which posOf alone never gives.
            // For m = 2 it lands on 0 or 1.
            circuit->add(posOf(gen) + c % 2, std::make_shared<PhaseShifter>(
                                                 symbol("x" + std::to_string(names++))));
        } else if (kind == 4) {
            circuit->add(posOf(gen), beamSplitter(convention, number(angle(gen)), angle(gen),
                                                  angle(gen), angle(gen), angle(gen)));
        } else if (kind == 5) {
            circuit->add(posOf(gen), beamSplitter(convention, symbol("x" + std::to_string(names++)),
                                                  angle(gen), 0.0, angle(gen), 0.0));
        } else {
            circuit->add(posOf(gen), beamSplitter(kind, symbol("x" + std::to_string(names++))));
        }
    }
    return circuit;
}

// The optimizer's objective and the counted calls compute the unitary without the circuit; they
// must give the fitness of the circuit's own unitary to the last bit, and one gradient.
TEST(CircuitOptimizationFidelityTest, EvaluationsMatchTheCircuitBitForBit) {
    std::mt19937_64 gen(23);
    for (unsigned int m : {2u, 3u, 4u, 7u}) {
        int names = 0;
        const auto circuit = randomCircuit(m, gen, names);
        CircuitOptimization_Fidelity problem(Testing::randomUnitary(static_cast<int>(m), gen),
                                             circuit);
        for (int trial = 0; trial < 4; ++trial) {
            const std::vector<double> x = Testing::randomPoint(problem.getVariableCount(), gen);
            // The problem shares this circuit, but the expected values come only from the
            // circuit's own unitary(), not from the problem's circuit-free path.
            circuit->setAllVariableValues(x);
            const ComplexMatrix U = circuit->unitary();
            const double expected = problem.computeFitness(U);
            // Starting at -1 makes any entry that evaluate leaves unwritten show up in the
            // comparisons.
            std::vector<double> grad(x.size(), -1.0);
            // Exact equality, not EXPECT_NEAR: the circuit-free unitary must repeat the circuit's
            // operations in the same order.
            EXPECT_EQ(problem.evaluate(x.data(), x.size(), grad.data()), expected) << m;
            EXPECT_EQ(problem.fitness(x), expected) << m;
            // Right after fitness(x), gradient(x) reuses the held unitary; it must still match
            // evaluate's gradient in every bit.
            EXPECT_EQ(problem.gradient(x), grad) << m;
            EXPECT_EQ(problem.computeGradient(problem.generateParameters(x), U), grad) << m;
        }
    }
}

// The workspace holds the unitary of the last counted point. These steps check that a held unitary
// is reused only at the point it was computed for.
TEST(CircuitOptimizationFidelityTest, GradientAfterFitnessAtAnotherPoint) {
    std::mt19937_64 gen(29);
    int names = 0;
    CircuitOptimization_Fidelity problem(Testing::randomUnitary(4, gen),
                                         randomCircuit(4, gen, names));
    const std::vector<double> a = Testing::randomPoint(problem.getVariableCount(), gen);
    const std::vector<double> b = Testing::randomPoint(problem.getVariableCount(), gen);
    std::vector<double> atB(b.size());
    // Reference values at b from the uncounted path.
    const double fitnessAtB = problem.evaluate(b.data(), b.size(), atB.data());
    // Leaves a's unitary in the workspace, so gradient(b) must not reuse it.
    problem.fitness(a);
    EXPECT_EQ(problem.gradient(b), atB);
    problem.fitness(a);
    // evaluate writes b's unitary over a's. The fitness(a) below must then recompute rather than
    // trust a stale record of a.
    problem.evaluate(b.data(), b.size(), atB.data());
    EXPECT_EQ(problem.fitness(b), fitnessAtB);
    EXPECT_NE(problem.fitness(a), fitnessAtB);
    // The counted calls leave their point in the circuit, as the circuit's own unitary shows.
    EXPECT_EQ(problem.computeFitness(problem.generateCircuit({})->unitary()), problem.fitness(a));
}

// Expected kinds 1, 0, 2, 0, 3 are Rx, phase shifter, Ry, phase shifter and H in the enum's codes.
// Positions are the ones passed to add.
TEST(CircuitOptimizationFidelityTest, SummaryRecordsFixedAndFreeComponents) {
    auto circuit = std::make_shared<CompositeCircuit>(3);
    circuit->add(1, beamSplitter(1, number(1.0)));
    circuit->add(2, std::make_shared<PhaseShifter>(symbol("a")));
    circuit->add(0, beamSplitter(2, symbol("b")));
    circuit->add(0, std::make_shared<PhaseShifter>(number(0.25)));
    circuit->add(1, beamSplitter(3, number(2.0)));
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(3, 3), circuit);

    EXPECT_EQ(problem.getModeCount(), 3);
    EXPECT_EQ(problem.getVariableCount(), 2u);
    EXPECT_EQ(problem.getComponentKinds(), (std::vector<int>{1, 0, 2, 0, 3}));
    EXPECT_EQ(problem.getComponentPositions(), (std::vector<int>{1, 2, 0, 0, 1}));
    const std::vector<double>& fixed = problem.getFixedValues();
    ASSERT_EQ(fixed.size(), 5u);
    // A fixed beam splitter stores half of theta: 1.0 gives 0.5 here, and 2.0 gives 1.0 for the
    // last component. A phase shifter keeps phi, so 0.25 stays 0.25.
    EXPECT_EQ(fixed[0], 0.5);
    EXPECT_TRUE(std::isnan(fixed[1]));
    EXPECT_TRUE(std::isnan(fixed[2]));
    EXPECT_EQ(fixed[3], 0.25);
    EXPECT_EQ(fixed[4], 1.0);
    // The NaN slots take x in order. The free beam splitter receives raw 8.0, not half of it,
    // unlike the fixed ones.
    EXPECT_EQ(problem.generateParameters({7.0, 8.0}),
              (std::vector<double>{0.5, 7.0, 8.0, 0.25, 1.0}));
    // Two free components need two entries; one is too short and throws.
    EXPECT_THROW(problem.generateParameters({7.0}), std::out_of_range);
}

// With no variables, x is empty, the parameters hold only the fixed half-angle, and the gradient
// and both bounds are empty.
TEST(CircuitOptimizationFidelityTest, CircuitWithoutVariables) {
    auto circuit = single(2, beamSplitter(1, number(1.0)));
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(2, 2), circuit);
    EXPECT_EQ(problem.getVariableCount(), 0u);
    EXPECT_EQ(problem.generateParameters({}), (std::vector<double>{0.5}));
    EXPECT_TRUE(problem.computeGradient({0.5}, circuit->unitary()).empty());
    const auto bounds = problem.get_bounds();
    EXPECT_TRUE(bounds.first.empty());
    EXPECT_TRUE(bounds.second.empty());
}

TEST(CircuitOptimizationFidelityTest, BoundsAreUnlimited) {
    auto circuit = std::make_shared<CompositeCircuit>(2);
    circuit->add(0, std::make_shared<PhaseShifter>(symbol("a")));
    circuit->add(0, beamSplitter(1, symbol("b")));
    circuit->add(1, std::make_shared<PhaseShifter>(symbol("c")));
    // Three free components give three variables, hence three bounds on each side.
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(2, 2), circuit);
    const double inf = std::numeric_limits<double>::infinity();
    const auto bounds = problem.get_bounds();
    EXPECT_EQ(bounds.first, std::vector<double>(3, -inf));
    EXPECT_EQ(bounds.second, std::vector<double>(3, inf));
}

TEST(CircuitOptimizationFidelityTest, RefusesWhatItCannotOptimize) {
    // A 3-mode circuit holding a 2-mode composite at position 1, which the initializer always
    // refuses.
    const auto nested = [] {
        auto circuit = std::make_shared<CompositeCircuit>(3);
        circuit->add(1, std::make_shared<CompositeCircuit>(2));
        return circuit;
    };
    const auto withEntry = [](int r, int c, std::complex<double> value) {
        ComplexMatrix target = ComplexMatrix::Identity(2, 2);
        target(r, c) = value;
        return target;
    };
    // A beam splitter whose arguments are numbers except for one symbolic phase.
    auto symbolicPhase = std::make_shared<CompositeCircuit>(2);
    symbolicPhase->add(0, std::make_shared<BeamSplitter_Rx>(number(1.0), number(0.0), number(0.0),
                                                            symbol("phase"), number(0.0)));
    struct Case {
        ComplexMatrix target;
        std::shared_ptr<CompositeCircuit> circuit;
        std::string message;
    };
    const Case cases[] = {
        {ComplexMatrix::Identity(3, 2), std::make_shared<CompositeCircuit>(3),
         "Reference must be a unitary matrix"},
        {withEntry(0, 1, {std::nan(""), 0.0}), std::make_shared<CompositeCircuit>(2),
         "Reference must be a unitary matrix"},
        {withEntry(1, 1, {0.0, -std::numeric_limits<double>::infinity()}),
         std::make_shared<CompositeCircuit>(2), "Reference must be a unitary matrix"},
        // Square and finite, but rows or columns of the wrong length.
        {withEntry(1, 1, 0.5), std::make_shared<CompositeCircuit>(2),
         "Reference must be a unitary matrix"},
        {ComplexMatrix::Zero(3, 3), std::make_shared<CompositeCircuit>(3),
         "Reference must be a unitary matrix"},
        // Rows of length 1, columns of squared lengths 1.5 and 0.5.
        {[] {
             ComplexMatrix t = ComplexMatrix::Identity(2, 2);
             t(1, 0) = t(1, 1) = std::sqrt(0.5);
             return t;
         }(),
         std::make_shared<CompositeCircuit>(2), "Reference must be a unitary matrix"},
        // Checked before the components are read, as squareness is.
        {withEntry(1, 1, 0.5), nested(), "Reference must be a unitary matrix"},
        {ComplexMatrix::Identity(3, 3), nested(),
         "Composite circuit is not a valid component for optimization"},
        {ComplexMatrix::Identity(2, 2), std::make_shared<CompositeCircuit>(3),
         "Reference is a 2x2 matrix but the circuit has 3 modes"},
        // The size check comes after the components have been read, so a circuit that no target
        // could fit is named as such whatever target comes with it.
        {ComplexMatrix(0, 0), nested(),
         "Composite circuit is not a valid component for optimization"},
        {ComplexMatrix::Identity(2, 2), symbolicPhase,
         "Beam splitter phases must be numbers for optimization, not variables"},
    };
    // Every case must throw with exactly its message. Where a case carries two faults, this fixes
    // which check runs first.
    for (const Case& c : cases) {
        expectRuntimeError([&] { CircuitOptimization_Fidelity(c.target, c.circuit); }, c.message);
    }
}

// The check reads the squared lengths of rows and columns against 1 within 1e-5, on values alone:
// a unitary scaled just inside passes and just outside fails, whichever of its rows or columns is
// off, and a signed zero is a zero.
TEST(CircuitOptimizationFidelityTest, UnitarityIsDecidedOnRowAndColumnLengths) {
    std::mt19937_64 gen(11);
    const ComplexMatrix u = Testing::randomUnitary(5, gen);
    const auto accepted = [](const ComplexMatrix& target) {
        try {
            CircuitOptimization_Fidelity(target,
                                         std::make_shared<CompositeCircuit>(
                                             static_cast<unsigned int>(target.rows())));
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    // Scaling one row by sqrt(1 + off) makes its squared length 1 + off and moves each column's
    // length by a smaller share. So 0.99e-5 passes and 1.01e-5 fails. Scaling the whole matrix
    // shifts every row and column by off.
    for (const double off : {0.99e-5, -0.99e-5, 1.01e-5, -1.01e-5}) {
        const double scale = std::sqrt(1 + off);
        const bool inside = std::abs(off) < 1e-5;
        ComplexMatrix row = u;
        row.row(2) *= scale;
        ComplexMatrix column = u;
        column.col(3) *= scale;
        EXPECT_EQ(accepted(row), inside) << off;
        EXPECT_EQ(accepted(column), inside) << off;
        EXPECT_EQ(accepted(u * scale), inside) << off;
    }
    // Lengths 1 without being unitary: accepted, and no circuit reaches a fidelity above 1/2.
    EXPECT_TRUE(accepted(ComplexMatrix::Constant(2, 2, std::sqrt(0.5))));
    // Signed zeros beside entries just inside and just outside the tolerance.
    for (const double squared : {1 + 0.99e-5, 1 + 1.01e-5}) {
        // Each diagonal entry's squared modulus equals `squared`, so only the tolerance decides.
        ComplexMatrix plain = ComplexMatrix::Identity(3, 3) * std::sqrt(squared);
        ComplexMatrix signedZeros = plain;
        for (Eigen::Index i = 0; i < 3; ++i) {
            for (Eigen::Index j = 0; j < 3; ++j) {
                if (i != j) signedZeros(i, j) = {-0.0, -0.0};
            }
            signedZeros(i, i).imag(-0.0);
        }
        // Negative zeros, real and imaginary, must not change the verdict from that of the plain
        // matrix.
        EXPECT_EQ(accepted(signedZeros), accepted(plain)) << squared;
        EXPECT_EQ(accepted(plain), squared < 1 + 1e-5) << squared;
    }
}

// With m = 0 the trace is 0 and m^2 is 0, so the fitness is 1 - 0/0, a NaN.
TEST(CircuitOptimizationFidelityTest, EmptyTargetGivesNotANumber) {
    auto circuit = std::make_shared<CompositeCircuit>(0);
    CircuitOptimization_Fidelity problem(ComplexMatrix(0, 0), circuit);
    EXPECT_TRUE(std::isnan(problem.computeFitness(circuit->unitary())));
}

TEST(CircuitOptimizationFidelityTest, InfiniteTracePartGivesMinusInfinity) {
    // |tau|^2 is +inf as soon as one part of tau is infinite, even when the other is not a number.
    const double inf = std::numeric_limits<double>::infinity();
    auto circuit = std::make_shared<CompositeCircuit>(1);
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(1, 1), circuit);
    ComplexMatrix u(1, 1);
    // Against the 1x1 identity the trace is inf, so the fitness is 1 - inf/1 = -inf.
    u(0, 0) = {inf, 0.0};
    EXPECT_EQ(problem.computeFitness(u), -inf);
    ComplexMatrix target(1, 1);
    target(0, 0) = {0.0, 1.0};
    // The target i is conjugated to -i, which moves the imaginary infinity of u into the other
    // part of the product.
    CircuitOptimization_Fidelity imaginary(target, circuit);
    u(0, 0) = {0.0, -inf};
    EXPECT_EQ(imaginary.computeFitness(u), -inf);
}

// Two components share symbol p: one variable but two free components. x cannot fill both slots,
// so generateParameters runs out of entries.
TEST(CircuitOptimizationFidelityTest, SharedVariableCannotBeMapped) {
    auto circuit = std::make_shared<CompositeCircuit>(2);
    circuit->add(0, std::make_shared<PhaseShifter>(symbol("p")));
    circuit->add(1, std::make_shared<PhaseShifter>(symbol("p")));
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(2, 2), circuit);
    EXPECT_EQ(problem.getVariableCount(), 1u);
    EXPECT_THROW(problem.generateParameters({1.0}), std::out_of_range);
}

TEST(CircuitOptimizationFidelityTest, ComputeRejectsMismatchedInputs) {
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(2, 2),
                                         single(2, beamSplitter(1, symbol("t"))));
    // Empty params are shorter than the one component computeAngles reads.
    EXPECT_THROW(problem.computeGradient({}, ComplexMatrix::Identity(2, 2)), std::out_of_range);
    // computeFitness checks that U matches the reference size before the trace is formed.
    expectRuntimeError([&] { problem.computeFitness(ComplexMatrix::Identity(3, 3)); },
                       "Unitary is 3x3 but the reference is 2x2");
}

TEST(CircuitOptimizationFidelityTest, StatisticsCountCountedEvaluationsOnly) {
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(2, 2),
                                         single(2, beamSplitter(1, symbol("t"))));
    // The counters are static and process-wide, so the test compares deltas from this point rather
    // than absolute values.
    const int funcBefore = ACircuitOptimizationProblem::NfuncEval;
    const int gradBefore = ACircuitOptimizationProblem::NgradEval;
    problem.fitness({0.1});
    problem.fitness({0.2});
    problem.gradient({0.3});
    const ComplexMatrix U = problem.generateCircuit({0.4})->unitary();
    // The compute* calls are uncounted: only the two fitness() calls and one gradient() call
    // should register.
    problem.computeFitness(U);
    problem.computeGradient(problem.generateParameters({0.4}), U);
    EXPECT_EQ(ACircuitOptimizationProblem::NfuncEval, funcBefore + 2);
    EXPECT_EQ(ACircuitOptimizationProblem::NgradEval, gradBefore + 1);
    EXPECT_GT(ACircuitOptimizationProblem::timeFuncEval, 0.0);
}

TEST(CircuitOptimizationFidelityTest, RaisedStopFlagStopsALongEvaluation) {
    // Large enough that an evaluation looks at the flag between its components.
    const unsigned int m = 200;
    std::mt19937_64 gen(7);
    // 200 modes with 60 columns give an evaluation long enough to reach a stop check between its
    // components.
    CircuitOptimization_Fidelity problem(Testing::randomUnitary(m, gen), Testing::mesh(m, 60));
    const std::vector<double> x = Testing::randomPoint(problem.getVariableCount(), gen);
    std::vector<double> expected(x.size()), grad(x.size());
    // The reference is taken before any flag is watched.
    const double fitness = problem.evaluate(x.data(), x.size(), expected.data());

    // Raised before the call, so the first check inside the evaluation throws.
    std::atomic<bool> stop{true};
    problem.watchStopFlag(&stop);
    expectRuntimeError([&] { problem.evaluate(x.data(), x.size(), grad.data()); },
                       "Evaluation stopped");
    // A clone is not stopped by its source's flag.
    const auto copy = problem.clone();
    // The copy must reproduce the source's bits, fitness and gradient alike.
    EXPECT_EQ(copy->evaluate(x.data(), x.size(), grad.data()), fitness);
    EXPECT_EQ(grad, expected);
    // Lowered, the flag changes nothing: the same bits as without it.
    stop = false;
    EXPECT_EQ(problem.evaluate(x.data(), x.size(), grad.data()), fitness);
    EXPECT_EQ(grad, expected);
}

// The gradient alone, from a unitary computed while the flag was down: it looks at the flag
// between blocks of rows of its first product (200 modes) and between its components (64 modes,
// too few for the rows, on a mesh of about 19,000 components).
TEST(CircuitOptimizationFidelityTest, RaisedStopFlagStopsALongGradient) {
    for (const auto& [m, columns] : {std::pair{200u, 4u}, std::pair{64u, 300u}}) {
        // Seeding with m gives each case its own reproducible target and point.
        std::mt19937_64 gen(m);
        CircuitOptimization_Fidelity problem(Testing::randomUnitary(static_cast<int>(m), gen),
                                             Testing::mesh(m, columns));
        const std::vector<double> x = Testing::randomPoint(problem.getVariableCount(), gen);
        std::atomic<bool> stop{false};
        problem.watchStopFlag(&stop);
        // Computed while the flag is down. The gradient at the same x reuses this unitary, so only
        // the gradient pass meets the raised flag.
        const double fitness = problem.fitness(x);
        stop = true;
        expectRuntimeError([&] { problem.gradient(x); }, "Evaluation stopped");
        stop = false;
        // A stopped gradient leaves nothing broken: both counted calls at x still work once the
        // flag is lowered.
        EXPECT_EQ(problem.fitness(x), fitness) << m;
        EXPECT_EQ(problem.gradient(x).size(), x.size()) << m;
    }
}

TEST(CircuitOptimizationFidelityTest, CloneOwnsItsCircuit) {
    auto circuit = single(2, beamSplitter(1, symbol("t")));
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(2, 2), circuit);
    // generateCircuit hands back the very circuit passed in, after writing 1.0 into t.
    EXPECT_EQ(problem.generateCircuit({1.0}), circuit);
    const auto copy = problem.clone();
    // Values written into the source's circuit must not freeze the copy's variables.
    EXPECT_NEAR(copy->fitness({kPi / 2}), 0.5, 1e-15);
    EXPECT_NEAR(copy->gradient({kPi / 3}).at(0), std::sin(kPi / 3) / 2, 1e-15);
    // The copy's circuit is a separate object, built from the circuit as it was at construction.
    EXPECT_NE(copy->generateCircuit({0.0}), circuit);
    // The source's circuit still holds t = 1.0, and sin^2(1/2) is the beam-splitter formula at x =
    // 1.
    EXPECT_NEAR(problem.computeFitness(circuit->unitary()), std::pow(std::sin(0.5), 2), 1e-15);
}

}  // namespace
}  // namespace Circuit
