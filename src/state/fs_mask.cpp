/*
 * Decides whether a Fock state fits any of a mask's per-mode conditions, either exactly or as a
 * partial state that can still be completed within the mask's photon total. match unpacks the
 * state into its photon bytes, photon count and mode count, then hands them to _match. _match
 * tries the conditions in list order and returns on the first one that fits, so a later condition
 * that would throw is never reached.
 */
#include "state/fs_mask.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "state/fockstate.h"
#include "state/fockstate_internal.h"

fs_mask::fs_mask(int m, int n) : _m(m), _n(n) {}

fs_mask::fs_mask(int m, int n, const std::string& condition)
    : _m(m), _n(n), _conditions{condition} {}

fs_mask::fs_mask(int m, int n, std::list<std::string> conditions)
    : _m(m), _n(n), _conditions(std::move(conditions)) {}

bool fs_mask::_match(const char* photons, int n_photons, int n_modes, bool allow_missing) const {
    if (_conditions.empty()) return true;
    if (photons == nullptr) n_photons = 0;
    // The budget is the same for every condition; a state already beyond the total fails all.
    const long long budget0 = static_cast<long long>(_n) - n_photons;
    // A negative budget fails every condition, so the state is rejected before any mode is read.
    if (allow_missing && budget0 < 0) return false;
    for (const std::string& cond : _conditions) {
        // Positions at or beyond _m, and beyond the condition's end, are never read.
        const int stop = static_cast<int>(
            std::max<long long>(0, std::min<long long>(_m, static_cast<long long>(cond.size()))));
        long long budget = budget0;
        bool fits = true;
        for (int i = 0; i < stop && fits; ++i) {
            const unsigned char c = static_cast<unsigned char>(cond[static_cast<std::size_t>(i)]);
            if (c < 48 || c > 79) continue;
            // Only a byte the loop actually reaches can throw: an earlier failing byte or an
            // earlier fitting condition prevents it.
            if (i >= n_modes) throw std::out_of_range("invalid mode");
            const int demanded = c - 48;
            const int held = fockstate_internal::photons_in_mode(photons, n_photons, i);
            if (allow_missing) {
                if (held > demanded) {
                    fits = false;
                } else {
                    // For example, mask (3, 3, "2 1") on {1, 0, 0} starts with a budget of 2;
                    // modes 0 and 2 each cost 1, leaving 0, so the state fits.
                    budget -= demanded - held;
                    if (budget < 0) fits = false;
                }
            } else if (held != demanded) {
                fits = false;
            }
        }
        if (fits) return true;
    }
    return false;
}

bool fs_mask::match(const fockstate& fs, bool allow_missing) const {
    return _match(fs.photons, fs.n, fs.m, allow_missing);
}

bool fs_mask::operator==(const fs_mask& other) const {
    return _m == other._m && _n == other._n && _conditions == other._conditions;
}
