// Relative error of the permanent kernels against Glynn's sum in double-double arithmetic: the
// table of src/permanent/README.md.
//
//   permanent_accuracy            the table, orders 20, 25 and 30 (about 12 minutes on 8 threads)
//   permanent_accuracy 20 25      the table at the given orders
//   permanent_accuracy --check    the reference against exact values at small orders (seconds)
//
// Every matrix comes from a fixed seed through generators written out here (std::mt19937_64 is
// specified to the bit, the standard distributions are not), so the table is the same wherever the
// C library's log and cos round alike; only the task count of n_threads = 0 depends on the
// machine, and the table names task counts instead.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "permanent/brute_force_testing.h"
#include "permanent/permanent.h"

namespace {

using cx = std::complex<double>;

// Double-double numbers: hi + lo with |lo| <= ulp(hi) / 2, about 106 bits. The error-free
// transformations need every operation rounded on its own: the target builds with
// -ffp-contract=off, and the products split their factors (Dekker) instead of relying on a fused
// multiply-add that not every processor has.
struct dd {
    double hi = 0.0;
    double lo = 0.0;
    dd() = default;
    dd(double x) : hi(x) {}  // Implicit: a double is exactly a double-double.
    dd(double h, double l) : hi(h), lo(l) {}
};

inline dd quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

inline dd two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

inline void split(double a, double& high, double& low) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    high = c - (c - a);
    low = a - high;
}

inline dd two_prod(double a, double b) {
    const double p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline dd operator+(dd a, dd b) {
    dd s = two_sum(a.hi, b.hi);
    const dd t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = quick_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return quick_two_sum(s.hi, s.lo);
}

inline dd operator-(dd a) { return {-a.hi, -a.lo}; }
inline dd operator-(dd a, dd b) { return a + (-b); }

inline dd operator*(dd a, dd b) {
    dd p = two_prod(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quick_two_sum(p.hi, p.lo);
}

inline dd& operator+=(dd& a, dd b) { return a = a + b; }
inline dd& operator*=(dd& a, dd b) { return a = a * b; }

// Exact for a power of two.
inline dd scaled(dd a, int exponent) {
    return {std::ldexp(a.hi, exponent), std::ldexp(a.lo, exponent)};
}

struct cdd {
    dd re;
    dd im;
    cdd() = default;
    cdd(double x) : re(x) {}
    cdd(dd r, dd i) : re(r), im(i) {}
};

inline cdd operator+(cdd a, cdd b) { return {a.re + b.re, a.im + b.im}; }
inline cdd operator-(cdd a) { return {-a.re, -a.im}; }
inline cdd operator-(cdd a, cdd b) { return {a.re - b.re, a.im - b.im}; }
inline cdd operator*(cdd a, cdd b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline cdd& operator+=(cdd& a, cdd b) { return a = a + b; }
inline cdd& operator*=(cdd& a, cdd b) { return a = a * b; }
inline cdd scaled(cdd a, int exponent) { return {scaled(a.re, exponent), scaled(a.im, exponent)}; }

template <typename T>
using wide_t = std::conditional_t<std::is_same_v<T, double>, dd, cdd>;

inline dd widen(double x) { return dd(x); }
inline cdd widen(cx x) { return {dd(x.real()), dd(x.imag())}; }

// Glynn's sum over the sign vectors s0 .. s1 - 1 of the reflected Gray code (column n - 1 stays
// +), with whole row sums instead of halves: the caller scales by 2^-(n-1). cols holds 2 a_ij
// column by column, so that flipping a sign is one addition per row.
template <typename W>
W glynn_chunk(const std::vector<W>& a, const std::vector<W>& cols, int n, std::uint64_t s0,
              std::uint64_t s1) {
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<W> v(size);
    const std::uint64_t first = s0 ^ (s0 >> 1);
    for (std::size_t i = 0; i < size; ++i) {
        W sum = W(0.0);
        for (std::size_t j = 0; j < size; ++j) {
            const W& x = a[i * size + j];
            sum = ((first >> j) & 1U) != 0 ? sum - x : sum + x;
        }
        v[i] = sum;
    }
    W total = W(0.0);
    for (std::uint64_t s = s0; s < s1; ++s) {
        if (s != s0) {
            const int c = __builtin_ctzll(s);
            const bool minus = (((s ^ (s >> 1)) >> c) & 1U) != 0;
            const W* col = cols.data() + static_cast<std::size_t>(c) * size;
            for (std::size_t i = 0; i < size; ++i) {
                v[i] = minus ? v[i] - col[i] : v[i] + col[i];
            }
        }
        // Four independent chains of products, for the processor; any order is as good here.
        W p[4] = {W(1.0), W(1.0), W(1.0), W(1.0)};
        for (std::size_t i = 0; i < size; ++i) p[i % 4] = p[i % 4] * v[i];
        const W product = (p[0] * p[1]) * (p[2] * p[3]);
        total = (s & 1U) != 0 ? total - product : total + product;
    }
    return total;
}

// The permanent in double-double: Glynn's sum in chunks of consecutive sign vectors on every
// hardware thread, the chunks' sums added in chunk order, so the result does not depend on the
// thread count.
template <typename T>
wide_t<T> reference_permanent(const std::vector<T>& matrix, int n) {
    using W = wide_t<T>;
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<W> a(size * size);
    std::vector<W> cols(size * size);
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = 0; j < size; ++j) {
            a[i * size + j] = widen(matrix[i * size + j]);
            cols[j * size + i] = widen(matrix[i * size + j] * 2.0);
        }
    }
    const std::uint64_t vectors = std::uint64_t{1} << (n - 1);
    const std::uint64_t chunks = std::min<std::uint64_t>(vectors, 1024);
    const std::uint64_t chunk = vectors / chunks;
    std::vector<W> sums(chunks);
    std::atomic<std::uint64_t> next{0};
    const auto work = [&] {
        for (std::uint64_t c = next++; c < chunks; c = next++) {
            const std::uint64_t end = c + 1 == chunks ? vectors : (c + 1) * chunk;
            sums[c] = glynn_chunk(a, cols, n, c * chunk, end);
        }
    };
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    W total = W(0.0);
    for (const W& s : sums) total += s;
    return scaled(total, -(n - 1));
}

// Uniform in [0, 1) from the top 53 bits, and Gaussian by Box and Muller: both written out, so
// that every standard library draws the same matrices.
struct generator {
    std::mt19937_64 bits;
    explicit generator(std::uint64_t seed) : bits(seed) {}
    double uniform() { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }
    double gaussian() {
        const double u = 1.0 - uniform();
        constexpr double two_pi = 6.283185307179586476925286766559;
        return std::sqrt(-2.0 * std::log(u)) * std::cos(two_pi * uniform());
    }
    cx complex_gaussian() {
        const double re = gaussian();
        return cx(re, gaussian()) * std::sqrt(0.5);
    }
};

std::vector<double> ones(int n) {
    return std::vector<double>(static_cast<std::size_t>(n * n), 1.0);
}

std::vector<double> uniform_positive(int n, generator& gen) {
    std::vector<double> a(static_cast<std::size_t>(n * n));
    for (double& x : a) x = gen.uniform();
    return a;
}

std::vector<cx> gaussian_complex(int n, generator& gen) {
    std::vector<cx> a(static_cast<std::size_t>(n * n));
    for (cx& x : a) x = gen.complex_gaussian();
    return a;
}

// The top-left n x n block of a Haar-random unitary of n^2 modes, as in boson sampling with n
// photons: n columns of complex Gaussians made orthonormal by Gram and Schmidt (twice, for
// orthogonality to the last bits), which distributes them as the first n columns of a Haar
// unitary; their first n rows.
std::vector<cx> haar_block(int n, generator& gen) {
    const std::size_t size = static_cast<std::size_t>(n);
    const std::size_t modes = size * size;
    std::vector<std::vector<cx>> q(size, std::vector<cx>(modes));
    for (std::size_t k = 0; k < size; ++k) {
        for (cx& x : q[k]) x = gen.complex_gaussian();
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t l = 0; l < k; ++l) {
                cx dot = 0.0;
                for (std::size_t r = 0; r < modes; ++r) dot += std::conj(q[l][r]) * q[k][r];
                for (std::size_t r = 0; r < modes; ++r) q[k][r] -= dot * q[l][r];
            }
            double norm = 0.0;
            for (const cx& x : q[k]) norm += std::norm(x);
            norm = std::sqrt(norm);
            for (cx& x : q[k]) x /= norm;
        }
    }
    std::vector<cx> a(size * size);
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = 0; j < size; ++j) a[i * size + j] = q[j][i];
    }
    return a;
}

