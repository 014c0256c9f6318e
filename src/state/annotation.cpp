#include "state/annotation.h"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <locale.h>

#include "state/pcre2_regex.h"

namespace {

float float_from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

polarization_table make_polarization_map() {
    // The nearest floats to pi, pi/2 and 3pi/2, written as bits so that no compiler rounding mode
    // or constant folding can move them.
    const float pi = float_from_bits(0x40490FDBu);
    const float half_pi = float_from_bits(0x3FC90FDBu);
    const float three_half_pi = float_from_bits(0x4096CBE4u);
    polarization_table table;
    table.insert({'H', {0.0f, 0.0f}});
    table.insert({'V', {pi, 0.0f}});
    table.insert({'D', {half_pi, 0.0f}});
    table.insert({'A', {half_pi, pi}});
    table.insert({'R', {half_pi, three_half_pi}});
    table.insert({'L', {half_pi, half_pi}});
    return table;
}

// The grammar's building blocks; the pair pattern is what gets compiled.
const std::string word_pattern = R"(\w+)";
const std::string float_pattern =
    R"([+-]?[+-]?(\d+([.]\d*)?([eE][+-]?\d+)?|[.]\d+([eE][+-]?\d+)?))";
const std::string word_value_pattern = "(?P<word_value>" + word_pattern + ")";
// (?!\w) refuses exactly what (?!\w+) refuses, in constant time: the longer form rescans the
// whole following word at every backtracking step, which made a long digit run quadratic.
const std::string single_float_pattern = float_pattern + R"((?!\w))";
const std::string single_float_value_pattern =
    "(?P<single_float_value>" + single_float_pattern + ")";
const std::string two_float_pattern = R"(\((?P<two_floats_real>)" + float_pattern +
                                      R"(),(?P<two_floats_imaginary>)" + float_pattern + R"()\))";
const std::string two_float_value_pattern = "(?P<two_float_value>" + two_float_pattern + ")";
// The real part is only taken when a sign follows it: without the lookahead the optional real
// part would grab leading digits of an imaginary-only value by backtracking (12j read as 1+2j).
const std::string complex_pattern = "(?P<complex_real>" + float_pattern +
                                    "(?=[+-]))?(?P<complex_imaginary>(" + float_pattern +
                                    ")[i|j])";
const std::string complex_value_pattern = "(?P<complex_value>" + complex_pattern + ")";
const std::string name_pattern = "(?P<name>" + word_pattern + ")";
const std::string value_pattern = "(?P<value>" + two_float_value_pattern + "|" +
                                  complex_value_pattern + "|" + single_float_value_pattern + "|" +
                                  word_value_pattern + ")";
const std::string name_value_pair_pattern =
    "(?P<name_value_pair>" + name_pattern + ":" + value_pattern + ",?)";
const std::string sign_fix_pattern = R"(\+-|-\+)";

/// The compiled grammar with the numbers of the groups that decoding reads.
struct grammar {
    pcre2_regex pair;
    pcre2_regex sign_fix;
    std::uint32_t name_value_pair;
    std::uint32_t name;
    std::uint32_t two_float_value;
    std::uint32_t two_floats_real;
    std::uint32_t two_floats_imaginary;
    std::uint32_t complex_value;
    std::uint32_t complex_real;
    std::uint32_t complex_imaginary;
    std::uint32_t single_float_value;
    std::uint32_t word_value;

