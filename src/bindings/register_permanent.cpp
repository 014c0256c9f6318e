/*
 * Exposes permanents to Python: three functions for square int64, float and complex matrices, and
 * two that give every n x n permanent of an (n+1) x n matrix. Each wrapper checks rank and shape,
 * raising RuntimeError otherwise, then hands the row-major buffer to the core with the interrupt
 * hook.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/register.h"
#include "permanent/permanent.h"
#include "permanent/sub_permanents.h"

namespace py = pybind11;

namespace Python {
namespace {

// forcecast converts any numeric input to T and c_style makes the buffer row-major contiguous,
// copying when needed, so data() reads the matrix flat; a list of ints given to permanent_fl
// arrives as float64.
template <typename T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <typename T>
T squarePermanent(carray<T> M, int n_threads, const std::string& ptype) {
    if (M.ndim() != 2) {
        throw std::runtime_error("Input should be 2-D NumPy array");
    }
    if (M.shape(0) != M.shape(1)) {
        throw std::runtime_error("Input should have size [N,N]");
    }
    return permanent<T>(M.data(), static_cast<int>(M.shape(0)), n_threads, ptype, interruptHook());
}

template <typename T>
carray<T> subPermanents(carray<T> M) {
    if (M.ndim() != 2) {
        throw std::runtime_error("Input should be 2-D NumPy array");
    }
    if (M.shape(0) != M.shape(1) + 1) {
        throw std::runtime_error("Input should have size [N+1,N]");
    }
    const int n = static_cast<int>(M.shape(1));
    // One value per row of M: shape (4, 3) gives n = 3 and four permanents, one for each 3 x 3
    // sub-array that leaves a row out.
    carray<T> result(M.shape(0));
    sub_permanents<T>(M.data(), n, result.mutable_data(), interruptHook());
    return result;
}

}  // namespace

void registerPermanent(py::module_& m) {
    m.def("permanent_in", &squarePermanent<std::int64_t>, py::arg("M"), py::arg("n_threads") = 1,
          py::arg("ptype") = "",
          R"(Permanent of int number (n,n) array)");
    m.def("permanent_fl", &squarePermanent<double>, py::arg("M"), py::arg("n_threads") = 1,
          py::arg("ptype") = "",
          R"(Permanent of float number (n,n) array)");
    m.def("permanent_cx", &squarePermanent<std::complex<double>>, py::arg("M"),
          py::arg("n_threads") = 1, py::arg("ptype") = "",
          R"(Permanent of complex number (n,n) array)");
    m.def("sub_permanents_fl", &subPermanents<double>, py::arg("M"),
          R"(Permanent of n+1 (n,n) float number sub-array)");
    m.def("sub_permanents_cx", &subPermanents<std::complex<double>>, py::arg("M"),
          R"(Permanent of n+1 (n,n) complex number sub-array)");
}

}  // namespace Python
