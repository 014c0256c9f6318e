#pragma once

#include <functional>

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

/// The cancellation hook that the bindings hand to long-running core calls. The core runs it on the
/// calling thread every few milliseconds of work, with the interpreter lock held, so it may ask the
/// interpreter for pending signals: on Ctrl-C it throws, the core stops its workers and lets the
/// exception through, and pybind11 raises the KeyboardInterrupt that the signal handler set.
inline std::function<void()> interruptHook() {
    return [] {
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    };
}

}  // namespace Python
