#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "circuit/composite_circuit.h"
#include "optimizer/optimization_problem.h"

namespace Circuit {

/// Fits the free variables of a circuit to a target by multi-start L-BFGS: trials from random
/// starts in [0, 2pi) on worker threads, at most as many at once as the hardware runs threads,
/// each on its own clone of the problem. The best converged result is kept; no new trial starts
/// once it is below the threshold.
class CircuitOptimizer {
   public:
    /// The best converged fitness of the latest run and the point that reached it.
    class Result {
       public:
        Result() = default;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;

        /// fitness 1.0, no parameters.
        void reset();
        double getFitness() const;
        /// Read only while no trial runs.
        const std::vector<double>& getParameters() const;
        /// Stores both when `fitness` is strictly lower than the stored one.
        void setIfBetter(double fitness, const std::vector<double>& parameters);

       private:
        double fitness = 1.0;
        std::vector<double> parameters;
        mutable std::mutex mutex;
    };

    /// Takes the problem; opens the random device ("/dev/urandom"), std::system_error if it
    /// cannot be opened.
    explicit CircuitOptimizer(std::unique_ptr<ACircuitOptimizationProblem> problem);

    /// Runs up to max_trials trials; true when the best fitness is strictly below the threshold.
    /// Throws std::runtime_error "Circuit optimizer: No trial converged." when no trial ended by
    /// NLopt's success, stop-value or tolerance criteria. Every trial has ended when it returns.
    /// `interrupt`, when given, runs on the calling thread at least every 10 ms while trials run;
    /// when it throws, every running trial is stopped (nlopt_force_stop), all are joined and the
    /// exception passes unchanged. The optimizer stays usable.
    bool optimize(unsigned int max_trials, const std::function<void()>& interrupt = {});
    /// Writes the best parameters into the problem's circuit and returns a deep copy of it.
    std::shared_ptr<CompositeCircuit> generateBestCircuit() const;
    /// One start point, uniform in [0, 2pi) per variable, from a fresh engine seeded by the device.
    std::vector<double> generateRandomGuess() const;
    /// NLopt's objective: the fitness at x, its gradient into grad, through the problem's
    /// evaluate(). `data` is the problem.
    /// Throws std::runtime_error "Bad inputs" on a null pointer; the trials never let an exception
    /// of it reach NLopt's C code.
    static double objectiveFunction(unsigned int n, const double* x, double* grad, void* data);

    /// Each trial's stop value, and the fitness under which no further trial starts.
    void setThreshold(double value) { threshold = value; }
    /// Seconds per trial; 0 or less means no limit.
    void setMaxTimePerTrial(double seconds) { maxTimePerTrial = seconds; }
    /// Objective evaluations per trial; 0 or less means no limit.
    void setMaxEvalPerTrial(int evaluations) { maxEvalPerTrial = evaluations; }
    double getThreshold() const { return threshold; }
    double getMaxTimePerTrial() const { return maxTimePerTrial; }
    int getMaxEvalPerTrial() const { return maxEvalPerTrial; }

    const Result& getResult() const { return result; }

   private:
    struct Run;
    void runTrial(Run& run);

    double threshold = 1e-6;
    double maxTimePerTrial = 600.0;
    int maxEvalPerTrial = 1000;
    std::unique_ptr<ACircuitOptimizationProblem> problem;
    // Trials draw their seeds concurrently; reads of the device file need no lock.
    mutable std::random_device randomDevice;
    std::uniform_real_distribution<double> startDistribution;
    Result result;
};

}  // namespace Circuit