    grammar()
        : pair(name_value_pair_pattern),
          sign_fix(sign_fix_pattern),
          name_value_pair(pair.group_number("name_value_pair")),
          name(pair.group_number("name")),
          two_float_value(pair.group_number("two_float_value")),
          two_floats_real(pair.group_number("two_floats_real")),
          two_floats_imaginary(pair.group_number("two_floats_imaginary")),
          complex_value(pair.group_number("complex_value")),
          complex_real(pair.group_number("complex_real")),
          complex_imaginary(pair.group_number("complex_imaginary")),
          single_float_value(pair.group_number("single_float_value")),
          word_value(pair.group_number("word_value")) {}
};

/// Built on first use and kept for the process; a failed build throws out of the guarded static,
/// so the next call tries again.
const grammar& compiled_grammar() {
    static const grammar instance = [] {
        try {
            return grammar();
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(
                fmt::format("Fail to compile regex for annotation: {}", e.what()));
        }
    }();
    return instance;
}

/// The "C" locale, so that a process that changed LC_NUMERIC (GUI toolkits do) still reads "0.5"
/// with a point. Null when it cannot be created; strtof then runs in the current locale.
locale_t c_numeric_locale() {
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

/// std::stof with the same results and exceptions ("stof"), independent of the process locale.
float to_float(const std::string& text) {
    const char* begin = text.c_str();
    char* stop = nullptr;
    const int saved_errno = errno;
    errno = 0;
    const locale_t locale = c_numeric_locale();
    const float value =
        locale != nullptr ? strtof_l(begin, &stop, locale) : std::strtof(begin, &stop);
    const bool out_of_range = errno == ERANGE;
    errno = saved_errno;
    if (stop == begin) {
        throw std::invalid_argument("stof");
    }
    if (out_of_range) {
        throw std::out_of_range("stof");
    }
    return value;
}

/// A mixed doubled sign (+- or -+) means minus; the grammar admits up to two signs.
float decode_number(const grammar& g, std::string_view text) {
    return to_float(g.sign_fix.replace_all(text, "-"));
}

bool digits_only(std::string_view name) {
    for (const char c : name) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

/// The group texts of one matched pair, views into the parsed text.
struct pair_groups {
    std::string_view pair;
    std::string_view name;
    std::string_view two_float_value;
    std::string_view two_floats_real;
    std::string_view two_floats_imaginary;
    std::string_view complex_value;
    std::string_view complex_real;
    std::string_view complex_imaginary;
    std::string_view single_float_value;
    std::string_view word_value;

    pair_groups(const grammar& g, const pcre2_regex::match& m)
        : pair(m.group(g.name_value_pair)),
          name(m.group(g.name)),
          two_float_value(m.group(g.two_float_value)),
          two_floats_real(m.group(g.two_floats_real)),
          two_floats_imaginary(m.group(g.two_floats_imaginary)),
          complex_value(m.group(g.complex_value)),
          complex_real(m.group(g.complex_real)),
          complex_imaginary(m.group(g.complex_imaginary)),
          single_float_value(m.group(g.single_float_value)),
          word_value(m.group(g.word_value)) {}
};

std::complex<float> decode_value(const grammar& g, const pair_groups& p) {
    if (!p.two_float_value.empty()) {
        return {decode_number(g, p.two_floats_real), decode_number(g, p.two_floats_imaginary)};
    }
    if (!p.complex_value.empty()) {
        const float real = p.complex_real.empty() ? 0.0f : decode_number(g, p.complex_real);
        // The imaginary text ends with its i or j, which the conversion stops at.
        return {real, decode_number(g, p.complex_imaginary)};
    }
    if (!p.single_float_value.empty()) {
        return {decode_number(g, p.single_float_value), 0.0f};
    }
    if (p.word_value.size() != 1) {
        throw std::invalid_argument(
            fmt::format("invalid annotation (the value is invalid: {})", p.word_value));
    }
    const auto letter = polarization_map.left.find(p.word_value[0]);
    if (letter == polarization_map.left.end()) {
        throw std::invalid_argument(
            fmt::format("invalid annotation (unknown polarization value: {})", p.word_value[0]));
    }
    return {letter->second.first, letter->second.second};
}

}  // namespace

const polarization_table polarization_map = make_polarization_map();

annotation::annotation(std::string_view text) { parse(text); }

void annotation::parse(std::string_view text) {
    if (text.empty()) {
        return;
    }
    const grammar& g = compiled_grammar();

    // Every match is kept until coverage is known: no tag is inserted for a text that fails it.
    std::vector<pair_groups> matches;
    pcre2_regex::match m(g.pair);
    std::size_t covered = 0;
    std::size_t offset = 0;
    while (offset <= text.size()) {
        bool found;
        try {
            found = g.pair.search(text, offset, m);
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(
                fmt::format("invalid annotation (too complex to match: {})", e.what()));
        }
        if (!found) {
            break;
        }
        matches.push_back(pair_groups(g, m));
        covered += matches.back().pair.size();
        // The pair pattern never matches the empty string; the guard keeps the loop finite anyway.
        offset = m.end() > offset ? m.end() : offset + 1;
    }
    if (matches.empty()) {
        throw std::invalid_argument("invalid annotation (cannot parse value)");
    }
    if (covered != text.size()) {
        std::vector<std::string_view> detected;
        detected.reserve(matches.size());
        for (const pair_groups& match : matches) {
            detected.push_back(match.pair);
        }
        throw std::invalid_argument(fmt::format(
            "invalid annotation (a part of the string is not detected as [name:value]. {})",
            fmt::join(detected, ",")));
    }
    for (const pair_groups& match : matches) {
        if (digits_only(match.name)) {
            throw std::invalid_argument(
                fmt::format("invalid annotation (digit only name is forbidden: {})", match.name));
        }
        const std::complex<float> value = decode_value(g, match);
        if (!_tags.emplace(std::string(match.name), value).second) {
            throw std::invalid_argument("invalid annotation (duplicate tag)");
        }
    }
}

std::string annotation::str_value(const std::string& tag) const {
    const auto found = _tags.find(tag);
    if (found == _tags.end()) {
        throw std::out_of_range("map::at:  key not found");
    }
    const std::complex<float> value = found->second;
    if (tag == "P") {
        const auto letter = polarization_map.right.find(std::make_pair(value.real(), value.imag()));
        // Exact pair equality: the bimap's ordering is by value, so a NaN part never finds one.
        if (letter != polarization_map.right.end() && letter->first.first == value.real() &&
            letter->first.second == value.imag()) {
            return std::string(1, letter->second);
        }
    }
    if (value.imag() != 0.0f) {
        return fmt::format("({},{})", value.real(), value.imag());
    }
    return fmt::format("{}", value.real());
}

std::string annotation::to_str() const {
    std::string out;
    for (const auto& entry : _tags) {
        if (!out.empty()) {
            out += ',';
        }
        out += fmt::format("{}:{}", entry.first, str_value(entry.first));
    }
    return out;
}

bool annotation::compatible_annotation(const annotation& other, annotation& merged) const {
    if (&merged != this) {
        merged = *this;
    }
    for (const auto& entry : other._tags) {
        if (entry.first == "P") {
            continue;
        }
        const auto mine = _tags.find(entry.first);
        if (mine == _tags.end()) {
            merged._tags[entry.first] = entry.second;
        } else if (mine->second.real() != entry.second.real() ||
                   mine->second.imag() != entry.second.imag()) {
            return false;
        }
    }
    return true;
}

std::complex<float> annotation::get(const std::string& tag,
                                    std::complex<float> default_value) const {
    const auto found = _tags.find(tag);
    return found == _tags.end() ? default_value : found->second;
}