__extension__ using int128 = __int128;

// An integer below 2^127 whose odd part has at most 106 bits, exactly as a double-double.
dd exactly(int128 x) {
    const double hi = static_cast<double>(x);
    return {hi, static_cast<double>(x - static_cast<int128>(hi))};
}

// n! exactly (its odd part has fewer than 106 bits up to n = 33).
dd factorial(int n) {
    int128 f = 1;
    for (int k = 2; k <= n; ++k) f *= k;
    return exactly(f);
}

// |got - expected| / |expected|, the difference taken in double-double.
double relative_difference(dd got, dd expected) {
    return std::abs((got - expected).hi) / std::abs(expected.hi);
}

double relative_difference(cdd got, cdd expected) {
    const cdd d = got - expected;
    return std::hypot(d.re.hi, d.im.hi) / std::hypot(expected.re.hi, expected.im.hi);
}

std::string scientific(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1e", x);
    return text;
}

bool failed = false;

void expect(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) failed = true;
}

// The reference against exact values: the permutation sum in double-double at small orders (the
// Gray code, the signs and the scaling), n! for the matrix of ones, and 0-1 matrices whose
// permanent the integer kernel gives exactly.
int check() {
    for (int n = 1; n <= 8; ++n) {
        generator gen(static_cast<std::uint64_t>(n));
        const std::vector<double> a = uniform_positive(n, gen);
        const std::vector<dd> wide_a(a.begin(), a.end());
        const double error = relative_difference(reference_permanent(a, n),
                                                 reference::brute_force_permanent(wide_a, n));
        expect(error < 1e-29, "uniform positive, n = " + std::to_string(n) +
                                  ", against the permutation sum: " + scientific(error));
        const std::vector<cx> c = gaussian_complex(n, gen);
        std::vector<cdd> wide_c;
        for (const cx& x : c) wide_c.push_back(widen(x));
        const double error_c = relative_difference(reference_permanent(c, n),
                                                   reference::brute_force_permanent(wide_c, n));
        expect(error_c < 1e-28, "complex Gaussian, n = " + std::to_string(n) +
                                    ", against the permutation sum: " + scientific(error_c));
    }
    for (int n = 1; n <= 22; ++n) {
        const double error = relative_difference(reference_permanent(ones(n), n), factorial(n));
        expect(error < 1e-30,
               "ones, n = " + std::to_string(n) + ", against n!: " + scientific(error));
    }
    for (int n : {12, 16, 20}) {
        generator gen(static_cast<std::uint64_t>(100 + n));
        std::vector<std::int64_t> a(static_cast<std::size_t>(n * n));
        std::vector<double> d(a.size());
        for (std::size_t x = 0; x < a.size(); ++x) {
            a[x] = static_cast<std::int64_t>(gen.bits() >> 63);
            d[x] = static_cast<double>(a[x]);
        }
        const std::int64_t exact = permanent_ryser_mt(a.data(), n, 4);
        const dd difference = reference_permanent(d, n) - exactly(exact);
        expect(exact > 0 && std::abs(difference.hi) < 0.5,
               "entries 0 and 1, n = " + std::to_string(n) + ", rounds to the exact " +
                   std::to_string(exact));
    }
    std::printf(failed ? "reference check failed\n" : "reference check passed\n");
    return failed ? 1 : 0;
}

