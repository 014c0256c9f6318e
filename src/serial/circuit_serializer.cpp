/*
 * Turns composite circuits into Circuit messages. serialize writes the name and mode count, then
 * for each component its position and mode count. A ComponentSerializer, dispatched by the
 * component's accept, then fills the member for that component's kind. Nested composites recurse
 * back through serialize. The three beam splitter kinds share serializeBeamSplitter and differ
 * only in the convention set by withConvention. toStream and toFile add the binary encoding and
 * file opening on top of serialize.
 */
#include "serial/circuit_serializer.h"

#include <cstdint>
#include <fstream>

#include "serial/file_io.h"

namespace Serial {

namespace {

// Takes ownership and hands the message back, so it can sit inside the set_allocated call.
std::unique_ptr<tornique::schema::BeamSplitter> withConvention(
    std::unique_ptr<tornique::schema::BeamSplitter> message,
    tornique::schema::BeamSplitter::Convention convention) {
    message->set_convention(convention);
    return message;
}

}  // namespace

std::unique_ptr<tornique::schema::Circuit> CircuitSerializer::serialize(
    const Circuit::CompositeCircuit& circuit) {
    auto message = std::make_unique<tornique::schema::Circuit>();
    message->set_name(circuit.name());
    // Mode counts and positions are unsigned in the model and int32 on the wire: stored as the
    // same 32 bits, so the reader's reinterpretation gives them back unchanged.
    message->set_n_mode(static_cast<std::int32_t>(circuit.modeCount()));
    // Components are written in the model's order, which the round-trip test relies on when
    // pairing them.
    for (const Circuit::PositionedComponent& entry : circuit.components()) {
        tornique::schema::Component* component = message->add_components();
        component->set_starting_mode(static_cast<std::int32_t>(entry.position));
        component->set_n_mode(static_cast<std::int32_t>(entry.component->modeCount()));
        // One visitor per entry, bound to the message just added, so each kind writes into its own
        // component.
        ComponentSerializer visitor(*component);
        entry.component->accept(visitor);
    }
    return message;
}

void CircuitSerializer::toStream(const Circuit::CompositeCircuit& circuit, std::ostream& stream) {
    // The boolean result is not checked; a failed write leaves only the stream's error state.
    serialize(circuit)->SerializePartialToOstream(&stream);
}

void CircuitSerializer::toFile(const Circuit::CompositeCircuit& circuit,
                               const std::filesystem::path& path) {
    // Throws before anything is serialized when the file cannot be opened.
    std::ofstream file = openForWriting(path, "Could not serialize circuit to file: ");
    toStream(circuit, file);
}

void ComponentSerializer::process(const Circuit::BeamSplitter_Rx& component) {
    // release hands the message to _component, which then owns it; the unique_ptr is left empty.
    _component.set_allocated_beam_splitter(
        withConvention(serializeBeamSplitter(component), tornique::schema::BeamSplitter::Rx)
            .release());
}

void ComponentSerializer::process(const Circuit::BeamSplitter_Ry& component) {
    _component.set_allocated_beam_splitter(
        withConvention(serializeBeamSplitter(component), tornique::schema::BeamSplitter::Ry)
            .release());
}

void ComponentSerializer::process(const Circuit::BeamSplitter_H& component) {
    _component.set_allocated_beam_splitter(
        withConvention(serializeBeamSplitter(component), tornique::schema::BeamSplitter::H)
            .release());
}

void ComponentSerializer::process(const Circuit::PhaseShifter& component) {
    auto message = std::make_unique<tornique::schema::PhaseShifter>();
    // Parameter and phase shifter messages are built separately and then handed over, each owned
    // by its parent once released.
    message->set_allocated_phi(serializeParameter(*component.phi()).release());
    _component.set_allocated_phase_shifter(message.release());
}

void ComponentSerializer::process(const Circuit::CompositeCircuit& component) {
    // The nested composite's own name, modes and components go into one Component, so nesting has
    // no depth limit here.
    _component.set_allocated_circuit(CircuitSerializer::serialize(component).release());
}

std::unique_ptr<tornique::schema::BeamSplitter> ComponentSerializer::serializeBeamSplitter(
    const Circuit::ABeamSplitter& component) {
    using Location = Circuit::ABeamSplitter::PhaseLocation;
    auto message = std::make_unique<tornique::schema::BeamSplitter>();
    // Writes theta, then the four phases in this order, each always present.
    message->set_allocated_theta(serializeParameter(*component.theta()).release());
    message->set_allocated_phi_tl(serializeParameter(*component.phi(Location::TopLeft)).release());
    message->set_allocated_phi_bl(
        serializeParameter(*component.phi(Location::BottomLeft)).release());
    message->set_allocated_phi_tr(serializeParameter(*component.phi(Location::TopRight)).release());
    message->set_allocated_phi_br(
        serializeParameter(*component.phi(Location::BottomRight)).release());
    return message;
}

std::unique_ptr<tornique::schema::Parameter> ComponentSerializer::serializeParameter(
    const Symb::Parameter& parameter) {
    auto message = std::make_unique<tornique::schema::Parameter>();
    // A value takes precedence over the name, so "phi" set to 1.5 is written as 1.5 and the name
    // is not kept.
    if (parameter.hasValue()) {
        message->set_real_value(parameter.value());
    } else {
        message->set_symbol(parameter.name());
    }
    return message;
}

}  // namespace Serial
