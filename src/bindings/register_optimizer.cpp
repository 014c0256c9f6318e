/*
 * Exposes circuit fitting to Python as the class CircuitOptimizer. The constructor deserializes a
 * target matrix and a circuit, wraps them in a fidelity problem and gives it to a
 * Circuit::CircuitOptimizer held for the object's life. optimize runs trials on it under the
 * interrupt hook and serializes the best circuit back into bytes. The three setters forward
 * stopping limits, and fidelity reads the optimizer's current result.
 */
#include <pybind11/pybind11.h>

#include <memory>
#include <sstream>
#include <string>

#include "bindings/register.h"
#include "optimizer/circuit_optimizer.h"
#include "optimizer/optimization_problem.h"
#include "serial/circuit_deserializer.h"
#include "serial/circuit_serializer.h"
#include "serial/matrix_serialization.h"

namespace py = pybind11;

namespace Python {

/// The Python class CircuitOptimizer: a target and a circuit in as serialized messages, the best
/// circuit out as a serialized `Circuit`.
class CircuitOptimizerWrapper {
   public:
    // Any error raised while reading either message leaves the constructor, so Python gets the
    // exception and no object is built.
    CircuitOptimizerWrapper(const std::string& serialMatrix, const std::string& serialCircuit)
        : optimizer(makeProblem(serialMatrix, serialCircuit)) {}

    py::bytes optimize(unsigned int maxTrials) {
        // Ctrl-C during the trials throws out through the hook, so nothing is serialized and the
        // KeyboardInterrupt reaches the caller.
        optimizer.optimize(maxTrials, interruptHook());
        std::ostringstream out;
        // Returned as bytes rather than str, since pybind11 would decode a std::string as UTF-8
        // and a serialized message is binary.
        Serial::CircuitSerializer::toStream(*optimizer.generateBestCircuit(), out);
        return py::bytes(out.str());
    }

    void setThreshold(double threshold) { optimizer.setThreshold(threshold); }
    void setMaxTimePerTrial(double seconds) { optimizer.setMaxTimePerTrial(seconds); }
    // Values above INT_MAX keep their 32 bits and so become negative: no limit, as for NLopt.
    void setMaxEvalPerTrial(unsigned int evaluations) {
        optimizer.setMaxEvalPerTrial(static_cast<int>(evaluations));
    }
    // The result's fitness is 1 - fidelity, as set_threshold's help says, so a fitness of 0.002
    // reads back as a fidelity of 0.998.
    double fidelity() const { return 1.0 - optimizer.getResult().getFitness(); }

   private:
    // The target is read first, so that when both messages are bad the target's error is raised.
    static std::unique_ptr<Circuit::ACircuitOptimizationProblem> makeProblem(
        const std::string& serialMatrix, const std::string& serialCircuit) {
        std::istringstream matrixStream(serialMatrix);
        const ComplexMatrix target = Serial::MatrixSerialization::deserialize(matrixStream);
        std::istringstream circuitStream(serialCircuit);
        auto circuit = Serial::CircuitDeserializer::deserialize(circuitStream);
        // The circuit is moved into the problem together with the target, and the problem's
        // ownership passes to the optimizer member through the returned unique_ptr.
        return std::make_unique<Circuit::CircuitOptimization_Fidelity>(target, std::move(circuit));
    }

    // The only state; every method forwards to it.
    Circuit::CircuitOptimizer optimizer;
};

namespace {

// What help() shows of the class.
constexpr const char* circuitOptimizerDoc =
    "Fits the free symbols of a circuit to a target unitary by multi-start L-BFGS.\n"
    "\n"
    "The target (a Matrix message) and the circuit (a Circuit message) come in serialized, and so\n"
    "does the best circuit out; tornique_circuit_pb2 builds and reads the messages.\n"
    "\n"
    "The target T must be unitary, else the constructor raises RuntimeError \"Reference must be\n"
    "a unitary matrix\": every row and every column of T must have a squared length within 1e-5\n"
    "of 1. A unitary rounded to six decimals or to single precision passes, and no target that\n"
    "passes can report a fidelity above 1 + 1e-5. The check bounds the fidelity; it does not prove\n"
    "T unitary: ones((2, 2)) / sqrt(2) passes, and the fidelity optimize reaches for it stays at\n"
    "most 1/2.\n"
    "\n"
    ">>> opt = CircuitOptimizer(target.SerializeToString(), circuit.SerializeToString())\n"
    ">>> best = tornique_circuit_pb2.Circuit.FromString(opt.optimize(4))\n"
    ">>> opt.fidelity > 0.999999\n"
    "True";

}  // namespace

void registerOptimizer(py::module_& m) {
    // CircuitOptimizerWrapper has a BoundClass entry, so its self argument goes through the caster
    // in register.h: calling a method on an object made by __new__ alone raises TypeError.
    py::class_<CircuitOptimizerWrapper>(m, "CircuitOptimizer", circuitOptimizerDoc)
        .def(py::init<const std::string&, const std::string&>(), py::arg("serial_matrix"),
             py::arg("serial_circuit"),
             "An optimizer for a serialized Matrix message (the target) and Circuit message.")
        .def("optimize", &CircuitOptimizerWrapper::optimize, py::arg("max_trials") = 4u,
             "Run up to max_trials trials and return the best circuit as a serialized Circuit.")
        .def("set_threshold", &CircuitOptimizerWrapper::setThreshold, py::arg("threshold"),
             "Set the fitness (1 - fidelity) at which a trial stops and no further trial starts.")
        .def("set_max_time_per_trial", &CircuitOptimizerWrapper::setMaxTimePerTrial,
             py::arg("max_time"), "Limit each trial to max_time seconds (0: no limit).")
        .def("set_max_eval_per_trial", &CircuitOptimizerWrapper::setMaxEvalPerTrial,
             py::arg("max_eval"), "Limit each trial to max_eval evaluations (0: no limit).")
        .def_property_readonly("fidelity", &CircuitOptimizerWrapper::fidelity,
                               "The fidelity of the best circuit of the last optimize, else 0.");
}

}  // namespace Python
