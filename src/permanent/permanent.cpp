#include "permanent/permanent.h"

#include <cstddef>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "permanent/aligned_buffer.h"
#include "permanent/simd_kernels.h"

namespace {

using permanent_detail::chosen_path;

// Ryser's partial sum for integers, in unsigned 64-bit arithmetic: a ring modulo 2^64 like the
// signed arithmetic it stands for, but without the undefined behaviour of signed overflow. The
// order of operations cannot change a result in a ring, so the product runs in four chains.
std::uint64_t ryser_range_integer(const std::int64_t* A, std::uint64_t start, std::uint64_t end,
                                  int n) {
    const std::size_t size = static_cast<std::size_t>(n);
    permanent_detail::aligned_buffer<std::uint64_t> cols(size * size);
    for (std::size_t j = 0; j < size; ++j) {
        for (std::size_t i = 0; i < size; ++i) {
            cols[j * size + i] = static_cast<std::uint64_t>(A[i * size + j]);
        }
    }
    permanent_detail::aligned_buffer<std::uint64_t> r(size);
    for (std::size_t i = 0; i < size; ++i) {
        r[i] = 0;
    }
    std::uint64_t sum = 0;
    for (std::uint64_t k = start; k < end; ++k) {
        const std::uint64_t gray = k ^ (k >> 1);
        if (k == start) {
            for (std::size_t c = 0; c < size; ++c) {
                if ((gray >> c) & 1U) {
                    for (std::size_t i = 0; i < size; ++i) r[i] += cols[c * size + i];
                }
            }
        } else {
            const std::size_t c = static_cast<std::size_t>(__builtin_ctzll(k));
            const std::uint64_t* col = cols.data() + c * size;
            if ((gray >> c) & 1U) {
                for (std::size_t i = 0; i < size; ++i) r[i] += col[i];
            } else {
                for (std::size_t i = 0; i < size; ++i) r[i] -= col[i];
            }
        }
        std::uint64_t p[4] = {1, 1, 1, 1};
        std::size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            for (std::size_t l = 0; l < 4; ++l) p[l] *= r[i + l];
        }
        for (; i < size; ++i) p[0] *= r[i];
        const std::uint64_t product = (p[0] * p[1]) * (p[2] * p[3]);
        if ((n - __builtin_popcountll(gray)) % 2 != 0) {
            sum -= product;
        } else {
            sum += product;
        }
    }
    return sum;
}

void check_matrix(const void* A, int n) {
    if (A == nullptr) {
        throw std::invalid_argument("A is null");
    }
    if (n < 0) {
        throw std::invalid_argument("n should not be negative");
    }
}

}  // namespace

template <typename T>
T multiply_row(const T* row, int n) {
    return permanent_detail::row_product(row, n, chosen_path());
}

template <typename T>
T permanent_glynn(const T* A, int n) {
    check_matrix(A, n);
    if (n == 0) {
        return T(1);
    }
    if (n == 1) {
        return A[0];
    }
    // 2^(n-1) sign vectors are numbered in 64 bits; beyond that the sum would never end anyway.
    if (n > 64) {
        throw std::invalid_argument("Matrix order should be at most 64 for glynn");
    }
    return permanent_detail::glynn(A, n, chosen_path());
}

int dec2idxarr(int* idx, int& delta, unsigned long long bits, int count) {
    delta = 0;
    if (count == 0) {
        int length = 0;
        for (int p = 0; p < 64 && (bits >> p) != 0; ++p) {
            if ((bits >> p) & 1U) {
                idx[length++] = p;
            }
        }
        return length;
    }
    int i = 0;
    for (int p = 0; p < 64 && (bits >> p) != 0; ++p) {
        if ((bits >> p) & 1U) {
            if (i == count) {
                delta = p + 1;
                idx[count] = p;
                return count + 1;
            }
            if (idx[i] != p) {
                delta = p + 1;
                for (int m = count; m > i; --m) idx[m] = idx[m - 1];
                idx[i] = p;
                return count + 1;
            }
            ++i;
        } else if (i < count && idx[i] == p) {
            delta = -(p + 1);
            for (int m = i; m + 1 < count; ++m) idx[m] = idx[m + 1];
            return count - 1;
        }
    }
    return i;
}

