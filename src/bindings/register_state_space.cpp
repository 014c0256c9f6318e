#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/register.h"
#include "state/fockstate.h"
#include "state/fs_array.h"
#include "state/fs_map.h"
#include "state/fs_mask.h"

namespace py = pybind11;

namespace Python {
namespace {

using cx = std::complex<double>;
using cx_array = py::array_t<cx, py::array::c_style | py::array::forcecast>;

/// An array argument that receives results, held as the caller's own object: NumPy must never
/// convert it, since a converted copy would take the results with it when the call returns.
struct OutputArray {
    py::object object;
};

}  // namespace
}  // namespace Python

namespace pybind11::detail {

// Takes any object as it is; the binding checks it (requireOutput). Shown in signatures as the
// complex128 array that it must be.
template <>
struct type_caster<Python::OutputArray> {
    PYBIND11_TYPE_CASTER(Python::OutputArray, make_caster<Python::cx_array>::name);

    bool load(handle src, bool /*convert*/) {
        value.object = reinterpret_borrow<object>(src);
        return true;
    }
};

}  // namespace pybind11::detail

namespace Python {
namespace {

// Python receives owning states only: a view into an array's buffer would dangle once the array
// is gone, so each state is copied on the way out.
struct OwningStateIterator {
    fs_array::const_iterator it;

    fockstate operator*() const {
        const fockstate state = *it;
        return fockstate(state);
    }
    OwningStateIterator& operator++() {
        ++it;
        return *this;
    }
    bool operator==(const OwningStateIterator& other) const { return it == other.it; }
    bool operator!=(const OwningStateIterator& other) const { return it != other.it; }
};

/// The caller's array itself, when results can be written into it: a C-contiguous complex128
/// ndarray (std::invalid_argument otherwise) that is writeable (std::domain_error otherwise).
py::array_t<cx> requireOutput(const OutputArray& a, const char* name) {
    if (!py::array_t<cx, py::array::c_style>::check_(a.object)) {
        throw std::invalid_argument(
            std::string(name) + " must be a writeable C-contiguous numpy.ndarray of complex128");
    }
    auto array = py::reinterpret_borrow<py::array_t<cx>>(a.object);
    if (!array.writeable()) throw std::domain_error("array is not writeable");
    return array;
}

bool overlaps(const void* a, py::ssize_t a_bytes, const void* b, py::ssize_t b_bytes) {
    if (a_bytes <= 0 || b_bytes <= 0) return false;
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a);
    const auto b_begin = reinterpret_cast<std::uintptr_t>(b);
    return a_begin < b_begin + static_cast<std::uintptr_t>(b_bytes) &&
           b_begin < a_begin + static_cast<std::uintptr_t>(a_bytes);
}

/// A copy of an input that shares memory with out, empty when they are apart: the layer clears out
/// before it reads its inputs, so overlapping inputs are read from a copy, as NumPy does.
std::vector<cx> copyIfOverlapping(const cx_array& input, const py::array_t<cx>& out) {
    if (!overlaps(input.data(), input.nbytes(), out.data(), out.nbytes())) return {};
    return std::vector<cx>(input.data(), input.data() + input.size());
}

// Whether the elements of a vector argument all lie along its first dimension, as in shapes (6,),
// (6, 1) and (6, 1, 1): the core reads the elements flat, so the rows of a (3, 2) array would pass
// for one vector of six. An array without elements, such as (6, 0), has nothing to mix.
void requireVector(const py::array& a, const char* name) {
    if (a.ndim() < 1) {
        throw std::invalid_argument(std::string(name) + " must have at least one dimension");
    }
    if (a.size() != 0 && a.size() != a.shape(0)) {
        throw std::invalid_argument(std::string(name) +
                                    " must hold its elements along its first dimension only");
    }
}

// The length of a vector argument: its first dimension, or 0 for an array without elements.
std::uint64_t vectorLength(const py::array& a, const char* name) {
    requireVector(a, name);
    return a.size() == 0 ? 0 : static_cast<std::uint64_t>(a.shape(0));
}

// What help() shows of the classes and of the members whose text is too long to stand beside
// their definitions.
constexpr const char* maskDoc =
    "Conditions on the photon counts of the states of m modes and n photons.\n"
    "\n"
    "One text per condition and one character per mode: a digit demands that count, a blank\n"
    "leaves the mode free. A state passes when it meets one condition.";

constexpr const char* arrayDoc =
    "The states of m modes and n photons, or those a mask accepts, in enumeration order.\n"
    "\n"
    ">>> space = FSArray(3, 2)\n"
    ">>> space.count(), str(space[4]), space.find(FockState([0, 1, 1]))\n"
    "(6, '|0,1,1>', 4)";

constexpr const char* mapDoc =
    "The index map from the states of n - 1 photons to those of n photons: one SLOS layer.\n"
    "\n"
    ">>> layer = FSMap(FSArray(3, 2), FSArray(3, 1))\n"
    ">>> out = numpy.zeros(6, dtype=complex)\n"
    ">>> layer.compute_slos_layer(numpy.eye(3), 3, 1, out, [1, 2, 3]); out.real\n"
    "array([0., 1., 0., 2., 3., 0.])";

constexpr const char* matchDoc =
    "Whether the state meets a condition, or with allow_missing whether adding photons could\n"
    "still make it meet one.";

constexpr const char* normCoefsDoc =
    "Multiply each amplitude by the square root of its state's product of factorials.\n"
    "\n"
    "coefs, the one argument, is a writeable C-contiguous complex128 ndarray of at least count()\n"
    "amplitudes, all along its first dimension, changed in place.";

constexpr const char* layerDoc =
    "Add one photon, entering in mode k, to every parent state: out = the layer of in.\n"
    "\n"
    "The five arguments are positional:\n"
    "    U: the m x m unitary, row j column k the amplitude from mode k to mode j, as an (m, m)\n"
    "        matrix or its m * m coefficients row by row in one dimension (converted).\n"
    "    m: the number of modes.\n"
    "    k: the input mode of the added photon.\n"
    "    out: the amplitudes over fsa_current, overwritten; a writeable C-contiguous complex128\n"
    "        ndarray.\n"
    "    in: the amplitudes over fsa_parent (converted; read as they were even when they share\n"
    "        memory with out).\n"
    "out and in hold every element along their first dimension, as shapes (n,) and (n, 1) do.";

}  // namespace

