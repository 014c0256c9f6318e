#pragma once

// What the harnesses share: a property check that stops the run with a readable reason, so that
// libFuzzer records the input as a crash like any sanitizer report.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__,       \
                         #condition);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)

namespace fuzzing {

/// Bit pattern of a float or double, so that round trips are checked exactly (-0 against 0
/// included), not under floating-point equality.
template <typename T>
std::string bits(T value) {
    std::string out(sizeof value, '\0');
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

}  // namespace fuzzing
