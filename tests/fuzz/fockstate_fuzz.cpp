// Fock-state text form: any text either parses or is refused with the parser's own exceptions;
// a parsed state keeps the state invariants and its written text parses to an equal state that
// writes the same text again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "state/fockstate.h"

namespace {

// A text that parses allocates one byte per photon, and photon counts up to 2^31 - 1 are valid.
// Those few-character texts would make every run a multi-gigabyte allocation, so the harness
// skips the ones whose counts outside braces add up past this bound yet not past the int range;
// larger totals are still fed, since the parser must refuse them before allocating.
constexpr std::int64_t max_photons = 1 << 16;

bool photon_total_out_of_bounds(const std::string& text) {
    std::int64_t total = 0;
    std::int64_t number = 0;
    bool in_braces = false;
    const std::int64_t cap = std::int64_t{1} << 40;
    for (const char c : text) {
        if (c == '\0') break;
        if (in_braces) {
            in_braces = c != '}';
        } else if (c >= '0' && c <= '9') {
            number = std::min(cap, number * 10 + (c - '0'));
            continue;
        } else if (c == '{') {
            in_braces = true;
        }
        total = std::min(cap, total + number);
        number = 0;
    }
    total = std::min(cap, total + number);
    return total > max_photons && total <= std::numeric_limits<int>::max();
}

void check_invariants(const fockstate& fs) {
    FUZZ_CHECK(fs.m >= 0);
    FUZZ_CHECK(fs.n >= 0);
    if (fs.photons == nullptr) {
        FUZZ_CHECK(fs.n == 0);
        return;
    }
    const std::vector<int> counts = fs.to_vect();
    FUZZ_CHECK(counts.size() == static_cast<std::size_t>(fs.m));
    FUZZ_CHECK(std::accumulate(counts.begin(), counts.end(), std::int64_t{0}) == fs.n);
    for (int k = 0; k < fs.n; ++k) {
        const int mode = fs.photon2mode(k);
        FUZZ_CHECK(mode >= 0 && mode < fs.m && mode <= 62);
        if (k > 0) FUZZ_CHECK(fs.photon2mode(k - 1) <= mode);
    }
    for (const auto& [mode, groups] : fs.annotations) {
        FUZZ_CHECK(mode < static_cast<unsigned long>(fs.m));
        FUZZ_CHECK(!groups.empty());
        std::int64_t annotated = 0;
        std::string previous;
        for (const auto& [count, group] : groups) {
            FUZZ_CHECK(count > 0);
            const std::string text = group->to_str();
            FUZZ_CHECK(!text.empty());
            // Distinct canonical texts in ascending order (an empty text is never stored).
            FUZZ_CHECK(previous < text);
            previous = text;
            annotated += count;
        }
        FUZZ_CHECK(annotated <= counts[mode]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a C string: an embedded NUL ends the text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (photon_total_out_of_bounds(text)) return 0;
    std::optional<fockstate> maybe;
    try {
        maybe.emplace(text.c_str());
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;  // a number beyond single precision in an annotation
    }
    const fockstate& parsed = *maybe;
    check_invariants(parsed);

    const std::string written = parsed.to_str(true);
    const fockstate again(written.c_str());
    check_invariants(again);
    FUZZ_CHECK(again.to_str(true) == written);
    if (parsed.photons == nullptr && parsed.m < 2) {
        // Written as |>, which reads as the defined state without modes.
        FUZZ_CHECK(again.photons != nullptr && again.m == 0 && again.n == 0);
    } else {
        FUZZ_CHECK(again == parsed);
        FUZZ_CHECK(parsed == again);
        FUZZ_CHECK(again.hash() == parsed.hash());
    }

    // Without annotations: the same photons, no groups.
    const fockstate bare(parsed.to_str(false).c_str());
    FUZZ_CHECK(!bare.has_annotations());
    FUZZ_CHECK(bare.to_vect() == parsed.to_vect());

    // Copies are deep and equal; assignment too.
    const fockstate copied = parsed.copy();
    FUZZ_CHECK(copied.to_str(true) == written);
    fockstate assigned;
    assigned = parsed;
    FUZZ_CHECK(assigned.to_str(true) == written);

    if (parsed.photons != nullptr) {
        try {
            (void)parsed.prodnfact();
        } catch (const std::overflow_error&) {
        }
        // The annotation of every photon is readable, and the separated states hold all photons.
        // Both walk the photons for each photon: small states only, to keep runs fast.
        if (parsed.n <= 64) {
            for (int k = 0; k < parsed.n; ++k) (void)parsed.get_photon_annotation(k);
            int separated = 0;
            for (const fockstate& part : parsed.separate_state()) {
                FUZZ_CHECK(part.m == parsed.m);
                separated += part.n;
            }
            FUZZ_CHECK(separated == parsed.n);
        }
    }
    return 0;
}
