#include "state/fs_array.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "state/task_threads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

std::optional<std::uint64_t> fs_space_count(int m, int n) {
    // C(total, k) with k the smaller of n and m - 1, so a space of few modes and many photons
    // costs a few steps. c is C(total - k + d, d) after step d. Dividing by g = gcd(c, d) first
    // keeps every step exact without a wider type: d / g divides total - k + d because d divides
    // c (total - k + d).
    const std::uint64_t total = static_cast<std::uint64_t>(m) + static_cast<std::uint64_t>(n) - 1;
    const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(m) - 1,
                                                    static_cast<std::uint64_t>(n));
    std::uint64_t c = 1;
    for (std::uint64_t d = 1; d <= k; ++d) {
        const std::uint64_t g = std::gcd(c, d);
        const std::uint64_t factor = (total - k + d) / (d / g);
        if (__builtin_mul_overflow(c / g, factor, &c)) return std::nullopt;
    }
    return c;
}

fs_array::fs_array(int m, int n) : _m(m), _n(n) {
    _check_shape();
    _count_fs();
}

fs_array::fs_array(int m, int n, const fs_mask& mask) : _m(m), _n(n), _mask(mask) {
    _check_shape();
    _count_fs();
}

fs_array::fs_array(int m, int n, const fs_mask& mask, const std::function<void()>& interrupt)
    : _m(m), _n(n), _mask(mask) {
    _check_shape();
    _count_fs(interrupt);
}

fs_array::fs_array(const fs_array& other) : _m(other._m), _n(other._n), _mask(other._mask) {
    _count_fs();
}

void fs_array::_check_shape() const {
    if (_m < 1) throw std::invalid_argument("fs_array needs at least one mode");
    if (_n < 0) throw std::invalid_argument("fs_array needs a photon count of at least 0");
    // A photon byte is 'A' + mode read as a signed byte, so photons fit in modes 0 to 62 only.
    if (_n > 0 && _m > 63) {
        throw std::invalid_argument("fs_array holds photons in 63 modes at most");
    }
}

namespace {

// 16 photon bytes in one integer, little-endian like the bytes in memory.
__extension__ typedef unsigned __int128 Wide;

// States between two runs of the interrupt hook: a few milliseconds of enumeration or filling.
constexpr std::uint64_t kInterruptStride = std::uint64_t{1} << 18;

// Unmasked records: runs of records that differ from the run's first only in the final photon,
// raised one mode at a time up to the last mode, each written as a copy of the first; the next
// run's first advances in place. N > 0 is the photon count known at compile time, so a copy is
// a few moves instead of a call.
template <int N>
void fill_records(char* rec, int n, int m, std::uint64_t count,
                  const std::function<void()>& interrupt) {
    const std::size_t len = N > 0 ? static_cast<std::size_t>(N) : static_cast<std::size_t>(n);
    const int top = 'A' + m - 1;
    std::memset(rec, 'A', len);
    std::uint64_t i = 1;
    std::uint64_t next_check = kInterruptStride;
    while (i < count) {
        if (interrupt && i >= next_check) {
            interrupt();
            next_check = i + kInterruptStride;
        }
        const int final_photon = rec[len - 1];
        const std::uint64_t run =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(top - final_photon), count - i);
        char* out = rec + len;
        for (std::uint64_t r = 1; r <= run; ++r, out += len) {
            std::memcpy(out, rec, len);
            out[len - 1] = static_cast<char>(final_photon + static_cast<int>(r));
        }
        rec += run * len;
        i += run;
        if (i < count) {
            std::memcpy(rec + len, rec, len);
            rec += len;
            fs_next_photons(rec, static_cast<int>(len), m);
            ++i;
        }
    }
}

