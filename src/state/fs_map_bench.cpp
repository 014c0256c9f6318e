#include <benchmark/benchmark.h>

#include <complex>
#include <cstdlib>
#include <random>
#include <vector>

#include "state/fs_map.h"

namespace {

using cx = std::complex<double>;

void sweep(benchmark::internal::Benchmark* b) {
    for (int m : {12, 16, 20, 24}) {
        for (int n : {4, 6, 8}) b->Args({m, n});
    }
}

// Expected magnitude: tens of millions of table entries per second, on one core (one rank and
// one B-byte store per occupied mode of each current state).
void BM_FsMapGenerate(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const fs_array current(m, n);
    const fs_array parent(m, n - 1);
    current.generate();
    parent.generate();
    {
        // One entry checked against its definition before timing: parent 0 is all photons in
        // mode 0, so one more photon in mode 0 is current state 0.
        const fs_map map(current, parent, true);
        if (map.get(0, 0) != 0 || map.get(0, 1) != 1) std::abort();
    }
    for (auto _ : state) {
        const fs_map map(current, parent, true);
        benchmark::DoNotOptimize(map.table());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(parent.count()) * m);
    state.counters["B"] = fs_map(current, parent, false).index_bytes();
}

// Expected magnitude: a few hundred million entries per second while the table and amplitudes
// fit in cache; beyond that, bounded by reading B bytes per entry plus 16 per row and writing
// scattered 16-byte amplitudes.
void BM_FsMapLayer(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const fs_array current(m, n);
    const fs_array parent(m, n - 1);
    const fs_map map(current, parent, true);
    std::mt19937_64 gen(3);
    std::normal_distribution<double> d;
    std::vector<cx> u(static_cast<std::size_t>(m * m));
    for (cx& x : u) x = cx(d(gen), d(gen));
    std::vector<cx> in(parent.count());
    for (cx& x : in) x = cx(d(gen), d(gen));
    std::vector<cx> out(current.count());
    map.compute_slos_layer(u.data(), m, 0, out.data(), out.size(), in.data(), in.size());
    // Parent 0 has every photon in mode 0; with one more there it lands on current state 0 alone.
    if (out[0] != in[0] * u[0]) std::abort();
    for (auto _ : state) {
        map.compute_slos_layer(u.data(), m, 1, out.data(), out.size(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(parent.count()) * m);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(map.size() + 16 * (in.size() + out.size())));
}

BENCHMARK(BM_FsMapGenerate)->Apply(sweep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsMapLayer)->Apply(sweep)->Unit(benchmark::kMillisecond);

}  // namespace
