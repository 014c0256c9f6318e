#include "permanent/sub_permanents.h"

#include <cstddef>
#include <vector>

#include "permanent/aligned_buffer.h"

namespace {

template <typename T>
void prefix_products(const T* v, T* p, std::size_t rows) {
    T running = T(1);
    for (std::size_t i = 0; i < rows; ++i) {
        running = running * v[i];
        p[i] = running;
    }
}

}  // namespace

template <typename T>
void sub_permanents(const T* A, int n, T* out) {
    if (n <= 0) {
        // The permanent of the empty 0 x 0 matrix is 1; the 1 x 0 input holds nothing to read.
        out[0] = T(1);
        return;
    }
    const std::size_t cols = static_cast<std::size_t>(n);
    const std::size_t rows = cols + 1;
    if (n == 1) {
        out[0] = A[1];
        out[1] = A[0];
        return;
    }

    permanent_detail::aligned_buffer<T> v(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const T* row = A + i * cols;
        T sum = row[0];
        for (std::size_t j = 1; j < cols; ++j) {
            sum = sum + row[j];
        }
        v[i] = sum * 0.5;
    }
    permanent_detail::aligned_buffer<T> p(rows);
    prefix_products(v.data(), p.data(), rows);

    // Term of the all-plus sign vector: out[r] is the product of every v_i except v_r, built from
    // the prefix products and a suffix product running up from the last row.
    out[n] = p[cols - 1];
    T h = v[cols];
    for (std::size_t r = cols - 1; r >= 1; --r) {
        out[r] = h * p[r - 1];
        h = h * v[r];
    }
    out[0] = h;

    std::vector<unsigned char> plus(cols, 1);
    std::vector<int> focus(cols);
    for (std::size_t i = 0; i < cols; ++i) {
        focus[i] = static_cast<int>(i);
    }

    // Focus-pointer Gray code over columns 0 .. n-2; column n-1 stays at plus, which halves the
    // sum (hence the final doubling). Every change flips the sign of the term.
    bool negative = true;
    std::size_t j = 0;
    for (;;) {
        const T* column = A + j;
        if (plus[j]) {
            for (std::size_t i = 0; i < rows; ++i) {
                v[i] = v[i] - column[i * cols];
            }
            plus[j] = 0;
        } else {
            for (std::size_t i = 0; i < rows; ++i) {
                v[i] = v[i] + column[i * cols];
            }
            plus[j] = 1;
        }
        prefix_products(v.data(), p.data(), rows);

        T F = v[cols];
        if (negative) {
            F = -F;
            out[n] = out[n] - p[cols - 1];
        } else {
            out[n] = out[n] + p[cols - 1];
        }
        for (std::size_t r = cols - 1; r >= 1; --r) {
            out[r] = out[r] + F * p[r - 1];
            F = F * v[r];
        }
        out[0] = out[0] + F;

        std::size_t next;
        if (j > 0) {
            focus[j] = focus[j + 1];
            focus[j + 1] = static_cast<int>(j + 1);
            next = 0;
        } else {
            next = static_cast<std::size_t>(focus[1]);
            focus[1] = 1;
        }
        negative = !negative;
        if (next == cols - 1) {
            break;
        }
        j = next;
    }

    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = out[r] * 2.0;
    }
}

template void sub_permanents<double>(const double*, int, double*);
template void sub_permanents<std::complex<double>>(const std::complex<double>*, int,
                                                   std::complex<double>*);
