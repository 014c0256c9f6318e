#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <vector>

#include "state/fs_array.h"

namespace {

void sweep(benchmark::internal::Benchmark* b) {
    for (int m : {12, 16, 20, 24}) {
        for (int n : {4, 6, 8}) b->Args({m, n});
    }
}

// Expected magnitude: about a hundred million states per second (n bytes written per state).
void BM_FsArrayGenerate(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const fs_array a(m, n);
        benchmark::DoNotOptimize(a.records());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fs_array(m, n).count()));
}

// Expected magnitude: several hundred million states per second.
void BM_FsArrayNormCoefs(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const fs_array a(m, n);
    std::vector<std::complex<double>> c(a.count(), 1.0);
    a.norm_coefs(c.data());
    // State 0 holds every photon in one mode.
    if (c[0].real() != std::sqrt(std::tgamma(n + 1.0))) std::abort();
    for (auto _ : state) {
        a.norm_coefs(c.data());
        benchmark::DoNotOptimize(c.data());
        std::fill(c.begin(), c.end(), 1.0);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(a.count()));
}

BENCHMARK(BM_FsArrayGenerate)->Apply(sweep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsArrayNormCoefs)->Apply(sweep)->Unit(benchmark::kMillisecond);

}  // namespace