// The same for 2 <= N <= 16 photons, with the record held in an integer (photon k in byte k):
// the next record is formed in registers, never read back from the bytes just stored. Records
// come in blocks that share all but the final two photons (b, c), a <= b <= c < m with a the
// block's first; those pairs, in order, are the tail of the pairs of the block with a = 0, added
// to the block's first record from one list. Only between blocks is the highest photon below
// the last mode looked for. A record is stored as a whole word, its spill-over overwritten by
// the record after it; the final block is stored exactly.
template <int N, class Word>
void fill_records_in_word(char* rec, int m, std::uint64_t count,
                          const std::function<void()>& interrupt) {
    static_assert(N >= 2 && N <= static_cast<int>(sizeof(Word)), "the record fits the word");
    // A word's spill-over reaches into the next record only, which is stored after it.
    static_assert(static_cast<int>(sizeof(Word)) <= 2 * N, "the word spills over one record");
    constexpr int kBits = 8 * N;
    const Word ones = [] {
        Word w = 0;
        for (int k = 0; k < N; ++k) w = (w << 8) | 1;
        return w;
    }();
    const Word final_unit = Word{1} << (kBits - 8);
    const Word pair_unit = final_unit | (Word{1} << (kBits - 16));
    const Word prefix_mask = (Word{1} << (kBits - 16)) - 1;
    const unsigned top = 'A' + static_cast<unsigned>(m) - 1;
    // pairs[i]: what the i-th pair (b, c) adds to a record whose final two photons are in mode 0.
    std::vector<Word> pairs;
    pairs.reserve(static_cast<std::size_t>(m) * static_cast<std::size_t>(m + 1) / 2);
    for (int b = 0; b < m; ++b) {
        for (int c = b; c < m; ++c) {
            pairs.push_back(static_cast<Word>(b) * (Word{1} << (kBits - 16)) +
                            static_cast<Word>(c) * final_unit);
        }
    }
    const std::uint64_t all_pairs = pairs.size();
    Word x = ones * 'A';
    std::uint64_t i = 0;
    std::uint64_t next_check = kInterruptStride;
    while (true) {
        if (interrupt && i >= next_check) {
            interrupt();
            next_check = i + kInterruptStride;
        }
        const std::uint64_t a = static_cast<std::uint64_t>(x >> (kBits - 16)) & 0xFFU;
        const std::uint64_t mode = a - 'A';
        // Pairs before the block's first: m + (m - 1) + ... for the modes below a.
        const std::uint64_t first = mode * static_cast<std::uint64_t>(m) - mode * (mode - 1) / 2;
        const Word base = x - static_cast<Word>(mode) * pair_unit;
        const Word* block = pairs.data() + first;
        const std::uint64_t size = all_pairs - first;
        if (size >= count - i) {
            for (std::uint64_t r = 0; r < count - i; ++r, rec += N) {
                const Word y = base + block[r];
                std::memcpy(rec, &y, N);
            }
            return;
        }
        for (std::uint64_t r = 0; r < size; ++r, rec += N) {
            const Word y = base + block[r];
            std::memcpy(rec, &y, sizeof(Word));
        }
        i += size;
        // The highest photon below the last mode, k, before the final two, is raised by one and
        // copied to the end.
        const Word below_top = (x ^ (ones * top)) & prefix_mask;
        if (below_top == 0) return;
        int high = 0;
        if constexpr (sizeof(Word) > 8) {
            const std::uint64_t upper = static_cast<std::uint64_t>(below_top >> 64);
            high = upper != 0 ? 64 + 63 - __builtin_clzll(upper)
                              : 63 - __builtin_clzll(static_cast<std::uint64_t>(below_top));
        } else {
            high = 63 - __builtin_clzll(static_cast<std::uint64_t>(below_top));
        }
        const int k = high / 8;
        const Word raised = ((x >> (8 * k)) & 0xFF) + 1;
        const Word keep = k > 0 ? (Word{1} << (8 * k)) - 1 : 0;
        x = (x & keep) | (raised * ones & ~keep);
    }
}

}  // namespace

void fs_array::_count_fs(const std::function<void()>& interrupt) {
    const std::optional<std::uint64_t> space = fs_space_count(_m, _n);
    if (!space || *space >= fs_npos) {
        throw std::overflow_error(_mask ? "state space too large to enumerate"
                                        : "state space too large: count must stay below npos");
    }
    if (!_mask) {
        _count = *space;
        return;
    }
    std::vector<char> state(static_cast<std::size_t>(_n), 'A');
    std::uint64_t count = 0;
    std::uint64_t seen = 0;
    do {
        if (interrupt && ++seen % kInterruptStride == 0) interrupt();
        if (_mask->_match(state.data(), _n, _m, true)) ++count;
    } while (fs_next_photons(state.data(), _n, _m));
    _count = count;
}

void fs_array::generate() const { generate(std::function<void()>()); }

