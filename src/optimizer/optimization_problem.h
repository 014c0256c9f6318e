#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "circuit/beam_splitter.h"
#include "circuit/composite_circuit.h"
#include "circuit/phase_shifter.h"

namespace Circuit {

/// A circuit with free variables and a target unitary, seen as a real function of one real
/// vector x (one entry per variable) with an analytic gradient.
///
/// Supported circuits hold beam splitters and phase shifters only, on exactly as many modes as
/// the target has. Each component carries one optimized quantity, its block parameter: half of
/// theta for a beam splitter, phi for a phase shifter. A component is free when that quantity has
/// no value; variable j must be the quantity of the j-th free component, which holds when every
/// free component has a symbol of its own. Beam-splitter phases must be numbers: they enter the
/// fitness and the gradient as constant diagonal factors.
///
/// A problem is used by one thread at a time (its evaluations share a workspace); several threads
/// may clone one source at once.
class ACircuitOptimizationProblem {
   public:
    /// Kind codes of the per-component summary.
    enum Kind : int { PhaseShifterKind = 0, RxKind = 1, RyKind = 2, HKind = 3 };

    /// Process-wide statistics of fitness() and gradient() (not of the compute* operations).
    /// Unsynchronized: fitness() and gradient() must not run on several threads at once.
    static int NfuncEval;
    static int NgradEval;
    /// Steady-clock nanoseconds.
    static double timeFuncEval;
    static double timeGradEval;

    virtual ~ACircuitOptimizationProblem() = default;
    ACircuitOptimizationProblem& operator=(const ACircuitOptimizationProblem&) = delete;

    /// A deep copy of the same concrete class, with a circuit of its own.
    virtual std::unique_ptr<ACircuitOptimizationProblem> clone() const = 0;
    /// The fitness of a circuit unitary U (m x m).
    virtual double computeFitness(const ComplexMatrix& U) const = 0;
    /// d fitness / d x, one entry per free component. `params` must be generateParameters(x) and
    /// U the circuit's unitary after generateCircuit(x), for the same x.
    virtual std::vector<double> computeGradient(const std::vector<double>& params,
                                                const ComplexMatrix& U) const = 0;

    /// One block parameter per component: the fixed value, or the next entry of x (raw theta of a
    /// free beam splitter, phi of a free phase shifter). std::out_of_range when x is too short.
    std::vector<double> generateParameters(const std::vector<double>& x) const;
    /// Sets the circuit's variables from x (nothing when the length differs) and returns the
    /// circuit itself, shared.
    std::shared_ptr<CompositeCircuit> generateCircuit(const std::vector<double>& x) const;
    /// Counted and timed fitness at x. The unitary stays in the workspace, so that a gradient at
    /// the same x does not compute it again.
    double fitness(const std::vector<double>& x) const;
    /// Counted and timed gradient at x.
    std::vector<double> gradient(const std::vector<double>& x) const;
    /// The fitness at the n values of x and its gradient into `grad` (one entry per variable), as
    /// computeFitness and computeGradient give them from the circuit's unitary at x; neither
    /// counted nor timed. The optimizer's objective. This general version goes through the circuit
    /// and so sets its variables from x; the fidelity problem's own leaves them as they were
    /// whenever x maps onto the free components.
    virtual double evaluate(const double* x, std::size_t n, double* grad) const;
    /// Lower and upper bounds: -inf and +inf for every variable.
    std::pair<std::vector<double>, std::vector<double>> get_bounds() const;
    unsigned int getVariableCount() const { return variableCount; }
    /// A flag that another thread raises to stop this problem's evaluations (null: none). An
    /// evaluation of x that maps directly onto the free components (the optimizer's, on every
    /// circuit it can fit) looks at it about every million complex multiply-adds and, once it is
    /// up, throws std::runtime_error "Evaluation stopped". Not copied by clone().
    void watchStopFlag(const std::atomic<bool>* flag) { stopFlag = flag; }

    int getModeCount() const { return m; }
    const std::vector<int>& getComponentKinds() const { return componentKinds; }
    const std::vector<int>& getComponentPositions() const { return componentPositions; }
    /// Per component: the fixed block parameter, or a quiet NaN when free.
    const std::vector<double>& getFixedValues() const { return fixedValues; }

   protected:
    /// Throws std::runtime_error for a target that is not square, holds a NaN or an infinity, or
    /// whose size differs from the circuit's mode count, for a nested composite and for a beam
    /// splitter with symbolic phases.
    ACircuitOptimizationProblem(const ComplexMatrix& target,
                                std::shared_ptr<CompositeCircuit> circuit);
    /// The copy's circuit is rebuilt (when first needed) from the circuit as it was at
    /// construction, so that its variables are free even after values were written into the
    /// source's circuit.
    ACircuitOptimizationProblem(const ACircuitOptimizationProblem& other);

