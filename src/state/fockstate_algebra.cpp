/*
 * Implements arithmetic on fock states, each held as a run of photon bytes in ascending order, one
 * byte per photon, whose value is photon_base plus that photon's mode. The increment steps to the
 * next state with the same mode and photon count, and after the last one it releases the buffer,
 * which leaves an ndef-state with a null pointer; + and += simply repeat that step. The product,
 * slice and set_slice build new states by copying, shifting or dropping bytes and by moving
 * annotation entries to their new modes, and they keep the bytes sorted so the last byte holds the
 * highest mode. Equality, prodnfact and both hashes read the same bytes and annotation map.
 */
#include "state/fockstate.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/container_hash/hash.hpp>

#include "state/fockstate_internal.h"

using namespace fockstate_internal;

namespace {

// Mode and photon totals are summed in 64 bits and compared with this before they are narrowed
// back to int.
constexpr std::int64_t int_max = std::numeric_limits<int>::max();

// True when photons of `src` shifted up by `shift` modes would still be representable.
bool fits_after_shift(const fockstate& src, std::int64_t shift) {
    // The bytes are sorted by mode, so the last byte holds the highest mode, and a state without
    // photons fits at any shift. Example: at shift 62 a photon in mode 0 lands on 62 and is
    // accepted, while one in mode 1 lands on 63 and is refused.
    if (src.n == 0) return true;
    return shift + photon_mode(src.photons[src.n - 1]) <= last_photon_mode;
}

// The mode must lie in [start, end) and sit a whole number of steps from start; step 1 skips the
// modulo. Example: with start 1 and step 2, modes 1 and 3 pass and mode 2 does not.
bool selected(std::int64_t mode, int start, int end, int step) {
    return mode >= start && mode < end && (step == 1 || (mode - start) % step == 0);
}

}  // namespace

fockstate& fockstate::operator++() {
    if (photons == nullptr) throw std::invalid_argument(ndef_message);
    // In ascending byte-string order the successor raises the last photon that is not yet in the
    // last mode by one mode and gathers every photon after it there too.
    const int last = byte_of_mode(m - 1);
    // Scans back over photons already in the last mode, so i ends on the photon to raise. Example:
    // m=3 and |1,0,1>, whose photons sit in modes (0,2): the mode-2 byte is skipped, i=0 is raised
    // to mode 1, and memset writes mode 1 into both bytes, giving |0,2,0>.
    int i = n - 1;
    while (i >= 0 && static_cast<signed char>(photons[i]) == last) --i;
    // Every photon in the last mode, or no photons at all, means this was the final state; the
    // buffer is released so that enumeration loops testing for a null pointer stop.
    if (i < 0) {
        _release_buffer();
        return *this;
    }
    const int next = static_cast<signed char>(photons[i]) + 1;
    // The check runs before the copy and the write, so a refused step leaves the state exactly as
    // it was.
    if (next - photon_base > last_photon_mode) {
        throw std::invalid_argument("cannot move a photon beyond mode 62");
    }
    // Bytes the state does not own are copied once, which leaves the caller's bytes untouched;
    // later steps reuse that copy, so enumeration stays in place.
    if (!owned) {
        photons = copy_bytes(photons, n).release();
        owned = true;
    }
    // The buffer is ours (allocated non-const), so writing through it is sound.
    std::memset(const_cast<char*>(photons) + i, next, static_cast<std::size_t>(n - i));
    return *this;
}

fockstate fockstate::operator+(int k) const {
    if (photons == nullptr) throw std::invalid_argument(ndef_message);
    if (k < 0) throw std::invalid_argument("cannot advance a fock state by a negative count");
    // Only the copy is advanced, so *this is unchanged. Stepping just past the last state yields
    // an ndef-state, and one step more throws the ndef message.
    fockstate result(*this);
    for (int i = 0; i < k; ++i) ++result;
    return result;
}

fockstate& fockstate::operator+=(int k) {
    // There is no up-front ndef check, so += 0 on an ndef-state just returns it. A step that
    // throws midway leaves the state where it got to, for example ndef after the last state.
    if (k < 0) throw std::invalid_argument("cannot advance a fock state by a negative count");
    for (int i = 0; i < k; ++i) ++*this;
    return *this;
}

