#include "optimizer/optimization_problem.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace Circuit {

int ACircuitOptimizationProblem::NfuncEval = 0;
int ACircuitOptimizationProblem::NgradEval = 0;
double ACircuitOptimizationProblem::timeFuncEval = 0.0;
double ACircuitOptimizationProblem::timeGradEval = 0.0;

namespace {

using Complex = std::complex<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Complex unitPhase(double phase) { return {std::cos(phase), std::sin(phase)}; }

// The textbook product: std::complex's operator* adds a branch for infinite and NaN parts on every
// call, which keeps the O(m) loops below from being vectorized. Entries here are bounded (products
// of unitaries), so the plain formula loses nothing.
inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

double elapsedNanoseconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
}

// A 2 x 2 block, row by row.
struct Block {
    Complex a00, a01, a10, a11;
};

// The core of a beam splitter at block angle alpha (theta / 2), its inverse and its derivative
// with respect to alpha; c = cos(alpha), s = sin(alpha).
struct CoreMatrices {
    Block core, inverse, derivative;
};

CoreMatrices coreMatrices(int kind, double c, double s) {
    const Complex is(0.0, s);
    const Complex ic(0.0, c);
    switch (kind) {
        case ACircuitOptimizationProblem::RxKind:
            return {{c, is, is, c}, {c, -is, -is, c}, {-s, ic, ic, -s}};
        case ACircuitOptimizationProblem::RyKind:
            return {{c, -s, s, c}, {c, s, -s, c}, {-s, -c, c, -s}};
        case ACircuitOptimizationProblem::HKind:
            return {{c, s, s, -c}, {c, s, s, -c}, {-s, c, c, s}};
        default:
            throw std::runtime_error("Unexpected component type");
    }
}

// diag(outTop, outBottom) * b * diag(inTop, inBottom).
Block withPhases(const Block& b, Complex inTop, Complex inBottom, Complex outTop,
                 Complex outBottom) {
    return {outTop * b.a00 * inTop, outTop * b.a01 * inBottom, outBottom * b.a10 * inTop,
            outBottom * b.a11 * inBottom};
}

}  // namespace

ACircuitOptimizationProblem::ACircuitOptimizationProblem(const ComplexMatrix& targetMatrix,
                                                         std::shared_ptr<CompositeCircuit> c)
    : m(static_cast<int>(targetMatrix.rows())),
      componentCount(c->componentCount()),
      variableCount(c->variableCount()),
      target(targetMatrix),
      targetAdjoint(targetMatrix.adjoint()),
      circuit(std::move(c)) {
    if (target.rows() != target.cols()) {
        throw std::runtime_error("Reference must be a unitary matrix");
    }
    CircuitOptimizationInitializer initializer(componentCount);
    for (const PositionedComponent& entry : circuit->components()) {
        initializer.addComponent(entry);
    }
    // Every product below pairs the target with the circuit's unitary; a mismatch would make
    // Eigen index out of range instead of failing cleanly. Checked after the components, so that
    // a circuit no target could fit is reported as such.
    if (static_cast<long long>(target.rows()) != static_cast<long long>(circuit->modeCount())) {
        throw std::runtime_error(fmt::format(
            "Reference is a {0}x{0} matrix but the circuit has {1} modes", target.rows(),
            circuit->modeCount()));
    }
    componentKinds = std::move(initializer.componentKinds);
    componentPositions = std::move(initializer.componentPositions);
    fixedValues = std::move(initializer.fixedValues);
    componentPhases.reserve(initializer.beamSplitterPhases.size());
    for (const auto& phases : initializer.beamSplitterPhases) {
        componentPhases.push_back({unitPhase(phases[0]), unitPhase(phases[1]),
                                   unitPhase(phases[2]), unitPhase(phases[3])});
    }
    pristine = std::make_shared<const CompositeCircuit>(*circuit);
}

ACircuitOptimizationProblem::ACircuitOptimizationProblem(const ACircuitOptimizationProblem& other)
    : m(other.m),
      componentCount(other.componentCount),
      variableCount(other.variableCount),
      target(other.target),
      targetAdjoint(other.targetAdjoint),
      componentKinds(other.componentKinds),
      componentPositions(other.componentPositions),
      fixedValues(other.fixedValues),
      componentPhases(other.componentPhases),
      circuit(std::make_shared<CompositeCircuit>(*other.pristine)),
      pristine(other.pristine) {}

std::vector<double> ACircuitOptimizationProblem::generateParameters(
    const std::vector<double>& x) const {
    std::vector<double> params;
    params.reserve(componentCount);
    std::size_t j = 0;
    for (double fixed : fixedValues) {
        if (std::isnan(fixed)) {
            params.push_back(x.at(j));
            ++j;
        } else {
            params.push_back(fixed);
        }
    }
    return params;
}