// Task counts of Ryser in the table: one, counts that divide 2^n and counts that do not, the
// n_threads = 0 of an 8-thread machine, and many.
constexpr int task_counts[] = {1, 3, 4, 6, 8, 12, 24, 64};
// Matrices per family and order; the table shows the largest error.
constexpr int samples = 3;

struct errors {
    double glynn = 0.0;
    double ryser[std::size(task_counts)] = {};
};

// What a user calls: the default (Glynn on the calling thread) and Ryser over the given task
// counts, through the selector that the Python functions call.
template <typename T>
void measure(const std::vector<T>& a, int n, const wide_t<T>& expected, errors& worst) {
    const T glynn = permanent(a.data(), n, 1, "");
    worst.glynn = std::max(worst.glynn, relative_difference(widen(glynn), expected));
    for (std::size_t t = 0; t < std::size(task_counts); ++t) {
        const T got = permanent(a.data(), n, task_counts[t], "ryser");
        worst.ryser[t] = std::max(worst.ryser[t], relative_difference(widen(got), expected));
    }
}

void row(const char* family, int n, const errors& e) {
    std::printf("| %s | %d | %.1e |", family, n, e.glynn);
    for (double r : e.ryser) std::printf(" %.1e |", r);
    std::printf("\n");
    std::fflush(stdout);
}

int table(const std::vector<int>& orders) {
    std::printf("| matrix | n | Glynn (default) |");
    for (int t : task_counts) std::printf(" Ryser, %d task%s |", t, t == 1 ? "" : "s");
    std::printf("\n|---|---|---|");
    for (std::size_t t = 0; t < std::size(task_counts); ++t) std::printf("---|");
    std::printf("\n");
    std::fflush(stdout);
    // The reference's own error where the exact value is known.
    double worst_ones = 0.0;
    for (int n : orders) {
        {
            errors e;
            const dd exact = factorial(n);
            const dd reference = reference_permanent(ones(n), n);
            worst_ones = std::max(worst_ones, relative_difference(reference, exact));
            measure(ones(n), n, exact, e);
            row("ones, `permanent_fl`", n, e);
        }
        const auto family = [&](const char* name, int index, auto make) {
            errors e;
            for (int k = 0; k < samples; ++k) {
                generator gen(static_cast<std::uint64_t>(1000 * n + 10 * index + k));
                const auto a = make(n, gen);
                measure(a, n, reference_permanent(a, n), e);
            }
            row(name, n, e);
        };
        family("uniform in [0, 1), `permanent_fl`", 1, uniform_positive);
        family("complex Gaussian, `permanent_cx`", 2, gaussian_complex);
        family("Haar unitary block, `permanent_cx`", 3, haar_block);
    }
    std::printf("\nThe reference for the matrix of ones is within %.1e of n!.\n", worst_ones);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
        return check();
    }
    std::vector<int> orders;
    for (int i = 1; i < argc; ++i) {
        const int n = std::atoi(argv[i]);
        if (n < 2 || n > 40) {
            std::fprintf(stderr, "usage: %s [--check | orders from 2 to 40...]\n", argv[0]);
            return 2;
        }
        orders.push_back(n);
    }
    if (orders.empty()) orders = {20, 25, 30};
    return table(orders);
}
