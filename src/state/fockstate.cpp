/*
 * Builds, copies and prints Fock states held as a sorted byte string of photon modes plus per-mode
 * annotation groups. Text is read by _parse_str, which passes each comma-separated mode through
 * read_mode and read_group and collects the counts and groups locally. It commits them to the
 * state only after the closing bracket and the end of the text have been checked. Count vectors go
 * through _set_fs_vect, which validates every count before allocating. Copy and assignment build
 * the new bytes and groups before touching the target, and _release_buffer is the one place an
 * owned buffer is freed.
 */
#include "state/fockstate.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "state/fockstate_internal.h"

const char empty_photons[64] = {};

using namespace fockstate_internal;

namespace {

const char* const bad_repr = "invalid fock state representation";
// Counts are summed in 64 bits and compared with this bound before narrowing to int, so an
// overflow is reported instead of wrapping.
constexpr std::int64_t int_max = std::numeric_limits<int>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_int(std::string& out, std::int64_t v) {
    // 24 bytes hold any int64 in decimal with its sign (at most 20 characters), so to_chars cannot
    // run out of room and res.ptr marks the end of the digits.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// The groups of one mode while it is read: canonical text -> (count, annotation). The map keeps
// them in ascending byte order of the text, the order in which the state stores them.
using pending_groups = std::map<std::string, fockstate::annotation_group>;

// Reads the brace group that starts at p ('{') and credits `count` photons to it. Returns the
// position after the closing brace.
const char* read_group(const char* p, std::int64_t count, std::int64_t& mode_count,
                       pending_groups& groups) {
    // The annotation runs to the first '}', so braces cannot nest inside it.
    const char* close = std::strchr(p + 1, '}');
    if (close == nullptr) {
        throw std::invalid_argument("invalid fock state representation (no annotation close)");
    }
    annotation a(std::string_view(p + 1, static_cast<std::size_t>(close - (p + 1))));
    // Parsing and printing back gives the canonical text, so two spellings that print alike land
    // in the same group.
    std::string text = a.to_str();
    // The photons are credited to the mode even when the annotation turns out empty, so "2{}" adds
    // 2 unannotated photons.
    mode_count += count;
    if (mode_count > int_max) {
        throw std::invalid_argument("invalid fock state representation (photon count too large)");
    }
    // An empty canonical text ({} or only blanks of no tag) marks the photons as unannotated.
    if (!text.empty()) {
        auto it = groups.find(text);
        if (it == groups.end()) {
            groups.emplace(std::move(text),
                           fockstate::annotation_group(static_cast<int>(count),
                                                       std::make_unique<annotation>(std::move(a))));
        } else {
            // Matching canonical texts merge, e.g. a group of 1 followed by a group of 2 with the
            // same text become one group of 3.
            it->second.first += static_cast<int>(count);
        }
    }
    return close + 1;
}

// Reads the tokens of one mode from p: numbers (unannotated photons), numbers directly followed by
// a brace group, and bare brace groups. Returns the first position that is no part of the mode.
const char* read_mode(const char* p, std::int64_t& mode_count, pending_groups& groups) {
    // Reset so that the caller's value never leaks into the total.
    mode_count = 0;
    for (;;) {
        if (is_digit(*p)) {
            std::int64_t v = 0;
            while (is_digit(*p)) {
                v = v * 10 + (*p - '0');
                // Checked after each digit, so v never exceeds int_max * 10 + 9 and the int64
                // cannot overflow before the check fires.
                if (v > int_max) {
                    throw std::invalid_argument(
                        "invalid fock state representation (photon count too large)");
                }
                ++p;
            }
            if (*p == '{') {
                // A plain 0 is a valid count, but "0{...}" would make a group of no photons.
                if (v == 0) {
                    throw std::invalid_argument(
                        "invalid fock state representation (annotation on 0 photons)");
                }
                // For "2{P:H}1", this credits 2 to the group, then the next loop pass reads 1,
                // giving a mode count of 3.
                p = read_group(p, v, mode_count, groups);
            } else {
                mode_count += v;
                if (mode_count > int_max) {
                    throw std::invalid_argument(
                        "invalid fock state representation (photon count too large)");
                }
            }
        } else if (*p == '{') {
            // A bare brace group stands for exactly one photon.
            p = read_group(p, 1, mode_count, groups);
        } else {
            // Stops at a comma, blank, closer or any other character; the caller decides whether
            // it is legal there.
            return p;
        }
    }
}

}  // namespace

namespace fockstate_internal {

std::unique_ptr<char[]> copy_bytes(const char* src, int count) {
    // The caller holds the buffer through the unique_ptr until it releases it into a state's
    // photons.
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(count)]);
    std::memcpy(buf.get(), src, static_cast<std::size_t>(count));
    return buf;
}

