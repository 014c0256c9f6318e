#pragma once

#include <memory>
#include <string>

#include "circuit/circuit.h"

namespace Circuit {

/// Two-mode beam splitter: a convention's core matrix from theta, with a phase on each input
/// (phi_tl, phi_bl) and each output (phi_tr, phi_br):
/// U = diag(e^{i phi_tr}, e^{i phi_br}) . C(theta) . diag(e^{i phi_tl}, e^{i phi_bl}).
/// Parameters, by index: theta 0, phi_tl 1, phi_bl 2, phi_tr 3, phi_br 4.
class ABeamSplitter : public ACircuit {
   public:
    /// Selects a phase by its parameter index.
    enum PhaseLocation : unsigned int {
        TopLeft = 1,      ///< phi_tl, input of the upper mode
        BottomLeft = 2,   ///< phi_bl, input of the lower mode
        TopRight = 3,     ///< phi_tr, output of the upper mode
        BottomRight = 4,  ///< phi_br, output of the lower mode
    };

    /// Numeric theta and four zero phases.
    explicit ABeamSplitter(double theta);
    /// The given parameters, shared, not copied.
    ABeamSplitter(std::shared_ptr<Symb::Parameter> theta,
                  std::shared_ptr<Symb::Parameter> phi_tl,
                  std::shared_ptr<Symb::Parameter> phi_bl,
                  std::shared_ptr<Symb::Parameter> phi_tr,
                  std::shared_ptr<Symb::Parameter> phi_br);
    /// Copies of `other`'s five parameters.
    ABeamSplitter(const ABeamSplitter& other);

    ComplexMatrix unitary() const override;
    /// "BeamSplitter_<convention>(theta,phi_tl,phi_bl,phi_tr,phi_br)".
    std::string describe() const override;

    /// "Rx", "Ry" or "H".
    virtual std::string conventionName() const = 0;
    /// The 2 x 2 core matrix from theta alone.
    virtual ComplexMatrix getCoreUnitary() const = 0;

    /// The parameter at index 0; std::out_of_range when missing.
    std::shared_ptr<Symb::Parameter> theta() const;
    /// The parameter at index `location`; std::out_of_range when missing or above 4.
    std::shared_ptr<Symb::Parameter> phi(PhaseLocation location) const;
};

/// Core [[c, i s], [i s, c]] with c = cos(theta / 2), s = sin(theta / 2).
class BeamSplitter_Rx final : public ABeamSplitter {
   public:
    using ABeamSplitter::ABeamSplitter;
    BeamSplitter_Rx(const BeamSplitter_Rx& other) = default;
    std::shared_ptr<ACircuit> clone() const override;
    void accept(ICircuitVisitor& visitor) const override;
    std::string conventionName() const override;
    ComplexMatrix getCoreUnitary() const override;
};

/// Core [[c, -s], [s, c]] with c = cos(theta / 2), s = sin(theta / 2).
class BeamSplitter_Ry final : public ABeamSplitter {
   public:
    using ABeamSplitter::ABeamSplitter;
    BeamSplitter_Ry(const BeamSplitter_Ry& other) = default;
    std::shared_ptr<ACircuit> clone() const override;
    void accept(ICircuitVisitor& visitor) const override;
    std::string conventionName() const override;
    ComplexMatrix getCoreUnitary() const override;
};

/// Core [[c, s], [s, -c]] with c = cos(theta / 2), s = sin(theta / 2).
class BeamSplitter_H final : public ABeamSplitter {
   public:
    using ABeamSplitter::ABeamSplitter;
    BeamSplitter_H(const BeamSplitter_H& other) = default;
    std::shared_ptr<ACircuit> clone() const override;
    void accept(ICircuitVisitor& visitor) const override;
    std::string conventionName() const override;
    ComplexMatrix getCoreUnitary() const override;
};

}  // namespace Circuit
