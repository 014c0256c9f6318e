#include "permanent/permanent.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "permanent/aligned_buffer.h"
#include "permanent/simd_kernels.h"

namespace {

using permanent_detail::canceller;
using permanent_detail::chosen_path;

// Ryser's partial sum for integers, in unsigned 64-bit arithmetic: a ring modulo 2^64 like the
// signed arithmetic it stands for, but without the undefined behaviour of signed overflow. The
// order of operations cannot change a result in a ring, so the product runs in four chains.
std::uint64_t ryser_range_integer(const std::int64_t* A, std::uint64_t start, std::uint64_t end,
                                  int n, const canceller& cancel) {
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
    constexpr std::uint64_t steps_per_poll = 8 * permanent_detail::blocks_per_poll;
    for (std::uint64_t k = start; k < end; ++k) {
        if ((k - start) % steps_per_poll == steps_per_poll - 1) {
            cancel.poll();
        }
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

// The range kernel of either element family.
template <typename T>
T ryser_range_checked(const T* A, std::uint64_t start, std::uint64_t end, int n,
                      const canceller& cancel) {
    if (start >= end) {
        return T(0);
    }
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return static_cast<std::int64_t>(ryser_range_integer(A, start, end, n, cancel));
    } else {
        return permanent_detail::ryser_range(A, start, end, n, chosen_path(), cancel);
    }
}

// Ryser's sum cut into aligned blocks of 2^b subset numbers, b = ryser_block_bits(n); block c is
// [max(1, c * 2^b), (c + 1) * 2^b). It walks every subset of columns 0 .. b-1 joined to one fixed
// set of the higher columns, and with entries of one sign its terms cancel down to a b-th
// difference of the row products; so a running sum that starts at a block boundary stays near the
// size of the permanent's own terms. A range that starts elsewhere first sums part of a block,
// whose terms do not cancel, and that far larger value then rounds every later addition of the
// range: cutting [1, 2^n) into thirds cost three to four more digits of the 30 x 30 matrix of ones
// than cutting it into quarters. The blocks depend on n alone and their sums are added in block
// order, so the result is the same for every task count.
//
// The sum of block b, a range of its own (row sums rebuilt from zero at its first set), so that it
// is the same whichever thread walks it.
template <typename T>
T ryser_block_sum(const T* A, int n, int bits, std::uint64_t b, const canceller& cancel) {
    const std::uint64_t start = b == 0 ? 1 : b << bits;
    return ryser_range_checked(A, start, (b + 1) << bits, n, cancel);
}

// Walks the blocks that `next` hands out.
template <typename T>
void ryser_blocks_checked(const T* A, int n, std::atomic<std::uint64_t>& next,
                          std::vector<T>& sums, const canceller& cancel) {
    const int bits = ryser_block_bits(n);
    for (std::uint64_t b = next.fetch_add(1); b < sums.size(); b = next.fetch_add(1)) {
        sums[b] = ryser_block_sum(A, n, bits, b, cancel);
    }
}

// The sum type of the blocks: unsigned for integers, whose wrap-around is then defined.
template <typename T>
using ryser_sum = std::conditional_t<std::is_same_v<T, std::int64_t>, std::uint64_t, T>;

template <typename T>
T add_in_block_order(const std::vector<T>& sums) {
    ryser_sum<T> sum = ryser_sum<T>(0);
    for (const T& s : sums) {
        sum = sum + static_cast<ryser_sum<T>>(s);
    }
    return static_cast<T>(sum);
}

// The blocks one after another on the calling thread, added as they come: the same operations in
// the same order as add_in_block_order, without a slot per block.
template <typename T>
T ryser_blocks_here(const T* A, int n, std::uint64_t blocks,
                    const std::function<void()>& interrupt) {
    canceller cancel;
    cancel.interrupt = &interrupt;
    if constexpr (std::is_same_v<T, std::int64_t>) {
        // Arithmetic modulo 2^64 gives the same sum however the range is cut, so one walk spares
        // each block its own copy of the matrix and its first row sums.
        return ryser_range_checked(A, 1, std::uint64_t{1} << n, n, cancel);
    } else {
        const int bits = ryser_block_bits(n);
        T sum = T(0);
        for (std::uint64_t b = 0; b < blocks; ++b) {
            sum = sum + ryser_block_sum(A, n, bits, b, cancel);
        }
        return sum;
    }
}

// Walks the blocks on `workers` threads, each taking the next block as it finishes one, and adds
// their sums in block order once all have ended. The blocks are few (at most 2^10), so every sum
// has a slot of its own, and the calling thread only waits, polling the interrupt hook: a hand-over
// per block would wake it a thousand times and take a core from the workers.
template <typename T>
class ryser_pool {
   public:
    ryser_pool(const T* A, int n, std::uint64_t blocks) : _matrix(A), _n(n), _sums(blocks) {}

    T run(std::size_t workers, const std::function<void()>& interrupt) {
        std::vector<std::thread> threads;
        // Whatever leaves this function (a result, an exception, the interrupt's exception, a
        // thread that could not start) leaves no worker running behind it.
        struct joiner {
            ryser_pool& pool;
            std::vector<std::thread>& threads;
            ~joiner() {
                pool._stop.store(true);
                for (auto& t : threads) t.join();
            }
        } join_all{*this, threads};
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([this] { work(); });
        }
        std::unique_lock<std::mutex> lock(_mutex);
        while (_finished < workers) {
            // Short waits, so that Ctrl-C is seen within milliseconds.
            _all_done.wait_for(lock, std::chrono::milliseconds(5));
            if (_finished < workers && interrupt) {
                lock.unlock();
                interrupt();
                lock.lock();
            }
        }
        if (_error) {
            std::rethrow_exception(_error);
        }
        return add_in_block_order(_sums);
    }

   private:
    void work() {
        canceller cancel;
        cancel.stop = &_stop;
        std::exception_ptr error;
        try {
            ryser_blocks_checked(_matrix, _n, _next, _sums, cancel);
        } catch (const permanent_detail::stopped&) {
        } catch (...) {
            error = std::current_exception();
            _stop.store(true);
        }
        // The mutex also hands this thread's sums over to the caller, which reads them after it.
        std::lock_guard<std::mutex> lock(_mutex);
        if (error && !_error) {
            _error = error;
        }
        ++_finished;
        _all_done.notify_one();
    }

    const T* _matrix;
    int _n;
    std::vector<T> _sums;
    std::atomic<std::uint64_t> _next{0};
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::condition_variable _all_done;
    std::size_t _finished = 0;
    std::exception_ptr _error;
};

// std::thread::hardware_concurrency asks the system at every call (glibc reads
// /sys/devices/system/cpu/online), which costs a small permanent several times its own work; the
// count is read once, by the first call that may start threads.
std::size_t hardware_threads() {
    static const std::size_t count = [] {
        const unsigned reported = std::thread::hardware_concurrency();
        return reported == 0 ? std::size_t{1} : std::size_t{reported};
    }();
    return count;
}

// Ryser's permanent once A and the task count have passed their checks: the blocks of
// ryser_block_bits(n) on up to `tasks` threads (0: one per hardware thread). The processor count
// is asked only where threads may start.
template <typename T>
T ryser_checked_order(const T* A, int n, std::size_t tasks,
                      const std::function<void()>& interrupt) {
    if (n > 63) {
        throw std::invalid_argument("Matrix order should be below 64 for ryser");
    }
    if (n == 0) {
        return T(1);
    }
    const std::uint64_t blocks = std::uint64_t{1} << (n - ryser_block_bits(n));
    // The blocks and the order of adding their sums fix the bits; how many threads share them does
    // not, so no more threads start than the machine runs at once or than there are blocks.
    std::uint64_t workers = 1;
    if (blocks > 1 && tasks != 1) {
        const std::uint64_t hardware = hardware_threads();
        workers = std::min({tasks == 0 ? hardware : std::uint64_t{tasks}, hardware, blocks});
    }
    if (workers < 2) {
        return ryser_blocks_here(A, n, blocks, interrupt);
    }
    ryser_pool<T> pool(A, n, blocks);
    return pool.run(static_cast<std::size_t>(workers), interrupt);
}

}  // namespace

