#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "state/annotation.h"

namespace {

// Expected magnitude on one modern core: about a microsecond per short text with JIT, a few
// times more per tag; a tenfold jump means the grammar is being recompiled or backtracking.
const char* const texts[] = {"P:H", "P:H,t:0.5", "P:V,t:1+-2j,w:(1,-2),x:1e-05"};

void BM_AnnotationParse(benchmark::State& state) {
    const std::string text = texts[state.range(0)];
    if (annotation(text).to_str().empty()) {
        throw std::logic_error("benchmark text did not parse");
    }
    for (auto _ : state) {
        annotation a(text);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(text);
}

void BM_AnnotationPrint(benchmark::State& state) {
    const annotation a(texts[state.range(0)]);
    for (auto _ : state) {
        std::string printed = a.to_str();
        benchmark::DoNotOptimize(printed);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(a.to_str());
}

BENCHMARK(BM_AnnotationParse)->DenseRange(0, 2);
BENCHMARK(BM_AnnotationPrint)->DenseRange(0, 2);

}  // namespace