fockstate fockstate::operator*(const fockstate& other) const {
    if (photons == nullptr || other.photons == nullptr) {
        throw std::invalid_argument(ndef_message);
    }
    // Summed in 64 bits so that two counts near INT_MAX are caught rather than wrapped.
    const std::int64_t modes = std::int64_t{m} + other.m;
    const std::int64_t total = std::int64_t{n} + other.n;
    if (modes > int_max) throw std::invalid_argument("invalid fock state (too many modes)");
    if (total > int_max) throw std::invalid_argument("invalid fock state (too many photons)");
    // The photons of other move up by m modes, and its highest photon must still land at or below
    // the last allowed mode; modes with no photons may extend further.
    if (!fits_after_shift(other, m)) throw std::invalid_argument(beyond_last_mode_message);

    fockstate result(static_cast<int>(modes));
    // Entries of this keep their mode, and those of other are moved up by m.
    for (const auto& entry : annotations) {
        result.annotations.emplace(entry.first, _copy_list(entry.second));
    }
    for (const auto& entry : other.annotations) {
        result.annotations.emplace(entry.first + static_cast<unsigned long>(m),
                                   _copy_list(entry.second));
    }
    // Without photons the product points at empty_photons, like every other defined 0-photon
    // state, rather than at an owned buffer of no bytes.
    if (total > 0) {
        std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(total)]);
        if (n > 0) std::memcpy(buf.get(), photons, static_cast<std::size_t>(n));
        for (int i = 0; i < other.n; ++i) {
            // Adding m to a byte moves that photon m modes up. Photons of this all lie below m, so
            // the concatenation stays sorted. Example: |1,0> * |0,1> puts the second photon in
            // mode 3.
            buf[static_cast<std::size_t>(n + i)] = static_cast<char>(other.photons[i] + m);
        }
        result.n = static_cast<int>(total);
        result.photons = buf.release();
        result.owned = true;
    }
    return result;
}

int fockstate::operator[](int k) const {
    // Negative k and k ≥ m both throw; the count itself comes from _mode_count.
    if (k < 0 || k >= m) throw std::out_of_range("invalid mode");
    return _mode_count(k);
}

// Normalises the bounds as Python slicing does: negatives count from the end, then both are
// clamped to [0, m], except that start is only clamped below, so a start past m gives an empty
// range. The bounds are written back even when the ndef check below throws.
void fockstate::_check_slice(int& start, int& end, int step, int& nmodes, int& nphotons) const {
    if (step < 1) throw std::invalid_argument("slice step must be at least 1");
    if (start < 0) start += m;
    if (end < 0) end += m;
    if (start < 0) start = 0;
    if (end < 0) end = 0;
    if (end > m) end = m;
    if (photons == nullptr) throw std::invalid_argument(ndef_message);
    // Takes the ceiling of width / step in 64 bits so that a huge step cannot overflow. Example:
    // start 0, end 4, step 3 gives (4 + 2) / 3 = 2 modes, namely 0 and 3.
    nmodes = start < end ? static_cast<int>((std::int64_t{end} - start + step - 1) / step) : 0;
    nphotons = 0;
    for (int i = 0; i < n; ++i) {
        if (selected(photon_mode(photons[i]), start, end, step)) ++nphotons;
    }
}

fockstate fockstate::slice(int start, int end, int step) const {
    int nmodes = 0;
    int nphotons = 0;
    _check_slice(start, end, step, nmodes, nphotons);
    fockstate result(nmodes);
    // A slice without photons returns the bare state with no annotation entries, even where the
    // selected modes carry some.
    if (nphotons == 0) return result;
    for (const auto& entry : annotations) {
        const auto mode = static_cast<std::int64_t>(entry.first);
        if (selected(mode, start, end, step)) {
            // Mode start + k·step becomes mode k of the result.
            result.annotations.emplace(static_cast<unsigned long>((mode - start) / step),
                                       _copy_list(entry.second));
        }
    }
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(nphotons)]);
    std::size_t w = 0;
    for (int i = 0; i < n; ++i) {
        const int mode = photon_mode(photons[i]);
        if (selected(mode, start, end, step)) {
            // The mapping only increases, so the copied bytes stay sorted.
            buf[w++] = static_cast<char>(photon_base + (mode - start) / step);
        }
    }
    result.n = nphotons;
    result.photons = buf.release();
    result.owned = true;
    return result;
}

