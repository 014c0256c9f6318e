#pragma once

// The permanent as the sum over all permutations: slow and obviously right, for the tests'
// small orders only.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numeric>
#include <vector>

namespace reference {

template <typename T>
T brute_force_permanent(const std::vector<T>& a, int n) {
    std::vector<int> perm(static_cast<std::size_t>(n));
    std::iota(perm.begin(), perm.end(), 0);
    T total = T(0);
    do {
        T prod = T(1);
        for (int i = 0; i < n; ++i) {
            prod *= a[static_cast<std::size_t>(i * n + perm[static_cast<std::size_t>(i)])];
        }
        total += prod;
    } while (std::next_permutation(perm.begin(), perm.end()));
    return total;
}

inline double magnitude(double x) { return std::abs(x); }
inline double magnitude(std::complex<double> x) { return std::abs(x); }

}  // namespace reference
