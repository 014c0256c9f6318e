#include "permanent/sub_permanents.h"

#include "permanent/simd_kernels.h"

template <typename T>
void sub_permanents(const T* A, int n, T* out, const std::function<void()>& interrupt) {
    if (n <= 0) {
        // The permanent of the empty 0 x 0 matrix is 1; the 1 x 0 input holds nothing to read.
        out[0] = T(1);
        return;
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
