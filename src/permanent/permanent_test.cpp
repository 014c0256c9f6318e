#include "permanent/permanent.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "permanent/brute_force_testing.h"
#include "permanent/reference_kernels_testing.h"
#include "permanent/sub_permanents.h"

namespace {

using reference::brute_force_permanent;
using reference::magnitude;

using cx = std::complex<double>;

template <typename T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every way of reaching each kernel, so that one test body covers them all.
template <typename T>
std::vector<T> all_paths(const T* a, int n) {
    std::vector<T> out;
    if constexpr (!std::is_same_v<T, std::int64_t>) {
        out.push_back(permanent_glynn(a, n));
        out.push_back(permanent(a, n, 1, ""));
        out.push_back(permanent(a, n, 5, "glynn"));
    }
    for (int tasks : {1, 2, 3, 7, 40}) {
        out.push_back(permanent_ryser_mt(a, n, tasks));
    }
    out.push_back(permanent(a, n, 0, ""));
    out.push_back(permanent(a, n, 1, "ryser"));
    return out;
}

struct interrupted_call {};

// The test hook: throws on its third call, and counts calls from other threads than the caller's.
int hook_calls = 0;
std::atomic<int> foreign_calls{0};
std::function<void()> hook_for(std::thread::id caller) {
    return [caller] {
        if (std::this_thread::get_id() != caller) {
            ++foreign_calls;
            return;
        }
        if (++hook_calls == 3) throw interrupted_call();
    };
}

template <typename T>
class PermanentTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<std::int64_t, double, cx>;
TYPED_TEST_SUITE(PermanentTest, ElementTypes, );

TYPED_TEST(PermanentTest, TwoByTwoIsExactlyTenEverywhere) {
    const TypeParam a[] = {1, 2, 3, 4};
    for (TypeParam p : all_paths(a, 2)) {
        EXPECT_EQ(p, TypeParam(10));
    }
}

TYPED_TEST(PermanentTest, OneByOneIsItsElement) {
    const TypeParam a[] = {TypeParam(-7)};
    for (TypeParam p : all_paths(a, 1)) {
        EXPECT_EQ(p, TypeParam(-7));
    }
}

TYPED_TEST(PermanentTest, EmptyMatrixIsOneWithoutReading) {
    // A valid pointer to nothing: any read would trip the sanitizers' bounds checks.
    std::vector<TypeParam> none;
    none.reserve(1);
    const TypeParam* a = none.data() != nullptr ? none.data() : reinterpret_cast<TypeParam*>(&none);
    for (TypeParam p : all_paths(a, 0)) {
        EXPECT_EQ(p, TypeParam(1));
    }
}

TYPED_TEST(PermanentTest, IdentityZeroRowAndOnes) {
    for (int n = 1; n <= 9; ++n) {
        const std::size_t size = static_cast<std::size_t>(n);
        std::vector<TypeParam> identity(size * size, TypeParam(0));
        for (std::size_t i = 0; i < size; ++i) identity[i * size + i] = TypeParam(1);
        std::vector<TypeParam> ones(size * size, TypeParam(1));
        std::vector<TypeParam> zero_row(size * size, TypeParam(3));
        for (std::size_t j = 0; j < size; ++j) zero_row[(size / 2) * size + j] = TypeParam(0);
        std::int64_t factorial = 1;
        for (int i = 2; i <= n; ++i) factorial *= i;
        for (TypeParam p : all_paths(identity.data(), n)) EXPECT_EQ(p, TypeParam(1)) << n;
        for (TypeParam p : all_paths(ones.data(), n)) {
            EXPECT_EQ(p, TypeParam(static_cast<double>(factorial))) << n;
        }
        for (TypeParam p : all_paths(zero_row.data(), n)) EXPECT_EQ(p, TypeParam(0)) << n;
    }
}

TEST(PermanentTest, ComplexCancellationIsExact) {
    const cx a[] = {{1, 0}, {0, 1}, {0, 1}, {1, 0}};
    EXPECT_EQ(permanent_glynn(a, 2), cx(0));
    EXPECT_EQ(permanent_ryser_mt(a, 2, 1), cx(0));
}

TYPED_TEST(PermanentTest, AgreesWithBruteForce) {
    std::mt19937_64 gen(5);
    for (int n = 2; n <= 8; ++n) {
        std::vector<TypeParam> a(static_cast<std::size_t>(n * n));
        for (auto& x : a) {
            if constexpr (std::is_same_v<TypeParam, std::int64_t>) {
                x = std::uniform_int_distribution<std::int64_t>(-9, 9)(gen);
            } else {
                std::uniform_real_distribution<double> d(-1.0, 1.0);
                x = TypeParam(d(gen)) + TypeParam(d(gen)) * TypeParam(0.5);
            }
        }
        const TypeParam expected = brute_force_permanent(a, n);
        for (TypeParam p : all_paths(a.data(), n)) {
            if constexpr (std::is_same_v<TypeParam, std::int64_t>) {
                EXPECT_EQ(p, expected) << n;
            } else {
                EXPECT_LE(magnitude(p - expected), 1e-12 * (1 + magnitude(expected))) << n;
            }
        }
    }
}

TEST(PermanentTest, IntegersWrapModuloTwoToThe64) {
    // Every entry 2^32 + 1: the permanent of the 3 x 3 matrix is 6 (2^32 + 1)^3, which wraps to
    // 6 (3 * 2^32 + 1) modulo 2^64.
    const std::int64_t big = (std::int64_t{1} << 32) + 1;
    const std::vector<std::int64_t> a(9, big);
    const std::uint64_t expected = 6 * (3 * (std::uint64_t{1} << 32) + 1);
    for (std::int64_t p : all_paths(a.data(), 3)) {
        EXPECT_EQ(static_cast<std::uint64_t>(p), expected);
    }
    // The extremes of the range do not trap either.
    const std::int64_t edge[] = {INT64_MIN, INT64_MAX, INT64_MAX, INT64_MIN};
    const std::uint64_t square = static_cast<std::uint64_t>(INT64_MIN) *
                                 static_cast<std::uint64_t>(INT64_MIN);
    const std::uint64_t cross = static_cast<std::uint64_t>(INT64_MAX) *
                                static_cast<std::uint64_t>(INT64_MAX);
    for (std::int64_t p : all_paths(edge, 2)) {
        EXPECT_EQ(static_cast<std::uint64_t>(p), square + cross);
    }
}

TEST(PermanentTest, MoreTasksThanSubsets) {
    const double a[] = {1, 2, 3, 4};
    EXPECT_EQ(permanent_ryser_mt(a, 2, 8), 10.0);
    EXPECT_EQ(permanent_ryser_range(a, 0, 4, 2), 10.0);
    EXPECT_EQ(permanent_ryser_range(a, 1, 0, 2), 0.0);
}

// The blocks depend on n alone: every task count, far more than hardware threads included, gives
// the bits of the blocks summed one after another, at orders of one block, of 16 and of 32.
TYPED_TEST(PermanentTest, EveryTaskCountGivesTheSameBits) {
    const std::int64_t exact[] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    EXPECT_EQ(permanent_ryser_mt(exact, 3, 100000), 463);
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int n : {10, 15, 17, 20, 21}) {
        std::vector<TypeParam> a(static_cast<std::size_t>(n * n));
        for (auto& x : a) {
            if constexpr (std::is_same_v<TypeParam, std::int64_t>) {
                x = std::uniform_int_distribution<std::int64_t>(-1000, 1000)(gen);
            } else {
                x = TypeParam(d(gen)) + TypeParam(d(gen)) * TypeParam(0.5);
            }
        }
        const TypeParam expected = reference::ryser_mt(a.data(), n);
        std::vector<int> counts(64);
        std::iota(counts.begin(), counts.end(), 1);
        counts.insert(counts.end(), {100, 1000, 5000});
        for (int tasks : counts) {
            EXPECT_TRUE(same_bits(permanent_ryser_mt(a.data(), n, tasks), expected))
                << "n=" << n << " tasks=" << tasks;
        }
    }
}

