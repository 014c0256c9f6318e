#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "circuit/circuit_visitor.h"
#include "circuit/complex_matrix.h"
#include "circuit/parameter.h"
#include "circuit/variable_manager.h"

namespace Circuit {

/// A component acting on m consecutive modes: its parameters in a fixed order per class, and the
/// variables they form. Held through std::shared_ptr and shared between composites. Not
/// synchronized: one thread at a time uses a component and everything it shares.
class ACircuit {
   public:
    explicit ACircuit(unsigned int m);
    virtual ~ACircuit() = default;
    ACircuit& operator=(const ACircuit&) = delete;

    /// Deep copy: new parameters with the same values and names (anonymous ones renamed).
    virtual std::shared_ptr<ACircuit> clone() const = 0;
    /// The m x m unitary from the current parameter values; throws std::runtime_error
    /// "Parameter has no value" when one is unset.
    virtual ComplexMatrix unitary() const = 0;
    /// Text form from the current parameter values.
    virtual std::string describe() const = 0;
    /// The number of modes spanned.
    virtual std::uint32_t modeCount() const { return _m; }
    /// Calls the visitor's process() overload of this component's own class.
    virtual void accept(ICircuitVisitor& visitor) const = 0;

    /// The number of variables that still have a parameter without value.
    std::uint32_t variableCount() const { return _variables->variableCount(); }
    /// Sets every parameter of variable `name`; false when there is no such variable.
    bool setVariableValue(const std::string& name, double value);
    /// Sets group i of the variables to values[i]; false, with nothing changed, unless there is
    /// exactly one value per group (valued groups included: symbolCount, not variableCount).
    bool setAllVariableValues(const std::vector<double>& values);
    /// Merges `other`'s variables into this component's.
    void mergeVariables(std::shared_ptr<ACircuit> other);

    /// The component's own parameters (empty for a composite).
    const std::vector<std::shared_ptr<Symb::Parameter>>& parameters() const noexcept {
        return _params;
    }
    /// The component's variables.
    const Symb::VariableManager& variableManager() const noexcept { return *_variables; }

   protected:
    /// Same m, no parameters and a fresh manager: derived copies add copied parameters.
    ACircuit(const ACircuit& other);
    /// Appends `p` to the parameters and the variables; an empty pointer is ignored.
    void addParameter(std::shared_ptr<Symb::Parameter> p);

   private:
    std::vector<std::shared_ptr<Symb::Parameter>> _params;
    std::shared_ptr<Symb::VariableManager> _variables;
    std::uint32_t _m;
};

/// Writes describe().
std::ostream& operator<<(std::ostream& os, const ACircuit& c);

}  // namespace Circuit
