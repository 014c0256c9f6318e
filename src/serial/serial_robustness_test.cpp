/*
 * Feeds the circuit and matrix readers random bytes and mutations of valid encodings, and requires
 * each input to be either read or refused with std::out_of_range or std::runtime_error. Both
 * inputs of every trial go to both readers, so each reader also meets the other's format. Whatever
 * is read is written and read again and must keep its description or size. Counting the successful
 * reads shows that the mutations do not break every parse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/beam_splitter.h"
#include "circuit/circuit_testing.h"
#include "circuit/composite_circuit.h"
#include "circuit/phase_shifter.h"
#include "serial/circuit_deserializer.h"
#include "serial/circuit_serializer.h"
#include "serial/matrix_serialization.h"

namespace {

using Serial::CircuitDeserializer;
using Serial::CircuitSerializer;
using Serial::MatrixSerialization;

// Valid encodings to mutate: every kind of record the readers meet.
std::vector<std::string> circuitSeeds() {
    using Circuit::Testing::number;
    using Circuit::Testing::symbol;
    // The seeds include a nested circuit, all three splitter conventions, an empty symbol name, a
    // symbol used twice and a -0.0 number.
    auto inner = std::make_shared<Circuit::CompositeCircuit>(2, "inner");
    inner->add(0, std::make_shared<Circuit::BeamSplitter_H>(symbol("t"), number(0), symbol("__3"),
                                                            number(-0.0), number(1)));
    inner->add(1, std::make_shared<Circuit::PhaseShifter>(symbol("")));
    Circuit::CompositeCircuit top(4, "top");
    top.add(0, Circuit::Testing::splitter<Circuit::BeamSplitter_Rx>(number(0.5)));
    top.add(1, inner);
    top.add(2, std::make_shared<Circuit::BeamSplitter_Ry>(symbol("a"), symbol("b"), number(2),
                                                          number(3), symbol("a")));
    top.add(3, std::make_shared<Circuit::PhaseShifter>(number(0.25)));
    std::ostringstream out;
    CircuitSerializer::toStream(top, out);
    // The second seed is the 22-byte circuit pinned in the schema tests. The explicit lengths keep
    // its eight zero bytes, since a plain literal would end at the first NUL.
    return {out.str(), std::string("\x0a\x01\x63\x10\x02\x22\x0f\x10\x01\x5a\x0b\x0a\x09\x09", 14) +
                           std::string(8, '\0')};
}

std::vector<std::string> matrixSeeds() {
    ComplexMatrix m(2, 3);
    // Includes -0.0 and a subnormal imaginary part.
    m << 1.0, std::complex<double>(0, -0.0), 3.0, std::complex<double>(1e-310, 2), 5.0, 6.0;
    std::ostringstream out;
    MatrixSerialization::toStream(m, out);
    // The length is given because the second byte is zero.
    return {out.str(), std::string("\x1a\x00", 2)};
}

std::string mutate(std::string bytes, std::mt19937_64& gen) {
    // Applies one to four edits. Each one flips a bit, overwrites a byte, inserts a byte, erases
    // one to four bytes (clamped at the end), or truncates to a random length.
    const int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits; ++e) {
        // For an empty string `at` is 0, which only insertion and truncation can use. The other
        // edits check for emptiness first.
        const std::size_t at = bytes.empty() ? 0 : gen() % bytes.size();
        switch (gen() % 5) {
            case 0:
                if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1 << (gen() % 8)));
                break;
            case 1:
                if (!bytes.empty()) bytes[at] = static_cast<char>(gen());
                break;
            case 2:
                bytes.insert(at, 1, static_cast<char>(gen()));
                break;
            case 3:
                if (!bytes.empty()) bytes.erase(at, 1 + gen() % 4);
                break;
            default:
                // The new length lies anywhere from 0 to the full size, so the string may be kept
                // whole or emptied.
                bytes.resize(gen() % (bytes.size() + 1));
                break;
        }
    }
    return bytes;
}

std::string randomBytes(std::mt19937_64& gen) {
    // Zero to 39 arbitrary bytes.
    std::string bytes(gen() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// Runs `read` on the bytes; only the readers' documented exceptions may come out. Returns whether
// the read succeeded.
template <typename Read>
bool readsOrRefuses(const std::string& bytes, Read read) {
    std::istringstream in(bytes);
    // Any other exception escapes and fails the test. A failing EXPECT inside read is recorded,
    // but the read still counts as a success.
    try {
        read(in);
        return true;
    } catch (const std::out_of_range&) {
        return false;  // a component that does not fit its circuit
    } catch (const std::runtime_error&) {
        return false;
    }
}

TEST(SerialRobustnessTest, RandomAndMutatedBytesAreReadOrRefused) {
    google::protobuf::LogSilencer silence;  // mutated strings are often invalid UTF-8
    // The fixed seed makes every run replay the same 20000 trials.
    std::mt19937_64 gen(20261214);
    const auto circuits = circuitSeeds();
    const auto matrices = matrixSeeds();
    int circuitsRead = 0;
    int matricesRead = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        // Every fourth trial uses purely random bytes. The others mutate a seed chosen at random.
        const std::string circuitBytes =
            trial % 4 == 0 ? randomBytes(gen) : mutate(circuits[gen() % circuits.size()], gen);
        const std::string matrixBytes =
            trial % 4 == 0 ? randomBytes(gen) : mutate(matrices[gen() % matrices.size()], gen);
        for (const std::string* bytes : {&circuitBytes, &matrixBytes}) {
            circuitsRead += readsOrRefuses(*bytes, [](std::istream& in) {
                auto circuit = CircuitDeserializer::deserialize(in);
                // What was read can be written and read again.
                std::stringstream again;
                CircuitSerializer::toStream(*circuit, again);
                // Comparing describe() checks that the rewritten circuit reads back the same, not
                // only that it parses.
                EXPECT_EQ(CircuitDeserializer::deserialize(again)->describe(), circuit->describe());
            });
            matricesRead += readsOrRefuses(*bytes, [](std::istream& in) {
                ComplexMatrix matrix = MatrixSerialization::deserialize(in);
                std::stringstream again;
                MatrixSerialization::toStream(matrix, again);
                // A matrix read once must write and read again with the same number of
                // coefficients.
                EXPECT_EQ(MatrixSerialization::deserialize(again).size(), matrix.size());
            });
        }
    }
    // Both readers must have been exercised past the parse, not only refused.
    EXPECT_GT(circuitsRead, 100);
    EXPECT_GT(matricesRead, 100);
}

}  // namespace
