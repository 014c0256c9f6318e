#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The 8-bit PCRE2 handle types, declared here so that only pcre2_regex.cpp includes pcre2.h.
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

/// One compiled PCRE2 expression (8-bit code units, default options: no UTF, ASCII \w and \d).
/// Owns its compiled code; JIT compilation is tried and silently skipped where unavailable.
/// A compiled expression is only read after construction, so one object may serve several
/// threads at once as long as each uses its own `match` object.
class pcre2_regex {
  public:
    /// The result of one search: group offsets into the searched subject, which must outlive it.
    class match {
      public:
        explicit match(const pcre2_regex& regex);
        ~match();
        match(const match&) = delete;
        match& operator=(const match&) = delete;

        /// The text of capture group `number` (0 = whole match); empty when the group is unset.
        std::string_view group(std::uint32_t number) const;
        std::size_t start() const;
        std::size_t end() const;

      private:
        friend class pcre2_regex;
        pcre2_real_match_data_8* _data;
        std::string_view _subject;
    };

    /// Compiles `pattern`; throws std::invalid_argument with the library's error text and the
    /// offset of the error.
    explicit pcre2_regex(std::string_view pattern);
    ~pcre2_regex();
    pcre2_regex(const pcre2_regex&) = delete;
    pcre2_regex& operator=(const pcre2_regex&) = delete;

    /// Leftmost match in `subject` starting at or after `offset`; false when there is none.
    /// Throws std::runtime_error when the library gives up (match or depth limit).
    bool search(std::string_view subject, std::size_t offset, match& result) const;

    /// `subject` with every non-overlapping match, scanned left to right, replaced by the
    /// literal text `replacement`.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

    /// The number of the named group `name`; throws std::invalid_argument when it is absent.
    std::uint32_t group_number(const char* name) const;

  private:
    pcre2_real_code_8* _code;
};
