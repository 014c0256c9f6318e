/*
 * Tests CircuitOptimizer end to end on one-splitter circuits and small meshes. It covers whole
 * runs that succeed or fail, the number of trials started, interrupts that stop trials between and
 * inside evaluations, the Result's tie rule, the objective wrapper and the random start points.
 * Three subclasses wrap the fidelity problem: one counts clones and can fail, one slows every
 * evaluation, and one blocks until the stop flag rises. Their counters are static or file-level,
 * so each test resets the ones it reads before running.
 */
#include "optimizer/circuit_optimizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "optimizer/mesh_testing.h"

namespace Circuit {
namespace {

using Testing::beamSplitter;
using Testing::number;
using Testing::symbol;

// Incremented once per trial, since each trial clones the master problem once; the trial-count
// test resets it before its run.
std::atomic<int> clonesMade{0};

// Counts the trials (each clones the master problem once) and can make every evaluation throw,
// counted or the objective's.
class CountingProblem : public CircuitOptimization_Fidelity {
   public:
    CountingProblem(const ComplexMatrix& reference, std::shared_ptr<CompositeCircuit> mesh,
                    bool fail = false)
        : CircuitOptimization_Fidelity(reference, std::move(mesh)), failing(fail) {}

    std::unique_ptr<ACircuitOptimizationProblem> clone() const override {
        // Trials clone on their own threads, hence the atomic counter.
        ++clonesMade;
        return std::unique_ptr<ACircuitOptimizationProblem>(new CountingProblem(*this));
    }

    std::vector<double> computeGradient(const std::vector<double>& params,
                                        const ComplexMatrix& U) const override {
        // Throws like evaluate, so a failing problem fails through either entry point.
        if (failing) throw std::logic_error("evaluation failed");
        return CircuitOptimization_Fidelity::computeGradient(params, U);
    }

    double evaluate(const double* x, std::size_t n, double* grad) const override {
        // Thrown inside NLopt's callback: the trial parks it, forces NLopt to stop, rethrows it on
        // its own thread, and the exception ends only that trial's future.
        if (failing) throw std::logic_error("evaluation failed");
        return CircuitOptimization_Fidelity::evaluate(x, n, grad);
    }

   private:
    // Private, so copies arise only through clone, which carries failing over.
    CountingProblem(const CountingProblem& other) = default;
    bool failing;
};

// Evaluations that take a millisecond each, counted across trials; those that begin when the
// run's stop flag is already up are also counted on their own.
class SlowProblem : public CircuitOptimization_Fidelity {
   public:
    using CircuitOptimization_Fidelity::CircuitOptimization_Fidelity;

    std::unique_ptr<ACircuitOptimizationProblem> clone() const override {
        return std::unique_ptr<ACircuitOptimizationProblem>(new SlowProblem(*this));
    }

    double evaluate(const double* x, std::size_t n, double* grad) const override {
        // Several trials evaluate at once, hence the atomic counter.
        ++evaluations;
        bool stopped = false;
        try {
            // Catching std::runtime_error marks an evaluation that began with the stop flag
            // already up; the evaluation still runs on afterwards.
            throwIfStopped();
        } catch (const std::runtime_error&) {
            stopped = true;
        }
        if (stopped) ++startedAfterStop;
        // The millisecond keeps the trials busy long enough for five interrupt calls, which come
        // at most 10 ms apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return CircuitOptimization_Fidelity::evaluate(x, n, grad);
    }

    static std::atomic<int> evaluations;
    static std::atomic<int> startedAfterStop;

   private:
    SlowProblem(const SlowProblem& other) = default;
};

std::atomic<int> SlowProblem::evaluations{0};
std::atomic<int> SlowProblem::startedAfterStop{0};

// One evaluation that lasts until the trial's stop flag rises, as one on a thousand modes lasts
// seconds; it gives up after ten seconds, so that a trial whose flag is never watched fails the
// test instead of hanging it.
class StuckProblem : public CircuitOptimization_Fidelity {
   public:
    using CircuitOptimization_Fidelity::CircuitOptimization_Fidelity;

