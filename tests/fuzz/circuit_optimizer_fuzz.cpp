// CircuitOptimizer's construction path on raw bytes, as the Python class takes it: a target
// `Matrix` message and a `Circuit` message read, the fidelity problem built on them and the
// optimizer made. Every refusal is one of the documented exceptions; an optimizer that is made
// evaluates its objective at a fixed point, and for a bounded target, moderate angles and a
// finite fitness the analytic gradient agrees with central differences of the fitness.
//
// Input: two bytes of big-endian length of the target message, the target, then the circuit.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "optimizer/circuit_optimizer.h"
#include "optimizer/optimization_problem.h"
#include "protobuf_quiet.h"
#include "serial/circuit_deserializer.h"
#include "serial/matrix_serialization.h"

namespace {

double objective(Circuit::ACircuitOptimizationProblem& problem, std::vector<double>& x,
                 std::vector<double>& grad) {
    return Circuit::CircuitOptimizer::objectiveFunction(static_cast<unsigned int>(x.size()),
                                                        x.data(), grad.data(), &problem);
}

// Whether every number of the circuit is a moderate angle. The circuit's unitary takes the
// exponential of a beam splitter's summed phases, the gradient multiplies the exponentials of
// each; past about 1e15 radians the sum no longer holds the smaller phase, and the two describe
// different matrices (an angle that large has no meaningful value modulo 2 pi anyway).
bool moderate_angles(const Circuit::CompositeCircuit& circuit) {
    for (const Circuit::PositionedComponent& entry : circuit.components()) {
        for (const auto& parameter : entry.component->parameters()) {
            if (parameter->hasValue() && !(std::abs(parameter->value()) <= 1e6)) return false;
        }
    }
    return true;
}

void check_gradient(Circuit::ACircuitOptimizationProblem& problem, const ComplexMatrix& target,
                    const Circuit::CompositeCircuit& circuit) {
    const unsigned int count = problem.getVariableCount();
    if (count == 0 || count > 8 || target.rows() > 6) return;
    if (!target.allFinite() || target.cwiseAbs().maxCoeff() > 4.0) return;
    if (!moderate_angles(circuit)) return;
    std::vector<double> x(count);
    for (unsigned int i = 0; i < count; ++i) x[i] = 0.3 + 0.7 * i;
    std::vector<double> grad(count);
    double fitness;
    try {
        fitness = objective(problem, x, grad);
    } catch (const std::out_of_range&) {
        return;  // free components sharing one variable
    }
    if (!std::isfinite(fitness)) return;
    for (const double g : grad) {
        if (!std::isfinite(g)) return;
    }
    const double h = 1e-6;
    std::vector<double> ignored(count);
    for (unsigned int i = 0; i < count; ++i) {
        std::vector<double> up = x;
        std::vector<double> down = x;
        up[i] += h;
        down[i] -= h;
        const double slope = (objective(problem, up, ignored) - objective(problem, down, ignored)) /
                             (2 * h);
        FUZZ_CHECK(std::abs(slope - grad[i]) <= 1e-4 * (1.0 + std::abs(grad[i])));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silence_protobuf_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t target_size = std::min<std::size_t>((data[0] << 8 | data[1]), size - 2);
    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    std::istringstream target_stream(std::string(bytes, target_size));
    std::istringstream circuit_stream(std::string(bytes + target_size, size - 2 - target_size));

    ComplexMatrix target;
    std::shared_ptr<Circuit::CompositeCircuit> circuit;
    std::unique_ptr<Circuit::CircuitOptimizer> optimizer;
    Circuit::ACircuitOptimizationProblem* problem = nullptr;
    try {
        target = Serial::MatrixSerialization::deserialize(target_stream);
        // An empty target of a huge shape (0 x 2^31 - 1) is refused as not square; built
        // optimized that costs nothing, but instrumented, its adjoint walks the empty rows one
        // by one for seconds.
        if (target.size() == 0 && std::max(target.rows(), target.cols()) > 4096) return 0;
        circuit = Serial::CircuitDeserializer::deserialize(circuit_stream);
        auto owned = std::make_unique<Circuit::CircuitOptimization_Fidelity>(target, circuit);
        problem = owned.get();
        optimizer = std::make_unique<Circuit::CircuitOptimizer>(std::move(owned));
    } catch (const std::out_of_range&) {
        return 0;  // a component that does not fit its circuit
    } catch (const std::runtime_error&) {
        return 0;
    }
    FUZZ_CHECK(optimizer->getResult().getFitness() == 1.0);
    FUZZ_CHECK(problem->getModeCount() == target.rows());
    FUZZ_CHECK(problem->getVariableCount() <= problem->getComponentKinds().size());

    // One evaluation at a fixed point, as NLopt's first call would make it.
    const unsigned int count = problem->getVariableCount();
    if (count > 0 && target.rows() <= 16) {
        std::vector<double> x(count, 0.5);
        std::vector<double> grad(count);
        try {
            (void)objective(*problem, x, grad);
        } catch (const std::out_of_range&) {
        }
    }
    check_gradient(*problem, target, *circuit);
    // The best circuit before any run: the circuit with whatever values it holds.
    const auto best = optimizer->generateBestCircuit();
    FUZZ_CHECK(best->modeCount() == static_cast<std::uint32_t>(target.rows()));
    return 0;
}
