#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "state/fockstate.h"
#include "state/fs_mask.h"
#include "state/page_allocator.h"

/// Stands for a state absent from an array and for an empty entry of an index map. It is 2^32 - 1,
/// not the all-ones 64-bit value, so positions are unambiguous only below it: arrays refuse to
/// hold that many states.
constexpr std::uint64_t fs_npos = 4294967295ULL;

/// The states of m modes and n photons in enumeration order (ascending photon bytes), optionally
/// restricted to the states that pass a mask's completion test. The count is known at
/// construction; the states themselves are stored on first need (generate) as count records of
/// n photon bytes each, so positions are found by bisection.
///
/// Not safe for concurrent use: const operations build the buffer lazily.
class fs_array {
public:
    static constexpr int version = 2;

    /// Walks the array in order: over the buffer when it existed at the iterator's construction,
    /// else over a private state of its own, so that large arrays can be iterated unbuilt.
    class const_iterator {
    public:
        /// At position 0 when begin is true, else at the end (position count()).
        const_iterator(const fs_array* array, bool begin);
        /// At position idx (at most count()).
        const_iterator(const fs_array* array, unsigned long long idx);

        const_iterator& operator++();
        /// The current state: a view into the array's buffer, or an owning copy of the private
        /// state; at the end, an undefined state of the array's mode count.
        fockstate operator*() const;
        bool operator==(const const_iterator& other) const {
            return _array == other._array && _idx == other._idx;
        }
        bool operator!=(const const_iterator& other) const { return !(*this == other); }

    private:
        /// Moves the private state forward past the states that the mask rejects.
        void _find_next();
        /// Advances the private state to the next state of the unmasked enumeration.
        void _step();

        const fs_array* _array;
        /// Photon bytes of the private state; empty when walking the buffer. _walking says which.
        std::vector<char> _state;
        bool _walking = false;
        bool _ended = false;
        std::uint64_t _idx;
    };

    /// Throws std::invalid_argument for m < 1, n < 0, or photons in more than 63 modes, and
    /// std::overflow_error for spaces of fs_npos states or more.
    fs_array(int m, int n);
    /// Masked array holding its own copy of mask; counted by enumerating the unmasked space,
    /// which is therefore refused (std::overflow_error) from fs_npos states up. The mask's
    /// std::out_of_range "invalid mode" surfaces here.
    fs_array(int m, int n, const fs_mask& mask);
    /// The same, running interrupt (when not empty) every few milliseconds of the count; what it
    /// throws ends the construction.
    fs_array(int m, int n, const fs_mask& mask, const std::function<void()>& interrupt);
    /// Copies m, n and the mask; the copy starts without a buffer.
    fs_array(const fs_array& other);
    fs_array& operator=(const fs_array&) = delete;

    std::uint64_t count() const { return _count; }
    /// Bytes taken by the records: n x count.
    std::uint64_t size() const { return static_cast<std::uint64_t>(_n) * _count; }
    int m() const { return _m; }
    int n() const { return _n; }
    bool masked() const { return _mask.has_value(); }
    const std::optional<fs_mask>& mask() const { return _mask; }

    /// Builds the buffer if absent.
    void generate() const;
    /// The same, running interrupt (when not empty) every few milliseconds of the build; what it
    /// throws leaves the array without buffer, as before the call.
    void generate(const std::function<void()>& interrupt) const;
    /// The buffer of count() records of n() bytes (builds it first).
    const char* records() const;

    /// Position of fs (photon bytes compared; annotations ignored), or fs_npos. Throws
    /// std::invalid_argument "incorrect fock state" when fs has another mode count.
    std::uint64_t find_idx(const fockstate& fs) const;
    const_iterator find(const fockstate& fs) const;
    /// A non-owning view of state idx, valid while the array lives. Throws std::out_of_range
    /// "index too large" for idx >= count().
    fockstate operator[](unsigned long long idx) const;

    /// Multiplies coefs[i] by sqrt(prod_k n_k!) of state i, for i < count(); the caller's buffer
    /// holds at least count() coefficients.
    void norm_coefs(std::complex<double>* coefs) const;
    /// The same, refusing (std::invalid_argument) a buffer of fewer than count() coefficients
    /// before anything is written.
    void norm_coefs(std::complex<double>* coefs, std::uint64_t coefs_size) const;

    const_iterator begin() const { return const_iterator(this, true); }
    const_iterator end() const { return const_iterator(this, false); }

private:
    void _check_shape() const;
    void _count_fs(const std::function<void()>& interrupt = {});

    mutable std::optional<fs_detail::page_vector<char>> _buffer;
    int _m;
    int _n;
    std::uint64_t _count = 0;
    std::optional<fs_mask> _mask;
};

/// The multiset count C(m + n - 1, n) = C(m + n - 1, m - 1) of the unmasked space, taken over
/// min(m - 1, n) factors, or nullopt when a step does not fit 64 bits. m >= 1, n >= 0.
std::optional<std::uint64_t> fs_space_count(int m, int n);

/// Advances a sorted photon string of m modes to the next one in enumeration order, in place;
/// returns false (leaving the bytes unchanged) after the last one.
inline bool fs_next_photons(char* photons, int n, int m) {
    const char last = static_cast<char>('A' + m - 1);
    int i = n - 1;
    while (i >= 0 && photons[i] == last) --i;
    if (i < 0) return false;
    const char v = static_cast<char>(photons[i] + 1);
    for (int j = i; j < n; ++j) photons[j] = v;
    return true;
}
