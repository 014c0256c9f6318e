/*
 * Keeps value-less parameters grouped by name. _index maps each name to a position in _groups.
 * addParameter and merge keep the two in step by appending a group and recording size() - 1
 * together. setValue reaches a group only through _index, and variableCount scans every group.
 */
#include "circuit/variable_manager.h"

#include <utility>

namespace Symb {

void VariableManager::addParameter(std::shared_ptr<Parameter> p) {
    // This check exists only here: merge copies whole groups, valued members included.
    if (!p || p->hasValue()) return;
    std::string name = p->name();
    auto it = _index.find(name);
    if (it == _index.end()) {
        _groups.push_back(Group{p});
        _index.emplace(std::move(name), _groups.size() - 1);
    } else {
        _groups[it->second].push_back(std::move(p));
    }
}

void VariableManager::merge(const VariableManager& other) {
    // `other` may be this very manager: iterate over a snapshot so that neither the index nor a
    // group is modified while being read.
    const std::map<std::string, std::size_t> other_index = other._index;
    const std::vector<Group> other_groups = other._groups;
    // std::map visits names in ascending string order, so new groups are appended in that order,
    // not in the order of other's groups.
    for (const auto& [name, pos] : other_index) {
        const Group& src = other_groups[pos];
        auto it = _index.find(name);
        if (it == _index.end()) {
            _groups.push_back(src);
            _index.emplace(name, _groups.size() - 1);
        } else {
            Group& dst = _groups[it->second];
            dst.insert(dst.end(), src.begin(), src.end());
        }
    }
}

bool VariableManager::setValue(const std::string& name, double value) {
    auto it = _index.find(name);
    if (it == _index.end()) return false;
    for (const auto& p : _groups[it->second]) p->setValue(value);
    return true;
}

std::uint32_t VariableManager::variableCount() const noexcept {
    std::uint32_t count = 0;
    for (const auto& group : _groups) {
        for (const auto& p : group) {
            // A group counts once, as soon as any member lacks a value; the break keeps later free
            // members from counting it again.
            if (!p->hasValue()) {
                ++count;
                break;
            }
        }
    }
    return count;
}

}  // namespace Symb