// The signed cast matches the signed byte order that the other scans rely on.
int photon_mode(char byte) { return static_cast<signed char>(byte) - photon_base; }

int photons_in_mode(const char* photons, int count, int mode) {
    const int target = byte_of_mode(mode);
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const int b = static_cast<signed char>(photons[i]);
        if (b == target) {
            ++found;
        } else if (b > target) {
            break;
        }
    }
    return found;
}

}  // namespace fockstate_internal

const char* skip_blanks(const char* p) {
    while (*p == ' ') ++p;
    return p;
}

// Construction, copy and destruction.

fockstate::fockstate() : m(0), n(0), photons(nullptr), owned(true) {}

// A vacuum points at the shared zero bytes and owns nothing.
fockstate::fockstate(int modes) : m(modes), n(0), photons(empty_photons), owned(false) {
    if (modes < 0) throw std::invalid_argument("invalid fock state (negative number of modes)");
}

fockstate::fockstate(int modes, int nphotons)
    : m(modes), n(nphotons), photons(empty_photons), owned(false) {
    if (modes < 0) throw std::invalid_argument("invalid fock state (negative number of modes)");
    if (nphotons < 0) throw std::invalid_argument("invalid fock state (negative photon count)");
    if (nphotons > 0) {
        if (modes == 0) throw std::invalid_argument("invalid fock state (photons without modes)");
        char* buf = new char[static_cast<std::size_t>(nphotons)];
        // Every byte is set to photon_base, so all photons sit in mode 0; m=3, n=2 gives the
        // counts (2,0,0).
        std::memset(buf, photon_base, static_cast<std::size_t>(nphotons));
        photons = buf;
        owned = true;
    }
}

fockstate::fockstate(const std::vector<int>& counts)
    : m(0), n(0), photons(nullptr), owned(false) {
    if (counts.size() > static_cast<std::size_t>(int_max)) {
        throw std::invalid_argument("invalid fock state (too many modes)");
    }
    m = static_cast<int>(counts.size());
    // m is set first because _set_fs_vect reads only the first m counts.
    _set_fs_vect(counts);
}

// Delegating constructors: once the target constructor has finished, a throw from the body runs
// the destructor, so the buffer and the groups already set are released.
fockstate::fockstate(const std::vector<int>& counts,
                     const std::map<int, std::list<std::string>>& mode_annotation)
    : fockstate(counts) {
    _set_annotations(mode_annotation);
}

// Null photons and an empty map are the state _parse_str requires on entry.
fockstate::fockstate(const char* text) : m(0), n(0), photons(nullptr), owned(false) {
    _parse_str(text);
}

fockstate::fockstate(const char* text,
                     const std::map<int, std::list<std::string>>& mode_annotation)
    : fockstate(text) {
    _set_annotations(mode_annotation);
}

fockstate::fockstate(const fockstate& other)
    : m(other.m), n(other.n), photons(nullptr), owned(false) {
    // An ndef source keeps its m and n but yields null photons and no groups.
    if (other.photons == nullptr) return;
    // Everything that can throw happens before the buffer is adopted: no destructor runs for a
    // constructor that throws.
    annotation_map groups = _copy_map(other.annotations);
    if (n > 0) {
        photons = copy_bytes(other.photons, n).release();
        owned = true;
    } else {
        photons = empty_photons;
    }
    annotations = std::move(groups);
}

fockstate::fockstate(fockstate&& other)
    : m(other.m), n(other.n), photons(nullptr), owned(false) {
    if (other.photons == nullptr) return;
    // The owned buffer is taken over, and the source is left as an ndef-state with 0 modes and 0
    // photons.
    if (other.owned) {
        photons = other.photons;
        owned = true;
        other.photons = nullptr;
        other.owned = false;
        other.m = 0;
        other.n = 0;
    } else if (n > 0) {
        // A view stays tied to its array's buffer; the moved-to state must not be.
        photons = copy_bytes(other.photons, n).release();
        owned = true;
    } else {
        photons = empty_photons;
    }
    annotations = std::move(other.annotations);
    // Cleared explicitly so that the source holds no groups whatever state the move left its map
    // in.
    other.annotations.clear();
}

