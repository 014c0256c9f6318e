#include "circuit/composite_circuit.h"

#include <complex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace Circuit {

namespace {

// rows := c * rows for the two contiguous rows r0, r1 of length n, in place. Written out in real
// arithmetic so that the loop vectorizes (std::complex's product carries a NaN-recovery branch
// per element); the order of operations is that of the complex product.
void applyTwoModeBlock(const ComplexMatrix& c, std::complex<double>* r0, std::complex<double>* r1,
                       Eigen::Index n) {
    const double c00r = c(0, 0).real(), c00i = c(0, 0).imag();
    const double c01r = c(0, 1).real(), c01i = c(0, 1).imag();
    const double c10r = c(1, 0).real(), c10i = c(1, 0).imag();
    const double c11r = c(1, 1).real(), c11i = c(1, 1).imag();
    auto* a = reinterpret_cast<double*>(r0);
    auto* b = reinterpret_cast<double*>(r1);
    for (Eigen::Index j = 0; j < n; ++j) {
        const double ar = a[2 * j], ai = a[2 * j + 1];
        const double br = b[2 * j], bi = b[2 * j + 1];
        a[2 * j] = (c00r * ar - c00i * ai) + (c01r * br - c01i * bi);
        a[2 * j + 1] = (c00r * ai + c00i * ar) + (c01r * bi + c01i * br);
        b[2 * j] = (c10r * ar - c10i * ai) + (c11r * br - c11i * bi);
        b[2 * j + 1] = (c10r * ai + c10i * ar) + (c11r * bi + c11i * br);
    }
}

// Whether `target` is `c` or stands anywhere inside it. Recursion is bounded by the nesting depth:
// add() keeps every composite acyclic.
bool containsCircuit(const ACircuit& c, const ACircuit* target) {
    if (&c == target) return true;
    const auto* composite = dynamic_cast<const CompositeCircuit*>(&c);
    if (composite == nullptr) return false;
    for (const auto& entry : composite->components()) {
        if (containsCircuit(*entry.component, target)) return true;
    }
    return false;
}

}  // namespace

CompositeCircuit::CompositeCircuit(unsigned int m, const std::string& name)
    : ACircuit(m), _name(name) {}

CompositeCircuit::CompositeCircuit(const CompositeCircuit& other)
    : ACircuit(other), _name(other._name) {
    for (const auto& entry : other._components) _add(entry.position, entry.component->clone());
}

CompositeCircuit& CompositeCircuit::add(unsigned int position,
                                        std::shared_ptr<ACircuit> component) {
    _add(position, std::move(component));
    return *this;
}

CompositeCircuit& CompositeCircuit::add(unsigned int position,
                                        std::shared_ptr<CompositeCircuit> circuit, bool merge) {
    if (!circuit) throw std::invalid_argument("Cannot add an empty component");
    if (!merge) {
        _add(position, std::move(circuit));
        return *this;
    }
    // Iterate over a copy of the list: `circuit` may be this very composite, which grows below.
    const std::list<PositionedComponent> entries = circuit->_components;
    for (const auto& entry : entries) {
        _add(std::uint64_t{position} + entry.position, entry.component);
    }
    return *this;
}

void CompositeCircuit::_add(std::uint64_t position, std::shared_ptr<ACircuit> component) {
    if (!component) throw std::invalid_argument("Cannot add an empty component");
    const std::uint32_t k = component->modeCount();
    // In 64 bits: a position near 2^32 must not wrap around into range.
    if (position + k > modeCount()) {
        throw std::out_of_range(
            fmt::format("Cannot add a {}-mode component on mode {}", k, position));
    }
    // A circuit inside itself would make unitary(), describe() and copies recurse without end.
    if (containsCircuit(*component, this)) {
        throw std::invalid_argument("Cannot add a circuit to itself");
    }
    mergeVariables(component);
    _components.push_back(PositionedComponent{static_cast<std::uint32_t>(position),
                                              std::move(component)});
}

std::shared_ptr<ACircuit> CompositeCircuit::clone() const {
    return std::make_shared<CompositeCircuit>(*this);
}

ComplexMatrix CompositeCircuit::unitary() const {
    const auto m = static_cast<Eigen::Index>(modeCount());
    ComplexMatrix u = ComplexMatrix::Identity(m, m);
    // Each component touches only the rows of its own modes: O(k^2 m) per component instead of
    // the O(m^3) of multiplying embedded m x m matrices.
    for (const auto& entry : _components) {
        const ComplexMatrix uc = entry.component->unitary();
        const auto p = static_cast<Eigen::Index>(entry.position);
        const auto k = static_cast<Eigen::Index>(entry.component->modeCount());
        if (k == 1) {
            u.row(p) *= uc(0, 0);
        } else if (k == 2) {
            applyTwoModeBlock(uc, &u(p, 0), &u(p + 1, 0), m);
        } else if (k > 0) {
            const ComplexMatrix rows = uc * u.middleRows(p, k);
            u.middleRows(p, k) = rows;
        }
    }
    return u;
}

std::string CompositeCircuit::describe() const {
    std::ostringstream os;
    os << "[ modes: " << modeCount();
    if (!_name.empty()) os << ", name: " << _name;
    os << '\n';
    for (const auto& entry : _components) {
        os << entry.component->describe() << ", h pos: " << entry.position << '\n';
    }
    os << ']';
    return os.str();
}

void CompositeCircuit::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

}  // namespace Circuit
