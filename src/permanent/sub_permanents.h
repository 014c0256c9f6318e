#pragma once

#include <complex>
#include <functional>

/// Fills out[0..n] with the permanents of the n x n matrices obtained by deleting row r of the
/// row-major (n+1) x n matrix A (element (i, j) at A[i * n + j]), in one pass of Glynn's formula.
/// n = 0 gives out[0] = 1 without reading A. Throws std::runtime_error "MemAlign Error" when the
/// scratch buffers cannot be obtained, and what `interrupt` throws (see permanent.h); out is then
/// left unspecified.
template <typename T>
void sub_permanents(const T* A, int n, T* out, const std::function<void()>& interrupt = {});

extern template void sub_permanents<double>(const double*, int, double*,
                                            const std::function<void()>&);
extern template void sub_permanents<std::complex<double>>(const std::complex<double>*, int,
                                                          std::complex<double>*,
                                                          const std::function<void()>&);
