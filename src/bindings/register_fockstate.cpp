#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/register.h"
#include "state/fockstate.h"

namespace py = pybind11;

namespace Python {
namespace {

using mode_annotation_map = std::map<int, std::list<std::string>>;

/// A Python slice resolved against the m modes of a state, as a Python sequence of m items would
/// resolve it.
struct resolved_slice {
    int start;
    int stop;
    int step;
};

resolved_slice resolve(const py::slice& s, int m) {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    // The interpreter's own checks: a zero step or a bound without an index conversion raises
    // its ValueError or TypeError, which passes to the caller unchanged.
    if (PySlice_Unpack(s.ptr(), &start, &stop, &step) < 0) {
        throw py::error_already_set();
    }
    PySlice_AdjustIndices(m, &start, &stop, step);
    // After adjustment start and stop lie in -1..m. A step beyond int selects at most one mode
    // either way, so clamping it keeps the meaning; a negative one is refused by the state.
    const Py_ssize_t clamped_step = step > INT_MAX ? INT_MAX : (step < -INT_MAX ? -INT_MAX : step);
    return {static_cast<int>(start), static_cast<int>(stop), static_cast<int>(clamped_step)};
}

fockstate getSlice(const fockstate& fs, const py::slice& s) {
    const resolved_slice r = resolve(s, fs.m);
    return fs.slice(r.start, r.stop, r.step);
}

fockstate setSlice(const fockstate& fs, const py::slice& s, const fockstate& replacement) {
    const resolved_slice r = resolve(s, fs.m);
    if (r.step != 1) {
        throw std::runtime_error("set_slice does not support step!=1");
    }
    return fs.set_slice(replacement, r.start, r.stop);
}

// What help() shows of the class.
constexpr const char* fockStateDoc =
    "A Fock state: photon counts over m modes, optionally with annotated photons.\n"
    "\n"
    ">>> fs = FockState(\"|{P:H}1,0,2>\")\n"
    ">>> fs.m, fs.n, fs[0], str(fs[1:]), str(fs * FockState([1]))\n"
    "(3, 4, 2, '|0,2>', '|{P:H}1,0,2,1>')";

}  // namespace

void registerFockState(py::module_& m) {
    py::class_<fockstate>(m, "FockState", fockStateDoc, py::module_local())
        .def(py::init<>(), "empty fockstate")
        .def(py::init<const fockstate&>(), py::arg("fs"), "constructor from existing fockstate")
        .def(py::init<int>(), "vacuum state constructor, 0 photons")
        // The native text ends at the first NUL, as a C string would.
        .def(py::init([](const std::string& s) { return fockstate(s.c_str()); }), py::arg("s"),
             "constructor from string representation")
        .def(py::init([](const std::string& s, const mode_annotation_map& mode_annotation) {
                 return fockstate(s.c_str(), mode_annotation);
             }),
             py::arg("s"), py::arg("mode_annotation"),
             "constructor from string representation and annotation map")
        .def(py::init<const std::vector<int>&>(), py::arg("fs_vec"), "constructor from int vector")
        .def(py::init<const std::vector<int>&, const mode_annotation_map&>(), py::arg("fs_vec"),
             py::arg("mode_annotation"), "constructor from int vector and annotation map")
        .def(
            "__getitem__", [](const fockstate& fs, int mk) { return fs[mk]; }, py::arg("mk"),
            "The photon count of mode mk.")
        .def("__getitem__", &getSlice, "The state of the modes that the slice selects.")
        .def("set_slice", &setSlice,
             "A new state with the modes of the slice (step 1) replaced by the given state.")
        .def(
            "__iter__", [](const fockstate& fs) { return py::make_iterator(fs.begin(), fs.end()); },
            py::keep_alive<0, 1>(), "Iterate over the photon counts of the modes.")
        .def("__str__", &fockstate::to_str, py::arg("show_annotations") = true,
             "The text form, with the photons' annotations unless show_annotations is False.")
        .def(py::self == py::self, "Whether the two states are equal, annotations included.")
        .def(py::self != py::self, "Whether the two states differ.")
        .def("__hash__", &fockstate::hash, "A hash that equal states share.")
        .def(
            "__add__", [](const fockstate& fs, int k) { return fs + k; },
            "The state k steps further in the enumeration order.")
        // Advances the state in place, then hands Python a new object copied from it, so that
        // `x += k` rebinds x while every other reference sees the advanced original. (Returning
        // the reference itself would give back the same Python object whatever the policy.)
        .def("__iadd__",
             [](fockstate& fs, int k) {
                 fs += k;
                 return fs.copy();
             },
             "Advance this state k steps in the enumeration order.")
        .def(
            "__mul__", [](const fockstate& fs, const fockstate& other) { return fs * other; },
            "The tensor product, this state's modes first.")
        .def(
            "__rmul__", [](const fockstate& fs, const fockstate& other) { return fs * other; },
            "The tensor product, this state's modes first.")
        // Reached only by keyword (b=...): the operator forms above answer positional calls and
        // make foreign operands give NotImplemented.
        .def(
            "__eq__", [](const fockstate& fs, const fockstate& b) { return fs == b; }, py::arg("b"),
            "Whether the two states are equal, annotations included.")
        .def(
            "__ne__", [](const fockstate& fs, const fockstate& b) { return fs != b; }, py::arg("b"),
            "Whether the two states differ.")
        .def("slice", &fockstate::slice, "The state of modes start, start + step, ... below end.")
        .def("clear_annotations", &fockstate::clear_annotations,
             "Remove the annotations of every photon, in place.")
        .def("get_mode_annotations", &fockstate::get_mode_annotations,
             "The annotations of the photons of a mode.")
        .def("get_photon_annotation", &fockstate::get_photon_annotation,
             "The annotation of one photon, by photon index.")
        .def("separate_state", &fockstate::separate_state,
             "separate a state into a list of states with indistinguishable photons")
        .def_property_readonly("has_annotations", &fockstate::has_annotations,
                               "Whether some photon carries an annotation.")
        .def_property_readonly("has_polarization", &fockstate::has_polarization,
                               "Whether some photon's annotation has the tag P.")
        .def("photon2mode", &fockstate::photon2mode, "The mode of a photon, by photon index.")
        .def("mode2photon", &fockstate::mode2photon,
             "The index of the first photon of a mode, or -1 when the mode is empty.")
        .def("prodnfact", &fockstate::prodnfact,
             "The product of the factorials of the photon counts.")
        .def("__copy__", &fockstate::copy, "A new, equal state.")
        .def_property_readonly(
            "m", [](const fockstate& fs) { return fs.m; }, "The number of modes.")
        .def_property_readonly(
            "n", [](const fockstate& fs) { return fs.n; }, "The number of photons.");
}

}  // namespace Python
