// Matrix reader on raw bytes: any bytes either read as a matrix or are refused with a
// std::runtime_error; a matrix that reads writes to bytes that read to the same coefficients, bit
// for bit, and that write to the same bytes again.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "protobuf_quiet.h"
#include "serial/matrix_serialization.h"

namespace {

std::string write(const ComplexMatrix& matrix) {
    std::ostringstream out;
    Serial::MatrixSerialization::toStream(matrix, out);
    return out.str();
}

ComplexMatrix read(const std::string& bytes) {
    std::istringstream in(bytes);
    return Serial::MatrixSerialization::deserialize(in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silence_protobuf_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ComplexMatrix matrix;
    try {
        matrix = read(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    }
    FUZZ_CHECK(matrix.rows() >= 0 && matrix.cols() >= 0);
    // Every coefficient came from the message, which spends at least two bytes on each entry.
    FUZZ_CHECK(static_cast<std::size_t>(matrix.size()) * 2 <= size);

    const std::string written = write(matrix);
    const ComplexMatrix again = read(written);
    FUZZ_CHECK(again.rows() == matrix.rows() && again.cols() == matrix.cols());
    for (Eigen::Index i = 0; i < matrix.size(); ++i) {
        const std::complex<double> a = matrix.data()[i];
        const std::complex<double> b = again.data()[i];
        FUZZ_CHECK(fuzzing::bits(a.real()) == fuzzing::bits(b.real()));
        FUZZ_CHECK(fuzzing::bits(a.imag()) == fuzzing::bits(b.imag()));
    }
    FUZZ_CHECK(write(again) == written);
    return 0;
}