std::shared_ptr<CompositeCircuit> ACircuitOptimizationProblem::generateCircuit(
    const std::vector<double>& x) const {
    circuit->setAllVariableValues(x);
    return circuit;
}

double ACircuitOptimizationProblem::fitness(const std::vector<double>& x) const {
    ++NfuncEval;
    const auto start = std::chrono::steady_clock::now();
    const double f = computeFitness(generateCircuit(x)->unitary());
    timeFuncEval += elapsedNanoseconds(start);
    return f;
}

std::vector<double> ACircuitOptimizationProblem::gradient(const std::vector<double>& x) const {
    const std::vector<double> params = generateParameters(x);
    const ComplexMatrix U = generateCircuit(x)->unitary();
    ++NgradEval;
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> g = computeGradient(params, U);
    timeGradEval += elapsedNanoseconds(start);
    return g;
}

std::pair<std::vector<double>, std::vector<double>> ACircuitOptimizationProblem::get_bounds()
    const {
    const double inf = std::numeric_limits<double>::infinity();
    return {std::vector<double>(variableCount, -inf), std::vector<double>(variableCount, inf)};
}

CircuitOptimization_Fidelity::CircuitOptimization_Fidelity(
    const ComplexMatrix& targetMatrix, std::shared_ptr<CompositeCircuit> c)
    : ACircuitOptimizationProblem(targetMatrix, std::move(c)) {}

std::unique_ptr<ACircuitOptimizationProblem> CircuitOptimization_Fidelity::clone() const {
    return std::unique_ptr<ACircuitOptimizationProblem>(new CircuitOptimization_Fidelity(*this));
}

double CircuitOptimization_Fidelity::computeFitness(const ComplexMatrix& U) const {
    if (U.rows() != m || U.cols() != m) {
        throw std::runtime_error(
            fmt::format("Unitary is {}x{} but the reference is {}x{}", U.rows(), U.cols(), m, m));
    }
    // Tr(T^dagger U) without forming the product: the sum of conj(T) .* U.
    const Complex tau = (target.conjugate().cwiseProduct(U)).sum();
    // An infinite part makes |tau|^2 infinite even when the other part is not a number.
    const double norm = std::isinf(tau.real()) || std::isinf(tau.imag())
                            ? std::numeric_limits<double>::infinity()
                            : tau.real() * tau.real() + tau.imag() * tau.imag();
    const double md = static_cast<double>(m);
    return 1.0 - norm / (md * md);
}

// The circuit's unitary is U = C_K ... C_1 (first component rightmost) and P starts as T^dagger U.
// Before component i, P = C_{i-1} ... C_1 T^dagger C_K ... C_i. Stripping C_i on the right leaves
// the cyclic rotation of T^dagger U around C_i, so Tr(T^dagger dU/dalpha_i) = Tr(P dC_i/dalpha_i),
// which reads only the block (or entry) of P at the component's modes. Moving C_i to the left then
// prepares P for component i + 1. Each step touches two columns and two rows: O(m).
std::vector<double> CircuitOptimization_Fidelity::computeGradient(
    const std::vector<double>& params, const ComplexMatrix& U) const {
    if (U.rows() != m || U.cols() != m) {
        throw std::runtime_error(
            fmt::format("Unitary is {}x{} but the reference is {}x{}", U.rows(), U.cols(), m, m));
    }
    const double md = static_cast<double>(m);
    const double scale = 1.0 / (md * md);
    ComplexMatrix P = targetAdjoint * U;
    const Complex z = std::conj(P.trace());
    const Eigen::Index rows = P.rows();
    // Row-major: entry (r, c) at r * rows + c.
    Complex* const data = P.data();

    std::vector<double> grad;
    grad.reserve(variableCount);
    for (std::size_t i = 0; i < componentCount; ++i) {
        const double fixed = fixedValues.at(i);
        const Eigen::Index pos = componentPositions.at(i);
        const int kind = componentKinds.at(i);
        const double p = params.at(i);
        const bool free = std::isnan(fixed);
        Complex* const top = data + pos * rows;

        if (kind == PhaseShifterKind) {
            const Complex e = unitPhase(p);
            const Complex eInv = std::conj(e);
            for (Eigen::Index r = 0; r < rows; ++r) {
                data[r * rows + pos] = mul(data[r * rows + pos], eInv);
            }
            if (free) {
                const Complex t = mul(Complex(-e.imag(), e.real()), top[pos]);
                grad.push_back(-2.0 * mul(z, t).real() * scale);
            }
            for (Eigen::Index c = 0; c < rows; ++c) top[c] = mul(top[c], e);
            continue;
        }

        const double alpha = free ? p * 0.5 : p;
        const CoreMatrices mats = coreMatrices(kind, std::cos(alpha), std::sin(alpha));
        const BeamSplitterPhases& ph = componentPhases.at(i);
        // C = diag(out) K diag(in), so C^-1 = diag(conj in) K^-1 diag(conj out).
        const Block C = withPhases(mats.core, ph.inTop, ph.inBottom, ph.outTop, ph.outBottom);
        const Block B = withPhases(mats.inverse, std::conj(ph.outTop), std::conj(ph.outBottom),
                                   std::conj(ph.inTop), std::conj(ph.inBottom));
        for (Eigen::Index r = 0; r < rows; ++r) {
            Complex* const row = data + r * rows + pos;
            const Complex left = row[0];
            const Complex right = row[1];
            row[0] = mul(left, B.a00) + mul(right, B.a10);
            row[1] = mul(left, B.a01) + mul(right, B.a11);
        }
        Complex* const bottom = top + rows;
        if (free) {
            const Block D =
                withPhases(mats.derivative, ph.inTop, ph.inBottom, ph.outTop, ph.outBottom);
            // Tr(Q D) with Q the block of P at the component's modes.
            const Complex t = mul(top[pos], D.a00) + mul(top[pos + 1], D.a10) +
                              mul(bottom[pos], D.a01) + mul(bottom[pos + 1], D.a11);
            // d alpha / d theta = 0.5.
            grad.push_back(-2.0 * mul(z, t).real() * scale * 0.5);
        }
        for (Eigen::Index c = 0; c < rows; ++c) {
            const Complex upper = top[c];
            const Complex lower = bottom[c];
            top[c] = mul(C.a00, upper) + mul(C.a01, lower);
            bottom[c] = mul(C.a10, upper) + mul(C.a11, lower);
        }
    }
    return grad;
}