    /// Whether x maps onto the free components one to one, which the paths without the circuit
    /// need: as many variables as free components, and x of that length.
    bool mapsDirectly(std::size_t n) const { return n == variableCount && n == freeCount; }
    /// The circuit, built first if this is a copy that has not needed it yet.
    const std::shared_ptr<CompositeCircuit>& ownCircuit() const;
    /// The circuit's unitary at x (which must map directly) into `work.unitary`, the very same
    /// operations as the circuit's unitary() after generateCircuit(x), and each component's
    /// cosine and sine into the workspace.
    void computeUnitary(const double* x) const;
    /// Throws std::runtime_error "Evaluation stopped" when the watched flag is up.
    void throwIfStopped() const {
        if (stopFlag != nullptr && stopFlag->load(std::memory_order_relaxed)) {
            throw std::runtime_error("Evaluation stopped");
        }
    }
    /// How many components the loops over the circuit pass between two looks at the stop flag.
    std::size_t componentsPerStopCheck() const;
    /// Each component's cosine and sine from its block parameter. std::out_of_range when `params`
    /// has fewer than componentCount entries.
    void computeAngles(const std::vector<double>& params) const;

    /// e^{i*phase} on the input (tl, bl) and output (tr, br) sides of a beam splitter; all ones
    /// for a phase shifter.
    struct BeamSplitterPhases {
        std::complex<double> inTop, inBottom, outTop, outBottom;
    };

    int m;
    std::size_t componentCount;
    unsigned int variableCount;
    ComplexMatrix target;
    ComplexMatrix targetAdjoint;
    std::vector<int> componentKinds;
    std::vector<int> componentPositions;
    std::vector<double> fixedValues;
    std::vector<BeamSplitterPhases> componentPhases;
    /// Per component: e^{i(tr + tl)}, e^{i(tr + bl)}, e^{i(br + tl)}, e^{i(br + bl)}, the factors
    /// by which the beam splitter's unitary multiplies its core entries (ones for a phase shifter).
    std::vector<std::array<std::complex<double>, 4>> entryPhases;
    /// Per component: all four beam-splitter phases are exactly 0, so the block is the core itself.
    std::vector<char> plainCore;
    std::size_t freeCount = 0;
    /// The circuit whose variables are set. A copy builds its own from `pristine` on first use
    /// (ownCircuit()): the optimizer's evaluations never need it, and copying the circuit is what
    /// a trial's start would otherwise spend most of its time on.
    mutable std::shared_ptr<CompositeCircuit> circuit;

    /// Scratch of one evaluation, sized at construction so that evaluations allocate nothing.
    struct Workspace {
        ComplexMatrix unitary;
        ComplexMatrix product;
        /// cos and sin of each component's block angle (alpha, or phi).
        std::vector<double> cosines, sines;
        /// The x of the unitary held, for fitness() followed by gradient() at one point.
        std::vector<double> unitaryAt;
        bool unitaryValid = false;
    };
    mutable Workspace work;

   private:
    const std::atomic<bool>* stopFlag = nullptr;

    void allocateWorkspace();
    /// The unitary at x, computed once for consecutive fitness() and gradient() calls at one x.
    /// Falls back on the circuit when x does not map directly.
    const ComplexMatrix& unitaryAt(const std::vector<double>& x) const;

    // Never written to: copying a circuit whose variables hold values would give a circuit without
    // variables (a parameter joins a variable only while it has no value), so clones copy this.
    std::shared_ptr<const CompositeCircuit> pristine;
};

/// Fitness 1 - |Tr(T^dagger U)|^2 / m^2: 0 when U equals the target T up to a global phase.
class CircuitOptimization_Fidelity : public ACircuitOptimizationProblem {
   public:
    CircuitOptimization_Fidelity(const ComplexMatrix& target,
                                 std::shared_ptr<CompositeCircuit> circuit);

    std::unique_ptr<ACircuitOptimizationProblem> clone() const override;
    double computeFitness(const ComplexMatrix& U) const override;
    std::vector<double> computeGradient(const std::vector<double>& params,
                                        const ComplexMatrix& U) const override;
    double evaluate(const double* x, std::size_t n, double* grad) const override;

   protected:
    CircuitOptimization_Fidelity(const CircuitOptimization_Fidelity& other) = default;

   private:
    /// The gradient from U and the workspace's angles into `grad` (freeCount entries).
    void gradientInto(const ComplexMatrix& U, double* grad) const;
};

/// Records each component's kind, starting mode, fixed block parameter (or NaN) and beam-splitter
/// phases; lives only while a problem is built.
class CircuitOptimizationInitializer : public ICircuitVisitor {
   public:
    explicit CircuitOptimizationInitializer(std::size_t n);

    /// Visits the entry's component at the entry's position.
    void addComponent(const PositionedComponent& entry);

    void process(const BeamSplitter_Rx& splitter) override;
    void process(const BeamSplitter_Ry& splitter) override;
    void process(const BeamSplitter_H& splitter) override;
    void process(const PhaseShifter& shifter) override;
    /// Always throws: a nested composite has no single block parameter.
    void process(const CompositeCircuit& circuit) override;

    std::vector<int> componentKinds;
    std::vector<int> componentPositions;
    std::vector<double> fixedValues;
    std::vector<std::array<double, 4>> beamSplitterPhases;
    int currentPosition = 0;

   private:
    void processBeamSplitter(const ABeamSplitter& splitter);
};

}  // namespace Circuit
