/*
 * Tests the matrix serializer through its stream, message and file entry points, checking exact
 * wire bytes, bit-exact round trips and the text of every error it throws. Inputs are written as
 * hex text, and readBytes and writeBytes wrap deserialize and toStream around string streams.
 * expectSameBits compares coefficients by their 64-bit patterns, so -0.0, subnormals and NaN
 * payloads must survive unchanged. Error cases go through expectRuntimeError, which attaches the
 * offending bytes as hex to any failure. File tests each work in their own temporary folder, which
 * is removed when the test ends.
 */
#include "serial/matrix_serialization.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "circuit/circuit_testing.h"
#include "serial/wire_test_util.h"

namespace {

using Circuit::Testing::expectThrowWithMessage;
using Serial::MatrixSerialization;
using Serial::Testing::bits;
using Serial::Testing::encode;
using Serial::Testing::fromHex;
using Serial::Testing::TempDir;
using Serial::Testing::toHex;
using cx = std::complex<double>;
namespace schema = tornique::schema;
namespace fs = std::filesystem;

// Feeds raw bytes to the stream reader, so parse and shape errors surface as the exceptions
// deserialize throws.
ComplexMatrix readBytes(const std::string& bytes) {
    std::istringstream in(bytes);
    return MatrixSerialization::deserialize(in);
}

// Returns exactly what toStream writes, for comparison with hex literals or for reading back.
std::string writeBytes(const ComplexMatrix& matrix) {
    std::ostringstream out;
    MatrixSerialization::toStream(matrix, out);
    return out.str();
}

void expectSameBits(const ComplexMatrix& a, const ComplexMatrix& b) {
    // The shape is asserted first, so a mismatched size stops the helper before the loop indexes
    // past the smaller matrix.
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.cols(), b.cols());
    // Coefficients are walked in storage order through data(), and their bit patterns are
    // compared, so a NaN equals the same NaN and -0.0 differs from 0.0.
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        EXPECT_EQ(bits(a.data()[i].real()), bits(b.data()[i].real())) << "coefficient " << i;
        EXPECT_EQ(bits(a.data()[i].imag()), bits(b.data()[i].imag())) << "coefficient " << i;
    }
}

void expectRuntimeError(const std::string& bytes, const std::string& message) {
    // The hex trace lets a failing case name its input among the many checked by one test.
    SCOPED_TRACE(toHex(bytes));
    expectThrowWithMessage<std::runtime_error>([&] { readBytes(bytes); }, message);
}