CircuitOptimizationInitializer::CircuitOptimizationInitializer(std::size_t n) {
    componentKinds.reserve(n);
    componentPositions.reserve(n);
    fixedValues.reserve(n);
    beamSplitterPhases.reserve(n);
}

void CircuitOptimizationInitializer::addComponent(const PositionedComponent& entry) {
    currentPosition = static_cast<int>(entry.position);
    entry.component->accept(*this);
}

void CircuitOptimizationInitializer::process(const BeamSplitter_Rx& splitter) {
    componentKinds.push_back(ACircuitOptimizationProblem::RxKind);
    processBeamSplitter(splitter);
}

void CircuitOptimizationInitializer::process(const BeamSplitter_Ry& splitter) {
    componentKinds.push_back(ACircuitOptimizationProblem::RyKind);
    processBeamSplitter(splitter);
}

void CircuitOptimizationInitializer::process(const BeamSplitter_H& splitter) {
    componentKinds.push_back(ACircuitOptimizationProblem::HKind);
    processBeamSplitter(splitter);
}

void CircuitOptimizationInitializer::processBeamSplitter(const ABeamSplitter& splitter) {
    componentPositions.push_back(currentPosition);
    const auto theta = splitter.theta();
    fixedValues.push_back(theta->hasValue() ? theta->value() * 0.5 : kNaN);
    // The gradient has one entry per block parameter, so a phase that is a variable would be
    // optimized blind; fixed phases are constant factors that the gradient folds in.
    std::array<double, 4> phases{};
    const ABeamSplitter::PhaseLocation locations[] = {
        ABeamSplitter::TopLeft, ABeamSplitter::BottomLeft, ABeamSplitter::TopRight,
        ABeamSplitter::BottomRight};
    for (std::size_t k = 0; k < 4; ++k) {
        const auto phase = splitter.phi(locations[k]);
        if (!phase->hasValue()) {
            throw std::runtime_error(
                "Beam splitter phases must be numbers for optimization, not variables");
        }
        phases[k] = phase->value();
    }
    beamSplitterPhases.push_back(phases);
}

void CircuitOptimizationInitializer::process(const PhaseShifter& shifter) {
    componentKinds.push_back(ACircuitOptimizationProblem::PhaseShifterKind);
    componentPositions.push_back(currentPosition);
    const auto& phi = shifter.parameters().at(0);
    fixedValues.push_back(phi->hasValue() ? phi->value() : kNaN);
    beamSplitterPhases.push_back({0.0, 0.0, 0.0, 0.0});
}

void CircuitOptimizationInitializer::process(const CompositeCircuit&) {
    throw std::runtime_error("Composite circuit is not a valid component for optimization");
}

}  // namespace Circuit
