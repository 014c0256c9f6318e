#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <string>

#include "circuit/composite_circuit.h"
#include "circuit/parameter.h"
#include "tornique_circuit.pb.h"

namespace Serial {

/// `Circuit` messages, streams and files to composite circuits of beam splitters, phase shifters
/// and nested composites. Every result is a fresh circuit sharing nothing with any other. Each
/// `symbol` becomes its own parameter: named symbols of one name form one variable of the top
/// composite, while symbols of the anonymous form "__<digits>" get new generated names and never
/// share. Every input error is a std::runtime_error, a component that does not fit a
/// std::out_of_range from CompositeCircuit::add; the first failing component decides.
class CircuitDeserializer {
   public:
    CircuitDeserializer() = delete;

    /// Reads an existing regular file; std::runtime_error "File not found: <path>" or
    /// "Could not open file: <path>" otherwise.
    static std::shared_ptr<Circuit::CompositeCircuit> deserialize(
        const std::filesystem::path& path);
    /// Parses one message from the rest of the stream; std::runtime_error
    /// "Could not parse serialized content" when it is not a valid encoding (nesting deeper
    /// than the runtime's 100 levels included).
    static std::shared_ptr<Circuit::CompositeCircuit> deserialize(std::istream& stream);
    /// Builds the circuit from a parsed message.
    static std::shared_ptr<Circuit::CompositeCircuit> deserialize(
        const tornique::schema::Circuit& message);

    /// A numeric, named or anonymous parameter; std::runtime_error for an `expression` or an
    /// unset one.
    static std::shared_ptr<Symb::Parameter> deserializeParameter(
        const tornique::schema::Parameter& message);
    /// Whether `symbol` as a whole matches "^__[0-9]+$": the form of generated anonymous names.
    static bool isAnonymousSymbol(const std::string& symbol) noexcept;
};

}  // namespace Serial
