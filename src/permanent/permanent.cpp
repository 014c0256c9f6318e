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

// Runs tasks 0 .. tasks - 1 of the driver on at most `workers` threads and adds their sums in task
// order as they arrive. At most `window` finished sums wait to be added, so any number of tasks
// needs bounded memory; the calling thread only adds and polls the interrupt hook.
template <typename T>
class ryser_pool {
   public:
    using sum_type = std::conditional_t<std::is_same_v<T, std::int64_t>, std::uint64_t, T>;

    ryser_pool(const T* A, int n, std::uint64_t tasks)
        : _A(A), _n(n), _tasks(tasks), _total(std::uint64_t{1} << n), _chunk(_total / tasks) {
        // Tasks with an empty range add a zero to a sum that starts at +0 and so stays +0 until the
        // first task that visits a subset: they need not run.
        _first = _chunk == 0 ? _tasks - 1 : _chunk == 1 ? 1 : 0;
        _next = _first;
        _added = _first;
    }

    /// Tasks that visit at least one subset.
    std::uint64_t busy_tasks() const { return _tasks - _first; }

    sum_type run(std::size_t workers, const std::function<void()>& interrupt) {
        _window = std::max<std::size_t>(4 * workers, 16);
        _slots.assign(_window, slot{});
        std::vector<std::thread> threads;
        // Whatever leaves this function (a result, an exception, the interrupt's exception, a
        // thread that could not start) leaves no worker running behind it.
        struct joiner {
            ryser_pool& pool;
            std::vector<std::thread>& threads;
            ~joiner() {
                pool.stop_all();
                for (auto& t : threads) t.join();
            }
        } join_all{*this, threads};
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([this] { work(); });
        }
        sum_type sum = sum_type(0);
        for (std::uint64_t t = _first; t < _tasks; ++t) {
            slot& s = _slots[t % _window];
            std::unique_lock<std::mutex> lock(_mutex);
            while (!s.ready) {
                // Short waits, so that Ctrl-C is seen within milliseconds.
                _result_ready.wait_for(lock, std::chrono::milliseconds(5));
                if (!s.ready && interrupt) {
                    lock.unlock();
                    interrupt();
                    lock.lock();
                }
            }
            if (s.error) {
                std::rethrow_exception(s.error);
            }
            const T value = s.value;
            s.ready = false;
            ++_added;
            lock.unlock();
            // One slot freed: one waiting worker can go on.
            _slot_free.notify_one();
            sum = sum + static_cast<sum_type>(value);
        }
        return sum;
    }

   private:
    struct slot {
        T value = T(0);
        std::exception_ptr error;
        bool ready = false;
    };

    void stop_all() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _stop.store(true);
        _slot_free.notify_all();
    }

    void work() {
        canceller cancel;
        cancel.stop = &_stop;
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _slot_free.wait(lock, [this] {
                return _stopping || _next >= _tasks || _next < _added + _window;
            });
            if (_stopping || _next >= _tasks) {
                return;
            }
            const std::uint64_t t = _next++;
            lock.unlock();
            const std::uint64_t start = t == 0 ? 1 : _chunk * t;
            const std::uint64_t end = t + 1 == _tasks ? _total : _chunk * (t + 1);
            T value = T(0);
            std::exception_ptr error;
            try {
                value = ryser_range_checked(_A, start, end, _n, cancel);
            } catch (const permanent_detail::stopped&) {
                return;
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            slot& s = _slots[t % _window];
            s.value = value;
            s.error = error;
            s.ready = true;
            _result_ready.notify_one();
        }
    }

    const T* _A;
    int _n;
    std::uint64_t _tasks;
    std::uint64_t _total;
    std::uint64_t _chunk;
    std::uint64_t _first;
    std::size_t _window = 0;
    std::vector<slot> _slots;
    std::mutex _mutex;
    std::condition_variable _result_ready;
    std::condition_variable _slot_free;
    std::uint64_t _next;
    std::uint64_t _added;
    bool _stopping = false;
    std::atomic<bool> _stop{false};
};

std::size_t hardware_threads() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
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
    if (n > 63) {
        throw std::invalid_argument("Matrix order should be below 64 for ryser");
    }
    if (n == 0) {
        return T(1);
    }
    const std::uint64_t total = std::uint64_t{1} << n;
    if (n_threads == 1) {
        // One task: no thread to start, the same sum.
        canceller cancel;
        cancel.interrupt = &interrupt;
        return ryser_range_checked(A, 1, total, n, cancel);
    }
    // The split into n_threads chunks and the order of adding their sums fix the bits; how many
    // run at once does not, so no more threads start than the machine runs at once.
    ryser_pool<T> pool(A, n, static_cast<std::uint64_t>(n_threads));
    const std::size_t workers = static_cast<std::size_t>(
        std::min<std::uint64_t>(pool.busy_tasks(), hardware_threads()));
    return static_cast<T>(pool.run(workers, interrupt));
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
        n_threads = static_cast<int>(std::thread::hardware_concurrency());
        if (n_threads == 0) {
            n_threads = 1;
        }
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