fockstate fockstate::set_slice(const fockstate& other, int start, int end) const {
    int nmodes = 0;
    int nphotons = 0;
    _check_slice(start, end, 1, nmodes, nphotons);
    // Reversed bounds select nothing: the range is empty at start, as for a Python list, so the
    // kept modes below start and from end on never overlap.
    if (end < start) end = start;
    // The replacement must span exactly the selected width, which is 0 modes for reversed bounds.
    if (nmodes != other.m) throw std::invalid_argument("invalid fockstate to replace in slice");
    if (other.photons == nullptr) throw std::invalid_argument(ndef_message);
    // Photons outside the range plus those of the replacement.
    const std::int64_t total = std::int64_t{n} - nphotons + other.n;
    if (total > int_max) throw std::invalid_argument("invalid fock state (too many photons)");
    if (!fits_after_shift(other, start)) throw std::invalid_argument(beyond_last_mode_message);

    fockstate result(m);
    // With no photons left, the bare state is returned and every annotation entry is dropped,
    // including those outside the range.
    if (total == 0) return result;
    for (const auto& entry : annotations) {
        const auto mode = static_cast<std::int64_t>(entry.first);
        // Entries of the replaced modes are dropped; those of the replacement are shifted up by
        // start.
        if (mode < start || mode >= end) {
            result.annotations.emplace(entry.first, _copy_list(entry.second));
        }
    }
    for (const auto& entry : other.annotations) {
        result.annotations.emplace(entry.first + static_cast<unsigned long>(start),
                                   _copy_list(entry.second));
    }
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(total)]);
    std::size_t w = 0;
    int i = 0;
    while (i < n && photon_mode(photons[i]) < start) buf[w++] = photons[i++];
    for (int j = 0; j < other.n; ++j) buf[w++] = static_cast<char>(other.photons[j] + start);
    while (i < n && photon_mode(photons[i]) < end) ++i;
    while (i < n) buf[w++] = photons[i++];
    result.n = static_cast<int>(total);
    result.photons = buf.release();
    result.owned = true;
    return result;
}

bool fockstate::operator==(const fockstate& other) const {
    if (m != other.m || n != other.n) return false;
    // States with zero modes are equal whether defined or not, so a default state equals "|>".
    if (m == 0) return true;
    if (photons == nullptr || other.photons == nullptr) {
        // An ndef-state equals only another ndef-state with the same m and n.
        return photons == nullptr && other.photons == nullptr;
    }
    if (n > 0 && std::memcmp(photons, other.photons, static_cast<std::size_t>(n)) != 0) {
        return false;
    }
    // Equal sizes plus every key of this being found in other means the key sets match.
    if (annotations.size() != other.annotations.size()) return false;
    // Both ways at once: the same groups, mode by mode and in the same order, which is also what
    // to_str writes and hash reads, so equal states hash alike.
    for (const auto& entry : annotations) {
        const auto it = other.annotations.find(entry.first);
        if (it == other.annotations.end()) return false;
        const annotation_list& mine = entry.second;
        const annotation_list& theirs = it->second;
        if (mine.size() != theirs.size()) return false;
        auto t = theirs.begin();
        for (const annotation_group& g : mine) {
            // Groups compare by their first member and by the text of their second, so values that
            // print alike count as equal.
            if (g.first != t->first || g.second->to_str() != t->second->to_str()) return false;
            ++t;
        }
    }
    return true;
}

std::uint64_t fockstate::prodnfact() const {
    std::uint64_t product = 1;
    // An ndef-state gives 1, as does any state with fewer than two photons.
    if (photons == nullptr) return product;
    // Over each run of equal bytes (one mode) multiply by 2, 3, ..., run length.
    std::uint64_t run = 1;
    // Example: |3,0,2> has runs of 3 and 2. The first run multiplies by 2 and then 3, and the
    // second by 2, giving 12. __builtin_mul_overflow reports a wrapped product, so 21! throws
    // while 20! fits.
    for (int i = 1; i < n; ++i) {
        if (photons[i] == photons[i - 1]) {
            ++run;
            if (__builtin_mul_overflow(product, run, &product)) {
                throw std::overflow_error("product of factorials exceeds 2^64 - 1");
            }
        } else {
            run = 1;
        }
    }
    return product;
}

std::uint64_t fockstate::hash() const {
    // djb2 over the text, each character widened as a signed byte.
    std::uint64_t h = 5381;
    for (const char c : to_str(true)) {
        const auto widened = static_cast<std::int64_t>(static_cast<signed char>(c));
        h = h * 33 + static_cast<std::uint64_t>(widened);
    }
    return h;
}

std::size_t std::hash<std::vector<fockstate>>::operator()(
    const std::vector<fockstate>& states) const {
    // Element hashes are folded in order with boost::hash_combine, so {a, b} and {b, a} can
    // differ, and an empty vector gives 0.
    std::size_t seed = 0;
    for (const fockstate& fs : states) {
        boost::hash_combine(seed, static_cast<std::size_t>(fs.hash()));
    }
    return seed;
}
