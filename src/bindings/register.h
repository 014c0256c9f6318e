#pragma once

#include <pybind11/pybind11.h>

namespace Python {

/// Each function adds one area's names to the module; module.cpp calls them in the order in which
/// the names must appear.
void registerPermanent(pybind11::module_& m);
void registerNpos(pybind11::module_& m);
void registerAnnotation(pybind11::module_& m);
void registerFockState(pybind11::module_& m);
void registerStateSpace(pybind11::module_& m);
void registerOptimizer(pybind11::module_& m);

}  // namespace Python
