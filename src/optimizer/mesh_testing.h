#pragma once

// Circuits for the optimizer's tests and benchmarks only.

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/QR>

#include "circuit/beam_splitter.h"
#include "circuit/circuit_testing.h"
#include "circuit/composite_circuit.h"
#include "circuit/phase_shifter.h"

namespace Circuit::Testing {

/// A beam splitter of the given kind (1 Rx, 2 Ry, 3 H) with theta and four phases.
inline std::shared_ptr<ACircuit> beamSplitter(int kind, std::shared_ptr<Symb::Parameter> theta,
                                              double tl = 0.0, double bl = 0.0, double tr = 0.0,
                                              double br = 0.0) {
    switch (kind) {
        case 1:
            return splitter<BeamSplitter_Rx>(std::move(theta), tl, bl, tr, br);
        case 2:
            return splitter<BeamSplitter_Ry>(std::move(theta), tl, bl, tr, br);
        default:
            return splitter<BeamSplitter_H>(std::move(theta), tl, bl, tr, br);
    }
}

/// A rectangular mesh on m modes: `columns` columns of Rx beam splitters on alternating pairs,
/// each with a phase shifter on its upper input, then a phase shifter on every mode. Every
/// component is free, with variables named v0, v1, ... in the order in which they act. Four spare
/// columns beyond m make fits easy: with exactly m, L-BFGS often needs more than the default 1000
/// evaluations per trial.
inline std::shared_ptr<CompositeCircuit> mesh(unsigned int m, unsigned int columns) {
    auto circuit = std::make_shared<CompositeCircuit>(m, "mesh");
    int next = 0;
    auto fresh = [&next] { return symbol("v" + std::to_string(next++)); };
    for (unsigned int column = 0; column < columns; ++column) {
        for (unsigned int p = column % 2; p + 1 < m; p += 2) {
            circuit->add(p, std::make_shared<PhaseShifter>(fresh()));
            circuit->add(p, beamSplitter(1, fresh()));
        }
    }
    for (unsigned int p = 0; p < m; ++p) circuit->add(p, std::make_shared<PhaseShifter>(fresh()));
    return circuit;
}

inline std::shared_ptr<CompositeCircuit> mesh(unsigned int m) { return mesh(m, m + 4); }

/// A random unitary: the Q factor of a matrix with normal entries.
inline ComplexMatrix randomUnitary(int m, std::mt19937_64& gen) {
    std::normal_distribution<double> normal;
    ComplexMatrix a(m, m);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < m; ++j) a(i, j) = {normal(gen), normal(gen)};
    }
    return Eigen::HouseholderQR<ComplexMatrix>(a).householderQ();
}

inline std::vector<double> randomPoint(std::size_t n, std::mt19937_64& gen) {
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
    std::vector<double> x(n);
    for (double& v : x) v = angle(gen);
    return x;
}

}  // namespace Circuit::Testing