void fs_array::generate(const std::function<void()>& interrupt) const {
    if (_buffer) return;
    const std::size_t n = static_cast<std::size_t>(_n);
    // Every record is written below; an empty array keeps one zero byte.
    fs_detail::page_vector<char> buffer(std::max<std::size_t>(n * _count, 1));
    buffer[0] = 0;
    if (_count > 0 && n > 0) {
        char* rec = buffer.data();
        if (!_mask) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            switch (_n) {
                case 1: fill_records<1>(rec, _n, _m, _count, interrupt); break;
                case 2: fill_records_in_word<2, std::uint32_t>(rec, _m, _count, interrupt); break;
                case 3: fill_records_in_word<3, std::uint32_t>(rec, _m, _count, interrupt); break;
                case 4: fill_records_in_word<4, std::uint32_t>(rec, _m, _count, interrupt); break;
                case 5: fill_records_in_word<5, std::uint64_t>(rec, _m, _count, interrupt); break;
                case 6: fill_records_in_word<6, std::uint64_t>(rec, _m, _count, interrupt); break;
                case 7: fill_records_in_word<7, std::uint64_t>(rec, _m, _count, interrupt); break;
                case 8: fill_records_in_word<8, std::uint64_t>(rec, _m, _count, interrupt); break;
                case 9: fill_records_in_word<9, Wide>(rec, _m, _count, interrupt); break;
                case 10: fill_records_in_word<10, Wide>(rec, _m, _count, interrupt); break;
                case 11: fill_records_in_word<11, Wide>(rec, _m, _count, interrupt); break;
                case 12: fill_records_in_word<12, Wide>(rec, _m, _count, interrupt); break;
                case 13: fill_records_in_word<13, Wide>(rec, _m, _count, interrupt); break;
                case 14: fill_records_in_word<14, Wide>(rec, _m, _count, interrupt); break;
                case 15: fill_records_in_word<15, Wide>(rec, _m, _count, interrupt); break;
                case 16: fill_records_in_word<16, Wide>(rec, _m, _count, interrupt); break;
                default: fill_records<0>(rec, _n, _m, _count, interrupt); break;
            }
#else
            fill_records<0>(rec, _n, _m, _count, interrupt);
#endif
        } else {
            std::vector<char> state(n, 'A');
            std::uint64_t stored = 0;
            std::uint64_t seen = 0;
            do {
                if (interrupt && ++seen % kInterruptStride == 0) interrupt();
                if (_mask->_match(state.data(), _n, _m, true)) {
                    std::memcpy(rec, state.data(), n);
                    rec += n;
                    ++stored;
                }
            } while (stored < _count && fs_next_photons(state.data(), _n, _m));
        }
    }
    _buffer = std::move(buffer);
}

const char* fs_array::records() const {
    generate();
    return _buffer->data();
}

std::uint64_t fs_array::find_idx(const fockstate& fs) const {
    generate();
    if (fs.m != _m) throw std::invalid_argument("incorrect fock state");
    if (_n == 0) return (fs.n == 0 && _count == 1) ? 0 : fs_npos;
    // An undefined state has no photon bytes to compare: it is in no array.
    if (fs.n != _n || fs.photons == nullptr) return fs_npos;
    const std::size_t n = static_cast<std::size_t>(_n);
    const char* base = _buffer->data();
    std::uint64_t lo = 0;
    std::uint64_t hi = _count;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const int c = std::memcmp(fs.photons, base + mid * n, n);
        if (c == 0) return mid;
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return fs_npos;
}

fs_array::const_iterator fs_array::find(const fockstate& fs) const {
    const std::uint64_t idx = find_idx(fs);
    return idx == fs_npos ? end() : const_iterator(this, static_cast<unsigned long long>(idx));
}

fockstate fs_array::operator[](unsigned long long idx) const {
    if (idx >= _count) throw std::out_of_range("index too large");
    generate();
    return fockstate(_m, _n, _buffer->data() + idx * static_cast<std::uint64_t>(_n), false);
}