template <typename T>
T multiply_row(const T* row, int n) {
    return permanent_detail::row_product(row, n, chosen_path());
}

template <typename T>
T permanent_glynn(const T* A, int n, const std::function<void()>& interrupt) {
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
    canceller cancel;
    cancel.interrupt = &interrupt;
    return permanent_detail::glynn(A, n, chosen_path(), cancel);
}

int ryser_block_bits(int n) {
    // Below order 14 the whole sum takes less time than starting and joining a few threads: one
    // block, walked on the calling thread. From 14 to 20, sixteen blocks of 2^(n - 4) subsets, so
    // that the threads of a usual machine share even these. From 20 on, blocks of at least 2^16
    // subsets keep what each block adds (a copy of the matrix, its first row sums, a few single
    // steps at its end, a look at the shared counter) well under a percent of its walk, and up to
    // 2^10 blocks let dozens of threads share them evenly.
    constexpr int first_split_order = 14;
    constexpr int min_split_bits = 4;
    constexpr int min_block_bits = 16;
    constexpr int max_split_bits = 10;
    if (n < first_split_order) {
        return n;
    }
    return n - std::clamp(n - min_block_bits, min_split_bits, max_split_bits);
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
    return ryser_range_checked(A, start, end, n, canceller{});
}

template <typename T>
T permanent_ryser_mt(const T* A, int n, int n_threads, const std::function<void()>& interrupt) {
    check_matrix(A, n);
    if (n_threads < 1) {
        throw std::invalid_argument("n_threads should be at least 1 for ryser");
    }
    return ryser_checked_order(A, n, static_cast<std::size_t>(n_threads), interrupt);
}

