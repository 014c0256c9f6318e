/*
 * Pins the generated protobuf schema that the serializers rely on: the embedded descriptor's size
 * and bytes, the file's name, package, syntax and message order, the nested convention enum, and
 * the exact encodings of small messages. Messages are parsed from hex through an input stream and
 * written through encode, so each check sees the bytes a stream user would. The later tests record
 * the protobuf rules the readers depend on: zero values left out, later records replacing earlier
 * ones, unknown fields kept, and invalid input refused, with bad UTF-8 logged once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "serial/wire_test_util.h"
#include "tornique_circuit.pb.h"

namespace {

using Serial::Testing::encode;
using Serial::Testing::fromHex;
using Serial::Testing::toHex;
namespace schema = tornique::schema;

// Parses through ParseFromIstream, as the readers do, and returns the result instead of asserting,
// so cases can expect a failure.
template <typename Message>
bool parse(Message& message, const std::string& bytes) {
    std::istringstream in(bytes);
    return message.ParseFromIstream(&in);
}

TEST(SchemaTest, EncodedDescriptorIs2046Bytes) {
    // Any change to the schema changes this size and fails here.
    EXPECT_EQ(descriptor_table_tornique_5fcircuit_2eproto.size, 2046);

    // Re-encoding the descriptor built from the registered bytes gives those bytes back, so
    // the table holds exactly the schema and nothing else.
    const google::protobuf::FileDescriptor* file = schema::Circuit::descriptor()->file();
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    const std::string encoded = proto.SerializeAsString();
    // Asserted before the memcmp, so the comparison never reads past the end of a shorter buffer.
    ASSERT_EQ(encoded.size(), 2046u);
    EXPECT_EQ(std::memcmp(encoded.data(), descriptor_table_tornique_5fcircuit_2eproto.descriptor,
                          encoded.size()),
              0);
}

TEST(SchemaTest, FileIsRecordedUnderItsBareName) {
    const google::protobuf::FileDescriptor* file = schema::Circuit::descriptor()->file();
    EXPECT_EQ(file->name(), "tornique_circuit.proto");
    EXPECT_EQ(file->package(), "tornique.schema");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->enum_type_count(), 0);

    // The expected names are in declaration order, since message_type(i) follows the order in the
    // schema file.
    const char* names[] = {"ComplexDouble", "Parameter",   "MatrixDouble",
                           "MatrixSymbolic", "Matrix",      "Component",
                           "PhaseShifter",   "BeamSplitter", "PolarizedBeamSplitter",
                           "Unitary",        "Permutation", "WavePlate",
                           "PolarizationRotator", "TimeDelay", "Circuit"};
    // ASSERT stops the test before the loop can index beyond the message list if the count
    // changes.
    ASSERT_EQ(file->message_type_count(), 15);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(file->message_type(i)->full_name(), std::string("tornique.schema.") + names[i]);
    }
    // The lookup by full name resolving to the generated Circuit proves the file is registered in
    // the generated pool under that package.
    EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                  "tornique.schema.Circuit"),
              schema::Circuit::descriptor());
}

TEST(SchemaTest, ConventionEnumIsNestedInBeamSplitter) {
    const google::protobuf::EnumDescriptor* convention =
        schema::BeamSplitter_Convention_descriptor();
    EXPECT_EQ(convention->full_name(), "tornique.schema.BeamSplitter.Convention");
    // Values are numbered 0, 1 and 2 in the order Rx, Ry, H, and IsValid accepts only that range,
    // so -1 and 3 are rejected.
    ASSERT_EQ(convention->value_count(), 3);
    EXPECT_EQ(convention->value(0)->name(), "Rx");
    EXPECT_EQ(convention->value(1)->name(), "Ry");
    EXPECT_EQ(convention->value(2)->name(), "H");
    EXPECT_EQ(schema::BeamSplitter::Rx, 0);
    EXPECT_EQ(schema::BeamSplitter::Ry, 1);
    EXPECT_EQ(schema::BeamSplitter::H, 2);
    EXPECT_FALSE(schema::BeamSplitter_Convention_IsValid(-1));
    EXPECT_TRUE(schema::BeamSplitter_Convention_IsValid(2));
    EXPECT_FALSE(schema::BeamSplitter_Convention_IsValid(3));
}

TEST(SchemaTest, FieldlessMessageUsesTheZeroFieldsBase) {
    // Checked at compile time, so the test body does nothing at run time. A message with no fields
    // derives from ZeroFieldsBase, while Circuit is a full reflective Message.
    static_assert(std::is_base_of_v<google::protobuf::internal::ZeroFieldsBase,
                                    schema::PolarizedBeamSplitter>);
    static_assert(std::is_base_of_v<google::protobuf::Message, schema::Circuit>);
}

TEST(SchemaTest, SmallCircuitEncodesToTheDocumentedTwentyTwoBytes) {
    schema::Circuit circuit;
    circuit.set_name("c");
    circuit.set_n_mode(2);
    schema::Component* component = circuit.add_components();
    component->set_starting_mode(0);
    component->set_n_mode(1);
    // set_allocated_ hands each new object to its parent message, which then owns and deletes it.
    auto* shifter = new schema::PhaseShifter();
    auto* phi = new schema::Parameter();
    phi->set_real_value(0.0);
    shifter->set_allocated_phi(phi);
    component->set_allocated_phase_shifter(shifter);

    // A zero real value set in the Parameter oneof is still written, which is why phi's eight zero
    // bytes end the encoding.
    const std::string expected =
        "0A 01 63 10 02 22 0F 10 01 5A 0B 0A 09 09 00 00 00 00 00 00 00 00";
    EXPECT_EQ(toHex(encode(circuit)), expected);

    schema::Circuit back;
    // The same bytes, parsed back, restore the name, the mode count and the oneof choice at each
    // level.
    ASSERT_TRUE(parse(back, fromHex(expected)));
    EXPECT_EQ(back.name(), "c");
    EXPECT_EQ(back.n_mode(), 2);
    ASSERT_EQ(back.components_size(), 1);
    EXPECT_EQ(back.components(0).type_case(), schema::Component::kPhaseShifter);
    EXPECT_TRUE(back.components(0).phase_shifter().has_phi());
    EXPECT_EQ(back.components(0).phase_shifter().phi().type_case(),
              schema::Parameter::kRealValue);
}

TEST(SchemaTest, ZeroValuesFollowThePresenceRules) {
    schema::Parameter zero;
    // Within a oneof, a set member is present even when it is zero, so all eight bytes of 0.0 are
    // written.
    zero.set_real_value(0.0);
    EXPECT_EQ(toHex(encode(zero)), "09 00 00 00 00 00 00 00 00");

    schema::MatrixDouble matrix;
    // An added but empty element is still written, as an empty nested record.
    matrix.add_data();
    EXPECT_EQ(toHex(encode(matrix)), "0A 00");

    schema::ComplexDouble negativeZero;
    // -0.0 is written because its bits differ from +0.0.
    negativeZero.set_imaginary_value(-0.0);
    EXPECT_EQ(toHex(encode(negativeZero)), "11 00 00 00 00 00 00 00 80");

    schema::Component origin;
    // A zero starting_mode and the zero Rx convention are left out, leaving only the empty
    // beam_splitter member.
    origin.set_starting_mode(0);
    auto* splitter = new schema::BeamSplitter();
    splitter->set_convention(schema::BeamSplitter::Rx);
    origin.set_allocated_beam_splitter(splitter);
    EXPECT_EQ(toHex(encode(origin)), "62 00");
}

TEST(SchemaTest, EmptyInputParsesAsEmptyMessages) {
    schema::Circuit circuit;
    // Empty input is a valid message: scalars read as their defaults, repeated fields are empty
    // and no oneof member is set.
    ASSERT_TRUE(parse(circuit, ""));
    EXPECT_EQ(circuit.name(), "");
    EXPECT_EQ(circuit.n_mode(), 0);
    EXPECT_EQ(circuit.components_size(), 0);

    schema::Matrix matrix;
    ASSERT_TRUE(parse(matrix, ""));
    EXPECT_EQ(matrix.data_case(), schema::Matrix::DATA_NOT_SET);
}

TEST(SchemaTest, ParameterRecordOfLengthZeroIsPresentWithoutMember) {
    schema::BeamSplitter splitter;
    // An empty nested record still marks its field as present, so a reader can meet a present
    // theta whose type is TYPE_NOT_SET.
    ASSERT_TRUE(parse(splitter, fromHex("12 00")));
    EXPECT_TRUE(splitter.has_theta());
    EXPECT_EQ(splitter.theta().type_case(), schema::Parameter::TYPE_NOT_SET);
    EXPECT_FALSE(splitter.has_phi_tl());
}

TEST(SchemaTest, NegativeStartingModeTakesTenBytes) {
    schema::Component component;
    // int32 negatives are sign-extended to 64 bits on the wire, so -1 takes the full ten-byte
    // varint and still reads back as -1.
    component.set_starting_mode(-1);
    EXPECT_EQ(toHex(encode(component)), "08 FF FF FF FF FF FF FF FF FF 01");
    schema::Component back;
    ASSERT_TRUE(parse(back, encode(component)));
    EXPECT_EQ(back.starting_mode(), -1);
}

TEST(SchemaTest, OutOfRangeConventionSurvivesTheParse) {
    schema::BeamSplitter splitter;
    // Proto3 enums are open: 7 parses and reads back as 7, so the parse alone does not limit a
    // convention to the three named values.
    ASSERT_TRUE(parse(splitter, fromHex("08 07")));
    EXPECT_EQ(static_cast<int>(splitter.convention()), 7);
}

TEST(SchemaTest, UnknownFieldsAreToleratedAndKept) {
    // Field 13 (unassigned) as a varint, then a phase shifter member.
    schema::Component component;
    ASSERT_TRUE(parse(component, fromHex("68 05 5A 00")));
    EXPECT_EQ(component.type_case(), schema::Component::kPhaseShifter);
    // A declared field sent with the wrong wire type is kept aside too and leaves the field alone.
    schema::Component wrongType;
    // The starting_mode record is still read, and the mistyped record is set aside as unknown.
    ASSERT_TRUE(parse(wrongType, fromHex("08 03 0A 01 00")));
    EXPECT_EQ(wrongType.starting_mode(), 3);
    // Writing the message again emits the kept unknown bytes unchanged.
    EXPECT_EQ(toHex(encode(wrongType)), "08 03 0A 01 00");
}

TEST(SchemaTest, LaterRecordsWin) {
    // theta as symbol "t", then theta as real_value 0.5.
    schema::BeamSplitter splitter;
    ASSERT_TRUE(parse(splitter, fromHex("12 03 12 01 74 12 09 09 00 00 00 00 00 00 E0 3F")));
    ASSERT_EQ(splitter.theta().type_case(), schema::Parameter::kRealValue);
    EXPECT_EQ(splitter.theta().real_value(), 0.5);

    // beam_splitter, then phase_shifter.
    schema::Component component;
    // A oneof keeps only the member that came last.
    ASSERT_TRUE(parse(component, fromHex("62 00 5A 00")));
    EXPECT_EQ(component.type_case(), schema::Component::kPhaseShifter);
}

TEST(SchemaTest, InvalidInputFailsToParse) {
    google::protobuf::LogSilencer silence;  // invalid UTF-8 is logged by the runtime
    // Each case must make the parse return false instead of throwing or crashing.
    const char* cases[] = {
        "0A 05 63",                        // string running past the end
        "10",                              // input ends inside a record
        "10 FF FF FF FF FF FF FF FF FF FF 01",  // varint of eleven bytes
        "0E",                              // wire type 6
        "00 00",                           // field number 0
        "22 02 5A 05 00 00",               // nested record longer than its parent
        "0A 01 FF",                        // name that is not UTF-8
    };
    for (const char* hex : cases) {
        // A fresh message for each case, so what a failed parse left behind cannot affect the next
        // case.
        schema::Circuit circuit;
        EXPECT_FALSE(parse(circuit, fromHex(hex))) << hex;
    }
}

// Global because the log handler is a plain function pointer with no context argument.
std::vector<std::string> capturedLog;

void captureLog(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
    // Lower levels are dropped, so only the error reports are counted.
    if (level >= google::protobuf::LOGLEVEL_ERROR) capturedLog.push_back(message);
}

TEST(SchemaTest, InvalidUtf8IsLoggedOnceWithTheFieldName) {
    // A symbol with a lone continuation byte, deep inside a nested circuit's beam splitter.
    schema::Circuit circuit;
    schema::Circuit* inner = circuit.add_components()->mutable_circuit();
    inner->add_components()->mutable_beam_splitter()->mutable_theta()->set_symbol("ok");
    std::string bytes = encode(circuit);
    const std::size_t at = bytes.find("ok");
    ASSERT_NE(at, std::string::npos);
    // The replacement keeps the string's length, so every length field stays valid and only UTF-8
    // validation can fail.
    bytes[at] = '\x80';

    capturedLog.clear();
    google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(&captureLog);
    schema::Circuit back;
    const bool parsed = parse(back, bytes);
    // The previous handler is restored before any assertion, so a failing ASSERT cannot leave the
    // capture installed for later tests.
    google::protobuf::SetLogHandler(previous);
    EXPECT_FALSE(parsed);
    // The error is logged once despite the nesting, and it names the full field path and the
    // parsing direction.
    ASSERT_EQ(capturedLog.size(), 1u);
    EXPECT_NE(capturedLog[0].find("tornique.schema.Parameter.symbol"), std::string::npos);
    EXPECT_NE(capturedLog[0].find("parsing"), std::string::npos);
}

}  // namespace
