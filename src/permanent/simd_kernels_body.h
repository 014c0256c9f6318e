// Kernel bodies shared by every instruction set. No include guard on purpose: simd_kernels.cpp
// includes this file once per instruction set, inside a namespace that defines `ops` (a vector of
// four doubles and its operations), `steps_per_block`, `sub_groups` and `wide_kernels`, and with
// LUMICORDE_KERNEL set to that set's function attribute, so the same source yields the vector
// paths and their scalar twin. Where `wide_kernels` is true for complex numbers the namespace also
// defines `wide_steps`, their blocks of steps on 512-bit registers.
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

// Products of single values. For complex numbers std::complex's own multiplication, with its
// recovery of infinities, but never fused: where fused multiply-adds exist, GCC turns the plain
// formula of a complex product into one whatever -ffp-contract says.
LUMICORDE_KERNEL inline double times(double a, double b) { return a * b; }
LUMICORDE_KERNEL inline std::complex<double> times(std::complex<double> a, std::complex<double> b) {
    return ops::complex_times(a, b);
}

LUMICORDE_KERNEL inline void add_rows(const double* a, const double* b, double* out,
                                      std::size_t stride) {
    for (std::size_t x = 0; x < stride; x += 4) {
        ops::store(out + x, ops::add(ops::load(a + x), ops::load(b + x)));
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
        std::complex<double> p = times(std::complex<double>(l[0], l[1]), std::complex<double>(l[2], l[3]));
        if (n % 2 == 1) {
            p = times(p, std::complex<double>(row[2 * (n - 1)], row[2 * (n - 1) + 1]));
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

// Copies the row-major rows x columns matrix A column by column into cols (see the layout above),
// padding with zeros, followed by the negated columns (2 columns in all).
template <typename T>
LUMICORDE_KERNEL void copy_columns(const T* A, std::size_t rows, std::size_t columns,
                                   std::size_t stride, double* cols) {
    for (std::size_t j = 0; j < columns; ++j) {
        double* col = cols + j * stride;
        double* negated = col + columns * stride;
        for (std::size_t i = 0; i < rows; ++i) {
            put(col + i * doubles_per<T>, A[i * columns + j]);
        }
        for (std::size_t x = rows * doubles_per<T>; x < stride; ++x) {
            col[x] = 0.0;
        }
        for (std::size_t x = 0; x < stride; ++x) {
            negated[x] = -col[x];
        }
    }
}

template <typename T>
LUMICORDE_KERNEL void copy_columns(const T* A, int n, std::size_t stride, double* cols) {
    const std::size_t size = static_cast<std::size_t>(n);
    copy_columns(A, size, size, stride, cols);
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
            p[k] = times(std::complex<double>(l[0], l[1]), std::complex<double>(l[2], l[3]));
            if (has_tail) {
                p[k] = times(p[k], std::complex<double>(tail[0], tail[1]));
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
            p[k] = times(std::complex<double>(r[h], i[h]), std::complex<double>(r[2 + h], i[2 + h]));
            if (has_tail) {
                p[k] = times(p[k], std::complex<double>(tail[0], tail[1]));
            }
        }
    }
    add_terms<std::complex<double>, K>(p, steps[0].negative, total);
}

// Defined only where wide_kernels<std::complex<double>> is true: the steps of apply_steps_paired
// (K a multiple of four) with four steps' chains in each register.
template <int K>
LUMICORDE_KERNEL void wide_steps(const double* cols, std::size_t stride, int n,
                                 const gray_step* steps, double* rows, std::complex<double>& total);

template <typename T, int K>
LUMICORDE_KERNEL inline void run_steps(const double* cols, std::size_t stride, int n,
                                       const gray_step* steps, double* rows, T& total) {
    if constexpr (wide_kernels<T> && K % 4 == 0) {
        if (n >= 2) {
            wide_steps<K>(cols, stride, n, steps, rows, total);
            return;
        }
    }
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

template <typename T>
LUMICORDE_KERNEL T glynn(const T* A, int n, const canceller& cancel) {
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
    std::uint64_t blocks = 0;
    for (; vectors - s >= static_cast<std::uint64_t>(K); s += K) {
        if (++blocks % blocks_per_poll == 0) {
            cancel.poll();
        }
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
LUMICORDE_KERNEL T ryser_range(const T* A, std::uint64_t start, std::uint64_t end, int n,
                               const canceller& cancel) {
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
    std::uint64_t blocks = 0;
    for (; end - k >= static_cast<std::uint64_t>(K); k += K) {
        if (++blocks % blocks_per_poll == 0) {
            cancel.poll();
        }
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

// Sub-permanents. Every step needs the prefix products and the running suffix product of all
// n + 1 half row sums, two chains of dependent multiplications as long as the matrix is high. So
// here the vector lanes hold consecutive steps instead of consecutive rows: a block of 4 G steps
// first forms each step's sums in the row layout above (slot k + 1 of rows), turns them by 4 x 4
// transposes into lane form (row i of group g: the four steps' values of row i; complex values as
// a vector of real and one of imaginary parts), runs the chains for all its steps at once, and
// turns the terms back to add them into the totals step by step. Each lane performs exactly the
// operations of one step on its own; only where the terms go differs.

// The terms of one step whose half row sums are `sums` (row layout), in the order of the scalar
// steps: the prefix products from 1, then the running suffix product from v_n, added into acc
// (row layout, as T). The first term (all signs +) is stored instead of added.
template <typename T>
LUMICORDE_KERNEL void sub_terms_one(const double* sums, int n, bool negative, bool first,
                                    T* prefix, T* acc) {
    const T* v = reinterpret_cast<const T*>(sums);
    const std::size_t last = static_cast<std::size_t>(n);
    T running = T(1);
    for (std::size_t i = 0; i <= last; ++i) {
        running = times(running, v[i]);
        prefix[i] = running;
    }
    T F = v[last];
    if (first) {
        acc[last] = prefix[last - 1];
        for (std::size_t r = last - 1; r >= 1; --r) {
            acc[r] = times(F, prefix[r - 1]);
            F = times(F, v[r]);
        }
        acc[0] = F;
        return;
    }
    if (negative) {
        F = -F;
        acc[last] = acc[last] - prefix[last - 1];
    } else {
        acc[last] = acc[last] + prefix[last - 1];
    }
    for (std::size_t r = last - 1; r >= 1; --r) {
        acc[r] = acc[r] + times(F, prefix[r - 1]);
        F = times(F, v[r]);
    }
    acc[0] = acc[0] + F;
}

// Lane-form products of doubles (one vector per row and group) and of complex numbers (a real
// and an imaginary vector): the plain formula, the bits of std::complex wherever it gives no NaN.
template <typename T>
struct lane_value;
template <>
struct lane_value<double> {
    typename ops::vec x;
    LUMICORDE_KERNEL static lane_value load(const double* p) { return {ops::load(p)}; }
    LUMICORDE_KERNEL void store(double* p) const { ops::store(p, x); }
    LUMICORDE_KERNEL lane_value operator*(const lane_value& b) const { return {ops::mul(x, b.x)}; }
    LUMICORDE_KERNEL lane_value scaled(typename ops::vec s) const { return {ops::mul(x, s)}; }
    LUMICORDE_KERNEL typename ops::vec nan_flags(typename ops::vec flags) const { return flags; }
};
template <>
struct lane_value<std::complex<double>> {
    typename ops::vec re;
    typename ops::vec im;
    LUMICORDE_KERNEL static lane_value load(const double* p) {
        return {ops::load(p), ops::load(p + 4)};
    }
    LUMICORDE_KERNEL void store(double* p) const {
        ops::store(p, re);
        ops::store(p + 4, im);
    }
    LUMICORDE_KERNEL lane_value operator*(const lane_value& b) const {
        return {ops::sub(ops::mul(re, b.re), ops::mul(im, b.im)),
                ops::add(ops::mul(re, b.im), ops::mul(im, b.re))};
    }
    LUMICORDE_KERNEL lane_value scaled(typename ops::vec s) const {
        return {ops::mul(re, s), ops::mul(im, s)};
    }
    LUMICORDE_KERNEL typename ops::vec nan_flags(typename ops::vec flags) const {
        return ops::nan_flags(ops::nan_flags(flags, re), im);
    }
};

// Lane-form buffers: row i, group g at lanes + (i * G + g) * 4 * doubles_per<T>.
template <typename T, int G>
constexpr std::size_t lane_doubles = static_cast<std::size_t>(G) * 4 * doubles_per<T>;

// One block of 4 G steps; see above. Signs of the terms: lane m of the block's steps is negative
// when m is even exactly if the first step is, as every step flips the sign; multiplying by -1.0
// is the exact negation of the scalar steps, and x + (-y) is exactly x - y.
template <typename T, int G>
LUMICORDE_KERNEL void sub_block(const double* cols, std::size_t stride, int n,
                                const gray_step* steps, double* rows, double* v, double* p,
                                double* t, T* prefix, double* acc) {
    constexpr int K = 4 * G;
    constexpr std::size_t dp = doubles_per<T>;
    constexpr std::size_t ld = lane_doubles<T, G>;
    using lane = lane_value<T>;
    const std::size_t last = static_cast<std::size_t>(n);
    const double* col[K];
    step_columns<K>(cols, stride, n, steps, col);
    for (std::size_t x = 0; x < stride; x += 4) {
        store_step_sums<K>(col, x, stride, rows);
    }
    // Row layout to lane form: doubles give four rows per vector, complex numbers two.
    for (std::size_t x = 0; x < stride; x += 4) {
        const std::size_t row = x / dp;
        for (int g = 0; g < G; ++g) {
            const double* slot = rows + static_cast<std::size_t>(4 * g + 1) * stride + x;
            typename ops::vec q[4] = {ops::load(slot), ops::load(slot + stride),
                                      ops::load(slot + 2 * stride), ops::load(slot + 3 * stride)};
            ops::transpose(q[0], q[1], q[2], q[3]);
            double* to = v + row * ld + static_cast<std::size_t>(g) * 4 * dp;
            for (int m = 0; m < 4; ++m) {
                ops::store(to + (m / static_cast<int>(dp)) * ld + (m % static_cast<int>(dp)) * 4,
                           q[m]);
            }
        }
    }
    alignas(32) static const double sign_first_negative[4] = {-1.0, 1.0, -1.0, 1.0};
    alignas(32) static const double sign_first_positive[4] = {1.0, -1.0, 1.0, -1.0};
    const typename ops::vec sign =
        ops::load(steps[0].negative ? sign_first_negative : sign_first_positive);
    alignas(32) static const double ones[8] = {1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0};
    lane P[G];
    for (int g = 0; g < G; ++g) P[g] = lane::load(ones);
    for (std::size_t i = 0; i <= last; ++i) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const std::size_t at = i * ld + static_cast<std::size_t>(g) * 4 * dp;
            P[g] = P[g] * lane::load(v + at);
            P[g].store(p + at);
        }
    }
    typename ops::vec flags = ops::load(ones + 4);
    lane F[G];
    for (int g = 0; g < G; ++g) {
        const std::size_t gat = static_cast<std::size_t>(g) * 4 * dp;
        F[g] = lane::load(v + last * ld + gat).scaled(sign);
        const lane term = lane::load(p + (last - 1) * ld + gat).scaled(sign);
        flags = term.nan_flags(flags);
        term.store(t + last * ld + gat);
    }
    for (std::size_t r = last - 1; r >= 1; --r) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const std::size_t gat = static_cast<std::size_t>(g) * 4 * dp;
            const lane term = F[g] * lane::load(p + (r - 1) * ld + gat);
            flags = term.nan_flags(flags);
            term.store(t + r * ld + gat);
            F[g] = F[g] * lane::load(v + r * ld + gat);
        }
    }
    for (int g = 0; g < G; ++g) {
        flags = F[g].nan_flags(flags);
        F[g].store(t + static_cast<std::size_t>(g) * 4 * dp);
    }
    if (ops::any(flags)) {
        // The plain formula gave a NaN, where std::complex may recover an infinity: the scalar
        // steps, from the same sums, decide.
        for (int k = 0; k < K; ++k) {
            sub_terms_one(rows + static_cast<std::size_t>(k + 1) * stride, n, steps[k].negative,
                          false, prefix, reinterpret_cast<T*>(acc));
        }
        return;
    }
    // Lane form back to the row layout, the terms added step by step.
    for (std::size_t x = 0; x < stride; x += 4) {
        const std::size_t row = x / dp;
        typename ops::vec sum = ops::load(acc + x);
        for (int g = 0; g < G; ++g) {
            const double* from = t + row * ld + static_cast<std::size_t>(g) * 4 * dp;
            typename ops::vec q[4];
            for (int m = 0; m < 4; ++m) {
                q[m] = ops::load(from + (m / static_cast<int>(dp)) * ld +
                                 (m % static_cast<int>(dp)) * 4);
            }
            ops::transpose(q[0], q[1], q[2], q[3]);
            for (int m = 0; m < 4; ++m) sum = ops::add(sum, q[m]);
        }
        ops::store(acc + x, sum);
    }
}

template <typename T>
LUMICORDE_KERNEL void sub_permanents(const T* A, int n, T* out, const canceller& cancel) {
    constexpr int G = sub_groups;
    constexpr int K = 4 * G;
    constexpr std::size_t dp = doubles_per<T>;
    const std::size_t columns = static_cast<std::size_t>(n);
    const std::size_t height = columns + 1;
    const std::size_t stride = padded_doubles(height * dp);
    aligned_buffer<double> cols(2 * columns * stride);
    copy_columns(A, height, columns, stride, cols.data());
    aligned_buffer<double> rows((K + 1) * stride);
    aligned_buffer<double> acc(stride);
    const std::size_t lanes = stride / dp * lane_doubles<T, G>;
    aligned_buffer<double> v(lanes);
    aligned_buffer<double> p(lanes);
    aligned_buffer<double> t(lanes);
    aligned_buffer<T> prefix(height);
    // The padding rows stay zero in lane form; their terms are never read.
    for (std::size_t x = 0; x < lanes; ++x) {
        v[x] = 0.0;
        p[x] = 0.0;
        t[x] = 0.0;
    }
    for (std::size_t x = 0; x < stride; ++x) {
        acc[x] = 0.0;
    }

    // Half row sums, each added from left to right.
    double* sums = rows.data();
    for (std::size_t i = 0; i < height; ++i) {
        const T* row = A + i * columns;
        T sum = row[0];
        for (std::size_t j = 1; j < columns; ++j) {
            sum = sum + row[j];
        }
        put(sums + i * dp, sum * 0.5);
    }
    for (std::size_t x = height * dp; x < stride; ++x) {
        sums[x] = 0.0;
    }
    T* totals = reinterpret_cast<T*>(acc.data());
    sub_terms_one(sums, n, false, true, prefix.data(), totals);

    const std::uint64_t vectors = std::uint64_t{1} << (n - 1);
    gray_step steps[K];
    std::uint64_t s = 1;
    std::uint64_t blocks = 0;
    for (; vectors - s >= static_cast<std::uint64_t>(K); s += K) {
        if (++blocks % blocks_per_poll == 0) {
            cancel.poll();
        }
        for (int k = 0; k < K; ++k) {
            steps[k] = glynn_step(s + static_cast<std::uint64_t>(k));
        }
        sub_block<T, G>(cols.data(), stride, n, steps, rows.data(), v.data(), p.data(), t.data(),
                        prefix.data(), acc.data());
    }
    const std::size_t negatives = columns * stride;
    for (; s < vectors; ++s) {
        const gray_step step = glynn_step(s);
        const double* col = cols.data() + static_cast<std::size_t>(step.column) * stride +
                            (step.minus ? negatives : 0);
        add_rows(sums, col, sums, stride);
        sub_terms_one(sums, n, step.negative, false, prefix.data(), totals);
    }
    for (std::size_t r = 0; r < height; ++r) {
        out[r] = totals[r] * 2.0;
    }
}
