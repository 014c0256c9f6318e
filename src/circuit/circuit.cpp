/*
 * Base of every circuit component. It keeps the mode count, the parameter list and a variable
 * manager that groups parameters into variables. addParameter feeds both, the setters write
 * through the manager's groups, and composites merge their children's managers into their own.
 */
#include "circuit/circuit.h"

#include <utility>

namespace Circuit {

ACircuit::ACircuit(unsigned int m)
    : _variables(std::make_shared<Symb::VariableManager>()), _m(m) {}

// A fresh, empty manager means a copy never shares variable state with its source.
ACircuit::ACircuit(const ACircuit& other)
    : _variables(std::make_shared<Symb::VariableManager>()), _m(other._m) {}

void ACircuit::addParameter(std::shared_ptr<Symb::Parameter> p) {
    if (!p) return;
    _params.push_back(p);
    _variables->addParameter(std::move(p));
}

bool ACircuit::setVariableValue(const std::string& name, double value) {
    return _variables->setValue(name, value);
}

bool ACircuit::setAllVariableValues(const std::vector<double>& values) {
    const auto& groups = _variables->variables();
    // The size is checked before any write, so a mismatch changes nothing.
    if (values.size() != groups.size()) return false;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        for (const auto& p : groups[i]) p->setValue(values[i]);
    }
    return true;
}

void ACircuit::mergeVariables(std::shared_ptr<ACircuit> other) {
    _variables->merge(*other->_variables);
}

std::ostream& operator<<(std::ostream& os, const ACircuit& c) { return os << c.describe(); }

}  // namespace Circuit
