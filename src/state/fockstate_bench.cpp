#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "state/fockstate.h"

namespace {

const char* const typical_texts[] = {
    "|1,0,1,1>",
    "|0,2,0,1,0,0,1,0>",
    "|{P:H},0,{P:V}1,0>",
    "|2{t:1},{t:2}1,0,{P:D,t:3}>",
};

// Expected magnitude on one modern core: a few million plain states per second; a state with
// annotation groups is bound by the annotation grammar, some hundred thousand per second.
void BM_FockstateParse(benchmark::State& state) {
    const char* text = typical_texts[state.range(0)];
    if (fockstate(text).to_str() != text) state.SkipWithError("round trip changed the text");
    for (auto _ : state) {
        fockstate fs(text);
        benchmark::DoNotOptimize(fs.photons);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(text);
}
BENCHMARK(BM_FockstateParse)->DenseRange(0, 3);

void BM_FockstatePrint(benchmark::State& state) {
    const fockstate fs(typical_texts[state.range(0)]);
    for (auto _ : state) {
        std::string text = fs.to_str(true);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(typical_texts[state.range(0)]);
}
BENCHMARK(BM_FockstatePrint)->DenseRange(0, 3);

// Binomial(m + n - 1, n): the number of states of m modes and n photons.
long long space_size(int m, int n) {
    long long c = 1;
    for (int d = 1; d <= n; ++d) c = c * (m + d - 1) / d;
    return c;
}

// The inner step of enumerating state spaces. It works in place on the photon bytes, so the
// whole walk reuses the first state's buffer; expected some hundred million states per second.
void BM_FockstateEnumerate(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    {
        fockstate fs(m, n);
        const char* buffer = fs.photons;
        long long count = 0;
        for (; fs.photons != nullptr; ++fs) {
            if (fs.photons != buffer) state.SkipWithError("operator++ moved to a new buffer");
            ++count;
        }
        if (count != space_size(m, n)) state.SkipWithError("wrong number of states");
    }
    for (auto _ : state) {
        fockstate fs(m, n);
        while (fs.photons != nullptr) {
            ++fs;
            benchmark::DoNotOptimize(fs.photons);
        }
    }
    state.SetItemsProcessed(state.iterations() * space_size(m, n));
}
BENCHMARK(BM_FockstateEnumerate)->Args({12, 6})->Args({6, 12});

void BM_FockstateHash(benchmark::State& state) {
    const fockstate fs(typical_texts[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(fs.hash());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FockstateHash)->DenseRange(0, 3, 3);

}  // namespace
