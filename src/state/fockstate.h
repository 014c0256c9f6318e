#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "state/annotation.h"

class fockstate;

namespace std {

/// Hash of a vector of states: Boost's hash_combine over the states' own hashes, so a set of
/// state tuples can be keyed on it.
template <>
struct hash<std::vector<fockstate>> {
    std::size_t operator()(const std::vector<fockstate>& states) const;
};

}  // namespace std

/// Zero-filled bytes that every defined 0-photon state points at, so that such a state allocates
/// nothing and a defined state's photon pointer is never null. Never written, never released.
extern const char empty_photons[64];

/// Returns the first position at or after p whose character is not a space (0x20 only: tabs and
/// other white space are ordinary characters in the Fock-state text form).
const char* skip_blanks(const char* p);

/// One Fock state: m modes holding n photons, optionally with groups of annotated photons.
///
/// The photons are n bytes, 'A' + mode for each photon, in non-decreasing order, so a state
/// compares and orders as a plain byte string and the photons of a mode form one run. Bytes are
/// read as signed 8-bit values, so photons lie in modes 0 to 62.
///
/// `photons` is one of: an owned heap buffer (`owned` true); `empty_photons` (n = 0); a view into
/// another object's bytes (`owned` false), which must not outlive them and is copied before it is
/// first written; or null, the ndef-state, whose m is meaningful and whose photons are not (the
/// state past the last one of an enumeration).
class fockstate {
   public:
    /// One group: that many photons of a mode carry the annotation, owned by this state alone.
    using annotation_group = std::pair<int, std::unique_ptr<annotation>>;
    using annotation_list = std::list<annotation_group>;
    /// Groups of each mode, keyed by mode index. An entry may hold an empty list.
    using annotation_map = std::unordered_map<unsigned long, annotation_list>;

    int m;
    int n;
    const char* photons;
    bool owned;
    annotation_map annotations;

    /// The ndef-state with no modes.
    fockstate();
    /// The vacuum of m modes (m >= 0).
    explicit fockstate(int m);
    /// The first state of m modes and n photons in enumeration order: all photons in mode 0.
    fockstate(int m, int n);
    /// One entry per mode, each the photon count of that mode.
    explicit fockstate(const std::vector<int>& counts);
    /// As the previous, then the groups of `_set_annotations(mode_annotation)`.
    fockstate(const std::vector<int>& counts,
              const std::map<int, std::list<std::string>>& mode_annotation);
    /// Reads the text form, e.g. "|2{P:H},0,1>"; a null text reads as the empty text.
    explicit fockstate(const char* text);
    /// As the previous, then the groups of `_set_annotations(mode_annotation)`.
    fockstate(const char* text, const std::map<int, std::list<std::string>>& mode_annotation);
    /// Deep copy: a copy of a view owns its bytes, and a copy of an ndef-state has no groups.
    fockstate(const fockstate& other);
    /// Same result as the copy constructor (a view's bytes are still copied, an ndef-state's
    /// groups dropped), but takes over an owned buffer and the groups instead of copying them.
    fockstate(fockstate&& other);
    /// Adopts the pointer and flag unchanged; with owned false the state is a view, with owned
    /// true the bytes must come from new[] and the state deletes them.
    fockstate(int m, int n, const char* photons, bool owned);
    /// As the previous, and takes over the given groups.
    fockstate(int m, int n, const char* photons, annotation_map annotations, bool owned);
    /// Deep copy; unlike the copy constructor it carries the groups of an ndef-state.
    fockstate& operator=(const fockstate& other);
    ~fockstate();

    /// A new state made by the copy constructor.
    fockstate copy() const;

    /// Photon count of each of the m modes (all 0 for an ndef-state).
    std::vector<int> to_vect() const;
    void to_vect(std::vector<int>& out) const;

    /// The text form; with show_annotations the groups are written in braces, e.g. 2{P:H}1.
    std::string to_str(bool show_annotations = true) const;

    /// Whether the group map has any entry (an entry with an empty list counts).
    bool has_annotations() const { return !annotations.empty(); }
    /// Mode of photon k; std::out_of_range "photon index out of range" unless 0 <= k < n.
    int photon2mode(int k) const;
    /// Index of the first photon of mode k, or -1 when the mode is empty; std::out_of_range
    /// "mode index out of range" unless 0 <= k < m.
    int mode2photon(int k) const;

    // Algebra.

    /// Advances in place to the next state of the enumeration (ascending byte-string order of the
    /// photons); past the last state the state becomes an ndef-state that keeps m and n. The
    /// groups do not move. Allocates nothing, except once to copy the bytes of a view.
    fockstate& operator++();
    /// A new state k places further.
    fockstate operator+(int k) const;
    /// Advances k places in place; an ndef-state advanced by 0 is returned unchanged.
    fockstate& operator+=(int k);
    /// Tensor product: this state's modes, then other's.
    fockstate operator*(const fockstate& other) const;
    /// Photon count of mode k; std::out_of_range "invalid mode" unless 0 <= k < m.
    int operator[](int k) const;

