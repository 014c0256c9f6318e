#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "permanent/sub_permanents.h"

namespace {

// Expected magnitude on one modern core: n = 20 (2^19 sign vectors, ~3n multiplications each)
// takes a few tens of milliseconds for complex entries.
template <typename T>
void BM_SubPermanents(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<T> a(static_cast<std::size_t>((n + 1) * n));
    for (auto& x : a) x = T(d(gen));
    std::vector<T> out(static_cast<std::size_t>(n + 1));
    for (auto _ : state) {
        sub_permanents(a.data(), n, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // One item is one sign vector visited.
    state.SetItemsProcessed(state.iterations() * (int64_t{1} << (n - 1)));
}

BENCHMARK(BM_SubPermanents<double>)->Name("BM_SubPermanentsDouble")->DenseRange(12, 20, 4);
BENCHMARK(BM_SubPermanents<std::complex<double>>)
    ->Name("BM_SubPermanentsComplex")
    ->DenseRange(12, 20, 4);

}  // namespace