// Performs no checks; the caller guarantees that n bytes are readable and sorted.
fockstate::fockstate(int modes, int nphotons, const char* bytes, bool is_owned)
    : m(modes), n(nphotons), photons(bytes), owned(is_owned) {}

fockstate::fockstate(int modes, int nphotons, const char* bytes, annotation_map groups,
                     bool is_owned)
    : m(modes), n(nphotons), photons(bytes), owned(is_owned), annotations(std::move(groups)) {}

fockstate& fockstate::operator=(const fockstate& other) {
    if (this == &other) return *this;
    // Copy first, then commit without a throw, so a failed assignment leaves the target intact.
    annotation_map groups = _copy_map(other.annotations);
    std::unique_ptr<char[]> buf;
    const char* bytes = nullptr;
    if (other.photons != nullptr) {
        if (other.n > 0) {
            buf = copy_bytes(other.photons, other.n);
            bytes = buf.get();
        } else {
            bytes = empty_photons;
        }
    }
    // The old buffer is freed only after every allocation above has succeeded.
    _release_buffer();
    photons = bytes;
    // The target owns the bytes only when a new buffer was made; empty_photons and null are never
    // owned.
    owned = buf != nullptr;
    // Released only after photons holds the pointer, so the unique_ptr does not free the adopted
    // buffer.
    buf.release();
    annotations = std::move(groups);
    m = other.m;
    n = other.n;
    return *this;
}

fockstate::~fockstate() { _release_buffer(); }

void fockstate::_release_buffer() noexcept {
    // Views and empty_photons are never deleted; the pointer is always cleared.
    if (owned && photons != nullptr) delete[] photons;
    photons = nullptr;
    owned = false;
}

fockstate fockstate::copy() const { return fockstate(*this); }

fockstate::annotation_list fockstate::_copy_list(const annotation_list& list) {
    annotation_list out;
    for (const annotation_group& g : list) {
        // Each annotation is cloned, so the copy owns separate objects.
        out.emplace_back(g.first, std::make_unique<annotation>(*g.second));
    }
    return out;
}

fockstate::annotation_map fockstate::_copy_map(const annotation_map& map) {
    annotation_map out;
    for (const auto& entry : map) out.emplace(entry.first, _copy_list(entry.second));
    return out;
}

void fockstate::_set_fs_vect(const std::vector<int>& counts) {
    // Counts beyond the first m are ignored.
    if (counts.size() < static_cast<std::size_t>(m)) {
        throw std::invalid_argument("invalid fock state (fewer counts than modes)");
    }
    std::int64_t total = 0;
    for (int k = 0; k < m; ++k) {
        const int c = counts[static_cast<std::size_t>(k)];
        if (c < 0) throw std::invalid_argument("invalid fock state (negative photon count)");
        // Zero counts above last_photon_mode are allowed; only a photon there is rejected.
        if (c > 0 && k > last_photon_mode) {
            throw std::invalid_argument(beyond_last_mode_message);
        }
        total += c;
        if (total > int_max) throw std::invalid_argument("invalid fock state (too many photons)");
    }
    // All validation is done before any allocation, so a throw leaves the photons untouched.
    if (total == 0) {
        n = 0;
        photons = empty_photons;
        owned = false;
        return;
    }
    char* buf = new char[static_cast<std::size_t>(total)];
    char* w = buf;
    // The runs are written in ascending mode order, which keeps the bytes sorted; the counts
    // (1,0,2) give one mode-0 byte and two mode-2 bytes.
    for (int k = 0; k < m; ++k) {
        const int c = counts[static_cast<std::size_t>(k)];
        if (c > 0) {
            std::memset(w, photon_base + k, static_cast<std::size_t>(c));
            w += c;
        }
    }
    n = static_cast<int>(total);
    photons = buf;
    owned = true;
}

// Accessors.

std::vector<int> fockstate::to_vect() const {
    std::vector<int> out;
    to_vect(out);
    return out;
}

