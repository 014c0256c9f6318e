#include "permanent/sub_permanents.h"

#include <stdexcept>

#include "permanent/simd_kernels.h"

template <typename T>
void sub_permanents(const T* A, int n, T* out, const std::function<void()>& interrupt) {
    if (n <= 0) {
        // The permanent of the empty 0 x 0 matrix is 1; the 1 x 0 input holds nothing to read.
        out[0] = T(1);
        return;
    }
    // The kernel numbers its 2^(n-1) sign vectors in 64 bits: from n = 65 on the count no longer
    // fits, and the kernel would return a wrong sum at once. Glynn's permanent refuses these orders
    // too; n = 64 already needs 2^63 steps.
    if (n > 64) {
        throw std::invalid_argument("Matrix order should be at most 64 for sub_permanents");
    }
    if (n == 1) {
        out[0] = A[1];
        out[1] = A[0];
        return;
    }
    permanent_detail::canceller cancel;
    cancel.interrupt = &interrupt;
    permanent_detail::sub_permanents(A, n, out, permanent_detail::chosen_path(), cancel);
}

template void sub_permanents<double>(const double*, int, double*, const std::function<void()>&);
template void sub_permanents<std::complex<double>>(const std::complex<double>*, int,
                                                   std::complex<double>*,
                                                   const std::function<void()>&);