// The comma initializer fills row by row, and the message must list coefficients in that order
// whatever the storage order is: entry i holds 2i+1 and 2i+2, so entry 3 is 7+8i, the first
// coefficient of row two.
TEST(MatrixSerializationTest, CoefficientsAreWrittenRowByRow) {
    ComplexMatrix m(2, 3);
    m << cx(1, 2), cx(3, 4), cx(5, 6), cx(7, 8), cx(9, 10), cx(11, 12);
    auto message = MatrixSerialization::serialize(m);
    EXPECT_EQ(message->rows(), 2);
    EXPECT_EQ(message->cols(), 3);
    ASSERT_EQ(message->data_case(), schema::Matrix::kNumeric);
    ASSERT_EQ(message->numeric().data_size(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(message->numeric().data(i).real_value(), 2 * i + 1);
        EXPECT_EQ(message->numeric().data(i).imaginary_value(), 2 * i + 2);
    }
    // Reading the message object back, without going through bytes, gives the same matrix.
    expectSameBits(MatrixSerialization::deserialize(*message), m);
}

TEST(MatrixSerializationTest, EmptyMatrixIsAnEmptyNumericMember) {
    // A 0 x 0 matrix still writes its numeric member, two bytes in all.
    EXPECT_EQ(toHex(writeBytes(ComplexMatrix(0, 0))), "1A 00");
    EXPECT_EQ(readBytes(fromHex("1A 00")).size(), 0);
    // An input with no bytes at all is accepted as well, and every field takes its zero default.
    const ComplexMatrix fromNothing = readBytes("");
    EXPECT_EQ(fromNothing.rows(), 0);
    EXPECT_EQ(fromNothing.cols(), 0);
    // A shape without coefficients is well formed too.
    const ComplexMatrix wide = readBytes(fromHex("10 05"));
    EXPECT_EQ(wide.rows(), 0);
    EXPECT_EQ(wide.cols(), 5);
}

// Covers signed zeros, the smallest subnormal, the largest and smallest normal doubles, infinities
// and NaNs of both signs, plus values with no exact decimal form; each must come back with its
// exact bit pattern.
TEST(MatrixSerializationTest, ExtremeValuesSurviveBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    ComplexMatrix m(3, 3);
    m << cx(-0.0, 0.0), cx(std::numeric_limits<double>::denorm_min(), -0.0),
        cx(std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()),
        cx(std::numeric_limits<double>::min(), 1e-310), cx(inf, -inf), cx(nan, -nan),
        cx(0.1, 1.0 / 3.0), cx(-1e300, 1e-300), cx(0.0, 0.0);
    expectSameBits(readBytes(writeBytes(m)), m);
}

TEST(MatrixSerializationTest, RandomMatricesRoundTrip) {
    // The fixed seed makes every run check the same fifty matrices, each with 0 to 6 rows and 0 to
    // 6 columns, so empty shapes are included.
    std::mt19937_64 gen(7);
    std::uniform_int_distribution<int> dim(0, 6);
    for (int trial = 0; trial < 50; ++trial) {
        ComplexMatrix m(dim(gen), dim(gen));
        for (Eigen::Index i = 0; i < m.size(); ++i) {
            // Any bit pattern is a double the message must carry.
            std::uint64_t re = gen(), im = gen();
            double r, j;
            std::memcpy(&r, &re, sizeof r);
            std::memcpy(&j, &im, sizeof j);
            m.data()[i] = cx(r, j);
        }
        expectSameBits(readBytes(writeBytes(m)), m);
    }
}

// Once the data member ends up symbolic, the matrix is refused with this one message, whatever
// else the bytes carry.
TEST(MatrixSerializationTest, SymbolicMatricesAreRefused) {
    const std::string message = "Deserialization of symbolic matrices is not yet supported";
    expectRuntimeError(fromHex("22 00"), message);
    expectRuntimeError(fromHex("08 01 10 01 22 04 0A 02 12 00"), message);
    expectRuntimeError(fromHex("08 02 10 02 1A 00 22 00"), message);  // the later member wins
    // Whatever the rest of the message holds: negative dimensions included.
    expectRuntimeError(fromHex("08 FF FF FF FF FF FF FF FF FF 01 10 01 22 00"), message);
}

TEST(MatrixSerializationTest, MalformedShapesAreRefused) {
    struct Case {
        const char* hex;
        const char* message;
    };
    // Negative dimensions are reported before the entry count is checked: the 1 x -2 case carries
    // one entry and still gets the negativity message. Otherwise the number of numeric entries
    // must equal rows times cols.
    const Case cases[] = {
        {"08 FF FF FF FF FF FF FF FF FF 01 10 01",
         "Matrix dimensions must not be negative: -1 x 1"},
        {"08 01 10 FE FF FF FF FF FF FF FF FF 01 1A 02 0A 00",
         "Matrix dimensions must not be negative: 1 x -2"},
        {"08 01 10 01", "Matrix of 1 x 1 coefficients holds 0 numeric entries"},
        {"08 02 10 01 1A 02 0A 00", "Matrix of 2 x 1 coefficients holds 1 numeric entries"},
        {"08 01 10 01 1A 04 0A 00 0A 00", "Matrix of 1 x 1 coefficients holds 2 numeric entries"},
        {"1A 02 0A 00", "Matrix of 0 x 0 coefficients holds 1 numeric entries"},
        // A shape of 2^62 coefficients is refused from the count, before any allocation.
        {"08 FF FF FF FF 07 10 FF FF FF FF 07",
         "Matrix of 2147483647 x 2147483647 coefficients holds 0 numeric entries"},
    };
    // Each case runs through expectRuntimeError, so a failing row is traced with its bytes.
    for (const Case& c : cases) expectRuntimeError(fromHex(c.hex), c.message);
}

TEST(MatrixSerializationTest, InvalidEncodingIsRefused) {
    ComplexMatrix m = ComplexMatrix::Identity(2, 2);
    const std::string bytes = writeBytes(m);
    // Both inputs fail inside the protobuf parse itself, which is reported with one generic
    // message and no shape detail.
    expectRuntimeError(bytes.substr(0, bytes.size() - 3), "Could not parse serialized content");
    expectRuntimeError(fromHex("1A 05 0A"), "Could not parse serialized content");
}

TEST(MatrixSerializationTest, FilesRoundTrip) {
    TempDir dir;
    ComplexMatrix m(2, 2);
    m << cx(1, -1), cx(0.5, 0), cx(-0.0, 2), cx(3, 4);
    const fs::path path = dir.path() / "m.bin";
    {
        // The stale text is longer than the new encoding, so the byte comparison below proves that
        // toFile replaces the old content instead of overwriting only its start.
        std::ofstream stale(path);
        stale << "left over from before, longer than the new content of the file";
    }
    MatrixSerialization::toFile(m, path);
    expectSameBits(MatrixSerialization::deserialize(path), m);
    // Binary mode, so that no newline translation alters the bytes compared with the stream
    // encoding.
    std::ifstream in(path, std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, writeBytes(m));
}

TEST(MatrixSerializationTest, FileErrorsNameThePath) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing.bin";
    const fs::path unwritable = dir.path() / "no-such-folder" / "m.bin";
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Every message carries the path as given. Reading a missing file or a folder reports not
    // found. Writing into a missing folder, or onto a folder, reports a failed serialization.
    const Case cases[] = {
        {[&] { MatrixSerialization::deserialize(missing); }, "File not found: " + missing.string()},
        {[&] { MatrixSerialization::deserialize(dir.path()); },
         "File not found: " + dir.path().string()},
        {[&] { MatrixSerialization::toFile(ComplexMatrix::Zero(1, 1), unwritable); },
         "Could not serialize matrix to file: " + unwritable.string()},
        {[&] { MatrixSerialization::toFile(ComplexMatrix::Zero(1, 1), dir.path()); },
         "Could not serialize matrix to file: " + dir.path().string()},
    };
    for (const Case& c : cases) {
        expectThrowWithMessage<std::runtime_error>(c.call, c.message);
    }
}

TEST(MatrixSerializationTest, UnreadableFileCannotBeOpened) {
    // Root ignores permission bits, so the open would succeed and the test would prove nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    TempDir dir;
    const fs::path path = dir.path() / "locked.bin";
    MatrixSerialization::toFile(ComplexMatrix::Zero(1, 1), path);
    // The file exists but cannot be opened, and the reader must report that differently from a
    // missing file.
    fs::permissions(path, fs::perms::none);
    expectThrowWithMessage<std::runtime_error>([&] { MatrixSerialization::deserialize(path); },
                                               "Could not open file: " + path.string());
}

}  // namespace
