// Kernel bodies shared by every instruction set. No include guard on purpose: simd_kernels.cpp
// includes this file once per instruction set, inside a namespace that defines `ops` (a vector of
// four doubles and its operations) and with LUMICORDE_KERNEL set to that set's function
// attribute, so the same source yields the vector path and its scalar twin.
//
// Layout: a matrix is copied column by column into `cols` (column j at cols + j * stride, its
// entries in row order, complex numbers as two doubles), so that changing the sign or membership
// of a column is one pass of vector additions. stride is the row width in doubles rounded up to
// whole vectors; the padding is zero in every copy and stays zero under the updates.
//
// Interleaving: a Gray-code step updates the row sums (one addition per row, strictly in step
// order) and then multiplies them together, a long chain of dependent multiplications. A block
// of K consecutive steps walks the rows one vector at a time: the vector's sums pass from step to
// step in a register and go at once into each step's own chain of products, so K independent
// chains hide each other's latency; the terms then enter the total one by one in step order.
// Every step's row sums and product, and the order of additions into the total, are exactly
// those of one step at a time.

inline std::size_t padded_doubles(std::size_t doubles) { return (doubles + 3) / 4 * 4; }

inline void put(double* d, double x) { d[0] = x; }
inline void put(double* d, const std::complex<double>& x) {
    d[0] = x.real();
    d[1] = x.imag();
}

template <typename T>
constexpr std::size_t doubles_per = sizeof(T) / sizeof(double);

LUMICORDE_KERNEL inline void add_rows(const double* a, const double* b, double* out,
                                      std::size_t stride) {
    for (std::size_t x = 0; x < stride; x += 4) {
        ops::store(out + x, ops::add(ops::load(a + x), ops::load(b + x)));
    }
}

LUMICORDE_KERNEL inline void sub_rows(const double* a, const double* b, double* out,
                                      std::size_t stride) {
    for (std::size_t x = 0; x < stride; x += 4) {
        ops::store(out + x, ops::sub(ops::load(a + x), ops::load(b + x)));
    }
}

// Products of K rows of n doubles (row k at rows + k * stride), each in multiply_row's order:
// ((1 * r0) * r1) * r2 below four values, else four lanes over the whole blocks of four, combined
// as (lane0 * lane2) * (lane1 * lane3), then the remaining values in order.
template <int K>
LUMICORDE_KERNEL inline void products(const double* rows, std::size_t stride, int n, double* out) {
    if (n < 4) {
        for (int k = 0; k < K; ++k) {
            const double* row = rows + static_cast<std::size_t>(k) * stride;
            double p = 1.0;
            for (int i = 0; i < n; ++i) {
                p = p * row[i];
            }
            out[k] = p;
        }
        return;
    }
    typename ops::vec lane[K];
#pragma GCC unroll 16
    for (int k = 0; k < K; ++k) {
        lane[k] = ops::load(rows + static_cast<std::size_t>(k) * stride);
    }
    const int blocks = n / 4;
    for (int q = 1; q < blocks; ++q) {
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
            const double* row = rows + static_cast<std::size_t>(k) * stride;
            lane[k] = ops::mul(lane[k], ops::load(row + 4 * q));
        }
    }
    for (int k = 0; k < K; ++k) {
        const double* row = rows + static_cast<std::size_t>(k) * stride;
        double p = ops::combine(lane[k]);
        for (int i = 4 * blocks; i < n; ++i) {
            p = p * row[i];
        }
        out[k] = p;
    }
}

// Products of K rows of n complex numbers: lane0 over the even and lane1 over the odd positions
// by the plain formula, then lane0 * lane1 by std::complex multiplication (which recovers
// infinities where the plain formula gives NaN in both parts), then the last value when n is odd.
template <int K>
LUMICORDE_KERNEL inline void products(const double* rows, std::size_t stride, int n,
                                      std::complex<double>* out) {
    if (n < 2) {
        for (int k = 0; k < K; ++k) {
            const double* row = rows + static_cast<std::size_t>(k) * stride;
            out[k] = n == 1 ? std::complex<double>(row[0], row[1]) : std::complex<double>(1.0);
        }
        return;
    }
    typename ops::vec lane[K];
#pragma GCC unroll 16
    for (int k = 0; k < K; ++k) {
        lane[k] = ops::load(rows + static_cast<std::size_t>(k) * stride);
    }
    for (int i = 2; i <= n - 2; i += 2) {
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
            const double* row = rows + static_cast<std::size_t>(k) * stride;
            lane[k] = ops::cmul(lane[k], ops::load(row + 2 * i));
        }
    }
    for (int k = 0; k < K; ++k) {
        const double* row = rows + static_cast<std::size_t>(k) * stride;
        double l[4];
        ops::store(l, lane[k]);
        std::complex<double> p = std::complex<double>(l[0], l[1]) * std::complex<double>(l[2], l[3]);
        if (n % 2 == 1) {
            p = p * std::complex<double>(row[2 * (n - 1)], row[2 * (n - 1) + 1]);
        }
        out[k] = p;
    }
}