void fockstate::to_vect(std::vector<int>& out) const {
    // Every mode starts at 0, which is the whole answer for an ndef-state.
    out.assign(static_cast<std::size_t>(m), 0);
    if (photons == nullptr) return;
    for (int i = 0; i < n; ++i) {
        const int mode = photon_mode(photons[i]);
        // Bytes outside 0..m-1 are skipped rather than indexed.
        if (mode >= 0 && mode < m) ++out[static_cast<std::size_t>(mode)];
    }
}

int fockstate::photon2mode(int k) const {
    if (photons == nullptr || k < 0 || k >= n) {
        throw std::out_of_range("photon index out of range");
    }
    return photon_mode(photons[k]);
}

int fockstate::mode2photon(int k) const {
    if (k < 0 || k >= m) throw std::out_of_range("mode index out of range");
    if (photons == nullptr) return -1;
    // The bytes are sorted; any mode above 62 has no byte and is never found.
    const int target = byte_of_mode(k);
    int lo = 0;
    int hi = n;
    // Lower-bound binary search. For the modes [0,0,2], k=2 ends at lo=2, which matches, so it
    // returns 2; k=1 also ends at lo=2, but that byte is mode 2, so it returns -1.
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (static_cast<signed char>(photons[mid]) < target) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < n && static_cast<signed char>(photons[lo]) == target ? lo : -1;
}

int fockstate::_mode_count(int mode) const {
    return photons == nullptr ? 0 : photons_in_mode(photons, n, mode);
}

// Text form.

void fockstate::_parse_str(const char* text) {
    if (text == nullptr) text = "";
    const char* p = skip_blanks(text);
    const char opener = *p;
    // The opener chosen here decides which closer is accepted below.
    if (opener != '(' && opener != '[' && opener != '|') throw std::invalid_argument(bad_repr);
    p = skip_blanks(p + 1);

    std::vector<int> counts;
    annotation_map groups;
    std::int64_t total = 0;
    std::int64_t ndef_modes = 0;
    if (*p == ',') {
        // ndef form: commas (and spaces) only, one more mode than commas.
        ndef_modes = 1;
        // "|,,>" has two commas and gives 3 modes.
        while (*p == ',') {
            if (++ndef_modes > int_max) {
                throw std::invalid_argument("invalid fock state representation (too many modes)");
            }
            p = skip_blanks(p + 1);
        }
    } else if (is_digit(*p) || *p == '{') {
        for (;;) {
            std::int64_t mode_count = 0;
            pending_groups mode_groups;
            p = read_mode(p, mode_count, mode_groups);
            const std::size_t mode = counts.size();
            // Empty modes above last_photon_mode are accepted; only modes holding photons are
            // rejected.
            if (mode_count > 0 && mode > static_cast<std::size_t>(last_photon_mode)) {
                throw std::invalid_argument(
                    "invalid fock state representation (photon in a mode above 62)");
            }
            if (mode >= static_cast<std::size_t>(int_max)) {
                throw std::invalid_argument("invalid fock state representation (too many modes)");
            }
            total += mode_count;
            if (total > int_max) {
                throw std::invalid_argument(
                    "invalid fock state representation (photon count too large)");
            }
            counts.push_back(static_cast<int>(mode_count));
            if (!mode_groups.empty()) {
                // An entry is created only for modes that have annotated photons, and the groups
                // come out in canonical text order from the map.
                annotation_list& list = groups[static_cast<unsigned long>(mode)];
                for (auto& g : mode_groups) list.push_back(std::move(g.second));
            }
            p = skip_blanks(p);
            // The first character that is not a comma ends the mode list.
            if (*p != ',') break;
            p = skip_blanks(p + 1);
        }
    }

    bool closed = false;
    if (opener == '(') {
        closed = *p == ')';
        p += closed ? 1 : 0;
    } else if (opener == '[') {
        closed = *p == ']';
        p += closed ? 1 : 0;
    } else if (*p == '>') {
        closed = true;
        p += 1;
    } else if (p[0] == '\xE3' && p[1] == '\x80' && p[2] == '\x89') {
        // U+3009 RIGHT ANGLE BRACKET in UTF-8.
        closed = true;
        p += 3;
    }
    if (!closed) throw std::invalid_argument("invalid fock state representation (bad close)");
    // Only blanks may follow the closer.
    if (*skip_blanks(p) != '\0') {
        throw std::invalid_argument("invalid fock state representation (extra chars)");
    }

    // An ndef text sets only m; no groups are kept.
    if (ndef_modes > 0) {
        m = static_cast<int>(ndef_modes);
        n = 0;
        photons = nullptr;
        owned = false;
        return;
    }
    // Nothing in the state is written until every check and the allocation have succeeded, so a
    // throw leaves the state as it was.
    const std::size_t nbytes = static_cast<std::size_t>(total);
    std::unique_ptr<char[]> buf;
    if (nbytes > 0) {
        buf.reset(new char[nbytes]);
        char* w = buf.get();
        for (std::size_t k = 0; k < counts.size(); ++k) {
            if (counts[k] > 0) {
                // "|1,0,2>" gives one mode-0 byte followed by two mode-2 bytes.
                std::memset(w, photon_base + static_cast<int>(k),
                            static_cast<std::size_t>(counts[k]));
                w += counts[k];
            }
        }
    }
    m = static_cast<int>(counts.size());
    n = static_cast<int>(total);
    annotations = std::move(groups);
    if (nbytes > 0) {
        photons = buf.release();
        owned = true;
    } else {
        photons = empty_photons;
        owned = false;
    }
}

