#include "serial/matrix_serialization.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "serial/file_io.h"

namespace Serial {

std::unique_ptr<tornique::schema::Matrix> MatrixSerialization::serialize(
    const ComplexMatrix& matrix) {
    constexpr Eigen::Index limit = std::numeric_limits<std::int32_t>::max();
    // Only a matrix with no coefficients can be this large, but its dimensions would still be
    // written truncated and read back as a different shape.
    if (matrix.rows() > limit || matrix.cols() > limit) {
        throw std::runtime_error(fmt::format(
            "Matrix of {} x {} coefficients is too large to serialize", matrix.rows(),
            matrix.cols()));
    }
    auto message = std::make_unique<tornique::schema::Matrix>();
    message->set_rows(static_cast<std::int32_t>(matrix.rows()));
    message->set_cols(static_cast<std::int32_t>(matrix.cols()));
    auto numeric = std::make_unique<tornique::schema::MatrixDouble>();
    numeric->mutable_data()->Reserve(static_cast<int>(matrix.size()));
    const std::complex<double>* coefficients = matrix.data();
    for (Eigen::Index i = 0; i < matrix.size(); ++i) {
        tornique::schema::ComplexDouble* entry = numeric->add_data();
        entry->set_real_value(coefficients[i].real());
        entry->set_imaginary_value(coefficients[i].imag());
    }
    message->set_allocated_numeric(numeric.release());
    return message;
}

void MatrixSerialization::toStream(const ComplexMatrix& matrix, std::ostream& stream) {
    serialize(matrix)->SerializePartialToOstream(&stream);
}

void MatrixSerialization::toFile(const ComplexMatrix& matrix,
                                 const std::filesystem::path& path) {
    std::ofstream file = openForWriting(path, "Could not serialize matrix to file: ");
    toStream(matrix, file);
}

ComplexMatrix MatrixSerialization::deserialize(const tornique::schema::Matrix& message) {
    // A symbolic matrix is refused whatever else the message holds, its shape included.
    if (message.data_case() == tornique::schema::Matrix::kSymbolic) {
        throw std::runtime_error("Deserialization of symbolic matrices is not yet supported");
    }
    const std::int64_t rows = message.rows();
    const std::int64_t cols = message.cols();
    if (rows < 0 || cols < 0) {
        throw std::runtime_error(
            fmt::format("Matrix dimensions must not be negative: {} x {}", rows, cols));
    }
    // An unset member reads as an empty numeric one (the default instance).
    const tornique::schema::MatrixDouble& numeric = message.numeric();
    // Checked before allocating: the count must match exactly, so no coefficient is left
    // unset and none is written outside the matrix, and a message claiming a huge shape
    // without the entries to fill it is refused instead of allocated.
    if (rows * cols != numeric.data_size()) {
        throw std::runtime_error(
            fmt::format("Matrix of {} x {} coefficients holds {} numeric entries", rows, cols,
                        numeric.data_size()));
    }
    ComplexMatrix matrix(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    std::complex<double>* coefficients = matrix.data();
    for (int i = 0; i < numeric.data_size(); ++i) {
        const tornique::schema::ComplexDouble& entry = numeric.data(i);
        coefficients[i] = std::complex<double>(entry.real_value(), entry.imaginary_value());
    }
    return matrix;
}

ComplexMatrix MatrixSerialization::deserialize(std::istream& stream) {
    tornique::schema::Matrix message;
    if (!message.ParseFromIstream(&stream)) {
        throw std::runtime_error("Could not parse serialized content");
    }
    return deserialize(message);
}

ComplexMatrix MatrixSerialization::deserialize(const std::filesystem::path& path) {
    std::ifstream file = openForReading(path);
    return deserialize(static_cast<std::istream&>(file));
}

}  // namespace Serial
