/*
 * Tests VariableManager through its public interface: grouping by name, the order of groups,
 * counting free against valued groups, and how merge orders, duplicates and self-merges. Every
 * test builds its own managers and parameters, so no state passes between tests.
 */
#include "circuit/variable_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "circuit/circuit_testing.h"

namespace {

using Symb::Parameter;
using Symb::VariableManager;

using Circuit::Testing::symbol;

// Reads the first member of each group; a group is created only together with a parameter, so
// front() always has one.
std::vector<std::string> groupNames(const VariableManager& vm) {
    std::vector<std::string> out;
    for (const auto& g : vm.variables()) out.push_back(g.front()->name());
    return out;
}

TEST(VariableManagerTest, NumericParameterIsIgnored) {
    VariableManager vm;
    vm.addParameter(std::make_shared<Parameter>(0.5));
    vm.addParameter(nullptr);
    EXPECT_EQ(vm.symbolCount(), 0u);
    EXPECT_EQ(vm.variableCount(), 0u);
    EXPECT_TRUE(vm.variables().empty());
}

TEST(VariableManagerTest, SameNameFormsOneGroup) {
    VariableManager vm;
    auto a = symbol("x");
    auto b = symbol("x");
    vm.addParameter(a);
    vm.addParameter(b);
    EXPECT_EQ(vm.symbolCount(), 1u);
    EXPECT_EQ(vm.variableCount(), 1u);
    ASSERT_EQ(vm.variables()[0].size(), 2u);
    EXPECT_EQ(vm.variables()[0][0], a);
    EXPECT_EQ(vm.variables()[0][1], b);
    // An unknown name returns false and leaves the existing group's parameters without a value.
    EXPECT_FALSE(vm.setValue("y", 1.0));
    EXPECT_FALSE(a->hasValue());
    EXPECT_TRUE(vm.setValue("x", 2.0));
    EXPECT_EQ(a->value(), 2.0);
    EXPECT_EQ(b->value(), 2.0);
}

TEST(VariableManagerTest, GroupsKeepOrderOfFirstAppearance) {
    VariableManager vm;
    // The second "beta" joins the group at position 0, so the groups are beta, alpha, gamma and
    // alpha stays at position 1.
    for (const char* n : {"beta", "alpha", "beta", "gamma"}) vm.addParameter(symbol(n));
    EXPECT_EQ(groupNames(vm), (std::vector<std::string>{"beta", "alpha", "gamma"}));
    EXPECT_EQ(vm.index().at("alpha"), 1u);
}

TEST(VariableManagerTest, ValuedGroupsStopCountingAsVariables) {
    VariableManager vm;
    auto a1 = symbol("a");
    auto a2 = symbol("a");
    vm.addParameter(a1);
    vm.addParameter(a2);
    vm.addParameter(symbol("b"));
    EXPECT_EQ(vm.variableCount(), 2u);
    // Setting a1 directly leaves a2 free, and one free member is enough for the group to count.
    a1->setValue(1.0);  // a2 still free: the group still counts
    EXPECT_EQ(vm.variableCount(), 2u);
    vm.setValue("a", 1.0);
    EXPECT_EQ(vm.variableCount(), 1u);
    vm.setValue("b", 1.0);
    EXPECT_EQ(vm.variableCount(), 0u);
    EXPECT_EQ(vm.symbolCount(), 2u);
    EXPECT_EQ(vm.variables()[0].size(), 2u);
}

TEST(VariableManagerTest, MergeVisitsNamesInAscendingOrder) {
    VariableManager source;
    source.addParameter(symbol("beta"));
    source.addParameter(symbol("alpha"));
    VariableManager target;
    target.merge(source);
    EXPECT_EQ(groupNames(target), (std::vector<std::string>{"alpha", "beta"}));
    // Source holds beta at 0 and alpha at 1; ascending order puts alpha first in target, sharing
    // source's object.
    EXPECT_EQ(target.variables()[0][0], source.variables()[1][0]);
}

TEST(VariableManagerTest, MergeComparesGeneratedNamesAsStrings) {
    VariableManager source;
    source.addParameter(symbol("__9"));
    source.addParameter(symbol("__10"));
    VariableManager target;
    target.merge(source);
    // Names compare as strings: "__10" sorts before "__9" because '1' < '9'.
    EXPECT_EQ(groupNames(target), (std::vector<std::string>{"__10", "__9"}));
}

TEST(VariableManagerTest, MergeExtendsExistingGroupAfterItsMembers) {
    auto mine = symbol("alpha");
    auto theirs1 = symbol("alpha");
    auto theirs2 = symbol("alpha");
    VariableManager target;
    target.addParameter(mine);
    target.addParameter(symbol("zeta"));
    VariableManager source;
    source.addParameter(theirs1);
    source.addParameter(theirs2);
    source.addParameter(symbol("beta"));
    target.merge(source);
    EXPECT_EQ(groupNames(target), (std::vector<std::string>{"alpha", "zeta", "beta"}));
    // The merged members follow the existing one, in source's group order.
    EXPECT_EQ(target.variables()[0],
              (VariableManager::Group{mine, theirs1, theirs2}));
}

TEST(VariableManagerTest, MergeBringsValuedParametersAndDuplicates) {
    auto p = symbol("x");
    VariableManager source;
    source.addParameter(p);
    // p is valued after it was added, so merge still copies it; the second merge appends it again
    // instead of deduplicating.
    p->setValue(3.0);
    VariableManager target;
    target.merge(source);
    target.merge(source);
    ASSERT_EQ(target.symbolCount(), 1u);
    EXPECT_EQ(target.variables()[0], (VariableManager::Group{p, p}));
    EXPECT_EQ(target.variableCount(), 0u);
}

TEST(VariableManagerTest, MergeWithItselfDoublesGroups) {
    VariableManager vm;
    auto p = symbol("x");
    vm.addParameter(p);
    // merge reads snapshots of the index and groups, so the group is read as {p} and extended
    // once, to {p, p}.
    vm.merge(vm);
    ASSERT_EQ(vm.symbolCount(), 1u);
    EXPECT_EQ(vm.variables()[0], (VariableManager::Group{p, p}));
}

}  // namespace