namespace {

// One square root per distinct factorial product: a small direct-mapped cache, as a layer's
// states share few distinct products (one per partition of n).
class sqrt_cache {
public:
    double operator()(std::uint64_t f) {
        slot& s = _slots[f % kSlots];
        if (s.key != f) {
            s.key = f;
            s.value = std::sqrt(static_cast<double>(f));
        }
        return s.value;
    }

private:
    static constexpr std::size_t kSlots = 251;
    struct slot {
        std::uint64_t key = 0;  // never a factorial product, so every slot starts empty
        double value = 0.0;
    };
    slot _slots[kSlots];
};

// sqrt(prod_k n_k!) of one record. The product is exact in 64 bits up to 20 photons; past that
// it is taken again in extended precision, whose square root is then rounded once to double.
double sqrt_prodnfact(const char* rec, int n, sqrt_cache& cache) {
    // Branch-free over the bytes: whether a photon continues a run is data, not control flow.
    std::uint64_t f = 1;
    std::uint64_t run = 1;
    bool overflow = false;
    for (int i = 1; i < n; ++i) {
        const std::uint64_t same = rec[i] == rec[i - 1];
        run = same * run + 1;
        overflow |= __builtin_mul_overflow(f, run, &f);
    }
    if (!overflow) return cache(f);
    long double wide = 1.0L;
    for (int i = 1, length = 1; i < n; ++i) {
        length = rec[i] == rec[i - 1] ? length + 1 : 1;
        wide *= length;
    }
    return static_cast<double>(std::sqrt(wide));
}

}  // namespace

namespace {

// Which photons of a record repeat the previous one: bit k - 1 for photon k. N > 0 is the
// photon count known at compile time, so the compares unroll; N = 0 reads n at run time.
template <int N>
inline unsigned repeat_pattern(const char* rec, int n) {
    const int count = N > 0 ? N : n;
    unsigned pattern = 0;
    for (int k = 1; k < count; ++k) {
        pattern |= static_cast<unsigned>(rec[k] == rec[k - 1]) << (k - 1);
    }
    return pattern;
}

// The factorial product depends only on the repeat pattern: n - 1 bits index a table of square
// roots, filled first through the cache of distinct products. Products of up to 17 photons are
// exact in 64 bits.
std::vector<double> sqrt_by_pattern(int n, sqrt_cache& cache) {
    std::vector<double> by_pattern(std::size_t{1} << (n - 1));
    for (std::size_t pattern = 0; pattern < by_pattern.size(); ++pattern) {
        std::uint64_t f = 1;
        for (int k = 0, run = 1; k < n - 1; ++k) {
            run = (pattern >> k) & 1U ? run + 1 : 1;
            f *= static_cast<std::uint64_t>(run);
        }
        by_pattern[pattern] = cache(f);
    }
    return by_pattern;
}

inline void scale(std::complex<double>* c, double s) {
    *c = std::complex<double>(s * c->real(), s * c->imag());
}

// States [begin, end) of the records starting at rec.
template <int N>
void scale_by_pattern(const char* rec, int n, std::uint64_t begin, std::uint64_t end,
                      std::uint64_t count, const double* table, std::complex<double>* coefs) {
    std::uint64_t i = begin;
    rec += begin * static_cast<std::uint64_t>(n);
#if defined(__SSE2__) && !defined(LUMICORDE_FORCE_SCALAR)
    // Up to 17 photons, one compare of the record with itself shifted by a byte gives the whole
    // pattern. It reads 17 bytes from the record's start, so the last records take the loop below.
    const std::uint64_t bytes = static_cast<std::uint64_t>(n);
    const std::uint64_t reach = (17 + bytes - 1) / bytes;
    const std::uint64_t whole = std::min(end, count > reach ? count - reach : 0);
    const unsigned keep = (1U << (n - 1)) - 1;
    for (; i < whole; ++i, rec += n) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + 1));
        const unsigned pattern =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, here))) & keep;
        scale(coefs + i, table[pattern]);
    }
#else
    (void)count;
#endif
    for (; i < end; ++i, rec += n) scale(coefs + i, table[repeat_pattern<N>(rec, n)]);
}

// States per thread below which one more thread costs more than it saves: 490,314 states take
// 40% less time in 3 slices than in one, and less than in 7.
constexpr std::uint64_t kScaleSlice = std::uint64_t{1} << 17;

struct scale_job {
    const char* rec;
    int n;
    std::uint64_t count;
    std::uint64_t share;
    const double* table;
    std::complex<double>* coefs;
};

template <int N>
void scale_slice(const void* context, std::uint64_t t) {
    const scale_job& job = *static_cast<const scale_job*>(context);
    const std::uint64_t begin = std::min(job.count, t * job.share);
    const std::uint64_t end = std::min(job.count, begin + job.share);
    scale_by_pattern<N>(job.rec, job.n, begin, end, job.count, job.table, job.coefs);
}