void registerNpos(py::module_& m) { m.attr("npos") = py::int_(fs_npos); }

void registerStateSpace(py::module_& m) {
    py::class_<fs_mask> mask(m, "FSMask", maskDoc, py::module_local());
    py::class_<fs_array> array(m, "FSArray", arrayDoc, py::module_local());
    py::class_<fs_map> map(m, "FSMap", mapDoc, py::module_local());

    mask.def(py::init<int, int>(), "A mask of m modes and n photons without conditions.")
        .def(py::init<int, int, std::list<std::string>>(), py::arg("m"), py::arg("n"),
             py::arg("conditions"), "A mask of m modes and n photons with conditions.")
        .def("match", &fs_mask::match, py::arg("fs"), py::arg("allow_missing") = true,
             matchDoc);

    array.def(py::init<int, int>(), py::arg("m"), py::arg("n"),
              "All states of m modes and n photons.")
        .def(py::init([](int modes, int photons, const fs_mask& conditions) {
                 return std::make_unique<fs_array>(modes, photons, conditions, interruptHook());
             }),
             py::arg("m"), py::arg("n"), py::arg("mask"),
             "The states of m modes and n photons that the mask accepts.")
        .def(
            "__getitem__",
            [](const fs_array& a, unsigned long long idx) {
                if (idx < a.count()) a.generate(interruptHook());
                const fockstate view = a[idx];
                return fockstate(view);
            },
            py::arg("idx"), "The state at a position.")
        .def(
            "__iter__",
            [](const fs_array& a) {
                return py::make_iterator<py::return_value_policy::move>(
                    OwningStateIterator{a.begin()}, OwningStateIterator{a.end()});
            },
            py::keep_alive<0, 1>(), "Iterate over the states in enumeration order.")
        .def(
            "find",
            [](const fs_array& a, const fockstate& fs) {
                a.generate(interruptHook());
                return a.find_idx(fs);
            },
            py::arg("fs"), "The position of a state, or npos when the array does not hold it.")
        .def("count", &fs_array::count, "The number of states.")
        .def(
            "generate", [](const fs_array& a) { a.generate(interruptHook()); },
            "Build the buffer of states now rather than on first use.")
        .def("size", &fs_array::size, "The length in bytes of the buffer of states.")
        .def_property_readonly("m", &fs_array::m, "The number of modes.")
        .def_property_readonly("n", &fs_array::n, "The number of photons.")
        .def(
            "norm_coefs",
            [](const fs_array& a, const OutputArray& coefs_arg) {
                py::array_t<cx> coefs = requireOutput(coefs_arg, "coefs");
                requireVector(coefs, "coefs");
                a.generate(interruptHook());
                a.norm_coefs(coefs.mutable_data(), static_cast<std::uint64_t>(coefs.size()));
            },
            normCoefsDoc);

    // The native map refers to both arrays and reads them when it builds its table, so the map
    // keeps them alive.
    map.def(py::init([](const fs_array& current, const fs_array& parent, bool generate) {
                auto built = std::make_unique<fs_map>(current, parent, false);
                if (generate) built->generate(interruptHook());
                return built;
            }),
            py::arg("fsa_current"), py::arg("fsa_parent"), py::arg("generate") = false,
            py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
            "The map from fsa_parent (n - 1 photons) to fsa_current (n photons); its table is "
            "built at once with generate, else on first use.")
        .def(
            "get",
            [](const fs_map& self, unsigned long long idx, int mk) {
                if (mk >= 0 && mk < self.m() && idx < self.count()) self.generate(interruptHook());
                return self.get(idx, mk);
            },
            py::arg("idx"), py::arg("mk"),
            "The position in fsa_current of parent state idx with one more photon in mode mk, or "
            "npos.")
        .def("count", &fs_map::count, "The number of parent states (rows of the table).")
        .def("size", &fs_map::size, "The length in bytes of the table.")
        .def_property_readonly("m", &fs_map::m, "The number of modes.")
        .def_property_readonly("n", &fs_map::n, "The photon count of the parent layer.")
        .def("compute_slos_layer",
             [](const fs_map& self, cx_array U, int modes, int k, const OutputArray& out_arg,
                cx_array in) {
                 py::array_t<cx> out = requireOutput(out_arg, "out");
                 const std::uint64_t out_size = vectorLength(out, "out");
                 const std::uint64_t in_size = vectorLength(in, "in");
                 // The core checks the arguments before it builds anything, in this order; the
                 // table is built here first only when they pass, so that a long build can be
                 // interrupted.
                 if (modes == self.m() && k >= 0 && k < modes) {
                     // The core sees U flat: a matrix of m * m coefficients in another shape,
                     // such as (1, m * m) or (1, m, m), would pass for an m x m one with its rows
                     // cut elsewhere. So U is the m * m coefficients in one dimension or an
                     // m x m matrix.
                     const bool flat = U.ndim() == 1;
                     const bool square =
                         U.ndim() == 2 && U.shape(0) == modes && U.shape(1) == modes;
                     if (!flat && !square) {
                         throw std::invalid_argument("U must hold m x m coefficients");
                     }
                     if (static_cast<std::uint64_t>(U.size()) ==
                         static_cast<std::uint64_t>(modes) * static_cast<std::uint64_t>(modes)) {
                         self.generate(interruptHook());
                     }
                 }
                 const std::vector<cx> U_copy = copyIfOverlapping(U, out);
                 const std::vector<cx> in_copy = copyIfOverlapping(in, out);
                 self.compute_slos_layer(U_copy.empty() ? U.data() : U_copy.data(),
                                         static_cast<unsigned long>(U.size()), modes, k,
                                         out.mutable_data(), out_size,
                                         in_copy.empty() ? in.data() : in_copy.data(), in_size);
             },
             layerDoc);
}

}  // namespace Python
