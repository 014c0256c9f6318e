/*
 * Wraps 8-bit PCRE2 behind a small interface. The constructor compiles the pattern and tries JIT;
 * search fills a caller-owned match object whose match data is sized from the pattern, and records
 * the subject so that group, start and end can slice it by the returned offsets. replace_all does
 * a global literal substitution into a buffer sized from the subject and retries once at the
 * length the library reports. Library error codes become exception text through error_text.
 */
#include "state/pcre2_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace {

// A negative length means the library has no text for the code or the buffer was too small; the
// message then falls back to the bare number.
std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) {
        return fmt::format("PCRE2 error {}", code);
    }
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Lengths are always passed explicitly with these pointers, so embedded NUL bytes stay part of the
// text and no terminator is required.
PCRE2_SPTR code_units(std::string_view text) {
    return reinterpret_cast<PCRE2_SPTR>(text.data());
}

}  // namespace

pcre2_regex::pcre2_regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    _code = pcre2_compile(code_units(pattern), pattern.size(), 0, &error, &error_offset, nullptr);
    if (_code == nullptr) {
        throw std::invalid_argument(fmt::format("{} at offset {}", error_text(error),
                                                static_cast<std::size_t>(error_offset)));
    }
    // JIT speeds up matching several times where the platform supports it; the interpreter gives
    // the same results, so a failure here is not an error.
    pcre2_jit_compile(_code, PCRE2_JIT_COMPLETE);
}

pcre2_regex::~pcre2_regex() { pcre2_code_free(_code); }

// name is passed without a length, so it must be NUL-terminated.
std::uint32_t pcre2_regex::group_number(const char* name) const {
    const int number = pcre2_substring_number_from_name(_code, reinterpret_cast<PCRE2_SPTR>(name));
    if (number < 0) {
        throw std::invalid_argument(fmt::format("no group named {}", name));
    }
    return static_cast<std::uint32_t>(number);
}

bool pcre2_regex::search(std::string_view subject, std::size_t offset, match& result) const {
    // The subject is recorded before matching so that group() slices the same text whose offsets
    // the library writes.
    result._subject = subject;
    const int rc = pcre2_match(_code, code_units(subject), subject.size(), offset, 0, result._data,
                               nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
        return false;
    }
    if (rc < 0) {
        throw std::runtime_error(error_text(rc));
    }
    return true;
}

std::string pcre2_regex::replace_all(std::string_view subject, std::string_view replacement) const {
    // Most fixes leave the length unchanged or shorter, so one pass usually suffices; with
    // OVERFLOW_LENGTH the library reports the exact size needed otherwise.
    std::string out(subject.size() + 1, '\0');
    // Two passes at most: the first uses a buffer of subject.size() + 1, and the second uses
    // exactly the size reported by the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // length goes in as the buffer's capacity and comes back as either the output length or
        // the size the output needs.
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(
            _code, code_units(subject), subject.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
            nullptr, nullptr, code_units(replacement), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            // On success length excludes the terminating zero: "+-1" with "-" gives a length of 2.
            out.resize(length);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) {
            throw std::runtime_error(error_text(rc));
        }
        // "+-+-" with a 9-byte replacement yields 18 characters, which is more than the 5-byte
        // first buffer, so this pass resizes to the reported need.
        out.assign(length, '\0');
    }
    // Reached only when the second pass also reports too little memory.
    throw std::runtime_error("substitution output size changed between passes");
}

pcre2_regex::match::match(const pcre2_regex& regex)
    : _data(pcre2_match_data_create_from_pattern(regex._code, nullptr)) {
    if (_data == nullptr) {
        throw std::bad_alloc();
    }
}

pcre2_regex::match::~match() { pcre2_match_data_free(_data); }

std::string_view pcre2_regex::match::group(std::uint32_t number) const {
    // Group numbers past the pattern's groups would index beyond the ovector, so they read as
    // empty.
    if (number >= pcre2_get_ovector_count(_data)) {
        return {};
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(_data);
    const PCRE2_SIZE begin = ovector[2 * number];
    const PCRE2_SIZE finish = ovector[2 * number + 1];
    // Unset groups carry PCRE2_UNSET, and an inverted pair is also treated as empty.
    if (begin == PCRE2_UNSET || finish < begin) {
        return {};
    }
    return _subject.substr(begin, finish - begin);
}

// Pair 0 of the ovector holds the whole match of the last successful search.
std::size_t pcre2_regex::match::start() const { return pcre2_get_ovector_pointer(_data)[0]; }

std::size_t pcre2_regex::match::end() const { return pcre2_get_ovector_pointer(_data)[1]; }