template <int N>
void norm_coefs_by_pattern(const char* rec, int n, std::uint64_t count, sqrt_cache& cache,
                           std::complex<double>* coefs) {
    const std::vector<double> by_pattern = sqrt_by_pattern(n, cache);
    // A large array is streamed from memory at the rate of one core's loads; slices on several
    // cores share the memory system's bandwidth instead. Each state is scaled alone, so the
    // split changes no bit.
    const std::uint64_t slices =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(fs_detail::task_threads(),
                                                           count / kScaleSlice));
    const std::uint64_t share = (count + slices - 1) / slices;
    const scale_job job{rec, n, count, share, by_pattern.data(), coefs};
    fs_detail::run_tasks(static_cast<unsigned>(slices), slices, scale_slice<N>, &job);
}

}  // namespace

void fs_array::norm_coefs(std::complex<double>* coefs) const {
    generate();
    sqrt_cache cache;
    const char* rec = _buffer->data();
    const int n = _n;
    // The pattern table pays off once the array holds as many states as it has entries.
    if (n >= 2 && n <= 17 && (std::uint64_t{1} << (n - 1)) <= _count) {
        switch (n) {
            case 2: return norm_coefs_by_pattern<2>(rec, n, _count, cache, coefs);
            case 3: return norm_coefs_by_pattern<3>(rec, n, _count, cache, coefs);
            case 4: return norm_coefs_by_pattern<4>(rec, n, _count, cache, coefs);
            case 5: return norm_coefs_by_pattern<5>(rec, n, _count, cache, coefs);
            case 6: return norm_coefs_by_pattern<6>(rec, n, _count, cache, coefs);
            case 7: return norm_coefs_by_pattern<7>(rec, n, _count, cache, coefs);
            case 8: return norm_coefs_by_pattern<8>(rec, n, _count, cache, coefs);
            default: return norm_coefs_by_pattern<0>(rec, n, _count, cache, coefs);
        }
    }
    for (std::uint64_t i = 0; i < _count; ++i, rec += n) {
        const double s = sqrt_prodnfact(rec, n, cache);
        coefs[i] = std::complex<double>(s * coefs[i].real(), s * coefs[i].imag());
    }
}

void fs_array::norm_coefs(std::complex<double>* coefs, std::uint64_t coefs_size) const {
    if (coefs_size < _count) {
        throw std::invalid_argument(
            "coefficient array holds fewer elements than the array has states");
    }
    norm_coefs(coefs);
}

fs_array::const_iterator::const_iterator(const fs_array* array, bool begin)
    : _array(array), _idx(begin ? 0 : array->_count) {
    if (array->_buffer) return;
    _walking = true;
    if (!begin || array->_count == 0) {
        _ended = true;
        return;
    }
    _state.assign(static_cast<std::size_t>(array->_n), 'A');
    _find_next();
}

fs_array::const_iterator::const_iterator(const fs_array* array, unsigned long long idx)
    : const_iterator(array, true) {
    const std::uint64_t target = std::min<std::uint64_t>(idx, array->_count);
    if (!_walking) {
        _idx = target;
        return;
    }
    while (_idx < target) ++*this;
}

void fs_array::const_iterator::_step() {
    if (!fs_next_photons(_state.data(), _array->_n, _array->_m)) _ended = true;
}

void fs_array::const_iterator::_find_next() {
    const std::optional<fs_mask>& mask = _array->_mask;
    if (!mask) return;
    while (!_ended && !mask->_match(_state.data(), _array->_n, _array->_m, true)) _step();
}

fs_array::const_iterator& fs_array::const_iterator::operator++() {
    if (_idx >= _array->_count) return *this;
    ++_idx;
    if (_walking) {
        if (_idx >= _array->_count) {
            _ended = true;
        } else {
            _step();
            _find_next();
        }
    }
    return *this;
}

fockstate fs_array::const_iterator::operator*() const {
    const int m = _array->_m;
    const int n = _array->_n;
    if (_idx >= _array->_count) return fockstate(m, n, nullptr, false);
    if (_walking) {
        // Copying the view gives a state that owns its bytes, as the private state moves on.
        static const char no_photons = 0;
        const fockstate view(m, n, n > 0 ? _state.data() : &no_photons, false);
        return fockstate(view);
    }
    return fockstate(m, n, _array->_buffer->data() + _idx * static_cast<std::uint64_t>(n), false);
}
