#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "permanent/permanent.h"
#include "permanent/simd_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

using cx = std::complex<double>;

template <typename T>
std::vector<T> random_matrix(int n) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<T> a(static_cast<std::size_t>(n * n));
    for (auto& x : a) {
        if constexpr (std::is_same_v<T, cx>) {
            const double re = d(gen);
            x = cx(re, d(gen));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            x = static_cast<T>(d(gen) * 100);
        } else {
            x = d(gen);
        }
    }
    return a;
}

// Floating-point operations of one Gray-code step: the column update (n additions of T), the
// product of n values (n - 1 multiplications of T) and the addition into the total; a complex
// addition counts 2, a complex multiplication 6.
template <typename T>
double flops_per_step(int n) {
    if constexpr (std::is_same_v<T, cx>) {
        return 2.0 * n + 6.0 * (n - 1) + 2.0;
    } else {
        return 2.0 * n;
    }
}

// Glynn on one thread. Expected magnitude on one modern core at n = 24: about 10 ns per sign
// vector for complex entries (2^23 vectors, ~0.1 s) and 3 ns for doubles.
template <typename T>
void BM_PermanentGlynn(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<T> a = random_matrix<T>(n);
    if (permanent_glynn(a.data(), n) != permanent(a.data(), n, 1, "")) {
        state.SkipWithError("selector does not take Glynn");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(permanent_glynn(a.data(), n));
    }
    const double steps = static_cast<double>(std::uint64_t{1} << (n - 1));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(steps));
    state.counters["flops"] = benchmark::Counter(
        steps * flops_per_step<T>(n) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

// Glynn on every instruction set the processor runs (range 1: 0 scalar, 1 AVX2, 2 AVX-512), for
// choosing the block sizes; the same flops counter.
template <typename T>
void BM_GlynnOnPath(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto path = static_cast<permanent_detail::simd_path>(state.range(1));
    const auto paths = permanent_detail::available_paths();
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        state.SkipWithError("path not available");
        return;
    }
    const std::vector<T> a = random_matrix<T>(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(permanent_detail::glynn(a.data(), n, path));
    }
    const double steps = static_cast<double>(std::uint64_t{1} << (n - 1));
    state.SetLabel(permanent_detail::path_name(path));
    state.counters["flops"] = benchmark::Counter(
        steps * flops_per_step<T>(n) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

// Ryser over the given number of tasks; items are subsets. One task visits twice as many terms as
// Glynn, so expect about twice Glynn's time, divided by the task count on idle cores.
template <typename T>
void BM_PermanentRyser(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int tasks = static_cast<int>(state.range(1));
    const std::vector<T> a = random_matrix<T>(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(permanent_ryser_mt(a.data(), n, tasks));
    }
    state.SetItemsProcessed(state.iterations() * (std::int64_t{1} << n));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The core's peak: as many fused multiply-adds per cycle as it has FMA ports, on its widest
// vectors, reached with enough independent chains to cover their latency. The permanent kernels
// never fuse (it would change their last bits), so this bounds them from above.
__attribute__((target("avx512f"))) void peak_flops_loop_512(benchmark::State& state) {
    __m512d acc[16];
    for (int i = 0; i < 16; ++i) acc[i] = _mm512_set1_pd(1.0 + i * 1e-3);
    const __m512d m = _mm512_set1_pd(0.999999);
    const __m512d c = _mm512_set1_pd(1e-7);
    constexpr std::int64_t rounds = 1 << 16;
    for (auto _ : state) {
        for (std::int64_t r = 0; r < rounds; ++r) {
            for (int i = 0; i < 16; ++i) acc[i] = _mm512_fmadd_pd(acc[i], m, c);
        }
        for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(acc[i]);
    }
    state.SetLabel("avx512 fma");
    state.counters["flops"] = benchmark::Counter(
        static_cast<double>(state.iterations() * rounds * 16 * 16), benchmark::Counter::kIsRate);
}

__attribute__((target("avx2,fma"))) void peak_flops_loop(benchmark::State& state) {
    __m256d acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_pd(1.0 + i * 1e-3);
    const __m256d m = _mm256_set1_pd(0.999999);
    const __m256d c = _mm256_set1_pd(1e-7);
    constexpr std::int64_t rounds = 1 << 16;
    for (auto _ : state) {
        for (std::int64_t r = 0; r < rounds; ++r) {
            for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_pd(acc[i], m, c);
        }
        for (int i = 0; i < 12; ++i) benchmark::DoNotOptimize(acc[i]);
    }
    state.SetLabel("avx2 fma");
    state.counters["flops"] = benchmark::Counter(
        static_cast<double>(state.iterations() * rounds * 12 * 8), benchmark::Counter::kIsRate);
}

void BM_PeakFlops(benchmark::State& state) {
    if (__builtin_cpu_supports("avx512f")) {
        peak_flops_loop_512(state);
        return;
    }
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        state.SkipWithError("no AVX2/FMA");
        return;
    }
    peak_flops_loop(state);
}
// With 8 threads the aggregate rate over 8 times the one-thread rate is the parallel efficiency
// that the machine itself allows; the threaded Ryser figures are best read against it.
BENCHMARK(BM_PeakFlops)->Threads(1)->Threads(8)->UseRealTime();
#endif

BENCHMARK(BM_PermanentGlynn<double>)
    ->Name("BM_PermanentGlynnDouble")
    ->DenseRange(16, 24, 4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PermanentGlynn<cx>)
    ->Name("BM_PermanentGlynnComplex")
    ->DenseRange(16, 24, 4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlynnOnPath<double>)
    ->Name("BM_GlynnOnPathDouble")
    ->ArgsProduct({{20, 24}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlynnOnPath<cx>)
    ->Name("BM_GlynnOnPathComplex")
    ->ArgsProduct({{20, 24}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PermanentRyser<double>)
    ->Name("BM_PermanentRyserDouble")
    ->ArgsProduct({{14, 15, 16, 17, 18, 19, 20, 24, 28}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PermanentRyser<cx>)
    ->Name("BM_PermanentRyserComplex")
    ->ArgsProduct({{14, 15, 16, 17, 18, 19, 20, 24, 28}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PermanentRyser<std::int64_t>)
    ->Name("BM_PermanentRyserInt")
    ->ArgsProduct({{14, 15, 16, 17, 18, 19, 20, 24, 28}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
