/*
 * Checks what CircuitSerializer writes, both as exact bytes through the written helper and as
 * decoded messages. The cases cover empty circuits, the full field set of a beam splitter,
 * convention numbering, and symbols turning into numbers once set. They also cover nesting, mode
 * counts past the int32 range, and file creation, truncation and error messages.
 */
#include "serial/circuit_serializer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "circuit/circuit_testing.h"
#include "serial/wire_test_util.h"

namespace {

using Circuit::Testing::expectThrowWithMessage;
using Serial::CircuitSerializer;
using Serial::Testing::encode;
using Serial::Testing::TempDir;
using Serial::Testing::toHex;
namespace schema = tornique::schema;
namespace fs = std::filesystem;

using Circuit::Testing::number;
using Circuit::Testing::splitter;
using Circuit::Testing::symbol;

// Returns the exact bytes toStream produces, so tests can compare encodings byte for byte.
std::string written(const Circuit::CompositeCircuit& circuit) {
    std::ostringstream out;
    CircuitSerializer::toStream(circuit, out);
    return out.str();
}

TEST(CircuitSerializerTest, EmptyCircuits) {
    // Zero modes and an empty name are expected to produce no bytes at all.
    EXPECT_EQ(written(Circuit::CompositeCircuit(0, "")), "");
    // name "mzi", n_mode 3, nothing else.
    EXPECT_EQ(toHex(written(Circuit::CompositeCircuit(3, "mzi"))), "0A 03 6D 7A 69 10 03");
}

// The expected bytes carry no convention field, so Rx is told apart from the other conventions
// only by that absence.
TEST(CircuitSerializerTest, RxBeamSplitterWritesEveryParameterAndNoConvention) {
    Circuit::CompositeCircuit circuit(2, "");
    circuit.add(0, splitter<Circuit::BeamSplitter_Rx>(number(0.5)));
    auto message = CircuitSerializer::serialize(circuit);
    ASSERT_EQ(message->components_size(), 1);
    const schema::Component& component = message->components(0);
    EXPECT_EQ(component.n_mode(), 2);
    ASSERT_EQ(component.type_case(), schema::Component::kBeamSplitter);
    // One zero phase's expected bytes, repeated for each of the four phases.
    const std::string zero = "09 00 00 00 00 00 00 00 00";
    // Component: n_mode 2, then the beam splitter with theta 0.5 and four zero phases, each a
    // present oneof member of nine bytes.
    EXPECT_EQ(toHex(encode(component)),
              "10 02 62 37 12 09 09 00 00 00 00 00 00 E0 3F 1A 09 " + zero + " 22 09 " + zero +
                  " 2A 09 " + zero + " 32 09 " + zero);
}

TEST(CircuitSerializerTest, ConventionsAreNumbered) {
    Circuit::CompositeCircuit circuit(4, "");
    circuit.add(0, splitter<Circuit::BeamSplitter_Rx>(number(1)));
    circuit.add(1, splitter<Circuit::BeamSplitter_Ry>(number(1)));
    circuit.add(2, splitter<Circuit::BeamSplitter_H>(number(1)));
    auto message = CircuitSerializer::serialize(circuit);
    ASSERT_EQ(message->components_size(), 3);
    EXPECT_EQ(message->components(0).beam_splitter().convention(), schema::BeamSplitter::Rx);
    EXPECT_EQ(message->components(1).beam_splitter().convention(), schema::BeamSplitter::Ry);
    EXPECT_EQ(message->components(2).beam_splitter().convention(), schema::BeamSplitter::H);
    // Each starting_mode equals the position passed to add.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(message->components(i).starting_mode(), i);
}

TEST(CircuitSerializerTest, ParametersAreNamesUntilTheyHaveValues) {
    Circuit::CompositeCircuit circuit(1, "");
    circuit.add(0, std::make_shared<Circuit::PhaseShifter>(symbol("phi")));
    auto before = CircuitSerializer::serialize(circuit);
    const schema::Parameter& named = before->components(0).phase_shifter().phi();
    ASSERT_EQ(named.type_case(), schema::Parameter::kSymbol);
    EXPECT_EQ(named.symbol(), "phi");

    // setVariableValue reports success; afterwards the same shared parameter is written as
    // real_value.
    ASSERT_TRUE(circuit.setVariableValue("phi", 1.5));
    auto after = CircuitSerializer::serialize(circuit);
    const schema::Parameter& valued = after->components(0).phase_shifter().phi();
    ASSERT_EQ(valued.type_case(), schema::Parameter::kRealValue);
    EXPECT_EQ(valued.real_value(), 1.5);
}

TEST(CircuitSerializerTest, AnonymousParameterIsWrittenWithItsGeneratedName) {
    auto anonymous = std::make_shared<Symb::Parameter>();
    Circuit::CompositeCircuit circuit(1, "");
    circuit.add(0, std::make_shared<Circuit::PhaseShifter>(anonymous));
    auto message = CircuitSerializer::serialize(circuit);
    // An anonymous parameter still has a name, and that generated name is what goes into symbol.
    EXPECT_EQ(message->components(0).phase_shifter().phi().symbol(), anonymous->name());
}

TEST(CircuitSerializerTest, NestedCircuitIsOneComponent) {
    auto inner = std::make_shared<Circuit::CompositeCircuit>(2, "inner");
    inner->add(1, std::make_shared<Circuit::PhaseShifter>(number(0.25)));
    Circuit::CompositeCircuit outer(3, "outer");
    outer.add(1, inner);
    auto message = CircuitSerializer::serialize(outer);
    ASSERT_EQ(message->components_size(), 1);
    const schema::Component& component = message->components(0);
    // The outer position and the inner position are each relative to their own circuit: 1 in outer
    // and 1 in inner.
    EXPECT_EQ(component.starting_mode(), 1);
    EXPECT_EQ(component.n_mode(), 2);
    ASSERT_EQ(component.type_case(), schema::Component::kCircuit);
    EXPECT_EQ(component.circuit().name(), "inner");
    EXPECT_EQ(component.circuit().n_mode(), 2);
    ASSERT_EQ(component.circuit().components_size(), 1);
    EXPECT_EQ(component.circuit().components(0).starting_mode(), 1);
    EXPECT_EQ(component.circuit().components(0).phase_shifter().phi().real_value(), 0.25);
}

TEST(CircuitSerializerTest, LargeModeCountKeepsItsBits) {
    // 2^31 modes are written as the int32 of the same bits; no matrix is built for that.
    Circuit::CompositeCircuit circuit(2147483648u, "");
    // Position 2^31 - 2 plus two modes ends exactly at the mode count.
    circuit.add(2147483646u, splitter<Circuit::BeamSplitter_H>(number(0)));
    auto message = CircuitSerializer::serialize(circuit);
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit int, so its negation
    // would have another type.
    EXPECT_EQ(message->n_mode(), -2147483647 - 1);
    EXPECT_EQ(message->components(0).starting_mode(), 2147483646);
}

TEST(CircuitSerializerTest, FileIsCreatedOrTruncated) {
    const TempDir temp;
    const fs::path& dir = temp.path();
    const fs::path path = dir / "c.bin";
    {
        // A stale file longer than the new content shows whether toFile truncates rather than
        // overwrites the start.
        std::ofstream stale(path);
        stale << std::string(100, 'x');
    }
    Circuit::CompositeCircuit circuit(3, "mzi");
    CircuitSerializer::toFile(circuit, path);
    std::ifstream in(path, std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, written(circuit));

    // A path under a missing folder and a directory path both fail to open and give the same
    // message with their own path.
    for (const fs::path& bad : {dir / "missing-folder" / "c.bin", dir}) {
        expectThrowWithMessage<std::runtime_error>([&] { CircuitSerializer::toFile(circuit, bad); },
                                                   "Could not serialize circuit to file: " +
                                                       bad.string());
    }
}

}  // namespace
