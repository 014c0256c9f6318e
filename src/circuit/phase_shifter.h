#pragma once

#include <memory>
#include <string>

#include "circuit/circuit.h"

namespace Circuit {

/// One-mode phase shifter: the 1 x 1 unitary [e^{i phi}]; its one parameter is phi.
class PhaseShifter final : public ACircuit {
   public:
    /// Numeric phi.
    explicit PhaseShifter(double phi);
    /// The given parameter, shared, not copied.
    explicit PhaseShifter(std::shared_ptr<Symb::Parameter> phi);
    /// A copy of `other`'s parameter.
    PhaseShifter(const PhaseShifter& other);

    std::shared_ptr<ACircuit> clone() const override;
    ComplexMatrix unitary() const override;
    /// "PhaseShifter(phi)".
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) const override;

    /// The parameter at index 0; std::out_of_range when missing.
    std::shared_ptr<Symb::Parameter> phi() const;
};

}  // namespace Circuit
