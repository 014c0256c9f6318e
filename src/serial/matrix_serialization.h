#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

#include "circuit/complex_matrix.h"
#include "tornique_circuit.pb.h"

namespace Serial {

/// Numeric complex matrices to and from the `Matrix` message, coefficients in row-major order
/// and copied bit for bit. The symbolic form is never written and is refused on input.
class MatrixSerialization {
   public:
    MatrixSerialization() = delete;

    /// A new message with `rows`, `cols` and a `numeric` member (present even when empty).
    /// Throws std::runtime_error when a dimension does not fit the message's int32 fields.
    static std::unique_ptr<tornique::schema::Matrix> serialize(const ComplexMatrix& matrix);
    /// Writes the binary encoding; a failed write shows only in the stream's state.
    static void toStream(const ComplexMatrix& matrix, std::ostream& stream);
    /// Creates or truncates the file, then writes as toStream does. Throws std::runtime_error
    /// "Could not serialize matrix to file: <path>" when it cannot be opened.
    static void toFile(const ComplexMatrix& matrix, const std::filesystem::path& path);

    /// Throws std::runtime_error for a symbolic matrix, negative dimensions or a number of
    /// numeric entries other than rows x cols.
    static ComplexMatrix deserialize(const tornique::schema::Matrix& message);
    /// Parses one message from the rest of the stream; std::runtime_error
    /// "Could not parse serialized content" when it is not a valid encoding.
    static ComplexMatrix deserialize(std::istream& stream);
    /// Reads an existing regular file; std::runtime_error "File not found: <path>" or
    /// "Could not open file: <path>" otherwise.
    static ComplexMatrix deserialize(const std::filesystem::path& path);
};

}  // namespace Serial
