#include "optimizer/optimization_problem.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "circuit/two_mode_block.h"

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

// The work, in complex multiply-adds, between two looks of an evaluation at its stop flag: about
// a millisecond, so that a trial on a circuit of a thousand modes, whose evaluations take seconds,
// still stops at once, while the evaluations of small circuits never look inside at all.
constexpr std::size_t kWorkPerStopCheck = std::size_t{1} << 20;

// How far the squared length of each row and each column of T may stand from 1 for T to count as
// unitary. The fidelity |Tr(T^dagger U)|^2 / m^2 of a unitary U is at most ||T||_F^2 / m (Cauchy-
// Schwarz, with ||U||_F^2 = m), so a target that passes never reports one above 1 + the tolerance.
// Unitaries as users write them stay well inside it: rounded to six decimals (2.4e-6 at most in
// draws of m = 2 to 2000), a mesh multiplied out in single precision (2.1e-6 at m = 1000).
constexpr double kUnitarityTolerance = 1e-5;

// Whether every row and every column of T has squared length within kUnitarityTolerance of 1.
// Decided on T's values alone, in a fixed order of operations, so the answer is the same on every
// machine and a signed zero counts as zero. What it guarantees is the bound on the fidelity, not
// that T is unitary: ones / sqrt(2) passes, and no circuit gets past fidelity 1/2 on it; a T^dagger
// T far from I with rows of length 1 would need an m x m x m product to see. NaN fails the
// comparison.
bool hasUnitLengths(const ComplexMatrix& target) {
    const Eigen::Index m = target.rows();
    std::vector<double> columns(static_cast<std::size_t>(m), 0.0);
    for (Eigen::Index i = 0; i < m; ++i) {
        double row = 0.0;
        for (Eigen::Index j = 0; j < m; ++j) {
            const Complex z = target(i, j);
            const double square = z.real() * z.real() + z.imag() * z.imag();
            row += square;
            columns[static_cast<std::size_t>(j)] += square;
        }
        if (!(std::abs(row - 1.0) <= kUnitarityTolerance)) return false;
    }
    for (const double column : columns) {
        if (!(std::abs(column - 1.0) <= kUnitarityTolerance)) return false;
    }
    return true;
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

// Real blocks: the cores of Ry and H, their inverses and derivatives, by rows.
struct RealBlock {
    double a00, a01, a10, a11;
};

RealBlock realCore(int kind, double c, double s) {
    return kind == ACircuitOptimizationProblem::RyKind ? RealBlock{c, -s, s, c}
                                                       : RealBlock{c, s, s, -c};
}

RealBlock realInverse(int kind, double c, double s) {
    return kind == ACircuitOptimizationProblem::RyKind ? RealBlock{c, s, -s, c}
                                                       : RealBlock{c, s, s, -c};
}

RealBlock realDerivative(int kind, double c, double s) {
    return kind == ACircuitOptimizationProblem::RyKind ? RealBlock{-s, -c, c, -s}
                                                       : RealBlock{-s, c, c, s};
}

// The loops below are built twice, for AVX2 and for the baseline, and the processor's features pick
// one when the module is loaded. Neither build contracts products into fused multiply-adds, so both
// give the same bits (the circuit's unitary, built for the baseline, is the reference for it).
// Under ThreadSanitizer only the baseline is built: the loader runs the clones' resolver, which is
// instrumented, before the sanitizer's runtime is up, and the program dies before main.
#if defined(LUMICORDE_FORCE_SCALAR) || defined(LUMICORDE_NO_TARGET_CLONES) || !defined(__x86_64__)
#define LUMICORDE_VECTOR_LOOP
#else
#define LUMICORDE_VECTOR_LOOP __attribute__((target_clones("avx2", "default")))
#endif

// The updates below work on the rows (contiguous, length n) or the columns (stride n, length n) of
// a row-major n x n matrix. The row updates reproduce the circuit's unitary() bit for bit: the
// general one has the composite's order of operations, and the plain ones drop only products with
// a part that is exactly zero, which changes no value (at most the sign of a zero).

// Rows first to last - 1 of out := a * b, all n x n and row-major, as row updates
// out_r += a_rk b_k: contiguous and vectorizable. Eigen's general product spends more on packing
// than on these small sizes.
LUMICORDE_VECTOR_LOOP
void multiplyRows(const ComplexMatrix& a, const ComplexMatrix& b, ComplexMatrix& out,
                  Eigen::Index first, Eigen::Index last) {
    const Eigen::Index n = a.rows();
    for (Eigen::Index r = first; r < last; ++r) {
        auto* row = reinterpret_cast<double*>(out.data() + r * n);
        std::fill(row, row + 2 * n, 0.0);
        for (Eigen::Index k = 0; k < n; ++k) {
            const double ar = a(r, k).real(), ai = a(r, k).imag();
            const auto* in = reinterpret_cast<const double*>(b.data() + k * n);
            for (Eigen::Index c = 0; c < n; ++c) {
                const double br = in[2 * c], bi = in[2 * c + 1];
                row[2 * c] += ar * br - ai * bi;
                row[2 * c + 1] += ar * bi + ai * br;
            }
        }
    }
}

// row := row * e.
LUMICORDE_VECTOR_LOOP
void scaleRow(Complex* row, Eigen::Index n, Complex e) {
    for (Eigen::Index k = 0; k < n; ++k) row[k] = mul(row[k], e);
}

// column := column * e.
LUMICORDE_VECTOR_LOOP
void scaleColumn(Complex* column, Eigen::Index n, Complex e) {
    for (Eigen::Index r = 0; r < n; ++r) column[r * n] = mul(column[r * n], e);
}

// (top, bottom) := b * (top, bottom); the circuit's own loop, built here for AVX2 as well.
LUMICORDE_VECTOR_LOOP
void applyComplex(const Block& b, Complex* top, Complex* bottom, Eigen::Index n) {
    applyTwoModeBlock(b.a00, b.a01, b.a10, b.a11, top, bottom, n);
}

// (top, bottom) := [[c, is], [is, c]] * (top, bottom).
LUMICORDE_VECTOR_LOOP
void applyRx(double c, double s, Complex* top, Complex* bottom, Eigen::Index n) {
    auto* a = reinterpret_cast<double*>(top);
    auto* d = reinterpret_cast<double*>(bottom);
    for (Eigen::Index k = 0; k < n; ++k) {
        const double ar = a[2 * k], ai = a[2 * k + 1];
        const double br = d[2 * k], bi = d[2 * k + 1];
        a[2 * k] = c * ar - s * bi;
        a[2 * k + 1] = c * ai + s * br;
        d[2 * k] = c * br - s * ai;
        d[2 * k + 1] = c * bi + s * ar;
    }
}

// (top, bottom) := b * (top, bottom) for a real b: both parts alike.
LUMICORDE_VECTOR_LOOP
void applyReal(const RealBlock& b, Complex* top, Complex* bottom, Eigen::Index n) {
    auto* a = reinterpret_cast<double*>(top);
    auto* d = reinterpret_cast<double*>(bottom);
    for (Eigen::Index k = 0; k < 2 * n; ++k) {
        const double x = a[k], y = d[k];
        a[k] = b.a00 * x + b.a01 * y;
        d[k] = b.a10 * x + b.a11 * y;
    }
}

// (left, right) := (left, right) * b, left being the column at `left` and right the next one.
LUMICORDE_VECTOR_LOOP
void applyComplexColumns(const Block& b, Complex* left, Eigen::Index n) {
    for (Eigen::Index r = 0; r < n; ++r) {
        Complex* const pair = left + r * n;
        const Complex x = pair[0], y = pair[1];
        pair[0] = mul(x, b.a00) + mul(y, b.a10);
        pair[1] = mul(x, b.a01) + mul(y, b.a11);
    }
}

// (left, right) := (left, right) * [[c, is], [is, c]].
LUMICORDE_VECTOR_LOOP
void applyRxColumns(double c, double s, Complex* left, Eigen::Index n) {
    for (Eigen::Index r = 0; r < n; ++r) {
        auto* pair = reinterpret_cast<double*>(left + r * n);
        const double xr = pair[0], xi = pair[1], yr = pair[2], yi = pair[3];
        pair[0] = c * xr - s * yi;
        pair[1] = c * xi + s * yr;
        pair[2] = c * yr - s * xi;
        pair[3] = c * yi + s * xr;
    }
}

// (left, right) := (left, right) * b for a real b.
LUMICORDE_VECTOR_LOOP
void applyRealColumns(const RealBlock& b, Complex* left, Eigen::Index n) {
    for (Eigen::Index r = 0; r < n; ++r) {
        auto* pair = reinterpret_cast<double*>(left + r * n);
        const double xr = pair[0], xi = pair[1], yr = pair[2], yi = pair[3];
        pair[0] = xr * b.a00 + yr * b.a10;
        pair[1] = xi * b.a00 + yi * b.a10;
        pair[2] = xr * b.a01 + yr * b.a11;
        pair[3] = xi * b.a01 + yi * b.a11;
    }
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
    // A target with rows longer than 1 lets the fidelity pass 1, so that a trial reports success
    // for a circuit that matches nothing, and one with shorter rows keeps every trial from the
    // threshold; a NaN or an infinity would make every fitness NaN or infinite, and NLopt would
    // end trials on it as if they had converged.
    if (target.rows() != target.cols() || !target.allFinite() || !hasUnitLengths(target)) {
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
    entryPhases.reserve(initializer.beamSplitterPhases.size());
    plainCore.reserve(initializer.beamSplitterPhases.size());
    for (const auto& phases : initializer.beamSplitterPhases) {
        const double tl = phases[0], bl = phases[1], tr = phases[2], br = phases[3];
        componentPhases.push_back({unitPhase(tl), unitPhase(bl), unitPhase(tr), unitPhase(br)});
        // Summed angles, as the beam splitter's own unitary() forms them.
        entryPhases.push_back(
            {unitPhase(tr + tl), unitPhase(tr + bl), unitPhase(br + tl), unitPhase(br + bl)});
        plainCore.push_back(tl == 0.0 && bl == 0.0 && tr == 0.0 && br == 0.0);
    }
    for (double fixed : fixedValues) {
        if (std::isnan(fixed)) ++freeCount;
    }
    pristine = std::make_shared<const CompositeCircuit>(*circuit);
    allocateWorkspace();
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
      entryPhases(other.entryPhases),
      plainCore(other.plainCore),
      freeCount(other.freeCount),
      pristine(other.pristine) {
    // A workspace of its own: the source's may be in use on another thread.
    allocateWorkspace();
}

const std::shared_ptr<CompositeCircuit>& ACircuitOptimizationProblem::ownCircuit() const {
    if (!circuit) circuit = std::make_shared<CompositeCircuit>(*pristine);
    return circuit;
}

void ACircuitOptimizationProblem::allocateWorkspace() {
    work.unitary.resize(m, m);
    work.product.resize(m, m);
    work.cosines.assign(componentCount, 0.0);
    work.sines.assign(componentCount, 0.0);
    work.unitaryAt.reserve(variableCount);
    work.unitaryValid = false;
}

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
    const std::shared_ptr<CompositeCircuit>& own = ownCircuit();
    own->setAllVariableValues(x);
    return own;
}

double ACircuitOptimizationProblem::fitness(const std::vector<double>& x) const {
    ++NfuncEval;
    const auto start = std::chrono::steady_clock::now();
    generateCircuit(x);
    const double f = computeFitness(unitaryAt(x));
    timeFuncEval += elapsedNanoseconds(start);
    return f;
}

std::vector<double> ACircuitOptimizationProblem::gradient(const std::vector<double>& x) const {
    const std::vector<double> params = generateParameters(x);
    generateCircuit(x);
    const ComplexMatrix& U = unitaryAt(x);
    ++NgradEval;
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> g = computeGradient(params, U);
    timeGradEval += elapsedNanoseconds(start);
    return g;
}

double ACircuitOptimizationProblem::evaluate(const double* x, std::size_t n, double* grad) const {
    const std::vector<double> xv(x, x + n);
    // The parameters first: on a circuit whose free components share a variable they fail, and
    // the circuit's own unitary, which takes seconds on a thousand modes and never looks at the
    // stop flag, is then not computed in vain.
    const std::vector<double> params = generateParameters(xv);
    const ComplexMatrix U = generateCircuit(xv)->unitary();
    const std::vector<double> g = computeGradient(params, U);
    std::copy_n(g.begin(), std::min(g.size(), n), grad);
    return computeFitness(U);
}

const ComplexMatrix& ACircuitOptimizationProblem::unitaryAt(const std::vector<double>& x) const {
    if (!mapsDirectly(x.size())) {
        // Through the circuit, whose variables keep their previous values when x does not fit.
        work.unitaryValid = false;
        work.unitary = ownCircuit()->unitary();
        return work.unitary;
    }
    if (!work.unitaryValid || work.unitaryAt != x) {
        computeUnitary(x.data());
        work.unitaryAt.assign(x.begin(), x.end());
        work.unitaryValid = true;
    }
    return work.unitary;
}

std::size_t ACircuitOptimizationProblem::componentsPerStopCheck() const {
    // A component costs a few passes over m entries.
    return std::max<std::size_t>(1, kWorkPerStopCheck / static_cast<std::size_t>(std::max(m, 1)));
}

void ACircuitOptimizationProblem::computeUnitary(const double* x) const {
    work.unitaryValid = false;
    ComplexMatrix& u = work.unitary;
    u.setIdentity();
    const Eigen::Index n = m;
    const std::size_t checkEvery = componentsPerStopCheck();
    std::size_t untilCheck = checkEvery;
    std::size_t j = 0;
    for (std::size_t i = 0; i < componentCount; ++i) {
        if (--untilCheck == 0) {
            untilCheck = checkEvery;
            throwIfStopped();
        }
        const double fixed = fixedValues[i];
        const bool free = std::isnan(fixed);
        const int kind = componentKinds[i];
        Complex* const top = u.data() + componentPositions[i] * n;
        if (kind == PhaseShifterKind) {
            const double phi = free ? x[j++] : fixed;
            const double c = std::cos(phi), s = std::sin(phi);
            work.cosines[i] = c;
            work.sines[i] = s;
            scaleRow(top, n, Complex(c, s));
            continue;
        }
        const double alpha = free ? x[j++] * 0.5 : fixed;
        const double c = std::cos(alpha), s = std::sin(alpha);
        work.cosines[i] = c;
        work.sines[i] = s;
        Complex* const bottom = top + n;
        if (plainCore[i] && kind == RxKind) {
            applyRx(c, s, top, bottom, n);
        } else if (plainCore[i]) {
            const RealBlock k = realCore(kind, c, s);
            applyReal(k, top, bottom, n);
        } else {
            // The beam splitter's unitary: its core entry by entry times the summed phases.
            Block b = coreMatrices(kind, c, s).core;
            const auto& e = entryPhases[i];
            b.a00 *= e[0];
            b.a01 *= e[1];
            b.a10 *= e[2];
            b.a11 *= e[3];
            applyComplex(b, top, bottom, n);
        }
    }
}

void ACircuitOptimizationProblem::computeAngles(const std::vector<double>& params) const {
    if (params.size() < componentCount) {
        throw std::out_of_range(fmt::format("{} block parameters for {} components",
                                            params.size(), componentCount));
    }
    for (std::size_t i = 0; i < componentCount; ++i) {
        const bool free = std::isnan(fixedValues[i]);
        const double a = componentKinds[i] != PhaseShifterKind && free ? params[i] * 0.5
                                                                        : params[i];
        work.cosines[i] = std::cos(a);
        work.sines[i] = std::sin(a);
    }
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

std::vector<double> CircuitOptimization_Fidelity::computeGradient(
    const std::vector<double>& params, const ComplexMatrix& U) const {
    if (U.rows() != m || U.cols() != m) {
        throw std::runtime_error(
            fmt::format("Unitary is {}x{} but the reference is {}x{}", U.rows(), U.cols(), m, m));
    }
    computeAngles(params);
    std::vector<double> grad(freeCount);
    gradientInto(U, grad.data());
    return grad;
}

double CircuitOptimization_Fidelity::evaluate(const double* x, std::size_t n, double* grad) const {
    if (!mapsDirectly(n)) return ACircuitOptimizationProblem::evaluate(x, n, grad);
    computeUnitary(x);
    gradientInto(work.unitary, grad);
    return computeFitness(work.unitary);
}

// The circuit's unitary is U = C_K ... C_1 (first component rightmost) and P starts as T^dagger U.
// Before component i, P = C_{i-1} ... C_1 T^dagger C_K ... C_i. Stripping C_i on the right leaves
// the cyclic rotation of T^dagger U around C_i, so Tr(T^dagger dU/dalpha_i) = Tr(P dC_i/dalpha_i),
// which reads only the block (or entry) of P at the component's modes. Moving C_i to the left then
// prepares P for component i + 1. Each step touches two columns and two rows: O(m), against the
// O(m^2) of the prefix and suffix products that the same derivative needs when they are kept
// apart. Plain cores (no phases) take the paths that skip the products with zero parts.
void CircuitOptimization_Fidelity::gradientInto(const ComplexMatrix& U, double* grad) const {
    const double md = static_cast<double>(m);
    const double scale = 1.0 / (md * md);
    ComplexMatrix& P = work.product;
    const Eigen::Index n = m;
    // A row costs n * n multiply-adds.
    const Eigen::Index rowsPerCheck = std::max<Eigen::Index>(
        1, static_cast<Eigen::Index>(kWorkPerStopCheck) / std::max<Eigen::Index>(n * n, 1));
    for (Eigen::Index first = 0; first < n; first += rowsPerCheck) {
        if (first > 0) throwIfStopped();
        multiplyRows(targetAdjoint, U, P, first, std::min(n, first + rowsPerCheck));
    }
    const Complex z = std::conj(P.trace());
    // Row-major: entry (r, c) at r * n + c.
    Complex* const data = P.data();

    const std::size_t checkEvery = componentsPerStopCheck();
    std::size_t untilCheck = checkEvery;
    std::size_t j = 0;
    for (std::size_t i = 0; i < componentCount; ++i) {
        if (--untilCheck == 0) {
            untilCheck = checkEvery;
            throwIfStopped();
        }
        const bool free = std::isnan(fixedValues[i]);
        const Eigen::Index pos = componentPositions[i];
        const int kind = componentKinds[i];
        const double c = work.cosines[i];
        const double s = work.sines[i];
        Complex* const top = data + pos * n;

        if (kind == PhaseShifterKind) {
            const Complex e(c, s);
            scaleColumn(data + pos, n, std::conj(e));
            if (free) {
                const Complex t = mul(Complex(-s, c), top[pos]);
                grad[j++] = -2.0 * mul(z, t).real() * scale;
            }
            scaleRow(top, n, e);
            continue;
        }

        Complex* const bottom = top + n;
        // d alpha / d theta = 0.5.
        const double factor = -2.0 * scale * 0.5;
        if (plainCore[i] && kind == RxKind) {
            // B = [[c, -is], [-is, c]], D = [[-s, ic], [ic, -s]], C = [[c, is], [is, c]].
            applyRxColumns(c, -s, data + pos, n);
            if (free) {
                const Complex diagonal = top[pos] + bottom[pos + 1];
                const Complex offDiagonal = top[pos + 1] + bottom[pos];
                const Complex t(-s * diagonal.real() - c * offDiagonal.imag(),
                                -s * diagonal.imag() + c * offDiagonal.real());
                grad[j++] = factor * mul(z, t).real();
            }
            applyRx(c, s, top, bottom, n);
            continue;
        }
        if (plainCore[i]) {
            const RealBlock k = realCore(kind, c, s);
            const RealBlock b = realInverse(kind, c, s);
            applyRealColumns(b, data + pos, n);
            if (free) {
                const RealBlock d = realDerivative(kind, c, s);
                const Complex t = top[pos] * d.a00 + top[pos + 1] * d.a10 +
                                  bottom[pos] * d.a01 + bottom[pos + 1] * d.a11;
                grad[j++] = factor * mul(z, t).real();
            }
            applyReal(k, top, bottom, n);
            continue;
        }

        const CoreMatrices mats = coreMatrices(kind, c, s);
        const BeamSplitterPhases& ph = componentPhases[i];
        // C = diag(out) K diag(in), so C^-1 = diag(conj in) K^-1 diag(conj out).
        const Block C = withPhases(mats.core, ph.inTop, ph.inBottom, ph.outTop, ph.outBottom);
        const Block B = withPhases(mats.inverse, std::conj(ph.outTop), std::conj(ph.outBottom),
                                   std::conj(ph.inTop), std::conj(ph.inBottom));
        applyComplexColumns(B, data + pos, n);
        if (free) {
            const Block D =
                withPhases(mats.derivative, ph.inTop, ph.inBottom, ph.outTop, ph.outBottom);
            // Tr(Q D) with Q the block of P at the component's modes.
            const Complex t = mul(top[pos], D.a00) + mul(top[pos + 1], D.a10) +
                              mul(bottom[pos], D.a01) + mul(bottom[pos + 1], D.a11);
            grad[j++] = factor * mul(z, t).real();
        }
        applyComplex(C, top, bottom, n);
    }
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
