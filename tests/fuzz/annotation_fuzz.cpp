// Annotation text form: any text either parses or is refused with the parser's own exceptions,
// and a parsed annotation prints to its canonical text, which parses to the same tags with the
// same values, bit for bit but for the sign of a zero (a zero imaginary part is not written, and
// a "P" value equal to a table pair is written as its letter), and prints the same again.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "state/annotation.h"

namespace {

bool same_float(float a, float b) {
    return fuzzing::bits(a) == fuzzing::bits(b) || (a == 0.0f && b == 0.0f);
}

bool same_values(const annotation& a, const annotation& b) {
    if (a.size() != b.size()) return false;
    auto it = b.begin();
    for (const auto& [tag, value] : a) {
        if (tag != it->first || !same_float(value.real(), it->second.real()) ||
            !same_float(value.imag(), it->second.imag())) {
            return false;
        }
        ++it;
    }
    return true;
}

bool is_tag(const std::string& tag) {
    bool digits_only = true;
    for (const char c : tag) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                          (c >= '0' && c <= '9');
        if (!word) return false;
        digits_only = digits_only && c >= '0' && c <= '9';
    }
    return !tag.empty() && !digits_only;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    annotation parsed;
    try {
        parsed = annotation(text);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;  // a number beyond single precision
    }
    FUZZ_CHECK(text.empty() == parsed.empty());
    for (const auto& entry : parsed) {
        FUZZ_CHECK(is_tag(entry.first));
        FUZZ_CHECK(parsed.contains(entry.first));
    }

    const std::string canonical = parsed.to_str();
    const annotation again(canonical);
    FUZZ_CHECK(same_values(parsed, again));
    FUZZ_CHECK(again == parsed);
    FUZZ_CHECK(again.to_str() == canonical);

    // Parsing appends: the same text again only brings duplicates.
    if (!text.empty()) {
        annotation twice = parsed;
        bool refused = false;
        try {
            twice.parse(text);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
    }

    // An annotation agrees with itself and with its own copy, and merging adds nothing.
    annotation merged;
    FUZZ_CHECK(parsed.compatible_annotation(again, merged));
    FUZZ_CHECK(same_values(merged, parsed));
    annotation self = parsed;
    FUZZ_CHECK(self.compatible_annotation(parsed, self));
    FUZZ_CHECK(same_values(self, parsed));
    return 0;
}
