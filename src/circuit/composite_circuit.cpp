#include "circuit/composite_circuit.h"

#include <complex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "circuit/two_mode_block.h"

namespace Circuit {

namespace {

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
            applyTwoModeBlock(uc(0, 0), uc(0, 1), uc(1, 0), uc(1, 1), &u(p, 0), &u(p + 1, 0), m);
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
