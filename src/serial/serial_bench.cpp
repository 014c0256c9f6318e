/*
 * Times the writing and reading of matrices and circuits through string streams with Google
 * Benchmark. Matrix cases use square random matrices of 4 to 256 per side, and circuit cases use
 * meshes of 8 to 4096 splitter and shifter pairs. Each reader case encodes its input once, outside
 * the timed loop, so only the parse is timed. Each writer case builds a fresh stream in every
 * iteration.
 */
#include <benchmark/benchmark.h>

#include <complex>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "circuit/beam_splitter.h"
#include "circuit/composite_circuit.h"
#include "circuit/phase_shifter.h"
#include "serial/circuit_deserializer.h"
#include "serial/circuit_serializer.h"
#include "serial/matrix_serialization.h"

namespace {

ComplexMatrix randomMatrix(int n) {
    // The fixed seed makes every size and every run use the same values, with real and imaginary
    // parts uniform in [-1, 1).
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    ComplexMatrix m(n, n);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = {d(gen), d(gen)};
    return m;
}

// A mesh of `count` beam splitters on 8 modes, each followed by a phase shifter, half of the
// thetas named symbols.
std::shared_ptr<Circuit::CompositeCircuit> mesh(int count) {
    auto circuit = std::make_shared<Circuit::CompositeCircuit>(8, "mesh");
    for (int i = 0; i < count; ++i) {
        // Odd indices get symbols t1, t3 and so on, and even indices get the number 0.1 i, so half
        // of the thetas are symbolic.
        auto theta = i % 2 ? std::make_shared<Symb::Parameter>("t" + std::to_string(i))
                           : std::make_shared<Symb::Parameter>(0.1 * i);
        auto zero = [] { return std::make_shared<Symb::Parameter>(0.0); };
        // Splitters start at i mod 7 and shifters at i mod 8. For i = 7 the splitter goes on mode
        // 0 and the shifter on mode 7.
        circuit->add(static_cast<unsigned int>(i % 7),
                     std::make_shared<Circuit::BeamSplitter_Rx>(theta, zero(), zero(), zero(), zero()));
        circuit->add(static_cast<unsigned int>(i % 8), std::make_shared<Circuit::PhaseShifter>(zero()));
    }
    return circuit;
}

// Expected magnitude: some hundreds of MB/s each way, the parse being the slower direction.
void BM_MatrixWrite(benchmark::State& state) {
    const ComplexMatrix m = randomMatrix(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream out;
        Serial::MatrixSerialization::toStream(m, out);
        // Every iteration writes the same matrix, so the size from the last one stands for all of
        // them in the byte rate.
        bytes = out.str().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * m.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MatrixRead(benchmark::State& state) {
    const ComplexMatrix m = randomMatrix(static_cast<int>(state.range(0)));
    std::ostringstream out;
    Serial::MatrixSerialization::toStream(m, out);
    const std::string bytes = out.str();
    // A round trip through the message form is compared exactly once, before timing, so a broken
    // reader reports an error instead of a speed.
    if (Serial::MatrixSerialization::deserialize(*Serial::MatrixSerialization::serialize(m)) != m) {
        state.SkipWithError("round trip changed the matrix");
        return;
    }
    for (auto _ : state) {
        std::istringstream in(bytes);
        ComplexMatrix back = Serial::MatrixSerialization::deserialize(in);
        // Passing the data pointer keeps the decoded matrix from being optimized away as unused.
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(state.iterations() * m.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Expected magnitude: around a microsecond per component each way; the reader also allocates
// parameters and merges variables.
void BM_CircuitWrite(benchmark::State& state) {
    const auto circuit = mesh(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::ostringstream out;
        Serial::CircuitSerializer::toStream(*circuit, out);
        benchmark::DoNotOptimize(out.str().size());
    }
    // Throughput is counted in components, so meshes of different sizes compare per component.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(circuit->componentCount()));
}

void BM_CircuitRead(benchmark::State& state) {
    const auto circuit = mesh(static_cast<int>(state.range(0)));
    std::ostringstream out;
    Serial::CircuitSerializer::toStream(*circuit, out);
    const std::string bytes = out.str();
    for (auto _ : state) {
        std::istringstream in(bytes);
        auto back = Serial::CircuitDeserializer::deserialize(in);
        benchmark::DoNotOptimize(back.get());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(circuit->componentCount()));
}

// The multiplier 4 gives sizes 4, 16, 64 and 256, and the circuit cases' multiplier 8 gives 8, 64,
// 512 and 4096.
BENCHMARK(BM_MatrixWrite)->RangeMultiplier(4)->Range(4, 256);
BENCHMARK(BM_MatrixRead)->RangeMultiplier(4)->Range(4, 256);
BENCHMARK(BM_CircuitWrite)->RangeMultiplier(8)->Range(8, 4096);
BENCHMARK(BM_CircuitRead)->RangeMultiplier(8)->Range(8, 4096);

}  // namespace