    std::unique_ptr<ACircuitOptimizationProblem> clone() const override {
        return std::unique_ptr<ACircuitOptimizationProblem>(new StuckProblem(*this));
    }

    double evaluate(const double* x, std::size_t n, double* grad) const override {
        // The ten-second deadline ends the loop if the flag is never seen, so the evaluation
        // returns normally and the test fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                throwIfStopped();
            } catch (const std::runtime_error&) {
                stoppedInside = true;
                // Rethrown so the trial ends inside evaluate. optimize still passes on the
                // interrupt's exception, not this one.
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return CircuitOptimization_Fidelity::evaluate(x, n, grad);
    }

    static std::atomic<bool> stoppedInside;

   private:
    StuckProblem(const StuckProblem& other) = default;
};

std::atomic<bool> StuckProblem::stoppedInside{false};

// A two-mode circuit with one beam splitter, on mode 0, whose angle is theta.
std::shared_ptr<CompositeCircuit> oneSplitter(std::shared_ptr<Symb::Parameter> theta) {
    auto circuit = std::make_shared<CompositeCircuit>(2);
    circuit->add(0, beamSplitter(1, std::move(theta)));
    return circuit;
}

// A numeric angle gives a fixed target that the symbolic splitter reaches at theta = 1.0.
ComplexMatrix splitterUnitary(double theta) { return oneSplitter(number(theta))->unitary(); }

// Same slot count as optimize uses: hardware_concurrency, with 0 read as 1.
unsigned int hardwareSlots() {
    const unsigned int n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

template <typename F>
void expectNoTrialConverged(F&& f) {
    Testing::expectThrowWithMessage<std::runtime_error>(std::forward<F>(f),
                                                        "Circuit optimizer: No trial converged.");
}

TEST(CircuitOptimizerTest, ZeroTrialsConvergeNowhere) {
    auto circuit = oneSplitter(symbol("t"));
    CircuitOptimizer optimizer(
        std::make_unique<CircuitOptimization_Fidelity>(splitterUnitary(1.0), circuit));
    // Zero trials start nothing, so convergedTrials stays 0 and optimize throws. The reset result
    // keeps fitness 1.0.
    expectNoTrialConverged([&] { optimizer.optimize(0); });
    EXPECT_EQ(optimizer.getResult().getFitness(), 1.0);
}

TEST(CircuitOptimizerTest, FitsOneBeamSplitter) {
    auto circuit = oneSplitter(symbol("t"));
    auto problem = std::make_unique<CircuitOptimization_Fidelity>(splitterUnitary(1.0), circuit);
    const ACircuitOptimizationProblem& view = *problem;
    CircuitOptimizer optimizer(std::move(problem));
    EXPECT_EQ(optimizer.getThreshold(), 1e-6);
    EXPECT_EQ(optimizer.getMaxTimePerTrial(), 600.0);
    EXPECT_EQ(optimizer.getMaxEvalPerTrial(), 1000);
    // Checks the defaults first, then up to four trials; optimize returns true because the best
    // fitness falls below 1e-6.
    ASSERT_TRUE(optimizer.optimize(4));
    const double best = optimizer.getResult().getFitness();
    EXPECT_LT(best, 1e-6);
    ASSERT_EQ(optimizer.getResult().getParameters().size(), 1u);

    const auto bestCircuit = optimizer.generateBestCircuit();
    // generateBestCircuit returns a new CompositeCircuit, never the problem's own pointer.
    EXPECT_NE(bestCircuit, circuit);
    // The problem now belongs to the optimizer; the reference still reaches it to score the copy.
    EXPECT_DOUBLE_EQ(view.computeFitness(bestCircuit->unitary()), best);
    // The master circuit holds the same values as the copy.
    EXPECT_EQ(circuit->unitary(), bestCircuit->unitary());
}

TEST(CircuitOptimizerTest, FitsMeshesToReachableTargets) {
    std::mt19937_64 gen(5);
    for (unsigned int m : {4u, 6u}) {
        auto source = Testing::mesh(m);
        // The target is made by the same mesh shape with random values, so an exact fit exists.
        source->setAllVariableValues(Testing::randomPoint(source->variableCount(), gen));
        const ComplexMatrix target = source->unitary();
        auto problem = std::make_unique<CircuitOptimization_Fidelity>(target, Testing::mesh(m));
        const ACircuitOptimizationProblem& view = *problem;
        CircuitOptimizer optimizer(std::move(problem));
        EXPECT_TRUE(optimizer.optimize(4)) << m;
        EXPECT_LT(optimizer.getResult().getFitness(), 1e-6) << m;
        EXPECT_LT(view.computeFitness(optimizer.generateBestCircuit()->unitary()), 1e-6) << m;
        // A second run works on fresh copies although the first wrote its values into the circuit.
        EXPECT_TRUE(optimizer.optimize(2)) << m;
        EXPECT_LT(view.computeFitness(optimizer.generateBestCircuit()->unitary()), 1e-6) << m;
    }
}

TEST(CircuitOptimizerTest, UnmappableCircuitsConvergeNowhere) {
    // The only parameter is numeric, leaving no variable to fit, and no trial converges.
    CircuitOptimizer fixed(std::make_unique<CircuitOptimization_Fidelity>(
        splitterUnitary(1.0), oneSplitter(number(0.5))));
    expectNoTrialConverged([&] { fixed.optimize(2); });

    auto shared = std::make_shared<CompositeCircuit>(2);
    shared->add(0, std::make_shared<PhaseShifter>(symbol("p")));
    // Both shifters share the name "p", so they form one variable; against the identity no trial
    // converges, and the result stays at 1.0.
    shared->add(1, std::make_shared<PhaseShifter>(symbol("p")));
    CircuitOptimizer sharing(
        std::make_unique<CircuitOptimization_Fidelity>(ComplexMatrix::Identity(2, 2), shared));
    expectNoTrialConverged([&] { sharing.optimize(2); });
    EXPECT_EQ(sharing.getResult().getFitness(), 1.0);
}

TEST(CircuitOptimizerTest, FailingEvaluationsEndTheirTrialsOnly) {
    CircuitOptimizer optimizer(std::make_unique<CountingProblem>(
        splitterUnitary(1.0), oneSplitter(symbol("t")), true));
    // Each of the three trials throws in evaluate. Their exceptions are dropped with the futures,
    // so optimize reports no convergence instead of the logic_error.
    expectNoTrialConverged([&] { optimizer.optimize(3); });
    // The optimizer stays usable.
    expectNoTrialConverged([&] { optimizer.optimize(1); });
}

struct Interrupted {};

TEST(CircuitOptimizerTest, InterruptStopsEveryTrialAndPassesItsException) {
    std::mt19937_64 gen(13);
    CircuitOptimizer optimizer(
        std::make_unique<SlowProblem>(Testing::randomUnitary(4, gen), Testing::mesh(4)));
    // Out of reach, and no limits: only the interrupt ends this run.
    optimizer.setThreshold(-1.0);
    optimizer.setMaxEvalPerTrial(0);
    optimizer.setMaxTimePerTrial(0.0);
    SlowProblem::evaluations = 0;
    SlowProblem::startedAfterStop = 0;
    int calls = 0;
    int evaluationsAtInterrupt = 0;
    // A million trials keep toStart positive, so the first loop ends only when the interrupt
    // throws.
    EXPECT_THROW(optimizer.optimize(1000000,
                                    [&] {
                                        // The fifth call throws, after four waits of up to 10 ms
                                        // each, so evaluations have already begun.
                                        if (++calls < 5) return;
                                        evaluationsAtInterrupt = SlowProblem::evaluations;
                                        throw Interrupted{};
                                    }),
                 Interrupted);
    EXPECT_EQ(calls, 5);
    EXPECT_GT(evaluationsAtInterrupt, 0);
    // The trials go on evaluating while the exception leaves the hook, which takes milliseconds
    // on a loaded machine; from the moment the run's flag rises, each trial starts at most the
    // evaluation that had passed its look at the flag, and all have ended when optimize throws.
    EXPECT_LE(SlowProblem::startedAfterStop.load(), static_cast<int>(hardwareSlots()));
    const int after = SlowProblem::evaluations;
    // Any trial still running would add about 20 evaluations in this sleep, at one per
    // millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(SlowProblem::evaluations.load(), after);
    // Still usable.
    optimizer.setThreshold(2.0);
    EXPECT_TRUE(optimizer.optimize(1));
}

TEST(CircuitOptimizerTest, InterruptStopsATrialInsideItsEvaluation) {
    CircuitOptimizer optimizer(
        std::make_unique<StuckProblem>(splitterUnitary(1.0), oneSplitter(symbol("t"))));
    StuckProblem::stoppedInside = false;
    // The interrupt throws on its first call, within 10 ms, while the single evaluation is still
    // blocked; only the atomic stop flag can end it.
    EXPECT_THROW(optimizer.optimize(1, [] { throw Interrupted{}; }), Interrupted);
    EXPECT_TRUE(StuckProblem::stoppedInside);
}

TEST(CircuitOptimizerTest, InterruptThatNeverThrowsChangesNothing) {
    auto circuit = oneSplitter(symbol("t"));
    CircuitOptimizer optimizer(
        std::make_unique<CircuitOptimization_Fidelity>(splitterUnitary(1.0), circuit));
    int calls = 0;
    // An interrupt that returns normally only runs between waits and leaves the run as it would be
    // without one.
    EXPECT_TRUE(optimizer.optimize(40, [&] { ++calls; }));
    EXPECT_LT(optimizer.getResult().getFitness(), 1e-6);
}

TEST(CircuitOptimizerTest, EvaluationLimitStopsTrialsUnconverged) {
    CircuitOptimizer optimizer(std::make_unique<CircuitOptimization_Fidelity>(
        splitterUnitary(1.0), oneSplitter(symbol("t"))));
    optimizer.setThreshold(-1.0);
    // One evaluation per trial ends each trial at its evaluation limit, which is not a convergence
    // result, so optimize throws.
    optimizer.setMaxEvalPerTrial(1);
    expectNoTrialConverged([&] { optimizer.optimize(2); });
}

struct TrialCountCase {
    unsigned int maxTrials;
    double threshold;
};

void PrintTo(const TrialCountCase& c, std::ostream* os) {
    *os << c.maxTrials << " trials, threshold " << c.threshold;
}

class CircuitOptimizerTrialCountTest : public ::testing::TestWithParam<TrialCountCase> {};

TEST_P(CircuitOptimizerTrialCountTest, StartsTheExpectedNumberOfTrials) {
    const TrialCountCase c = GetParam();
    CircuitOptimizer optimizer(
        std::make_unique<CountingProblem>(splitterUnitary(1.0), oneSplitter(symbol("t"))));
    optimizer.setThreshold(c.threshold);
    clonesMade = 0;
    // True exactly when the best fitness lies strictly below the threshold.
    EXPECT_EQ(optimizer.optimize(c.maxTrials), c.threshold > 1.0);
    // An unreachable threshold lets every trial run; one above 1.0 stops after the first pass.
    const unsigned int expected =
        c.threshold > 1.0 ? std::min(c.maxTrials, hardwareSlots()) : c.maxTrials;
    EXPECT_EQ(clonesMade.load(), static_cast<int>(expected));
}

// Covers one, a few and more trials than typical thread counts, each with an unreachable and an
// immediately met threshold.
INSTANTIATE_TEST_SUITE_P(Table, CircuitOptimizerTrialCountTest,
                         ::testing::Values(TrialCountCase{1, -1.0}, TrialCountCase{5, -1.0},
                                           TrialCountCase{20, -1.0}, TrialCountCase{1, 2.0},
                                           TrialCountCase{40, 2.0}));

TEST(CircuitOptimizerTest, BestFitnessEqualToTheThresholdIsNoSuccess) {
    // Against the swap, a phase on mode 0 leaves the trace at 0: the fitness is 1.0 everywhere.
    ComplexMatrix swap = ComplexMatrix::Zero(2, 2);
    swap(0, 1) = 1.0;
    swap(1, 0) = 1.0;
    auto circuit = std::make_shared<CompositeCircuit>(2);
    circuit->add(0, std::make_shared<PhaseShifter>(symbol("p")));
    CircuitOptimizer optimizer(std::make_unique<CircuitOptimization_Fidelity>(swap, circuit));
    // The stop value 1.0 is met at once, so the trial converges. setIfBetter keeps 1.0, which is
    // not strictly lower, so the parameters stay empty, and 1.0 > 1.0 is false.
    optimizer.setThreshold(1.0);
    // The trial converges (its stop value is reached), but its fitness is not below the threshold.
    EXPECT_FALSE(optimizer.optimize(1));
    EXPECT_EQ(optimizer.getResult().getFitness(), 1.0);
    EXPECT_TRUE(optimizer.getResult().getParameters().empty());
}

TEST(CircuitOptimizerTest, ResultKeepsTheFirstOfEqualFitnesses) {
    CircuitOptimizer::Result result;
    EXPECT_EQ(result.getFitness(), 1.0);
    result.setIfBetter(0.25, {1.0});
    // An equal fitness is not strictly lower, so {1.0} stays and {2.0} is dropped.
    result.setIfBetter(0.25, {2.0});
    result.setIfBetter(0.5, {3.0});
    EXPECT_EQ(result.getFitness(), 0.25);
    EXPECT_EQ(result.getParameters(), std::vector<double>{1.0});
    // Passing the stored vector itself: the address check skips the self-assignment, while the
    // fitness still halves to 0.125.
    result.setIfBetter(result.getFitness() / 2, result.getParameters());
    EXPECT_EQ(result.getParameters(), std::vector<double>{1.0});
    result.reset();
    EXPECT_EQ(result.getFitness(), 1.0);
    EXPECT_TRUE(result.getParameters().empty());
}

TEST(CircuitOptimizerTest, ObjectiveFunctionGivesFitnessAndGradient) {
    CircuitOptimization_Fidelity problem(ComplexMatrix::Identity(2, 2),
                                         oneSplitter(symbol("t")));
    const double x = 0.7;
    double grad = 0.0;
    EXPECT_NEAR(CircuitOptimizer::objectiveFunction(1, &x, &grad, &problem),
                std::pow(std::sin(x / 2), 2), 1e-15);
    EXPECT_NEAR(grad, std::sin(x) / 2, 1e-15);
    // Each pass nulls one of x, grad and data in turn; each must throw "Bad inputs".
    for (int missing = 0; missing < 3; ++missing) {
        try {
            CircuitOptimizer::objectiveFunction(1, missing == 0 ? nullptr : &x,
                                                missing == 1 ? nullptr : &grad,
                                                missing == 2 ? nullptr : &problem);
            FAIL() << missing;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Bad inputs");
        }
    }
}

TEST(CircuitOptimizerTest, RandomGuessesLieInOneTurn) {
    auto circuit = std::make_shared<CompositeCircuit>(3);
    for (unsigned int p = 0; p < 3; ++p) {
        circuit->add(p, std::make_shared<PhaseShifter>(symbol("p" + std::to_string(p))));
    }
    CircuitOptimizer optimizer(
        std::make_unique<CircuitOptimization_Fidelity>(ComplexMatrix::Identity(3, 3), circuit));
    const std::vector<double> a = optimizer.generateRandomGuess();
    const std::vector<double> b = optimizer.generateRandomGuess();
    ASSERT_EQ(a.size(), 3u);
    // Each guess seeds a fresh engine from the device, so two guesses differ.
    EXPECT_NE(a, b);
    for (double v : a) {
        EXPECT_GE(v, 0.0);
        // The distribution's range is [0, 2pi), so the upper bound itself never occurs.
        EXPECT_LT(v, 6.283185307179586);
    }
}

}  // namespace
}  // namespace Circuit
