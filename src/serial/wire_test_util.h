#pragma once

// Helpers for the serialization tests only: byte strings written and compared as hex text.

#include <cstdio>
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

}  // namespace Serial::Testing
