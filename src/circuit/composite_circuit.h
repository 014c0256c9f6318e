#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "circuit/circuit.h"

namespace Circuit {

/// One entry of a composite: the component occupies modes position .. position + k - 1.
struct PositionedComponent {
    std::uint32_t position;
    std::shared_ptr<ACircuit> component;
};

/// A named circuit of m modes: components at starting modes, in the order in which they act on
/// light. Its variables are the merged variables of its components, sharing their parameter
/// objects, so setting a variable here sets it inside the components. Entries are only appended.
class CompositeCircuit : public ACircuit {
   public:
    /// Empty circuit of m modes.
    explicit CompositeCircuit(unsigned int m, const std::string& name = "");
    /// Deep copy: every entry is cloned and added again, so variables are rebuilt from the clones
    /// (anonymous ones renamed) and nothing is shared with `other`.
    CompositeCircuit(const CompositeCircuit& other);

    const std::string& name() const noexcept { return _name; }
    /// The entries in insertion order.
    const std::list<PositionedComponent>& components() const noexcept { return _components; }
    /// The number of entries; a nested composite counts as one.
    std::size_t componentCount() const noexcept { return _components.size(); }

    /// Appends `component` at `position` and merges its variables (new names in ascending order).
    /// Throws std::out_of_range "Cannot add a <k>-mode component on mode <position>" when
    /// position + k exceeds m (no wrap-around), and std::invalid_argument for an empty pointer or
    /// a component that is or contains this circuit; the circuit is then unchanged.
    CompositeCircuit& add(unsigned int position, std::shared_ptr<ACircuit> component);
    /// With `merge`, adds each entry of `circuit` at position + its own position, sharing (not
    /// cloning) the components; entries added before a failing one stay. Without `merge`, adds
    /// `circuit` as one component.
    CompositeCircuit& add(unsigned int position, std::shared_ptr<CompositeCircuit> circuit,
                          bool merge);

    std::shared_ptr<ACircuit> clone() const override;
    /// E_n ... E_1, E_i being the i-th component's unitary on the block of its modes: the first
    /// component added acts first.
    ComplexMatrix unitary() const override;
    /// "[ modes: m, name: N\n", one line "<component>, h pos: <position>\n" per entry, then "]".
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) const override;

   private:
    void _add(std::uint64_t position, std::shared_ptr<ACircuit> component);

    std::string _name;
    std::list<PositionedComponent> _components;
};

}  // namespace Circuit
