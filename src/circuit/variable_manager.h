#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "circuit/parameter.h"

namespace Symb {

/// The value-less parameters of a circuit, grouped by name: one group is one variable, set as a
/// whole. Groups stand in the order in which their names first arrived. The groups share the
/// parameter objects with the components, so setting a variable changes the components. Never
/// copied: a copied component builds its own manager. Not synchronized.
class VariableManager {
   public:
    using Group = std::vector<std::shared_ptr<Parameter>>;

    VariableManager() = default;
    VariableManager(const VariableManager&) = delete;
    VariableManager& operator=(const VariableManager&) = delete;

    /// Groups `p` under its name, opening a new group at the end for a new name; a parameter that
    /// already has a value (or an empty pointer) is ignored.
    void addParameter(std::shared_ptr<Parameter> p);
    /// Brings in every group of `other`, visiting its names in ascending order: a new name opens a
    /// new group sharing `other`'s parameters, a known name extends its group. Nothing is removed
    /// or deduplicated.
    void merge(const VariableManager& other);
    /// Sets every parameter of the group `name`; false (and nothing changes) without such group.
    bool setValue(const std::string& name, double value);
    /// The number of groups that still hold a parameter without value.
    std::uint32_t variableCount() const noexcept;
    /// The number of groups, valued or not.
    std::uint32_t symbolCount() const noexcept { return static_cast<std::uint32_t>(_groups.size()); }
    /// The groups in order.
    const std::vector<Group>& variables() const noexcept { return _groups; }
    /// From a name to the position of its group in variables().
    const std::map<std::string, std::size_t>& index() const noexcept { return _index; }

   private:
    std::map<std::string, std::size_t> _index;
    std::vector<Group> _groups;
};

}  // namespace Symb
