/*
 * Builds random nested circuits from a seeded generator, writes each through CircuitSerializer and
 * reads it back with CircuitDeserializer, then checks that the copy matches the original.
 * compareAndFill walks both trees in lockstep, checking structure, names and parameters. It also
 * gives each pair of unvalued parameters one shared value. That step must come before the
 * unitaries are built, since the test expects no free variable afterwards. Once every value is
 * set, a second round trip checks that the circuit comes back with numbers only.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>

#include "circuit/beam_splitter.h"
#include "circuit/composite_circuit.h"
#include "circuit/phase_shifter.h"
#include "serial/circuit_deserializer.h"
#include "serial/circuit_serializer.h"
#include "serial/wire_test_util.h"

namespace {

using Serial::CircuitDeserializer;
using Serial::CircuitSerializer;
using Serial::Testing::bits;
using ParameterPtr = std::shared_ptr<Symb::Parameter>;

class RandomCircuits {
   public:
    // Every draw comes from this one generator, so a fixed seed gives the same sequence of
    // circuits on every run.
    explicit RandomCircuits(std::uint64_t seed) : _gen(seed) {}

    std::shared_ptr<Circuit::CompositeCircuit> circuit(unsigned int m, int depth) {
        // The name is drawn from these four, so distinct composites can share a name and the
        // reader must keep each one where it was.
        static const char* names[] = {"", "mzi", "c", "layer 2"};
        auto result = std::make_shared<Circuit::CompositeCircuit>(m, names[_gen() % 4]);
        // Zero to five components, so empty composites are produced as well.
        const int count = static_cast<int>(_gen() % 6);
        for (int i = 0; i < count; ++i) {
            // Kind 4, a nested circuit, is only possible while depth is above zero, so top-level
            // depth 3 allows at most three levels below the top.
            const unsigned int kind = static_cast<unsigned int>(_gen() % (depth > 0 ? 5 : 4));
            std::shared_ptr<Circuit::ACircuit> component;
            if (kind == 4) {
                // The nested circuit gets 1 to m modes, so it always fits inside this one.
                component = circuit(1 + static_cast<unsigned int>(_gen() % m), depth - 1);
            } else if (kind == 3 || m < 2) {
                component = std::make_shared<Circuit::PhaseShifter>(parameter());
            } else {
                ParameterPtr p[5];
                for (auto& q : p) q = parameter();
                if (kind == 0) {
                    component = std::make_shared<Circuit::BeamSplitter_Rx>(p[0], p[1], p[2], p[3], p[4]);
                } else if (kind == 1) {
                    component = std::make_shared<Circuit::BeamSplitter_Ry>(p[0], p[1], p[2], p[3], p[4]);
                } else {
                    component = std::make_shared<Circuit::BeamSplitter_H>(p[0], p[1], p[2], p[3], p[4]);
                }
            }
            // Counts the start positions that keep the component inside the circuit. For example,
            // m = 3 and a two-mode splitter give room 2, so position 0 or 1.
            const unsigned int room = m - component->modeCount() + 1;
            result->add(static_cast<unsigned int>(_gen() % room), component);
        }
        return result;
    }

   private:
    ParameterPtr parameter() {
        static const char* symbols[] = {"a", "theta", "__", "__1x", "t"};
        // Outcomes 0 and 1 give valued parameters, 2 and 3 named ones, and 4 and 5 anonymous ones,
        // so a third of parameters are anonymous.
        switch (_gen() % 6) {
            case 0:
                return std::make_shared<Symb::Parameter>(std::uniform_real_distribution<double>(-7, 7)(_gen));
            case 1: {
                // Fixed edge values, including both signed zeros, test that a value is copied bit
                // for bit.
                static const double special[] = {0.0, -0.0, 5e-324, 1.7976931348623157e308, -1.0};
                return std::make_shared<Symb::Parameter>(special[_gen() % 5]);
            }
            case 2:
            case 3:
                // Only five names are drawn, so the same name often recurs within one circuit and
                // must stay one variable after reading.
                return std::make_shared<Symb::Parameter>(std::string(symbols[_gen() % 5]));
            default:
                return std::make_shared<Symb::Parameter>();
        }
    }

    std::mt19937_64 _gen;
};

// Same structure, positions, kinds, names and parameters (anonymous ones only by kind). On the
// way, gives every parameter pair without value one common value, named ones by name, so that
// the unitaries can be compared afterwards.
void compareAndFill(const Circuit::ACircuit& a, const Circuit::ACircuit& b,
                    std::map<std::string, double>& named, std::mt19937_64& gen) {
    // These ASSERTs end only this call; the test checks HasFatalFailure afterwards to stop the
    // trial.
    ASSERT_EQ(typeid(a), typeid(b));
    ASSERT_EQ(a.modeCount(), b.modeCount());
    if (auto* ca = dynamic_cast<const Circuit::CompositeCircuit*>(&a)) {
        auto* cb = dynamic_cast<const Circuit::CompositeCircuit*>(&b);
        EXPECT_EQ(ca->name(), cb->name());
        ASSERT_EQ(ca->componentCount(), cb->componentCount());
        // Walks b in step with a, which stays in range because the component counts were asserted
        // equal just above.
        auto ib = cb->components().begin();
        for (const auto& entry : ca->components()) {
            EXPECT_EQ(entry.position, ib->position);
            compareAndFill(*entry.component, *ib->component, named, gen);
            ++ib;
        }
        return;
    }
    ASSERT_EQ(a.parameters().size(), b.parameters().size());
    for (std::size_t i = 0; i < a.parameters().size(); ++i) {
        Symb::Parameter& pa = *a.parameters()[i];
        Symb::Parameter& pb = *b.parameters()[i];
        ASSERT_EQ(pa.hasValue(), pb.hasValue());
        if (pa.hasValue()) {
            // Values are compared as bits, so 0.0 and -0.0 count as different.
            EXPECT_EQ(bits(pa.value()), bits(pb.value()));
            continue;
        }
        ASSERT_EQ(pa.isAnonymous(), pb.isAnonymous());
        double value;
        if (pa.isAnonymous()) {
            // Anonymous pairs are expected to carry different names on the two sides, so they are
            // matched by position and get a fresh value each.
            EXPECT_NE(pa.name(), pb.name());
            value = std::uniform_real_distribution<double>(0, 6.3)(gen);
        } else {
            EXPECT_EQ(pa.name(), pb.name());
            // emplace inserts only the first time a name is seen. A later parameter named "theta"
            // reuses the value drawn for the first, keeping one variable one value on both sides.
            auto [it, fresh] = named.emplace(pa.name(), 0.0);
            if (fresh) it->second = std::uniform_real_distribution<double>(0, 6.3)(gen);
            value = it->second;
        }
        // Both sides get the same value, so their unitaries are built from identical numbers.
        pa.setValue(value);
        pb.setValue(value);
    }
}

// Uses an in-memory stream, so no file is involved in the round trip.
std::shared_ptr<Circuit::CompositeCircuit> writeAndRead(const Circuit::CompositeCircuit& c) {
    std::stringstream bytes;
    CircuitSerializer::toStream(c, bytes);
    return CircuitDeserializer::deserialize(bytes);
}

TEST(CircuitRoundTripTest, RandomCircuitsComeBackTheSame) {
    RandomCircuits random(11);
    std::mt19937_64 gen(12);
    for (int trial = 0; trial < 200; ++trial) {
        // Mode counts cycle from 1 to 5 across trials, with nesting depth up to 3.
        auto original = random.circuit(1 + static_cast<unsigned int>(trial % 5), 3);
        auto back = writeAndRead(*original);
        // Compared before filling, while symbolic parameters are still free.
        EXPECT_EQ(back->variableCount(), original->variableCount());
        std::map<std::string, double> named;
        compareAndFill(*original, *back, named, gen);
        // Needed because a fatal ASSERT inside compareAndFill returns only from that helper.
        if (HasFatalFailure()) return;
        EXPECT_EQ(original->variableCount(), 0u);
        EXPECT_EQ(back->variableCount(), 0u);
        // Same components and values, so the same operations in the same order: bit for bit,
        // NaN from phases that add up to infinity included.
        const ComplexMatrix expected = original->unitary();
        // Bytes are compared with memcmp rather than ==, which would fail on NaN entries.
        const ComplexMatrix actual = back->unitary();
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_EQ(std::memcmp(actual.data(), expected.data(),
                              sizeof(std::complex<double>) * static_cast<std::size_t>(actual.size())),
                  0)
            << original->describe();

        // With every value set, the circuit is written with numbers only.
        auto numeric = writeAndRead(*original);
        EXPECT_EQ(numeric->variableCount(), 0u);
        EXPECT_EQ(numeric->describe(), original->describe());
    }
}

}  // namespace