template <typename T>
LUMICORDE_KERNEL T row_product(const T* row, int n) {
    T out[1];
    products<1>(reinterpret_cast<const double*>(row), 0, n, out);
    return out[0];
}

// Copies A column by column into cols (see the layout above), padding with zeros, followed by
// the negated columns (2 n columns in all).
template <typename T>
LUMICORDE_KERNEL void copy_columns(const T* A, int n, std::size_t stride, double* cols) {
    const std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t j = 0; j < size; ++j) {
        double* col = cols + j * stride;
        double* negated = col + size * stride;
        for (std::size_t i = 0; i < size; ++i) {
            put(col + i * doubles_per<T>, A[i * size + j]);
        }
        for (std::size_t x = size * doubles_per<T>; x < stride; ++x) {
            col[x] = 0.0;
        }
        for (std::size_t x = 0; x < stride; ++x) {
            negated[x] = -col[x];
        }
    }
}

// Adds the signed products to total in step order. Every step changes the size of the set (or
// the sign vector) by one, so the signs alternate and only the first needs looking at.
template <typename T, int K>
LUMICORDE_KERNEL inline void add_terms(const T* p, bool first_negative, T& total) {
    if (first_negative) {
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) total = k % 2 == 0 ? total - p[k] : total + p[k];
    } else {
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) total = k % 2 == 0 ? total + p[k] : total - p[k];
    }
}

// The column that each of the K steps adds to the row sums: cols holds the columns and then
// their negatives, x + (-a) is x - a exactly, and choosing a pointer spares the processor a
// branch it would often mispredict.
template <int K>
LUMICORDE_KERNEL inline void step_columns(const double* cols, std::size_t stride, int n,
                                          const gray_step* steps, const double** col) {
    const std::size_t negatives = static_cast<std::size_t>(n) * stride;
    for (int k = 0; k < K; ++k) {
        col[k] = cols + static_cast<std::size_t>(steps[k].column) * stride +
                 (steps[k].minus ? negatives : 0);
    }
}

// The K steps' sums of one vector of rows (the four doubles from `at` on): step k's go to slot
// k + 1, the sums after the block to slot 0.
template <int K>
LUMICORDE_KERNEL inline void store_step_sums(const double* const* col, std::size_t at,
                                             std::size_t stride, double* rows) {
    typename ops::vec sum = ops::load(rows + at);
#pragma GCC unroll 16
    for (int k = 0; k < K; ++k) {
        sum = ops::add(sum, ops::load(col[k] + at));
        ops::store(rows + static_cast<std::size_t>(k + 1) * stride + at, sum);
    }
    ops::store(rows + at, sum);
}

// The K Gray-code steps of one block. Slot 0 of rows holds the sums before the block; step k
// writes its sums into slot k + 1 and its signed product into total; slot 0 ends with the sums
// after the block. The sums of one vector of rows pass from step to step in a register, not
// through memory, so the chain of additions costs one addition's latency per step.
template <typename T, int K>
LUMICORDE_KERNEL inline void apply_steps(const double* cols, std::size_t stride, int n,
                                         const gray_step* steps, double* rows, T& total) {
    const double* col[K];
    step_columns<K>(cols, stride, n, steps, col);
    for (std::size_t x = 0; x < stride; x += 4) {
        store_step_sums<K>(col, x, stride, rows);
    }
    T p[K];
    products<K>(rows + stride, stride, n, p);
    add_terms<T, K>(p, steps[0].negative, total);
}

