// The operations of fockstate that read its annotation groups.
#include <numeric>
#include <stdexcept>

#include "state/fockstate.h"
#include "state/fockstate_internal.h"

using namespace fockstate_internal;

namespace {

// An unannotated state of m modes made of the given photons of `fs`.
fockstate state_of(const fockstate& fs, const std::vector<int>& photon_indices) {
    // Builds the state from per-mode counts alone, so it carries no annotations; photons "ACC"
    // with indices {1, 2} give counts {0, 0, 2}, that is |0,0,2>.
    std::vector<int> counts(static_cast<std::size_t>(fs.m), 0);
    for (const int i : photon_indices) {
        if (i < 0 || i >= fs.n) throw std::out_of_range("photon index out of range");
        ++counts[static_cast<std::size_t>(photon_mode(fs.photons[i]))];
    }
    return fockstate(counts);
}

// Depth-first: each level takes every combination of sizes[level] entries in lexicographic order,
// pushes it onto built and recurses on the rest; built is popped again, so it is as on entry when
// this returns.
void collect_partitions(const std::vector<int>& available,
                        const std::vector<int>& sizes,
                        std::size_t level,
                        std::vector<std::vector<int>>& built,
                        std::vector<std::vector<std::vector<int>>>& out) {
    if (level == sizes.size()) {
        out.push_back(built);
        return;
    }
    const int s = sizes[level];
    // Each full partition passes every level, so one size of zero or less, or one larger than what
    // remains, empties the whole result.
    if (s <= 0 || available.size() < static_cast<std::size_t>(s)) return;
    const std::size_t k = static_cast<std::size_t>(s);
    const std::size_t total = available.size();
    // Positions of the chosen indices in `available`, advanced in lexicographic order.
    std::vector<std::size_t> pick(k);
    std::iota(pick.begin(), pick.end(), std::size_t{0});
    std::vector<int> chosen(k);
    std::vector<int> rest;
    rest.reserve(total - k);
    for (;;) {
        rest.clear();
        std::size_t c = 0;
        for (std::size_t p = 0; p < total; ++p) {
            // pick is strictly increasing, so one cursor splits available into chosen and rest,
            // each in its original order.
            if (c < k && pick[c] == p) {
                chosen[c++] = available[p];
            } else {
                rest.push_back(available[p]);
            }
        }
        built.push_back(chosen);
        collect_partitions(rest, sizes, level + 1, built, out);
        built.pop_back();
        // Next combination: raise the rightmost position that can still move.
        std::size_t j = k;
        while (j > 0 && pick[j - 1] == total - k + (j - 1)) --j;
        if (j == 0) return;
        ++pick[j - 1];
        for (std::size_t q = j; q < k; ++q) pick[q] = pick[q - 1] + 1;
    }
}

}  // namespace

// For groups (2,t:1),(1,u:2), positions 0 and 1 give t:1, position 2 gives u:2 and position 3
// gives null; the pointer is owned by the group.
const annotation* fockstate::_group_annotation(int mode, int pos) const {
    const auto it = annotations.find(static_cast<unsigned long>(mode));
    if (it == annotations.end()) return nullptr;
    // The groups cover the photons of the mode in list order: the first c1 positions, the next
    // c2, and so on; positions past them are unannotated.
    for (const annotation_group& g : it->second) {
        if (pos < g.first) return g.second.get();
        pos -= g.first;
    }
    return nullptr;
}

// The list is padded with empty annotations up to the mode's photon count but never cut, so it is
// longer when the groups cover more photons than the mode holds.
std::list<annotation> fockstate::get_mode_annotations(int mode) const {
    if (mode < 0 || mode >= m) throw std::out_of_range("invalid mode");
    std::list<annotation> out;
    const auto it = annotations.find(static_cast<unsigned long>(mode));
    if (it != annotations.end()) {
        for (const annotation_group& g : it->second) {
            for (int i = 0; i < g.first; ++i) out.push_back(*g.second);
        }
    }
    const auto photon_count = static_cast<std::size_t>(_mode_count(mode));
    while (out.size() < photon_count) out.emplace_back();
    return out;
}

