#pragma once

#include <complex>

#include <Eigen/Dense>

/// Dense complex matrix of the circuit model. Row-major on purpose: the matrix messages store
/// their coefficients in this storage order.
using ComplexMatrix =
    Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
