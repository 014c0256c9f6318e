#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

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

void requireWriteable(const cx_array& a) {
    if (!a.writeable()) throw std::domain_error("array is not writeable");
}

// The length of a vector argument is its first dimension; an array whose other dimensions hold
// nothing (shape (6, 0)) has no element behind that length, so it counts as empty.
std::uint64_t firstDimension(const cx_array& a, const char* name) {
    if (a.ndim() < 1) {
        throw std::invalid_argument(std::string(name) + " must have at least one dimension");
    }
    return a.size() == 0 ? 0 : static_cast<std::uint64_t>(a.shape(0));
}

}  // namespace

void registerNpos(py::module_& m) { m.attr("npos") = py::int_(fs_npos); }

void registerStateSpace(py::module_& m) {
    py::class_<fs_mask> mask(m, "FSMask", py::module_local());
    py::class_<fs_array> array(m, "FSArray", py::module_local());
    py::class_<fs_map> map(m, "FSMap", py::module_local());

    mask.def(py::init<int, int>())
        .def(py::init<int, int, std::list<std::string>>(), py::arg("m"), py::arg("n"),
             py::arg("conditions"))
        .def("match", &fs_mask::match, py::arg("fs"), py::arg("allow_missing") = true);

    array.def(py::init<int, int>(), py::arg("m"), py::arg("n"))
        .def(py::init([](int modes, int photons, const fs_mask& conditions) {
                 return std::make_unique<fs_array>(modes, photons, conditions, interruptHook());
             }),
             py::arg("m"), py::arg("n"), py::arg("mask"))
        .def(
            "__getitem__",
            [](const fs_array& a, unsigned long long idx) {
                if (idx < a.count()) a.generate(interruptHook());
                const fockstate view = a[idx];
                return fockstate(view);
            },
            py::arg("idx"))
        .def(
            "__iter__",
            [](const fs_array& a) {
                return py::make_iterator<py::return_value_policy::move>(
                    OwningStateIterator{a.begin()}, OwningStateIterator{a.end()});
            },
            py::keep_alive<0, 1>())
        .def(
            "find",
            [](const fs_array& a, const fockstate& fs) {
                a.generate(interruptHook());
                return a.find_idx(fs);
            },
            py::arg("fs"))
        .def("count", &fs_array::count)
        .def("generate", [](const fs_array& a) { a.generate(interruptHook()); })
        .def("size", &fs_array::size)
        .def_property_readonly("m", &fs_array::m)
        .def_property_readonly("n", &fs_array::n)
        .def("norm_coefs", [](const fs_array& a, cx_array coefs) {
            requireWriteable(coefs);
            a.generate(interruptHook());
            a.norm_coefs(coefs.mutable_data(), static_cast<std::uint64_t>(coefs.size()));
        });

    // The native map refers to both arrays and reads them when it builds its table, so the map
    // keeps them alive.
    map.def(py::init([](const fs_array& current, const fs_array& parent, bool generate) {
                auto built = std::make_unique<fs_map>(current, parent, false);
                if (generate) built->generate(interruptHook());
                return built;
            }),
            py::arg("fsa_current"), py::arg("fsa_parent"), py::arg("generate") = false,
            py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
        .def(
            "get",
            [](const fs_map& self, unsigned long long idx, int mk) {
                if (mk >= 0 && mk < self.m() && idx < self.count()) self.generate(interruptHook());
                return self.get(idx, mk);
            },
            py::arg("idx"), py::arg("mk"))
        .def("count", &fs_map::count)
        .def("size", &fs_map::size)
        .def_property_readonly("m", &fs_map::m)
        .def_property_readonly("n", &fs_map::n)
        .def("compute_slos_layer",
             [](const fs_map& self, cx_array U, int modes, int k, cx_array out, cx_array in) {
                 requireWriteable(out);
                 const std::uint64_t out_size = firstDimension(out, "out");
                 const std::uint64_t in_size = firstDimension(in, "in");
                 // The core checks the arguments before it builds anything; the table is built
                 // here first only when they pass, so that a long build can be interrupted.
                 if (modes == self.m() && k >= 0 && k < modes &&
                     static_cast<std::uint64_t>(U.size()) >= static_cast<std::uint64_t>(modes) * static_cast<std::uint64_t>(modes)) {
                     self.generate(interruptHook());
                 }
                 self.compute_slos_layer(U.data(), static_cast<unsigned long>(U.size()), modes, k,
                                         out.mutable_data(), out_size, in.data(), in_size);
             });
}

}  // namespace Python