    /// Normalises start and end like a Python slice with a positive step, and counts the modes
    /// and photons that the slice selects.
    void _check_slice(int& start, int& end, int step, int& nmodes, int& nphotons) const;
    /// The sub-state of modes start, start + step, ... below end.
    fockstate slice(int start, int end, int step) const;
    /// A new state whose modes start to end - 1 are replaced by the modes of other.
    fockstate set_slice(const fockstate& other, int start, int end) const;

    /// Same modes, photons and groups (mode by mode, the same counts and canonical annotation
    /// texts in the same order). Symmetric, and equal states hash alike.
    bool operator==(const fockstate& other) const;
    bool operator!=(const fockstate& other) const { return !(*this == other); }

    /// Product of the factorials of the photon counts; std::overflow_error past 2^64 - 1.
    std::uint64_t prodnfact() const;
    /// djb2 hash of to_str(true).
    std::uint64_t hash() const;

    // Annotation groups.

    /// Replaces the groups of one mode: equal canonical texts merge into one group, groups in
    /// ascending text order. std::invalid_argument "invalid mode index" for a mode outside the
    /// state, "invalid mode annotations" (leaving the mode without groups) for more annotations
    /// than the mode has photons.
    void set_mode_annotations(int mode, const std::list<annotation>& annotations);
    /// Parses the texts of each mode (each up to its first NUL) and sets that mode's groups, in
    /// ascending mode order; the first error passes through.
    void _set_annotations(const std::map<int, std::list<std::string>>& mode_annotation);
    /// Removes every group of every mode.
    void clear_annotations();

    // Annotated photons.

    /// The annotation of each photon of the mode, in photon order; std::out_of_range
    /// "invalid mode" unless 0 <= mode < m.
    std::list<annotation> get_mode_annotations(int mode) const;
    /// The annotation of photon k; std::out_of_range "photon index out of range" unless
    /// 0 <= k < n.
    annotation get_photon_annotation(int k) const;
    /// Whether some group's annotation has the tag "P".
    bool has_polarization() const;
    /// Splits the photons into groups of mutually indistinguishable photons, one unannotated
    /// state per group, in the order of each group's first photon.
    std::list<fockstate> separate_state() const;
    /// Every distinct ordered tuple of unannotated states made of distinct photons of this
    /// state, sized like the states of fs.separate_state().
    std::unordered_set<std::vector<fockstate>> partition(const fockstate& fs) const;
    /// The states of each index partition of this state's photons.
    std::unordered_set<std::vector<fockstate>> _partitions_idx_to_states(
        const std::vector<std::vector<std::vector<int>>>& partitions) const;
    /// Every way, depth first, to fill groups of the given sizes with the available photon
    /// indices (ascending), each appended to the partition built so far.
    static std::vector<std::vector<std::vector<int>>> _idx_partitions(
        const std::vector<int>& available,
        const std::vector<int>& sizes,
        std::vector<std::vector<int>>& built);

    /// Walks the photon counts of the modes of one state.
    class const_iterator {
       public:
        using iterator_category = std::input_iterator_tag;
        using value_type = int;
        using difference_type = std::ptrdiff_t;
        using pointer = const int*;
        using reference = int;

        const_iterator(const fockstate* fs, int idx) : _fs(fs), _idx(idx) {}
        int operator*() const { return (*_fs)[_idx]; }
        const_iterator& operator++() {
            ++_idx;
            return *this;
        }
        bool operator==(const const_iterator& other) const {
            return _fs == other._fs && _idx == other._idx;
        }
        bool operator!=(const const_iterator& other) const { return !(*this == other); }

       private:
        const fockstate* _fs;
        int _idx;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m); }

    /// Reads the text form into this state, whose photons are null and whose group map is empty.
    void _parse_str(const char* text);
    /// Sets n and the photon bytes from the first m counts, for a state that has m set and holds
    /// no buffer of its own yet.
    void _set_fs_vect(const std::vector<int>& counts);

   private:
    /// Releases an owned buffer and leaves the state without photons.
    void _release_buffer() noexcept;
    /// Photon count of a mode known to lie in 0..m-1 (0 throughout an ndef-state).
    int _mode_count(int mode) const;
    /// Annotation of the photon at position pos of a mode, or null when no group covers it.
    const annotation* _group_annotation(int mode, int pos) const;
    static annotation_list _copy_list(const annotation_list& list);
    static annotation_map _copy_map(const annotation_map& map);
};