template <typename T>
T permanent(const T* A, int n, int n_threads, const std::string& ptype,
            const std::function<void()>& interrupt) {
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
            return permanent_ryser_mt(A, n, n_threads, interrupt);
        } else {
            return permanent_glynn(A, n, interrupt);
        }
    }
    if (n_threads == 0) {
        // One task per hardware thread, counted only where threads may start.
        check_matrix(A, n);
        return ryser_checked_order(A, n, 0, interrupt);
    }
    return permanent_ryser_mt(A, n, n_threads, interrupt);
}

template double multiply_row<double>(const double*, int);
template std::complex<double> multiply_row<std::complex<double>>(const std::complex<double>*, int);
template double permanent_glynn<double>(const double*, int, const std::function<void()>&);
template std::complex<double> permanent_glynn<std::complex<double>>(const std::complex<double>*,
                                                                    int,
                                                                    const std::function<void()>&);
template std::int64_t permanent_ryser_range<std::int64_t>(const std::int64_t*, std::uint64_t,
                                                          std::uint64_t, int);
template double permanent_ryser_range<double>(const double*, std::uint64_t, std::uint64_t, int);
template std::complex<double> permanent_ryser_range<std::complex<double>>(
    const std::complex<double>*, std::uint64_t, std::uint64_t, int);
template std::int64_t permanent_ryser_mt<std::int64_t>(const std::int64_t*, int, int,
                                                       const std::function<void()>&);
template double permanent_ryser_mt<double>(const double*, int, int, const std::function<void()>&);
template std::complex<double> permanent_ryser_mt<std::complex<double>>(
    const std::complex<double>*, int, int, const std::function<void()>&);
template std::int64_t permanent<std::int64_t>(const std::int64_t*, int, int, const std::string&,
                                              const std::function<void()>&);
template double permanent<double>(const double*, int, int, const std::string&,
                                  const std::function<void()>&);
template std::complex<double> permanent<std::complex<double>>(const std::complex<double>*, int, int,
                                                              const std::string&,
                                                              const std::function<void()>&);