// The same K steps with the products formed while the sums are computed: the sums of one vector
// of rows go straight from the addition into each step's chain of multiplications, in the
// chains' own order (the vectors in ascending order), and only the sums after the block are
// stored. Needs n >= 4 for doubles, n >= 2 for complex numbers: at least one whole vector.
template <typename T, int K>
LUMICORDE_KERNEL inline void apply_steps_fused(const double* cols, std::size_t stride, int n,
                                               const gray_step* steps, double* rows, T& total) {
    constexpr bool complex_rows = doubles_per<T> == 2;
    const double* col[K];
    step_columns<K>(cols, stride, n, steps, col);
    // Doubles of the whole vectors in the chains: 4 * (n / 4) for doubles, 2 * (n / 2) complex.
    const std::size_t chained = complex_rows ? static_cast<std::size_t>(n / 2) * 4
                                             : static_cast<std::size_t>(n / 4) * 4;
    typename ops::vec lane[K];
    {
        typename ops::vec sum = ops::load(rows);
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
            sum = ops::add(sum, ops::load(col[k]));
            lane[k] = sum;
        }
        ops::store(rows, sum);
    }
    for (std::size_t x = 4; x < chained; x += 4) {
        typename ops::vec sum = ops::load(rows + x);
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
            sum = ops::add(sum, ops::load(col[k] + x));
            if constexpr (complex_rows) {
                lane[k] = ops::cmul(lane[k], sum);
            } else {
                lane[k] = ops::mul(lane[k], sum);
            }
        }
        ops::store(rows + x, sum);
    }
    // The values after the whole vectors, multiplied in one by one below: step k's go to slot
    // k + 1, which the fused steps do not use otherwise.
    const bool has_tail = chained < stride;
    if (has_tail) {
        store_step_sums<K>(col, chained, stride, rows);
    }
    T p[K];
    for (int k = 0; k < K; ++k) {
        const double* tail = rows + static_cast<std::size_t>(k + 1) * stride + chained;
        if constexpr (complex_rows) {
            double l[4];
            ops::store(l, lane[k]);
            p[k] = std::complex<double>(l[0], l[1]) * std::complex<double>(l[2], l[3]);
            if (has_tail) {
                p[k] = p[k] * std::complex<double>(tail[0], tail[1]);
            }
        } else {
            double product = ops::combine(lane[k]);
            if (has_tail) {
                for (int i = 0; i < n % 4; ++i) {
                    product = product * tail[i];
                }
            }
            p[k] = product;
        }
    }
    add_terms<T, K>(p, steps[0].negative, total);
}

// The fused steps for complex rows and an even K, with the chains of two steps side by side in
// split form: for steps k and k + 1, one vector holds the real parts of (lane0 of k, lane0 of
// k + 1, lane1 of k, lane1 of k + 1) and another their imaginary parts. The two steps' sums of
// rows (i, i + 1) interleave into the same form with one shuffle each for the real and the
// imaginary parts, and the plain formula then needs no shuffle at all: re = ac - bd and
// im = ad + bc with the same roundings as the two-lane form.
template <int K>
LUMICORDE_KERNEL inline void apply_steps_paired(const double* cols, std::size_t stride, int n,
                                                const gray_step* steps, double* rows,
                                                std::complex<double>& total) {
    constexpr int pairs = K / 2;
    const double* col[K];
    step_columns<K>(cols, stride, n, steps, col);
    const std::size_t chained = static_cast<std::size_t>(n / 2) * 4;
    typename ops::vec re[pairs];
    typename ops::vec im[pairs];
    {
        typename ops::vec sum = ops::load(rows);
#pragma GCC unroll 16
        for (int j = 0; j < pairs; ++j) {
            const typename ops::vec first = sum = ops::add(sum, ops::load(col[2 * j]));
            sum = ops::add(sum, ops::load(col[2 * j + 1]));
            re[j] = ops::unpacklo(first, sum);
            im[j] = ops::unpackhi(first, sum);
        }
        ops::store(rows, sum);
    }
    for (std::size_t x = 4; x < chained; x += 4) {
        typename ops::vec sum = ops::load(rows + x);
#pragma GCC unroll 16
        for (int j = 0; j < pairs; ++j) {
            const typename ops::vec first = sum = ops::add(sum, ops::load(col[2 * j] + x));
            sum = ops::add(sum, ops::load(col[2 * j + 1] + x));
            const typename ops::vec c = ops::unpacklo(first, sum);
            const typename ops::vec d = ops::unpackhi(first, sum);
            const typename ops::vec next_re = ops::sub(ops::mul(re[j], c), ops::mul(im[j], d));
            im[j] = ops::add(ops::mul(re[j], d), ops::mul(im[j], c));
            re[j] = next_re;
        }
        ops::store(rows + x, sum);
    }
    // The last value when n is odd, as in the fused steps.
    const bool has_tail = chained < stride;
    if (has_tail) {
        store_step_sums<K>(col, chained, stride, rows);
    }
    std::complex<double> p[K];
    for (int j = 0; j < pairs; ++j) {
        double r[4];
        double i[4];
        ops::store(r, re[j]);
        ops::store(i, im[j]);
        for (int h = 0; h < 2; ++h) {
            const int k = 2 * j + h;
            const double* tail = rows + static_cast<std::size_t>(k + 1) * stride + chained;
            p[k] = std::complex<double>(r[h], i[h]) * std::complex<double>(r[2 + h], i[2 + h]);
            if (has_tail) {
                p[k] = p[k] * std::complex<double>(tail[0], tail[1]);
            }
        }
    }
    add_terms<std::complex<double>, K>(p, steps[0].negative, total);
}

