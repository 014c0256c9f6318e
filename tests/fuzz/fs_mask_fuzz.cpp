// Mask condition strings with `match`: for every state of a small space, exact and completion
// tests give what a plain reading of the condition bytes gives, "invalid mode" included, and a
// masked state array holds exactly the states that pass the completion test, in order. The first
// states of the space are also tested padded with empty modes, up to about a thousand, against a
// mask widened by as many modes: modes far beyond the last one that can hold a photon must read
// as empty, whatever their number.
//
// Input: four bytes choose the mask's modes and photon total (-2 to 9 each) and the tested space
// (1 to 7 modes, 0 to 4 photons), two more the padding (0 to 1023 modes); the rest, split at each
// newline, is the list of conditions (no rest: no condition).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "state/fockstate.h"
#include "state/fs_array.h"
#include "state/fs_mask.h"

namespace {

// nullopt: the evaluation reaches a constrained mode that the state lacks.
std::optional<bool> reference_match(int m, int n, const std::list<std::string>& conditions,
                                    const std::vector<int>& counts, bool allow_missing) {
    if (conditions.empty()) return true;
    int total = 0;
    for (const int c : counts) total += c;
    for (const std::string& condition : conditions) {
        long long budget = static_cast<long long>(n) - total;
        if (allow_missing && budget < 0) continue;
        bool fits = true;
        for (int i = 0; fits && i < m && i < static_cast<int>(condition.size()); ++i) {
            const int code = static_cast<unsigned char>(condition[static_cast<std::size_t>(i)]);
            if (code < 48 || code > 79) continue;
            if (i >= static_cast<int>(counts.size())) return std::nullopt;
            const int demanded = code - 48;
            const int held = counts[static_cast<std::size_t>(i)];
            if (!allow_missing) {
                fits = held == demanded;
            } else if (held > demanded) {
                fits = false;
            } else {
                budget -= demanded - held;
                fits = budget >= 0;
            }
        }
        if (fits) return true;
    }
    return false;
}

std::optional<bool> actual_match(const fs_mask& mask, const fockstate& fs, bool allow_missing) {
    try {
        return mask.match(fs, allow_missing);
    } catch (const std::out_of_range& e) {
        FUZZ_CHECK(std::string(e.what()) == "invalid mode");
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 6;
    if (size < header) return 0;
    const int mask_m = data[0] % 12 - 2;
    const int mask_n = data[1] % 12 - 2;
    const int modes = 1 + data[2] % 7;
    const int photons = data[3] % 5;
    const int padding = (data[4] << 8 | data[5]) % 1024;
    std::list<std::string> conditions;
    if (size > header) {
        const std::string rest(reinterpret_cast<const char*>(data) + header, size - header);
        std::size_t start = 0;
        for (;;) {
            const std::size_t stop = rest.find('\n', start);
            conditions.push_back(rest.substr(start, stop - start));
            if (stop == std::string::npos) break;
            start = stop + 1;
        }
    }
    const fs_mask mask(mask_m, mask_n, conditions);
    FUZZ_CHECK(fs_mask(mask) == mask);

    const fs_mask wide(mask_m + padding, mask_n, conditions);
    const fockstate empty_modes(padding);
    int padded_states = 0;

    std::vector<fockstate> passing;
    bool array_throws = false;
    for (fockstate fs(modes, photons); fs.photons != nullptr; ++fs) {
        if (padding > 0 && padded_states++ < 8) {
            const fockstate padded = fs * empty_modes;
            std::vector<int> counts = fs.to_vect();
            counts.resize(counts.size() + static_cast<std::size_t>(padding), 0);
            for (const bool allow_missing : {false, true}) {
                FUZZ_CHECK(actual_match(wide, padded, allow_missing) ==
                           reference_match(mask_m + padding, mask_n, conditions, counts,
                                           allow_missing));
            }
        }
        const std::vector<int> counts = fs.to_vect();
        FUZZ_CHECK(actual_match(mask, fs, false) ==
                   reference_match(mask_m, mask_n, conditions, counts, false));
        const std::optional<bool> completes =
            reference_match(mask_m, mask_n, conditions, counts, true);
        FUZZ_CHECK(actual_match(mask, fs, true) == completes);
        if (!completes.has_value()) {
            array_throws = true;
        } else if (*completes) {
            passing.push_back(fs);
        }
    }

    std::optional<fs_array> array;
    try {
        array.emplace(modes, photons, mask);
    } catch (const std::out_of_range& e) {
        FUZZ_CHECK(array_throws);
        FUZZ_CHECK(std::string(e.what()) == "invalid mode");
        return 0;
    }
    FUZZ_CHECK(!array_throws);
    FUZZ_CHECK(array->count() == passing.size());
    std::size_t i = 0;
    for (const fockstate& fs : *array) {
        FUZZ_CHECK(i < passing.size() && fs == passing[i]);
        FUZZ_CHECK(array->find_idx(fs) == i);
        FUZZ_CHECK((*array)[i] == passing[i]);
        ++i;
    }
    FUZZ_CHECK(i == passing.size());
    return 0;
}
