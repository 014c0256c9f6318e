#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <string>
#include <string_view>

#include "bindings/register.h"
#include "state/annotation.h"

namespace py = pybind11;

namespace Python {
namespace {

/// Round-to-nearest narrowing that stays defined beyond float's range (a plain cast of such a
/// double is undefined behaviour): values past the rounding midpoint become infinities.
float narrow(double value) {
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
        const double midpoint = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
        const float magnitude = std::fabs(value) >= midpoint ? INFINITY : FLT_MAX;
        return std::signbit(value) ? -magnitude : magnitude;
    }
    return static_cast<float>(value);
}

std::complex<float> narrow(std::complex<double> value) {
    return {narrow(value.real()), narrow(value.imag())};
}

// What help() shows of the class.
constexpr const char* annotationDoc =
    "The annotation of a photon: tag names mapped to single-precision complex values.\n"
    "\n"
    "Read from and printed as text such as \"P:H,w:1.5\"; never changed once built.";

}  // namespace

void registerAnnotation(py::module_& m) {
    py::class_<annotation>(m, "Annotation", annotationDoc, py::module_local())
        .def(py::init<>(), "empty annotation constructor")
        // The native text ends at the first NUL, as a C string would.
        .def(py::init([](const std::string& s) { return annotation(std::string_view(s.c_str())); }),
             py::arg("s"), "constructor from string")
        .def("__getitem__",
             [](const annotation& self, const std::string& tag) -> py::object {
                 const auto found = self.find(tag);
                 if (found == self.end()) {
                     return py::none();
                 }
                 return py::cast(found->second);
             },
             "The value of a tag as a complex, or None when the tag is absent.")
        .def(
            "__iter__",
            [](const annotation& self) { return py::make_iterator(self.begin(), self.end()); },
            py::keep_alive<0, 1>(), "Iterate over the (tag, value) pairs in tag order.")
        .def("__str__", &annotation::to_str, "The canonical text, tags in order.")
        .def("str_value", &annotation::str_value, py::arg("tag"),
             "give string representation of the tag value")
        // A plain method rather than an operator: comparing with another type raises TypeError
        // instead of falling back to identity.
        .def(
            "__eq__", [](const annotation& self, const annotation& b) { return self == b; },
            py::arg("b"), "compare two annotations")
        .def("__contains__", &annotation::contains, py::arg("k"),
             "check if element is part of annotation")
        .def(
            "get",
            [](const annotation& self, const std::string& k, std::complex<double> default_value) {
                return self.get(k, narrow(default_value));
            },
            py::arg("k"), py::arg("default"), "retrieve an annotation or a default value");
}

}  // namespace Python
