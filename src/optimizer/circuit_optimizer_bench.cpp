#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <random>
#include <stdexcept>

#include "optimizer/circuit_optimizer.h"
#include "optimizer/mesh_testing.h"
#include "optimizer/optimization_problem.h"

namespace {

using Circuit::ACircuitOptimizationProblem;
using Circuit::CircuitOptimization_Fidelity;
using Circuit::CircuitOptimizer;

std::atomic<long long> evaluations{0};

// The fidelity problem, with its evaluations counted across clones.
class CountedFidelity : public CircuitOptimization_Fidelity {
   public:
    using CircuitOptimization_Fidelity::CircuitOptimization_Fidelity;

    std::unique_ptr<ACircuitOptimizationProblem> clone() const override {
        return std::unique_ptr<ACircuitOptimizationProblem>(new CountedFidelity(*this));
    }

    double evaluate(const double* x, std::size_t n, double* grad) const override {
        evaluations.fetch_add(1, std::memory_order_relaxed);
        return CircuitOptimization_Fidelity::evaluate(x, n, grad);
    }

   private:
    CountedFidelity(const CountedFidelity& other) = default;
};

// Whole single-trial runs (at most 200 evaluations, out-of-reach threshold) on meshes of m + 4
// columns against random targets: the evaluations with L-BFGS's own work between them, the
// trial's start and the driver included. One item is one evaluation. Expected magnitude on one
// modern core: about 6 us for 8 modes and 30 us for 16, a little above the evaluation alone.
void BM_OptimizerTrialPerEvaluation(benchmark::State& state) {
    const auto m = static_cast<unsigned int>(state.range(0));
    std::mt19937_64 gen(7);
    CircuitOptimizer optimizer(std::make_unique<CountedFidelity>(
        Circuit::Testing::randomUnitary(static_cast<int>(m), gen), Circuit::Testing::mesh(m)));
    optimizer.setThreshold(-1.0);
    optimizer.setMaxEvalPerTrial(200);
    evaluations = 0;
    for (auto _ : state) {
        try {
            optimizer.optimize(1);
        } catch (const std::runtime_error&) {
            // Ended by its evaluation limit: not converged.
        }
    }
    state.SetItemsProcessed(evaluations.load());
}

BENCHMARK(BM_OptimizerTrialPerEvaluation)->DenseRange(8, 16, 4)->UseRealTime();

}  // namespace
