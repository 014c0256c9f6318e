// Circuit reader on raw bytes: any bytes either read as a circuit or are refused with the
// reader's std::runtime_error, or std::out_of_range for a component that does not fit; a circuit
// that reads writes to bytes that read to the same circuit (same structure, positions, names and
// parameters; anonymous symbols are renamed on every read, so only their kind is compared), and
// without anonymous symbols the bytes written from the two circuits are the same.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "circuit/composite_circuit.h"
#include "fuzz_check.h"
#include "protobuf_quiet.h"
#include "serial/circuit_deserializer.h"
#include "serial/circuit_serializer.h"

namespace {

std::string write(const Circuit::CompositeCircuit& circuit) {
    std::ostringstream out;
    Serial::CircuitSerializer::toStream(circuit, out);
    return out.str();
}

std::shared_ptr<Circuit::CompositeCircuit> read(const std::string& bytes) {
    std::istringstream in(bytes);
    return Serial::CircuitDeserializer::deserialize(in);
}

// Compares a and b; tells whether a holds an anonymous symbol.
bool same_circuit(const Circuit::ACircuit& a, const Circuit::ACircuit& b, bool& anonymous) {
    if (typeid(a) != typeid(b) || a.modeCount() != b.modeCount()) return false;
    if (a.variableCount() != b.variableCount()) return false;
    if (const auto* ca = dynamic_cast<const Circuit::CompositeCircuit*>(&a)) {
        const auto& cb = dynamic_cast<const Circuit::CompositeCircuit&>(b);
        if (ca->name() != cb.name() || ca->componentCount() != cb.componentCount()) return false;
        auto entry = cb.components().begin();
        for (const Circuit::PositionedComponent& mine : ca->components()) {
            if (mine.position != entry->position) return false;
            if (mine.position + std::uint64_t{mine.component->modeCount()} > a.modeCount()) {
                return false;
            }
            if (!same_circuit(*mine.component, *entry->component, anonymous)) return false;
            ++entry;
        }
        return true;
    }
    if (a.parameters().size() != b.parameters().size()) return false;
    for (std::size_t i = 0; i < a.parameters().size(); ++i) {
        const Symb::Parameter& pa = *a.parameters()[i];
        const Symb::Parameter& pb = *b.parameters()[i];
        if (pa.hasValue() != pb.hasValue() || pa.isAnonymous() != pb.isAnonymous()) return false;
        if (pa.hasValue()) {
            if (fuzzing::bits(pa.value()) != fuzzing::bits(pb.value())) return false;
        } else if (pa.isAnonymous()) {
            anonymous = true;
        } else if (pa.name() != pb.name()) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silence_protobuf_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<Circuit::CompositeCircuit> circuit;
    try {
        circuit = read(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    FUZZ_CHECK(circuit != nullptr);
    (void)circuit->describe();

    const std::string written = write(*circuit);
    const std::shared_ptr<Circuit::CompositeCircuit> again = read(written);
    bool anonymous = false;
    FUZZ_CHECK(same_circuit(*circuit, *again, anonymous));
    if (!anonymous) FUZZ_CHECK(write(*again) == written);

    // A deep copy is the same circuit too.
    const Circuit::CompositeCircuit copy(*circuit);
    bool ignored = false;
    FUZZ_CHECK(same_circuit(*circuit, copy, ignored));
    return 0;
}
