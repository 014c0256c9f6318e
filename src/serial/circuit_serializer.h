#pragma once

#include <filesystem>
#include <memory>
#include <ostream>

#include "circuit/beam_splitter.h"
#include "circuit/circuit_visitor.h"
#include "circuit/composite_circuit.h"
#include "circuit/parameter.h"
#include "circuit/phase_shifter.h"
#include "tornique_circuit.pb.h"

namespace Serial {

/// Composite circuits to `Circuit` messages, streams and files. What it writes is exactly what
/// CircuitDeserializer reads; a parameter with a value is written as that number, one without as
/// its name. Nested composites are written recursively, without a depth limit (the reader's parse
/// accepts 48 circuits nested below the top one).
class CircuitSerializer {
   public:
    CircuitSerializer() = delete;

    /// A new message describing `circuit`, which is only read. Throws std::out_of_range when a
    /// component lacks a parameter (built from empty parameter pointers).
    static std::unique_ptr<tornique::schema::Circuit> serialize(
        const Circuit::CompositeCircuit& circuit);
    /// Writes the binary encoding; a failed write shows only in the stream's state.
    static void toStream(const Circuit::CompositeCircuit& circuit, std::ostream& stream);
    /// Creates or truncates the file, then writes as toStream does. Throws std::runtime_error
    /// "Could not serialize circuit to file: <path>" when it cannot be opened.
    static void toFile(const Circuit::CompositeCircuit& circuit,
                       const std::filesystem::path& path);
};

/// Fills one `Component` message with the member of the component's own kind; `starting_mode`
/// and `n_mode` are the caller's.
class ComponentSerializer : public Circuit::ICircuitVisitor {
   public:
    explicit ComponentSerializer(tornique::schema::Component& component) : _component(component) {}

    void process(const Circuit::BeamSplitter_Rx& component) override;
    void process(const Circuit::BeamSplitter_Ry& component) override;
    void process(const Circuit::BeamSplitter_H& component) override;
    void process(const Circuit::PhaseShifter& component) override;
    void process(const Circuit::CompositeCircuit& component) override;

    /// The five parameters (theta, phi_tl, phi_bl, phi_tr, phi_br), all present; the convention is
    /// left to the caller.
    static std::unique_ptr<tornique::schema::BeamSplitter> serializeBeamSplitter(
        const Circuit::ABeamSplitter& component);
    /// `real_value` when the parameter has a value, else `symbol` with its name.
    static std::unique_ptr<tornique::schema::Parameter> serializeParameter(
        const Symb::Parameter& parameter);

   private:
    tornique::schema::Component& _component;
};

}  // namespace Serial
