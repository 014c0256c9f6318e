#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "optimizer/circuit_optimizer.h"
#include "optimizer/mesh_testing.h"
#include "optimizer/optimization_problem.h"

namespace {

using Circuit::CircuitOptimization_Fidelity;

// One evaluation as NLopt asks for it: the circuit's unitary, the fitness and the full gradient,
// on meshes of m modes and the given number of columns. Expected magnitude on one modern core:
// about 4 us for 8 modes and 12 columns (92 variables) and 20 us for 16 modes and 20 columns (316
// variables), a quarter of it in sines and cosines. A single column of 1000 modes shows the least
// that an evaluation there costs: the gradient's m x m product.
void BM_FidelityGradientEvaluation(benchmark::State& state) {
    const auto m = static_cast<unsigned int>(state.range(0));
    const auto columns = static_cast<unsigned int>(state.range(1));
    std::mt19937_64 gen(3);
    CircuitOptimization_Fidelity problem(Circuit::Testing::randomUnitary(static_cast<int>(m), gen),
                                         Circuit::Testing::mesh(m, columns));
    const std::vector<double> x = Circuit::Testing::randomPoint(problem.getVariableCount(), gen);
    std::vector<double> grad(x.size());
    // Check the answer once before timing: the objective's gradient is the problem's gradient.
    Circuit::CircuitOptimizer::objectiveFunction(static_cast<unsigned int>(x.size()), x.data(),
                                                 grad.data(), &problem);
    if (grad != problem.gradient(x)) std::abort();
    for (auto _ : state) {
        const double f = Circuit::CircuitOptimizer::objectiveFunction(
            static_cast<unsigned int>(x.size()), x.data(), grad.data(), &problem);
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(grad.data());
    }
    // One item is one evaluation of fitness and gradient.
    state.SetItemsProcessed(state.iterations());
    state.counters["variables"] = static_cast<double>(x.size());
}

// The gradient pass alone, from a unitary computed once: about 3 us for 8 modes, 15 us for 16.
void BM_FidelityGradientOnly(benchmark::State& state) {
    const auto m = static_cast<unsigned int>(state.range(0));
    std::mt19937_64 gen(3);
    CircuitOptimization_Fidelity problem(Circuit::Testing::randomUnitary(static_cast<int>(m), gen),
                                         Circuit::Testing::mesh(m));
    const std::vector<double> x = Circuit::Testing::randomPoint(problem.getVariableCount(), gen);
    const std::vector<double> params = problem.generateParameters(x);
    const ComplexMatrix U = problem.generateCircuit(x)->unitary();
    for (auto _ : state) {
        std::vector<double> g = problem.computeGradient(params, U);
        benchmark::DoNotOptimize(g.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// What each trial pays before its first evaluation: a copy of the problem (its circuit is copied
// only when needed). About 0.5 us for 8 modes, 2 us for 16.
void BM_FidelityClone(benchmark::State& state) {
    const auto m = static_cast<unsigned int>(state.range(0));
    std::mt19937_64 gen(3);
    CircuitOptimization_Fidelity problem(Circuit::Testing::randomUnitary(static_cast<int>(m), gen),
                                         Circuit::Testing::mesh(m));
    for (auto _ : state) {
        auto copy = problem.clone();
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetItemsProcessed(state.iterations());
}

// What building a problem costs, its check that the target is unitary included: against the
// evaluations above at 1000 modes.
void BM_FidelityConstruction(benchmark::State& state) {
    const auto m = static_cast<unsigned int>(state.range(0));
    std::mt19937_64 gen(3);
    const ComplexMatrix target = Circuit::Testing::randomUnitary(static_cast<int>(m), gen);
    const auto circuit = Circuit::Testing::mesh(m, 1);
    // The target passes its check, and the problem reads every component.
    if (CircuitOptimization_Fidelity(target, circuit).getVariableCount() !=
        circuit->variableCount()) {
        std::abort();
    }
    for (auto _ : state) {
        CircuitOptimization_Fidelity problem(target, circuit);
        benchmark::DoNotOptimize(&problem);
    }
}

BENCHMARK(BM_FidelityGradientEvaluation)
    ->Args({8, 12})
    ->Args({12, 16})
    ->Args({16, 20})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FidelityConstruction)->Arg(16)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FidelityClone)->DenseRange(8, 16, 4);
BENCHMARK(BM_FidelityGradientOnly)->DenseRange(8, 16, 4);

}  // namespace
