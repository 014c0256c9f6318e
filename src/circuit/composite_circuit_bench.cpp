#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>

#include "circuit/beam_splitter.h"
#include "circuit/composite_circuit.h"
#include "circuit/phase_shifter.h"

namespace {

// Rectangular mesh of m modes: m layers of beam splitters on alternating even and odd mode
// pairs, each beam splitter preceded by a phase shifter on its upper mode.
std::shared_ptr<Circuit::CompositeCircuit> mesh(unsigned int m) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
    auto c = std::make_shared<Circuit::CompositeCircuit>(m, "mesh");
    for (unsigned int layer = 0; layer < m; ++layer) {
        for (unsigned int p = layer % 2; p + 1 < m; p += 2) {
            c->add(p, std::make_shared<Circuit::PhaseShifter>(angle(gen)));
            c->add(p, std::make_shared<Circuit::BeamSplitter_Rx>(angle(gen)));
        }
    }
    return c;
}

// The obvious way: one full m x m product per component.
ComplexMatrix embeddedProduct(const Circuit::CompositeCircuit& c) {
    const auto m = static_cast<Eigen::Index>(c.modeCount());
    ComplexMatrix u = ComplexMatrix::Identity(m, m);
    for (const auto& entry : c.components()) {
        const auto k = static_cast<Eigen::Index>(entry.component->modeCount());
        ComplexMatrix e = ComplexMatrix::Identity(m, m);
        e.block(entry.position, entry.position, k, k) = entry.component->unitary();
        u = e * u;
    }
    return u;
}

// One item is one component. Expected magnitude: a few tens of nanoseconds per component at
// m = 16 (a 2 x 2 unitary plus 2m complex multiply-adds), roughly twice that at m = 32.
void BM_CompositeCircuitUnitary(benchmark::State& state) {
    const auto circuit = mesh(static_cast<unsigned int>(state.range(0)));
    if (!circuit->unitary().isApprox(embeddedProduct(*circuit), 1e-12)) {
        throw std::logic_error("block-wise unitary differs from the embedded product");
    }
    for (auto _ : state) {
        ComplexMatrix u = circuit->unitary();
        benchmark::DoNotOptimize(u.data());
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(circuit->componentCount()));
}

// The full-product reference, for scale: O(m^3) per component.
void BM_CompositeCircuitEmbeddedProduct(benchmark::State& state) {
    const auto circuit = mesh(static_cast<unsigned int>(state.range(0)));
    for (auto _ : state) {
        ComplexMatrix u = embeddedProduct(*circuit);
        benchmark::DoNotOptimize(u.data());
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(circuit->componentCount()));
}

// Deep copies are what each optimizer trial starts with.
void BM_CompositeCircuitCopy(benchmark::State& state) {
    const auto circuit = mesh(static_cast<unsigned int>(state.range(0)));
    for (auto _ : state) {
        Circuit::CompositeCircuit copy(*circuit);
        benchmark::DoNotOptimize(&copy);
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(circuit->componentCount()));
}

BENCHMARK(BM_CompositeCircuitUnitary)->Arg(16)->Arg(32);
BENCHMARK(BM_CompositeCircuitEmbeddedProduct)->Arg(16)->Arg(32);
BENCHMARK(BM_CompositeCircuitCopy)->Arg(16)->Arg(32);

}  // namespace