template <typename T, int K>
LUMICORDE_KERNEL inline void run_steps(const double* cols, std::size_t stride, int n,
                                       const gray_step* steps, double* rows, T& total) {
    if constexpr (doubles_per<T> == 2 && K % 2 == 0) {
        if (n >= 2) {
            apply_steps_paired<K>(cols, stride, n, steps, rows, total);
            return;
        }
    }
    if (n >= (doubles_per<T> == 2 ? 2 : 4)) {
        apply_steps_fused<T, K>(cols, stride, n, steps, rows, total);
    } else {
        apply_steps<T, K>(cols, stride, n, steps, rows, total);
    }
}

// Steps per block: enough independent chains of products to cover the latency of a vector
// multiplication, few enough that the chains stay in registers.
// Measured on a Zen 4 core: 8 and 4 beat 4 and 8, 12 and 6, and 6 and 2.
template <typename T>
constexpr int steps_per_block = std::is_same_v<T, double> ? 8 : 4;

template <typename T>
LUMICORDE_KERNEL T glynn(const T* A, int n) {
    constexpr int K = steps_per_block<T>;
    const std::size_t size = static_cast<std::size_t>(n);
    const std::size_t stride = padded_doubles(size * doubles_per<T>);
    aligned_buffer<double> cols(2 * size * stride);
    copy_columns(A, n, stride, cols.data());
    aligned_buffer<double> rows((K + 1) * stride);

    // Half row sums, each added from left to right.
    double* v = rows.data();
    for (std::size_t i = 0; i < size; ++i) {
        const T* row = A + i * size;
        T sum = row[0];
        for (std::size_t j = 1; j < size; ++j) {
            sum = sum + row[j];
        }
        put(v + i * doubles_per<T>, sum * 0.5);
    }
    for (std::size_t x = size * doubles_per<T>; x < stride; ++x) {
        v[x] = 0.0;
    }
    T total;
    products<1>(v, stride, n, &total);

    const std::uint64_t vectors = std::uint64_t{1} << (n - 1);
    gray_step steps[K];
    std::uint64_t s = 1;
    for (; vectors - s >= static_cast<std::uint64_t>(K); s += K) {
        for (int k = 0; k < K; ++k) {
            steps[k] = glynn_step(s + static_cast<std::uint64_t>(k));
        }
        run_steps<T, K>(cols.data(), stride, n, steps, rows.data(), total);
    }
    for (; s < vectors; ++s) {
        steps[0] = glynn_step(s);
        run_steps<T, 1>(cols.data(), stride, n, steps, rows.data(), total);
    }
    return total * 2.0;
}

template <typename T>
LUMICORDE_KERNEL T ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n) {
    constexpr int K = steps_per_block<T>;
    const std::size_t size = static_cast<std::size_t>(n);
    const std::size_t stride = padded_doubles(size * doubles_per<T>);
    aligned_buffer<double> cols(2 * size * stride);
    copy_columns(A, n, stride, cols.data());
    aligned_buffer<double> rows((K + 1) * stride);

    // The first set of the range is summed from zero, its columns in ascending order.
    double* r = rows.data();
    for (std::size_t x = 0; x < stride; ++x) {
        r[x] = 0.0;
    }
    const std::uint64_t first = start ^ (start >> 1);
    for (int c = 0; c < n; ++c) {
        if ((first >> c) & 1U) {
            add_rows(r, cols.data() + static_cast<std::size_t>(c) * stride, r, stride);
        }
    }
    T p;
    products<1>(r, stride, n, &p);
    T sum = T(0);
    sum = ((n - __builtin_popcountll(first)) % 2 != 0) ? sum - p : sum + p;

    // The largest column never leaves within a range, so the sums are never rebuilt again.
    gray_step steps[K];
    std::uint64_t k = start + 1;
    for (; end - k >= static_cast<std::uint64_t>(K); k += K) {
        for (int b = 0; b < K; ++b) {
            steps[b] = ryser_step(k + static_cast<std::uint64_t>(b), n);
        }
        run_steps<T, K>(cols.data(), stride, n, steps, rows.data(), sum);
    }
    for (; k < end; ++k) {
        steps[0] = ryser_step(k, n);
        run_steps<T, 1>(cols.data(), stride, n, steps, rows.data(), sum);
    }
    return sum;
}