int process_threads() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

// Any task count gives the bits of one thread, so only the threads themselves show that the
// blocks are shared out: while the call waits, the process holds more threads than before it.
TEST(PermanentTest, RyserSharesTheBlocksOutToWorkerThreads) {
    if (std::thread::hardware_concurrency() < 2 || process_threads() == 0) {
        GTEST_SKIP() << "one hardware thread, or no /proc";
    }
    struct seen {};
    struct unseen {};
    // A runtime may start a thread of its own with the process's second one (ThreadSanitizer
    // does): one started and ended first has it counted before the call.
    std::thread([] {}).join();
    const int before = process_threads();
    int calls = 0;
    const std::function<void()> hook = [&] {
        if (process_threads() > before) throw seen();
        if (++calls == 400) throw unseen();
    };
    const int n = 34;
    const std::vector<double> ones(static_cast<std::size_t>(n * n), 1.0);
    EXPECT_THROW(permanent(ones.data(), n, 4, "ryser", hook), seen);
    EXPECT_EQ(process_threads(), before);
}

// One block below order 14, whose whole sum costs about what starting threads does; from 14 on at
// least 16 blocks, so that the threads of a machine share the smaller orders too, and at most 2^10,
// of at least 2^16 subsets once the order allows it. Boundaries are multiples of the block size.
TEST(PermanentTest, RyserBlocksAreFewEnoughToShareAndEnoughFromOrderFourteen) {
    for (int n = 1; n <= 63; ++n) {
        const int bits = ryser_block_bits(n);
        if (n < 14) {
            EXPECT_EQ(bits, n) << n;
            continue;
        }
        EXPECT_GE(n - bits, 4) << n;
        EXPECT_LE(n - bits, 10) << n;
        EXPECT_GE(bits, std::min(n - 4, 16)) << n;
        if (n > 14) {
            EXPECT_GE(bits, ryser_block_bits(n - 1)) << n;
        }
    }
}

