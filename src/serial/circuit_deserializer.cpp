#include "serial/circuit_deserializer.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "circuit/beam_splitter.h"
#include "circuit/phase_shifter.h"
#include "serial/file_io.h"

namespace Serial {

namespace {

using ParameterPtr = std::shared_ptr<Symb::Parameter>;

std::shared_ptr<Circuit::ACircuit> readBeamSplitter(const tornique::schema::BeamSplitter& message) {
    // An absent phase reads as the default Parameter and is refused by deserializeParameter;
    // only theta has a message of its own.
    if (!message.has_theta()) throw std::runtime_error("BS needs theta parameter");
    // Read in this order on purpose: anonymous parameters are numbered in reading order.
    ParameterPtr theta = CircuitDeserializer::deserializeParameter(message.theta());
    ParameterPtr phiTl = CircuitDeserializer::deserializeParameter(message.phi_tl());
    ParameterPtr phiBl = CircuitDeserializer::deserializeParameter(message.phi_bl());
    ParameterPtr phiTr = CircuitDeserializer::deserializeParameter(message.phi_tr());
    ParameterPtr phiBr = CircuitDeserializer::deserializeParameter(message.phi_br());
    // The enum is open: any 32-bit number survives the parse.
    switch (static_cast<int>(message.convention())) {
        case tornique::schema::BeamSplitter::Rx:
            return std::make_shared<Circuit::BeamSplitter_Rx>(theta, phiTl, phiBl, phiTr, phiBr);
        case tornique::schema::BeamSplitter::Ry:
            return std::make_shared<Circuit::BeamSplitter_Ry>(theta, phiTl, phiBl, phiTr, phiBr);
        case tornique::schema::BeamSplitter::H:
            return std::make_shared<Circuit::BeamSplitter_H>(theta, phiTl, phiBl, phiTr, phiBr);
        default:
            throw std::runtime_error("Unknown beam splitter convention");
    }
}

}  // namespace

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(
    const std::filesystem::path& path) {
    std::ifstream file = openForReading(path);
    return deserialize(static_cast<std::istream&>(file));
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(std::istream& stream) {
    tornique::schema::Circuit message;
    // The runtime's depth limit is what bounds the recursion of the message reader below.
    if (!message.ParseFromIstream(&stream)) {
        throw std::runtime_error("Could not parse serialized content");
    }
    return deserialize(message);
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(
    const tornique::schema::Circuit& message) {
    // int32 on the wire, unsigned in the model: the same 32 bits. A negative starting mode
    // becomes a position of at least 2^31 that no circuit can hold, so add() refuses it.
    auto circuit = std::make_shared<Circuit::CompositeCircuit>(
        static_cast<std::uint32_t>(message.n_mode()), message.name());
    for (const tornique::schema::Component& entry : message.components()) {
        std::shared_ptr<Circuit::ACircuit> component;
        switch (entry.type_case()) {
            case tornique::schema::Component::kCircuit:
                component = deserialize(entry.circuit());
                break;
            case tornique::schema::Component::kPhaseShifter:
                component = std::make_shared<Circuit::PhaseShifter>(
                    deserializeParameter(entry.phase_shifter().phi()));
                break;
            case tornique::schema::Component::kBeamSplitter:
                component = readBeamSplitter(entry.beam_splitter());
                break;
            default:
                throw std::runtime_error("Component type not supported by serialization");
        }
        circuit->add(static_cast<std::uint32_t>(entry.starting_mode()), component);
    }
    return circuit;
}

std::shared_ptr<Symb::Parameter> CircuitDeserializer::deserializeParameter(
    const tornique::schema::Parameter& message) {
    switch (message.type_case()) {
        case tornique::schema::Parameter::kRealValue:
            return std::make_shared<Symb::Parameter>(message.real_value());
        case tornique::schema::Parameter::kSymbol:
            // A written anonymous name is only a placeholder: its number may already belong to
            // another parameter of this process, so a fresh one is drawn.
            if (isAnonymousSymbol(message.symbol())) return std::make_shared<Symb::Parameter>();
            return std::make_shared<Symb::Parameter>(message.symbol());
        default:
            throw std::runtime_error(
                "Symbolic expression deserialization has not been implemented yet");
    }
}

bool CircuitDeserializer::isAnonymousSymbol(const std::string& symbol) noexcept {
    // The full match of "^__[0-9]+$" written out: a regex engine that backtracks by recursion
    // could exhaust the stack on a symbol of a million digits.
    if (symbol.size() < 3 || symbol[0] != '_' || symbol[1] != '_') return false;
    for (std::size_t i = 2; i < symbol.size(); ++i) {
        if (symbol[i] < '0' || symbol[i] > '9') return false;
    }
    return true;
}

}  // namespace Serial