std::string fockstate::to_str(bool show_annotations) const {
    std::string out;
    out.reserve(static_cast<std::size_t>(m) * 2 + 2);
    out += '|';
    if (photons == nullptr) {
        // An ndef-state prints only its separators: m=3 gives "|,,>", and m of 0 or 1 gives "|>".
        if (m > 1) out.append(static_cast<std::size_t>(m - 1), ',');
        out += '>';
        return out;
    }
    const bool groups = show_annotations && !annotations.empty();
    const char* p = photons;
    const char* const end = photons + n;
    for (int k = 0; k < m; ++k) {
        if (k > 0) out += ',';
        // The bytes are sorted, so the photons of mode k are the run at p.
        const int target = byte_of_mode(k);
        std::int64_t remaining = 0;
        // Consumes the run of mode k, so p never moves back across modes.
        while (p < end && static_cast<signed char>(*p) == target) {
            ++remaining;
            ++p;
        }
        bool written = false;
        if (groups) {
            const auto it = annotations.find(static_cast<unsigned long>(k));
            if (it != annotations.end()) {
                for (const annotation_group& g : it->second) {
                    // A group of one photon is written as a bare brace, the form read_mode reads
                    // as 1.
                    if (g.first >= 2) append_int(out, g.first);
                    out += '{';
                    out += g.second->to_str();
                    out += '}';
                    remaining -= g.first;
                    written = true;
                }
            }
        }
        // A mode of 3 photons with a group of 2 prints "2{..}1". A fully annotated mode prints no
        // trailing count, and an empty mode prints "0".
        if (remaining != 0 || !written) append_int(out, remaining);
    }
    out += '>';
    return out;
}

// Setting annotation groups.

void fockstate::set_mode_annotations(int mode, const std::list<annotation>& list) {
    if (mode < 0 || mode >= m) throw std::invalid_argument("invalid mode index");
    // operator[] creates the entry if it is missing, so an empty list still leaves an entry that
    // has_annotations counts.
    annotation_list& entry = annotations[static_cast<unsigned long>(mode)];
    entry.clear();
    pending_groups by_text;
    for (const annotation& a : list) {
        std::string text = a.to_str();
        auto it = by_text.find(text);
        if (it == by_text.end()) {
            by_text.emplace(std::move(text), annotation_group(1, std::make_unique<annotation>(a)));
        } else {
            ++it->second.first;
        }
    }
    // Checked only after the old groups are cleared, so a throw leaves the mode with none.
    if (list.size() > static_cast<std::size_t>(_mode_count(mode))) {
        throw std::invalid_argument("invalid mode annotations");
    }
    for (auto& g : by_text) entry.push_back(std::move(g.second));
}

void fockstate::_set_annotations(const std::map<int, std::list<std::string>>& mode_annotation) {
    for (const auto& entry : mode_annotation) {
        std::list<annotation> parsed;
        // Each text counts up to its first NUL, as a C string would.
        for (const std::string& text : entry.second) parsed.emplace_back(text.c_str());
        // Modes set before a failing one keep their new groups.
        set_mode_annotations(entry.first, parsed);
    }
}

// Photon bytes and m are unchanged; only the groups go.
void fockstate::clear_annotations() { annotations.clear(); }
