#include "optimizer/circuit_optimizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include <nlopt.h>

namespace Circuit {

namespace {

constexpr double kTwoPi = 6.283185307179586;

struct NloptDeleter {
    void operator()(nlopt_opt opt) const { nlopt_destroy(opt); }
};
using NloptHandle = std::unique_ptr<std::remove_pointer_t<nlopt_opt>, NloptDeleter>;

// What the C callback sees. An exception must not unwind through NLopt's C frames: the callback
// parks it here and asks NLopt to stop, and the trial rethrows it once nlopt_optimize returns.
struct TrialContext {
    ACircuitOptimizationProblem* problem;
    nlopt_opt opt;
    std::exception_ptr error;
};

double trialObjective(unsigned int n, const double* x, double* grad, void* data) noexcept {
    auto* context = static_cast<TrialContext*>(data);
    try {
        return CircuitOptimizer::objectiveFunction(n, x, grad, context->problem);
    } catch (...) {
        context->error = std::current_exception();
        nlopt_force_stop(context->opt);
        return std::numeric_limits<double>::infinity();
    }
}

bool converged(nlopt_result r) {
    return r == NLOPT_SUCCESS || r == NLOPT_STOPVAL_REACHED || r == NLOPT_FTOL_REACHED ||
           r == NLOPT_XTOL_REACHED;
}

}  // namespace

void CircuitOptimizer::Result::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    fitness = 1.0;
    parameters.clear();
}

double CircuitOptimizer::Result::getFitness() const {
    std::lock_guard<std::mutex> lock(mutex);
    return fitness;
}

const std::vector<double>& CircuitOptimizer::Result::getParameters() const { return parameters; }

void CircuitOptimizer::Result::setIfBetter(double newFitness,
                                           const std::vector<double>& newParameters) {
    std::lock_guard<std::mutex> lock(mutex);
    if (newFitness < fitness) {
        fitness = newFitness;
        if (&newParameters != &parameters) parameters = newParameters;
    }
}

CircuitOptimizer::CircuitOptimizer(std::unique_ptr<ACircuitOptimizationProblem> p)
    : problem(std::move(p)), randomDevice("/dev/urandom"), startDistribution(0.0, kTwoPi) {
    result.reset();
}

bool CircuitOptimizer::optimize(unsigned int max_trials) {
    result.reset();
    unsigned int hardware = std::thread::hardware_concurrency();
    if (hardware == 0) hardware = 1;
    const unsigned int slotCount = std::min(max_trials, hardware);
    // Declared before the futures: running trials refer to it until the futures are destroyed,
    // which waits for them, also when starting a thread throws.
    std::atomic<int> convergedTrials{0};
    std::vector<std::future<void>> slots(slotCount);
    // Counts above INT_MAX wrap to zero or below and start nothing.
    int toStart = static_cast<int>(max_trials);

    while (toStart > 0) {
        for (auto& slot : slots) {
            if (toStart <= 0) break;
            if (slot.valid() &&
                slot.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
                continue;
            }
            // A finished trial's outcome, an exception included, is dropped here.
            slot = std::async(std::launch::async,
                              [this, &convergedTrials] { runTrial(convergedTrials); });
            --toStart;
        }
        if (threshold > result.getFitness()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& slot : slots) {
        if (slot.valid()) slot.wait();
    }
    if (convergedTrials.load() == 0) {
        throw std::runtime_error("Circuit optimizer: No trial converged.");
    }
    return threshold > result.getFitness();
}

void CircuitOptimizer::runTrial(std::atomic<int>& convergedTrials) {
    const unsigned int n = problem->getVariableCount();
    NloptHandle opt(nlopt_create(NLOPT_LD_LBFGS, n));
    if (!opt) return;
    const std::unique_ptr<ACircuitOptimizationProblem> local = problem->clone();
    TrialContext context{local.get(), opt.get(), nullptr};

    nlopt_set_min_objective(opt.get(), &trialObjective, &context);
    nlopt_set_lower_bounds1(opt.get(), -std::numeric_limits<double>::infinity());
    nlopt_set_upper_bounds1(opt.get(), std::numeric_limits<double>::infinity());
    nlopt_set_xtol_rel(opt.get(), 1e-16);
    nlopt_set_ftol_rel(opt.get(), 1e-16);
    nlopt_set_stopval(opt.get(), threshold);
    nlopt_set_maxeval(opt.get(), maxEvalPerTrial);
    nlopt_set_maxtime(opt.get(), maxTimePerTrial);

    std::vector<double> x = generateRandomGuess();
    double minf = 1.0;
    const nlopt_result r = nlopt_optimize(opt.get(), x.data(), &minf);
    if (context.error) std::rethrow_exception(context.error);
    if (converged(r)) {
        result.setIfBetter(minf, x);
        ++convergedTrials;
    }
}

std::vector<double> CircuitOptimizer::generateRandomGuess() const {
    std::mt19937 engine(randomDevice());
    std::uniform_real_distribution<double> distribution(startDistribution.param());
    std::vector<double> x(problem->getVariableCount());
    for (double& value : x) value = distribution(engine);
    return x;
}

double CircuitOptimizer::objectiveFunction(unsigned int n, const double* x, double* grad,
                                           void* data) {
    if (x == nullptr || grad == nullptr || data == nullptr) {
        throw std::runtime_error("Bad inputs");
    }
    return static_cast<ACircuitOptimizationProblem*>(data)->evaluate(x, n, grad);
}

std::shared_ptr<CompositeCircuit> CircuitOptimizer::generateBestCircuit() const {
    return std::make_shared<CompositeCircuit>(*problem->generateCircuit(result.getParameters()));
}

}  // namespace Circuit