template <typename T>
T permanent_ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n) {
    check_matrix(A, n);
    if (n > 63) {
        throw std::invalid_argument("Matrix order should be below 64 for ryser");
    }
    if (end > (std::uint64_t{1} << n)) {
        throw std::invalid_argument("Subset range should end at most at 2^n");
    }
    if (start >= end) {
        return T(0);
    }
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return static_cast<std::int64_t>(ryser_range_integer(A, start, end, n));
    } else {
        return permanent_detail::ryser_range(A, start, end, n, chosen_path());
    }
}

template <typename T>
T permanent_ryser_mt(const T* A, int n, int n_threads) {
    check_matrix(A, n);
    if (n_threads < 1) {
        throw std::invalid_argument("n_threads should be at least 1 for ryser");
    }
    if (n > 63) {
        throw std::invalid_argument("Matrix order should be below 64 for ryser");
    }
    if (n == 0) {
        return T(1);
    }
    const std::uint64_t total = std::uint64_t{1} << n;
    const std::uint64_t tasks = static_cast<std::uint64_t>(n_threads);
    const std::uint64_t chunk = total / tasks;
    // A future of std::launch::async waits for its task when destroyed, so whatever leaves this
    // function (a result, a worker's exception, a thread that could not start) leaves no task
    // running behind it.
    std::vector<std::future<T>> futures;
    std::uint64_t start = 1;
    for (std::uint64_t t = 0; t < tasks; ++t) {
        const std::uint64_t end = t + 1 == tasks ? total : chunk * (t + 1);
        futures.push_back(std::async(std::launch::async, permanent_ryser_range<T>, A, start, end, n));
        start = end;
    }
    // Integers add modulo 2^64, without signed overflow.
    using sum_type = std::conditional_t<std::is_same_v<T, std::int64_t>, std::uint64_t, T>;
    sum_type sum = sum_type(0);
    for (auto& f : futures) {
        sum = sum + static_cast<sum_type>(f.get());
    }
    return static_cast<T>(sum);
}

template <typename T>
T permanent(const T* A, int n, int n_threads, const std::string& ptype) {
    if (A == nullptr) {
        throw std::invalid_argument("A is null");
    }
    if (n_threads < 0) {
        throw std::invalid_argument("n_threads should not be negative");
    }
    const bool glynn_requested = ptype == "glynn";
    if (glynn_requested || (ptype.empty() && (n_threads == 1 || n_threads == 2))) {
        if constexpr (std::is_same_v<T, std::int64_t>) {
            if (glynn_requested) {
                throw std::invalid_argument("cannot use glynn for int");
            }
            // Ryser is the integer kernel: the defaults run it with that many tasks.
            return permanent_ryser_mt(A, n, n_threads);
        } else {
            return permanent_glynn(A, n);
        }
    }
    if (n_threads == 0) {
        n_threads = static_cast<int>(std::thread::hardware_concurrency());
        if (n_threads == 0) {
            n_threads = 1;
        }
    }
    return permanent_ryser_mt(A, n, n_threads);
}

template double multiply_row<double>(const double*, int);
template std::complex<double> multiply_row<std::complex<double>>(const std::complex<double>*, int);
template double permanent_glynn<double>(const double*, int);
template std::complex<double> permanent_glynn<std::complex<double>>(const std::complex<double>*,
                                                                    int);
template std::int64_t permanent_ryser_range<std::int64_t>(const std::int64_t*, std::uint64_t,
                                                          std::uint64_t, int);
template double permanent_ryser_range<double>(const double*, std::uint64_t, std::uint64_t, int);
template std::complex<double> permanent_ryser_range<std::complex<double>>(
    const std::complex<double>*, std::uint64_t, std::uint64_t, int);
template std::int64_t permanent_ryser_mt<std::int64_t>(const std::int64_t*, int, int);
template double permanent_ryser_mt<double>(const double*, int, int);
template std::complex<double> permanent_ryser_mt<std::complex<double>>(const std::complex<double>*,
                                                                       int, int);
template std::int64_t permanent<std::int64_t>(const std::int64_t*, int, int, const std::string&);
template double permanent<double>(const double*, int, int, const std::string&);
template std::complex<double> permanent<std::complex<double>>(const std::complex<double>*, int, int,
                                                              const std::string&);
