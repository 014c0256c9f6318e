#pragma once

#include <complex>
#include <cstddef>

namespace Circuit {

/// (r0, r1) := [[c00, c01], [c10, c11]] * (r0, r1) for two rows of n entries, in place. Written out
/// in real arithmetic so that the loop vectorizes (std::complex's product carries a NaN-recovery
/// branch per element); the order of operations is that of the complex product. The circuit's
/// unitary and the optimizer's own evaluation of it both go through here, which keeps their bits
/// the same.
inline void applyTwoModeBlock(std::complex<double> c00, std::complex<double> c01,
                              std::complex<double> c10, std::complex<double> c11,
                              std::complex<double>* r0, std::complex<double>* r1,
                              std::ptrdiff_t n) {
    const double c00r = c00.real(), c00i = c00.imag();
    const double c01r = c01.real(), c01i = c01.imag();
    const double c10r = c10.real(), c10i = c10.imag();
    const double c11r = c11.real(), c11i = c11.imag();
    auto* a = reinterpret_cast<double*>(r0);
    auto* b = reinterpret_cast<double*>(r1);
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double ar = a[2 * j], ai = a[2 * j + 1];
        const double br = b[2 * j], bi = b[2 * j + 1];
        a[2 * j] = (c00r * ar - c00i * ai) + (c01r * br - c01i * bi);
        a[2 * j + 1] = (c00r * ai + c00i * ar) + (c01r * bi + c01i * br);
        b[2 * j] = (c10r * ar - c10i * ai) + (c11r * br - c11i * bi);
        b[2 * j + 1] = (c10r * ai + c10i * ar) + (c11r * bi + c11i * br);
    }
}

}  // namespace Circuit