// Each mode's bytes form one run, so walking back over equal bytes gives the position within the
// mode: in |1,4>, photon 3 takes position 2.
annotation fockstate::get_photon_annotation(int k) const {
    // An ndef-state may keep its photon count but has no photon bytes to read.
    if (photons == nullptr || k < 0 || k >= n) {
        throw std::out_of_range("photon index out of range");
    }
    const int mode = photon_mode(photons[k]);
    if (mode < 0 || mode >= m) throw std::out_of_range("mode index out of range");
    int first = k;
    while (first > 0 && photons[first - 1] == photons[k]) --first;
    const annotation* a = _group_annotation(mode, k - first);
    return a != nullptr ? *a : annotation();
}

bool fockstate::has_polarization() const {
    for (const auto& entry : annotations) {
        for (const annotation_group& g : entry.second) {
            if (g.second->contains("P")) return true;
        }
    }
    return false;
}

// Greedy in photon order: each photon joins the first group whose merged annotation is compatible
// with its own, unannotated photons counting as empty, or else starts a group; in
// |{t:1},{u:2},{t:2}> the first two merge. One group yields a copy with annotations cleared,
// several yield one unannotated state each.
std::list<fockstate> fockstate::separate_state() const {
    std::list<fockstate> out;
    if (photons == nullptr || n == 0 || annotations.empty()) {
        out.push_back(*this);
        return out;
    }
    struct group {
        annotation merged;
        std::vector<int> indices;
    };
    std::vector<group> groups;
    const annotation empty;
    annotation scratch;
    int first_of_mode = 0;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && photons[i] != photons[i - 1]) first_of_mode = i;
        const annotation* found = _group_annotation(photon_mode(photons[i]), i - first_of_mode);
        const annotation& a = found != nullptr ? *found : empty;
        bool placed = false;
        for (group& g : groups) {
            // scratch is reset before each attempt and kept only when the merge succeeds.
            scratch = annotation();
            if (g.merged.compatible_annotation(a, scratch)) {
                g.merged = std::move(scratch);
                g.indices.push_back(i);
                placed = true;
                break;
            }
        }
        if (!placed) groups.push_back(group{a, {i}});
    }
    if (groups.size() == 1) {
        fockstate single(*this);
        single.clear_annotations();
        out.push_back(std::move(single));
        return out;
    }
    for (const group& g : groups) out.push_back(state_of(*this, g.indices));
    return out;
}

// Entries already in built prefix every partition produced.
std::vector<std::vector<std::vector<int>>> fockstate::_idx_partitions(
    const std::vector<int>& available,
    const std::vector<int>& sizes,
    std::vector<std::vector<int>>& built) {
    std::vector<std::vector<std::vector<int>>> out;
    collect_partitions(available, sizes, 0, built, out);
    return out;
}

// Equal tuples, as from photons of one mode, collapse in the set; an empty partition gives one
// empty tuple.
std::unordered_set<std::vector<fockstate>> fockstate::_partitions_idx_to_states(
    const std::vector<std::vector<std::vector<int>>>& partitions) const {
    std::unordered_set<std::vector<fockstate>> out;
    for (const auto& partition : partitions) {
        if (partition.empty()) {
            out.emplace();
            continue;
        }
        if (photons == nullptr) throw std::out_of_range("photon index out of range");
        std::vector<fockstate> states;
        states.reserve(partition.size());
        for (const std::vector<int>& group : partition) states.push_back(state_of(*this, group));
        out.insert(std::move(states));
    }
    return out;
}

// Sizes are the photon counts of the groups fs separates into; photons beyond their sum are left
// out. |1,1,1> over |{t:1},{t:2}> has sizes {1,1} and 3*2 = 6 tuples.
std::unordered_set<std::vector<fockstate>> fockstate::partition(const fockstate& fs) const {
    // An ndef-state has no photons to distribute, and an ndef fs no groups to size.
    if (photons == nullptr || fs.photons == nullptr) return {};
    std::vector<int> sizes;
    for (const fockstate& s : fs.separate_state()) sizes.push_back(s.n);
    std::vector<int> available(static_cast<std::size_t>(n));
    std::iota(available.begin(), available.end(), 0);
    std::vector<std::vector<int>> built;
    return _partitions_idx_to_states(_idx_partitions(available, sizes, built));
}
