#pragma once

// Helpers for the serialization tests only: byte strings written and compared as hex text, the
// bits of a double, and a temporary folder for the file functions.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include <google/protobuf/message_lite.h>

namespace Serial::Testing {

/// "0A 01 63" -> the three bytes; spaces are ignored.
inline std::string fromHex(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

/// The bytes as upper-case hex pairs separated by single spaces.
inline std::string toHex(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", c);
        if (!hex.empty()) hex += ' ';
        hex += pair;
    }
    return hex;
}

/// The encoding as the writers produce it, through an output stream.
inline std::string encode(const google::protobuf::MessageLite& message) {
    std::ostringstream out;
    message.SerializePartialToOstream(&out);
    return out.str();
}

/// The 64 bits of `x`, so that -0.0, NaNs and subnormals compare exactly.
inline std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

/// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
   public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "serial-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        _path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    const std::filesystem::path& path() const { return _path; }

   private:
    std::filesystem::path _path;
};

}  // namespace Serial::Testing
