/*
 * Runs CircuitDeserializer end to end. Messages are built with the schema's setters, encoded to
 * bytes and read back through the stream overload, so every case also goes through the parse.
 * addSplitter builds beam-splitter records with a chosen subset of parameters, which lets the
 * rejection table reach each error path of the reader. expectThrowWithMessage checks both the
 * exception type and its text. Further tests cover positions checked by add, symbol sharing and
 * numbering, the anonymous-name matcher against std::regex, invalid encodings, the nesting limit
 * of the parse and reading from files.
 */
#include "serial/circuit_deserializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "circuit/beam_splitter.h"
#include "circuit/phase_shifter.h"
#include "circuit/circuit_testing.h"
#include "serial/wire_test_util.h"

namespace {

using Circuit::Testing::expectThrowWithMessage;
using Serial::CircuitDeserializer;
using Serial::Testing::encode;
using Serial::Testing::fromHex;
using Serial::Testing::TempDir;
namespace schema = tornique::schema;
namespace fs = std::filesystem;

std::shared_ptr<Circuit::CompositeCircuit> read(const std::string& bytes) {
    std::istringstream in(bytes);
    return CircuitDeserializer::deserialize(in);
}

// Encoding first makes a message go through ParseFromIstream, as file contents would, instead of
// the overload that takes a parsed message.
std::shared_ptr<Circuit::CompositeCircuit> read(const schema::Circuit& message) {
    return read(encode(message));
}

void expectRuntimeError(const schema::Circuit& message, const std::string& text) {
    expectThrowWithMessage<std::runtime_error>([&] { read(message); }, text);
}

void setNumber(schema::Parameter* p, double v) { p->set_real_value(v); }

// A beam splitter record with the given convention; only the parameters named in `present` are
// set, with the value 0.
schema::Component* addSplitter(schema::Circuit& circuit, int convention,
                               const std::string& present = "tlbr") {
    schema::Component* component = circuit.add_components();
    schema::BeamSplitter* bs = component->mutable_beam_splitter();
    bs->set_convention(static_cast<schema::BeamSplitter::Convention>(convention));
    if (present.find('t') != std::string::npos) setNumber(bs->mutable_theta(), 0);
    // 'l' sets both left phases, phi_tl and phi_bl. A phase left unset reaches
    // deserializeParameter as an unset Parameter and is refused with the expression message.
    if (present.find('l') != std::string::npos) {
        setNumber(bs->mutable_phi_tl(), 0);
        setNumber(bs->mutable_phi_bl(), 0);
    }
    if (present.find('r') != std::string::npos) setNumber(bs->mutable_phi_tr(), 0);
    if (present.find('b') != std::string::npos) setNumber(bs->mutable_phi_br(), 0);
    return component;
}

TEST(CircuitDeserializerTest, EmptyInputIsAnEmptyCircuit) {
    // Zero bytes parse as a default Circuit message: zero modes, an empty name and no components.
    auto circuit = read(std::string());
    EXPECT_EQ(circuit->modeCount(), 0u);
    EXPECT_EQ(circuit->name(), "");
    EXPECT_EQ(circuit->componentCount(), 0u);

    schema::Circuit message;
    message.set_n_mode(3);
    message.set_name("mzi");
    // annotation has no counterpart in the model, so setting it must not change the result.
    message.set_annotation("ignored");
    auto mzi = read(message);
    EXPECT_EQ(mzi->modeCount(), 3u);
    EXPECT_EQ(mzi->name(), "mzi");
    EXPECT_EQ(mzi->componentCount(), 0u);
}

TEST(CircuitDeserializerTest, BeamSplitterMatchesTheComponentBuiltDirectly) {
    schema::Circuit message;
    message.set_n_mode(3);
    schema::Component* component = addSplitter(message, 1);
    component->set_starting_mode(1);
    component->mutable_beam_splitter()->mutable_theta()->set_real_value(0.5);
    auto circuit = read(message);
    ASSERT_EQ(circuit->componentCount(), 1u);
    const Circuit::PositionedComponent& entry = circuit->components().front();
    EXPECT_EQ(entry.position, 1u);
    ASSERT_NE(dynamic_cast<const Circuit::BeamSplitter_Ry*>(entry.component.get()), nullptr);
    // A splitter built from theta 0.5 alone must match the one read back, whose four phases were
    // written as 0.
    EXPECT_EQ(entry.component->unitary(), Circuit::BeamSplitter_Ry(0.5).unitary());
}

TEST(CircuitDeserializerTest, ConventionsChooseTheClass) {
    schema::Circuit message;
    message.set_n_mode(2);
    // Conventions 0, 1 and 2 map to Rx, Ry and H, and the components keep the order they have in
    // the message.
    for (int convention : {0, 1, 2}) addSplitter(message, convention);
    auto circuit = read(message);
    auto it = circuit->components().begin();
    EXPECT_NE(dynamic_cast<const Circuit::BeamSplitter_Rx*>((it++)->component.get()), nullptr);
    EXPECT_NE(dynamic_cast<const Circuit::BeamSplitter_Ry*>((it++)->component.get()), nullptr);
    EXPECT_NE(dynamic_cast<const Circuit::BeamSplitter_H*>((it++)->component.get()), nullptr);
}

TEST(CircuitDeserializerTest, RejectionsCarryTheirMessages) {
    const std::string expression = "Symbolic expression deserialization has not been implemented yet";
    const std::string unsupported = "Component type not supported by serialization";
    struct Case {
        std::function<void(schema::Circuit&)> build;
        std::string message;
    };
    // Parameters are read before the convention is checked. So convention 7 with phi_br missing
    // ("tlr") fails on the parameter, not on the convention. "t" alone leaves all four phases
    // unset, and both -1 and 7 lie outside the enum.
    const Case cases[] = {
        {[](schema::Circuit& c) { addSplitter(c, 0, "t"); }, expression},
        {[](schema::Circuit& c) { addSplitter(c, 0, "lrb"); }, "BS needs theta parameter"},
        // A theta record of length 0 is present but holds no value.
        {[](schema::Circuit& c) { addSplitter(c, 0, "lrb")->mutable_beam_splitter()->mutable_theta(); },
         expression},
        {[](schema::Circuit& c) { addSplitter(c, 7); }, "Unknown beam splitter convention"},
        {[](schema::Circuit& c) { addSplitter(c, -1); }, "Unknown beam splitter convention"},
        {[](schema::Circuit& c) { addSplitter(c, 7, "tlr"); }, expression},
        {[](schema::Circuit& c) {
             // An expression is refused even when every other parameter is a number.
             addSplitter(c, 0)->mutable_beam_splitter()->mutable_phi_br()->set_expression("x+1");
         },
         expression},
        {[](schema::Circuit& c) { c.add_components()->mutable_phase_shifter(); }, expression},
        {[](schema::Circuit& c) { c.add_components()->mutable_permutation(); }, unsupported},
        {[](schema::Circuit& c) { c.add_components()->mutable_unitary(); }, unsupported},
        {[](schema::Circuit& c) { c.add_components()->mutable_polarized_beam_splitter(); },
         unsupported},
        {[](schema::Circuit& c) { c.add_components(); }, unsupported},
        // The first failing component decides.
        {[](schema::Circuit& c) {
             // A time delay is not among the types the reader handles, so reading fails at this
             // first component before the splitter with no parameters is reached.
             c.add_components()->mutable_time_delay();
             addSplitter(c, 0, "");
         },
         unsupported},
        {[](schema::Circuit& c) {
             // With the order swapped, the splitter without theta fails first.
             addSplitter(c, 0, "");
             c.add_components()->mutable_time_delay();
         },
         "BS needs theta parameter"},
        // Nested circuits are read by the same rules.
        {[](schema::Circuit& c) {
             // The inner circuit is read by the same deserialize, so its convention 3 is refused
             // there.
             schema::Circuit* inner = c.add_components()->mutable_circuit();
             inner->set_n_mode(2);
             addSplitter(*inner, 3);
         },
         "Unknown beam splitter convention"},
    };
    // Four modes give room for any 2-mode component at mode 0, so only the defect each case builds
    // can fail.
    for (const Case& c : cases) {
        schema::Circuit message;
        message.set_n_mode(4);
        c.build(message);
        expectRuntimeError(message, c.message);
    }
}

TEST(CircuitDeserializerTest, PositionsAreCheckedByAdd) {
    struct Case {
        int nMode;
        int start;
        bool nested;
        const char* message;
    };
    // Worked cases: with 4 modes, a 2-mode splitter at 3 would need modes 3 and 4. A start of -1
    // becomes 4294967295. An nMode of -1 becomes 2^32 - 1 modes, and INT_MIN becomes 2^31, so
    // modes 2^31 and 2^31 + 1 fit and position 2147483648 is kept. With 0 modes nothing fits.
    const Case cases[] = {
        {4, -1, false, "Cannot add a 2-mode component on mode 4294967295"},
        {4, 3, false, "Cannot add a 2-mode component on mode 3"},
        {3, 2, true, "Cannot add a 2-mode component on mode 2"},
        {-1, -2147483647 - 1, false, nullptr},  // 2^32 - 1 modes hold mode 2^31
        {0, 0, false, "Cannot add a 2-mode component on mode 0"},
    };
    for (const Case& c : cases) {
        schema::Circuit message;
        message.set_n_mode(c.nMode);
        schema::Component* component;
        if (c.nested) {
            component = message.add_components();
            component->mutable_circuit()->set_n_mode(2);
        } else {
            component = addSplitter(message, 0);
        }
        component->set_starting_mode(c.start);
        if (c.message) {
            expectThrowWithMessage<std::out_of_range>([&] { read(message); }, c.message);
        } else {
            EXPECT_EQ(read(message)->components().front().position, 2147483648u);
        }
    }
    // A 2-mode composite at mode 1 of a 3-mode circuit takes modes 1 and 2, the last position that
    // fits.
    schema::Circuit fits;
    fits.set_n_mode(3);
    schema::Component* nested = fits.add_components();
    nested->set_starting_mode(1);
    nested->mutable_circuit()->set_n_mode(2);
    auto circuit = read(fits);
    ASSERT_EQ(circuit->componentCount(), 1u);
    EXPECT_EQ(circuit->components().front().position, 1u);
    EXPECT_EQ(circuit->components().front().component->modeCount(), 2u);
}

TEST(CircuitDeserializerTest, IgnoredFieldsHaveNoEffect) {
    schema::Circuit message;
    message.set_n_mode(1);
    schema::Component* component = message.add_components();
    // The component's own n_mode is ignored, since the phase shifter still has 1 mode; offset_x
    // and annotation change nothing either.
    component->set_n_mode(5);
    component->set_offset_x(2.5);
    component->set_annotation("note");
    component->mutable_phase_shifter()->mutable_phi()->set_real_value(0.5);
    auto circuit = read(message);
    EXPECT_EQ(circuit->components().front().component->modeCount(), 1u);
}

TEST(CircuitDeserializerTest, NamedSymbolsShareAndAnonymousOnesDoNot) {
    auto twoThetas = [](const std::string& name) {
        schema::Circuit message;
        message.set_n_mode(2);
        for (int i = 0; i < 2; ++i) {
            addSplitter(message, 0)->mutable_beam_splitter()->mutable_theta()->set_symbol(name);
        }
        return read(message);
    };
    // Both thetas named "t" become one variable of the top composite, so setting that variable
    // once changes both splitters.
    auto named = twoThetas("t");
    EXPECT_EQ(named->variableCount(), 1u);
    ASSERT_TRUE(named->setVariableValue("t", 0.75));
    for (const auto& entry : named->components()) {
        auto* bs = dynamic_cast<const Circuit::ABeamSplitter*>(entry.component.get());
        EXPECT_EQ(bs->theta()->value(), 0.75);
    }

    // "__7" has the anonymous form, so each theta gets a fresh generated name and a variable of
    // its own, which makes 2.
    auto anonymous = twoThetas("__7");
    EXPECT_EQ(anonymous->variableCount(), 2u);
    for (const auto& entry : anonymous->components()) {
        auto* bs = dynamic_cast<const Circuit::ABeamSplitter*>(entry.component.get());
        EXPECT_TRUE(bs->theta()->isAnonymous());
        EXPECT_NE(bs->theta()->name(), "__7");
    }
}

TEST(CircuitDeserializerTest, AnonymousParametersAreNumberedInReadingOrder) {
    schema::Circuit message;
    message.set_n_mode(2);
    schema::BeamSplitter* bs = addSplitter(message, 0)->mutable_beam_splitter();
    for (schema::Parameter* p : {bs->mutable_theta(), bs->mutable_phi_tl(), bs->mutable_phi_bl(),
                                 bs->mutable_phi_tr(), bs->mutable_phi_br()}) {
        p->set_symbol("__0");
    }
    // Worked numbers: theta is read first and takes the counter value start. phi_tl then takes
    // start + 1, and phi_bl, phi_tr and phi_br follow up to start + 4, as long as each fresh
    // anonymous parameter takes the next counter value.
    const std::uint32_t start = Symb::anonymousCounter.load();
    auto circuit = read(message);
    auto* splitter = dynamic_cast<const Circuit::ABeamSplitter*>(
        circuit->components().front().component.get());
    using L = Circuit::ABeamSplitter::PhaseLocation;
    EXPECT_EQ(splitter->theta()->name(), "__" + std::to_string(start));
    EXPECT_EQ(splitter->phi(L::TopLeft)->name(), "__" + std::to_string(start + 1));
    EXPECT_EQ(splitter->phi(L::BottomRight)->name(), "__" + std::to_string(start + 4));
}

TEST(CircuitDeserializerTest, EmptySymbolIsAnonymous) {
    schema::Parameter p;
    // "" is shorter than three characters, so isAnonymousSymbol rejects it and it goes to the
    // named constructor. This test pins that the result is still anonymous.
    p.set_symbol("");
    EXPECT_TRUE(CircuitDeserializer::deserializeParameter(p)->isAnonymous());
}

TEST(CircuitDeserializerTest, AnonymousFormIsTheFullMatchOfItsPattern) {
    const std::regex pattern("^__[0-9]+$");
    // The fixed cases sit on the edges of the pattern. Two underscores alone, a trailing letter or
    // newline, a third underscore, a space and a digit outside 0-9 must all fail the full match.
    const char* fixed[] = {"__", "__0", "__12", "__12a", "_1", "a__1", "__1\n", "___1", "__ 1",
                           "__٣", "x", ""};
    for (const char* s : fixed) {
        EXPECT_EQ(CircuitDeserializer::isAnonymousSymbol(s), std::regex_match(s, pattern)) << s;
    }
    std::mt19937 gen(3);
    // Random strings of up to 6 characters, built from underscores, digits, a letter and a
    // newline, reach mixes that the fixed list misses.
    const std::string alphabet = "_09a\n5";
    for (int trial = 0; trial < 2000; ++trial) {
        std::string s;
        const int length = static_cast<int>(gen() % 7);
        for (int i = 0; i < length; ++i) s += alphabet[gen() % alphabet.size()];
        EXPECT_EQ(CircuitDeserializer::isAnonymousSymbol(s), std::regex_match(s, pattern)) << s;
    }
    // Long enough to exhaust the stack of a recursive regex engine.
    EXPECT_TRUE(CircuitDeserializer::isAnonymousSymbol("__" + std::string(1000000, '7')));
    std::string named = "__" + std::string(1000000, '7');
    // The non-digit is the very last character, so the loop must scan all million digits before it
    // refuses.
    named.back() = 'x';
    EXPECT_FALSE(CircuitDeserializer::isAnonymousSymbol(named));
}

TEST(CircuitDeserializerTest, InvalidEncodingIsRefused) {
    // Each byte sequence is an encoding the parse rejects, and the reader turns every such failure
    // into the same runtime_error text.
    google::protobuf::LogSilencer silence;  // invalid UTF-8 is logged by the runtime
    const char* cases[] = {"0A 05 6D", "22 05 5A 03", "22 03 62 01 12", "0A 01 C3", "FF"};
    for (const char* hex : cases) {
        expectThrowWithMessage<std::runtime_error>([&] { read(fromHex(hex)); },
                                          "Could not parse serialized content");
    }
}

// The innermost of `depth` circuits nested below the top one holds a phase shifter.
std::string nestedBytes(int depth) {
    schema::Circuit top;
    top.set_n_mode(1);
    schema::Circuit* current = &top;
    for (int i = 0; i < depth; ++i) {
        // Each step adds both a Component and a Circuit message, so each nested composite costs
        // the parse two levels of depth.
        current = current->add_components()->mutable_circuit();
        current->set_n_mode(1);
    }
    current->add_components()->mutable_phase_shifter()->mutable_phi()->set_real_value(0.5);
    return encode(top);
}

TEST(CircuitDeserializerTest, NestingIsLimitedByTheParse) {
    // 48 nested composites stay within the parse's depth limit and 49 do not. The loop follows the
    // first component of each level to check that no level was lost.
    auto circuit = read(nestedBytes(48));
    int depth = 0;
    const Circuit::CompositeCircuit* current = circuit.get();
    while (auto* inner = dynamic_cast<const Circuit::CompositeCircuit*>(
               current->components().front().component.get())) {
        current = inner;
        ++depth;
    }
    EXPECT_EQ(depth, 48);
    // Every composite has one mode, so the unitary's (0,0) entry comes from the phase shifter, and
    // its real part is cos(0.5).
    EXPECT_NEAR(circuit->unitary()(0, 0).real(), std::cos(0.5), 1e-15);
    expectThrowWithMessage<std::runtime_error>([] { read(nestedBytes(49)); },
                                      "Could not parse serialized content");
}

TEST(CircuitDeserializerTest, FilesAreReadLikeStreams) {
    const TempDir temp;
    const fs::path& dir = temp.path();
    schema::Circuit message;
    message.set_n_mode(2);
    message.set_name("from file");
    addSplitter(message, 2)->mutable_beam_splitter()->mutable_theta()->set_symbol("t");
    const fs::path path = dir / "c.bin";
    {
        // The enclosing block closes the stream, so the bytes are flushed before the file is read
        // back.
        std::ofstream out(path, std::ios::binary);
        out << encode(message);
    }
    auto fromFile = CircuitDeserializer::deserialize(path);
    auto fromStream = read(message);
    EXPECT_EQ(fromFile->describe(), fromStream->describe());

    const fs::path missing = dir / "missing.bin";
    expectThrowWithMessage<std::runtime_error>([&] { CircuitDeserializer::deserialize(missing); },
                                      "File not found: " + missing.string());
    // A directory exists but is not a regular file, so it gives "File not found" rather than an
    // open failure.
    expectThrowWithMessage<std::runtime_error>([&] { CircuitDeserializer::deserialize(dir); },
                                      "File not found: " + dir.string());
    if (geteuid() != 0) {  // root reads files whatever their mode
        // With all permissions removed, the file exists but cannot be opened, which reaches the
        // second error text.
        fs::permissions(path, fs::perms::none);
        expectThrowWithMessage<std::runtime_error>([&] { CircuitDeserializer::deserialize(path); },
                                          "Could not open file: " + path.string());
    }
}

}  // namespace
