#include "optimizer/circuit_optimizer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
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
    const std::atomic<bool>* stop;
    std::exception_ptr error;
};

double trialObjective(unsigned int n, const double* x, double* grad, void* data) noexcept {
    auto* context = static_cast<TrialContext*>(data);
    // NLopt's own force-stop flag is a plain int, so only the trial's thread may set it; the
    // interrupted caller raises the run's atomic flag instead, read here before each evaluation
    // and by the problem inside it (an evaluation on a thousand modes takes seconds).
    if (context->stop->load(std::memory_order_relaxed)) {
        nlopt_force_stop(context->opt);
        return std::numeric_limits<double>::infinity();
    }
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

// L-BFGS correction pairs kept by a trial. Left at 0, NLopt keeps as many as the evaluation limit
// allows (1000 by default), so that each late iteration costs O(1000 n) and each trial allocates
// megabytes; ten pairs fit the meshes as fast or faster and converge as often.
constexpr unsigned kCorrectionPairs = 10;

// The longest wait of the calling thread between two looks at its trials (and its interrupt).
constexpr std::chrono::milliseconds kLongestWait{10};

}  // namespace

// What the trials of one run share with the thread that runs optimize. Declared before the
// futures in optimize, whose destruction waits for the trials, so it outlives every trial.
struct CircuitOptimizer::Run {
    explicit Run(std::size_t slotCount) : idle(slotCount, 1) {}

    std::atomic<int> convergedTrials{0};
    // Raised when the caller is interrupted: each trial stops within milliseconds, in the middle
    // of an evaluation if need be.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    // Signalled by every trial as it ends, so a freed slot is refilled at once.
    std::condition_variable ended;
    // Under the mutex: per slot, whether it holds no running trial; whether a trial ended since
    // the caller last looked.
    std::vector<char> idle;
    bool endedSinceLook = false;
};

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

bool CircuitOptimizer::optimize(unsigned int max_trials, const std::function<void()>& interrupt) {
    result.reset();
    unsigned int hardware = std::thread::hardware_concurrency();
    if (hardware == 0) hardware = 1;
    const unsigned int slotCount = std::min(max_trials, hardware);
    Run run(slotCount);
    std::vector<std::future<void>> slots(slotCount);
    // Counts above INT_MAX wrap to zero or below and start nothing.
    int toStart = static_cast<int>(max_trials);

    // Marks the slot idle and wakes the caller however the trial ends.
    struct SlotRelease {
        Run& run;
        std::size_t slot;
        ~SlotRelease() {
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                run.idle[slot] = 1;
                run.endedSinceLook = true;
            }
            run.ended.notify_all();
        }
    };
    const auto startTrials = [&] {
        for (std::size_t k = 0; k < slots.size() && toStart > 0; ++k) {
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                if (!run.idle[k]) continue;
                run.idle[k] = 0;
            }
            // The previous trial has released its slot; this only joins its thread. Its outcome,
            // an exception included, is dropped with the future.
            if (slots[k].valid()) slots[k].wait();
            try {
                slots[k] = std::async(std::launch::async, [this, &run, k] {
                    const SlotRelease release{run, k};
                    runTrial(run);
                });
            } catch (...) {
                std::lock_guard<std::mutex> lock(run.mutex);
                run.idle[k] = 1;
                throw;
            }
            --toStart;
        }
    };
    const auto allIdle = [&run] {
        return std::all_of(run.idle.begin(), run.idle.end(), [](char idle) { return idle != 0; });
    };
    // Waits until a trial has ended since the last look (with untilAllIdle: until no trial runs),
    // at most kLongestWait; returns whether no trial runs.
    const auto waitForTrials = [&](bool untilAllIdle) {
        std::unique_lock<std::mutex> lock(run.mutex);
        run.ended.wait_for(lock, kLongestWait, [&] {
            return untilAllIdle ? allIdle() : run.endedSinceLook;
        });
        run.endedSinceLook = false;
        return allIdle();
    };

    try {
        while (true) {
            startTrials();
            if (threshold > result.getFitness() || toStart <= 0) break;
            waitForTrials(false);
            if (interrupt) interrupt();
        }
        // Trials still running finish on their own: reaching the threshold does not cancel them.
        while (!waitForTrials(true)) {
            if (interrupt) interrupt();
        }
    } catch (...) {
        run.stop = true;
        for (auto& slot : slots) {
            if (slot.valid()) slot.wait();
        }
        throw;
    }
    for (auto& slot : slots) {
        if (slot.valid()) slot.wait();
    }
    if (run.convergedTrials.load() == 0) {
        throw std::runtime_error("Circuit optimizer: No trial converged.");
    }
    return threshold > result.getFitness();
}

void CircuitOptimizer::runTrial(Run& run) {
    const unsigned int n = problem->getVariableCount();
    NloptHandle opt(nlopt_create(NLOPT_LD_LBFGS, n));
    if (!opt) return;
    const std::unique_ptr<ACircuitOptimizationProblem> local = problem->clone();
    local->watchStopFlag(&run.stop);
    TrialContext context{local.get(), opt.get(), &run.stop, nullptr};

    nlopt_set_min_objective(opt.get(), &trialObjective, &context);
    nlopt_set_lower_bounds1(opt.get(), -std::numeric_limits<double>::infinity());
    nlopt_set_upper_bounds1(opt.get(), std::numeric_limits<double>::infinity());
    nlopt_set_xtol_rel(opt.get(), 1e-16);
    nlopt_set_ftol_rel(opt.get(), 1e-16);
    nlopt_set_stopval(opt.get(), threshold);
    nlopt_set_maxeval(opt.get(), maxEvalPerTrial);
    nlopt_set_maxtime(opt.get(), maxTimePerTrial);
    nlopt_set_vector_storage(opt.get(), kCorrectionPairs);

    std::vector<double> x = generateRandomGuess();
    double minf = 1.0;
    const nlopt_result r = nlopt_optimize(opt.get(), x.data(), &minf);
    if (context.error) std::rethrow_exception(context.error);
    if (converged(r)) {
        result.setIfBetter(minf, x);
        ++run.convergedTrials;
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