// Read system calls of this thread so far, or -1 where the kernel does not count them.
long long thread_read_calls() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") return value;
    }
    return -1;
}

// Asking the platform for its processor count reads a file (glibc's), which costs a 6 x 6
// permanent several times its own work: a call that starts no thread reads nothing, whatever
// n_threads it names. Measured in a fresh process, where no earlier call has counted the
// processors: the first calls of a process are the ones that must not ask.
TEST(PermanentTest, CallsThatStartNoThreadReadNothing) {
    if (thread_read_calls() < 0) {
        GTEST_SKIP() << "no /proc/thread-self/io";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto calls = [] {
        const std::vector<std::int64_t> small_int(36, 2);
        const std::vector<double> small(36, 0.5);
        const std::vector<cx> order13(13 * 13, cx(0.25, 0.125));
        const long long first = thread_read_calls();
        const long long one_look = thread_read_calls() - first;
        const long long before = thread_read_calls();
        for (int k = 0; k < 50; ++k) {
            permanent(small_int.data(), 6, 1, "");
            permanent(small_int.data(), 6, 0, "");
            permanent(small.data(), 6, 0, "");
            permanent(small.data(), 6, 8, "ryser");
            permanent(order13.data(), 13, 0, "");
            permanent_ryser_mt(order13.data(), 13, 64);
        }
        const long long reads = thread_read_calls() - before - one_look;
        std::fprintf(stderr, "%lld reads", reads);
        std::exit(reads <= 0 ? 0 : 1);
    };
    EXPECT_EXIT(calls(), ::testing::ExitedWithCode(0), "reads");
}

// Entries of one sign are Ryser's worst case; splitting the subsets at a point that is not a
// multiple of a large power of two used to lose digits there (three tasks at order 20: 1.5e-4
// against 2.5e-7 for one task). Every task count is now as accurate as the single walk.
TEST(PermanentTest, TaskCountDoesNotCostDigits) {
    const int n = 20;
    const std::vector<double> ones(static_cast<std::size_t>(n * n), 1.0);
    const double exact = 2432902008176640000.0;  // 20!, exactly representable
    for (int tasks : {1, 3, 4, 6, 7, 12, 24}) {
        const double got = permanent_ryser_mt(ones.data(), n, tasks);
        EXPECT_LT(std::abs(got - exact) / exact, 1e-6) << tasks;
    }
}

// Every long kernel runs the hook on the calling thread only, and lets its exception through
// after its workers have stopped.
TYPED_TEST(PermanentTest, InterruptHookStopsEveryKernel) {
    const int n = 34;
    const std::vector<TypeParam> a(static_cast<std::size_t>(n * n), TypeParam(1));
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::function<void()>> calls;
    if constexpr (!std::is_same_v<TypeParam, std::int64_t>) {
        calls.push_back([&, n] { permanent(a.data(), n, 1, "", hook_for(caller)); });
        calls.push_back([&, n] {
            std::vector<TypeParam> out(static_cast<std::size_t>(n));
            sub_permanents(a.data(), n - 1, out.data(), hook_for(caller));
        });
    }
    calls.push_back([&, n] { permanent(a.data(), n, 1, "ryser", hook_for(caller)); });
    calls.push_back([&, n] { permanent(a.data(), n, 4, "ryser", hook_for(caller)); });
    calls.push_back([&, n] { permanent(a.data(), n, 3000, "ryser", hook_for(caller)); });
    for (std::size_t c = 0; c < calls.size(); ++c) {
        hook_calls = 0;
        foreign_calls = 0;
        EXPECT_THROW(calls[c](), interrupted_call) << c;
        EXPECT_EQ(hook_calls, 3) << c;
        EXPECT_EQ(foreign_calls, 0) << c;
    }
}

TEST(PermanentTest, Dec2idxarrCases) {
    int idx[8] = {};
    int delta = 99;
    EXPECT_EQ(dec2idxarr(idx, delta, 0b1011, 0), 3);
    EXPECT_EQ(delta, 0);
    EXPECT_EQ((std::vector<int>(idx, idx + 3)), (std::vector<int>{0, 1, 3}));
    // The largest column left: the list is rebuilt.
    EXPECT_EQ(dec2idxarr(idx, delta, 0b0011, 3), 2);
    EXPECT_EQ(delta, 0);
    // A column joins inside the list, above it, and one leaves from inside.
    int list[8] = {1, 3};
    EXPECT_EQ(dec2idxarr(list, delta, 0b1011, 2), 3);
    EXPECT_EQ(delta, 1);
    EXPECT_EQ((std::vector<int>(list, list + 3)), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(dec2idxarr(list, delta, 0b11011, 3), 4);
    EXPECT_EQ(delta, 5);
    EXPECT_EQ((std::vector<int>(list, list + 4)), (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(dec2idxarr(list, delta, 0b11001, 4), 3);
    EXPECT_EQ(delta, -2);
    EXPECT_EQ((std::vector<int>(list, list + 3)), (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(dec2idxarr(list, delta, 1ULL << 63 | 0b11001, 3), 4);
    EXPECT_EQ(delta, 64);
    EXPECT_EQ(list[3], 63);
}

TEST(PermanentTest, SelectorFollowsTheChoiceTable) {
    std::mt19937_64 gen(8);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    const int n = 11;
    std::vector<double> a(static_cast<std::size_t>(n * n));
    for (auto& x : a) x = d(gen);
    const double glynn = permanent_glynn(a.data(), n);
    auto ryser = [&](int tasks) { return permanent_ryser_mt(a.data(), n, tasks); };
    // The kernels must differ in their last bits for the table to be told apart.
    ASSERT_FALSE(same_bits(glynn, ryser(1)));
    ASSERT_FALSE(same_bits(glynn, ryser(3)));
    const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    struct row {
        int n_threads;
        std::string ptype;
        int tasks;  // 0 for Glynn
    };
    const row table[] = {{1, "", 0},      {2, "", 0},       {3, "", 3},
                         {0, "", hardware}, {5, "glynn", 0},  {1, "ryser", 1},
                         {2, "Glynn", 2}, {0, "glynn", 0},  {7, "x", 7}};
    for (const row& r : table) {
        const double expected = r.tasks == 0 ? glynn : ryser(r.tasks);
        EXPECT_TRUE(same_bits(permanent(a.data(), n, r.n_threads, r.ptype), expected))
            << r.n_threads << " '" << r.ptype << "'";
    }
}

TEST(PermanentTest, IntegersTakeRyserWithTheDefaults) {
    const std::int64_t a[] = {1, 2, 3, 4};
    EXPECT_EQ(permanent(a, 2, 1, ""), 10);
    EXPECT_EQ(permanent(a, 2, 2, ""), 10);
    EXPECT_EQ(permanent(a, 2, 0, "ryser"), 10);
}

void expect_invalid(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(PermanentTest, ErrorsNameTheirCause) {
    const double* null = nullptr;
    const double a[4] = {1, 2, 3, 4};
    const std::int64_t ints[4] = {1, 2, 3, 4};
    expect_invalid([&] { permanent(null, 2, 1, ""); }, "A is null");
    expect_invalid([&] { permanent(null, 0, 1, ""); }, "A is null");
    expect_invalid([&] { permanent_glynn(null, 2); }, "A is null");
    expect_invalid([&] { permanent_ryser_mt(null, 2, 3); }, "A is null");
    expect_invalid([&] { permanent_ryser_range(null, 1, 2, 2); }, "A is null");
    expect_invalid([&] { permanent(ints, 2, 1, "glynn"); }, "cannot use glynn for int");
    expect_invalid([&] { permanent(ints, 2, 0, "glynn"); }, "cannot use glynn for int");
    expect_invalid([&] { permanent(a, 2, -1, ""); }, "n_threads should not be negative");
    expect_invalid([&] { permanent(a, 2, -3, "glynn"); }, "n_threads should not be negative");
    expect_invalid([&] { permanent_ryser_mt(a, 2, 0); }, "n_threads should be at least 1 for ryser");
    expect_invalid([&] { permanent_ryser_mt(a, 64, 3); },
                   "Matrix order should be below 64 for ryser");
    expect_invalid([&] { permanent(a, 64, 3, ""); }, "Matrix order should be below 64 for ryser");
    expect_invalid([&] { permanent(a, 64, 0, ""); }, "Matrix order should be below 64 for ryser");
    expect_invalid([&] { permanent(a, -1, 0, ""); }, "n should not be negative");
    expect_invalid([&] { permanent(null, 2, 0, ""); }, "A is null");
    expect_invalid([&] { permanent_ryser_range(a, 1, 8, 2); },
                   "Subset range should end at most at 2^n");
    expect_invalid([&] { permanent_glynn(a, 65); }, "Matrix order should be at most 64 for glynn");
    expect_invalid([&] { permanent_glynn(a, -1); }, "n should not be negative");
}

TEST(PermanentTest, MultiplyRowOrderOfProducts) {
    const double r[] = {3.0, 1.0 / 3.0, 7.0, 0.1, 1e-3};
    EXPECT_EQ(multiply_row(r, 0), 1.0);
    EXPECT_TRUE(same_bits(multiply_row(r, 3), ((1.0 * r[0]) * r[1]) * r[2]));
    EXPECT_TRUE(same_bits(multiply_row(r, 5), ((r[0] * r[2]) * (r[1] * r[3])) * r[4]));
    const cx c[] = {{1, 2}, {3, -1}, {0.5, 0.25}};
    EXPECT_EQ(multiply_row(c, 0), cx(1));
    EXPECT_EQ(multiply_row(c, 1), c[0]);
    EXPECT_EQ(multiply_row(c, 3), (c[0] * c[1]) * c[2]);
}

}  // namespace
