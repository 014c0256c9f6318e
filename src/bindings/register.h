#pragma once

#include <functional>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

class annotation;
class fockstate;
class fs_mask;
class fs_array;
class fs_map;

namespace Python {

class CircuitOptimizerWrapper;

/// The native types of the module's six classes, each with its Python name.
template <typename T>
struct BoundClass : std::false_type {};
template <>
struct BoundClass<annotation> : std::true_type {
    static constexpr const char* name = "Annotation";
};
template <>
struct BoundClass<fockstate> : std::true_type {
    static constexpr const char* name = "FockState";
};
template <>
struct BoundClass<fs_mask> : std::true_type {
    static constexpr const char* name = "FSMask";
};
template <>
struct BoundClass<fs_array> : std::true_type {
    static constexpr const char* name = "FSArray";
};
template <>
struct BoundClass<fs_map> : std::true_type {
    static constexpr const char* name = "FSMap";
};
template <>
struct BoundClass<CircuitOptimizerWrapper> : std::true_type {
    static constexpr const char* name = "CircuitOptimizer";
};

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

namespace pybind11::detail {

/// Arguments of the six classes, self included, refuse an object whose __init__ never ran (one made
/// by Cls.__new__(Cls)): pybind11 would hand the method a fresh block of raw memory in place of a
/// native object. Declared here, where every file that binds or takes these types looks, so that
/// all of them use the one caster.
template <typename T>
class type_caster<T, enable_if_t<Python::BoundClass<T>::value>> : public type_caster_base<T> {
   public:
    bool load(handle src, bool convert) {
        // Checked before the generic load, which would allocate that raw memory for the value.
        // An object that owns its value but has no holder never ran a constructor; one returned by
        // reference owns no value and has no holder, yet points at a live native object.
        const type_info* info = this->typeinfo;
        if (info != nullptr && isinstance(src, reinterpret_borrow<object>(
                                                   reinterpret_cast<PyObject*>(info->type)))) {
            auto* inst = reinterpret_cast<instance*>(src.ptr());
            const value_and_holder v_h = inst->get_value_and_holder(info, false);
            if (!v_h.holder_constructed() && (inst->owned || v_h.value_ptr() == nullptr)) {
                throw type_error(std::string(Python::BoundClass<T>::name) +
                                 " object is not initialized: its __init__ was never called");
            }
        }
        return type_caster_base<T>::load(src, convert);
    }
};

}  // namespace pybind11::detail
