#pragma once

#include <list>
#include <string>

class fockstate;

/// Per-mode photon-count conditions on Fock states: a state passes when at least one condition
/// fits. Byte i of a condition speaks of mode i: codes 48 to 79 ('0' to 'O') demand exactly
/// (code - 48) photons, every other byte leaves the mode free. Only positions below m are read.
class fs_mask {
public:
    /// A mask without conditions: every state passes.
    fs_mask(int m, int n);
    fs_mask(int m, int n, const std::string& condition);
    fs_mask(int m, int n, std::list<std::string> conditions);
    fs_mask(const fs_mask& other) = default;
    fs_mask& operator=(const fs_mask& other) = default;

    /// Whether fs fits a condition. Exact test when allow_missing is false; otherwise the
    /// completion test against the mask's photon total n (a partial state passes while no
    /// constrained mode is over its demand and the photons still missing there fit the budget).
    /// Throws std::out_of_range "invalid mode" when a condition reached constrains a mode that
    /// fs does not have.
    bool match(const fockstate& fs, bool allow_missing) const;

    /// The same test on raw photon bytes (n_photons bytes 'A' + mode, sorted) of a state of
    /// n_modes modes; a null pointer stands for a state without photons.
    bool _match(const char* photons, int n_photons, int n_modes, bool allow_missing) const;

    /// Same modes, photon total and conditions in the same order.
    bool operator==(const fs_mask& other) const;
    bool operator!=(const fs_mask& other) const { return !(*this == other); }

private:
    int _m;
    int _n;
    std::list<std::string> _conditions;
};
