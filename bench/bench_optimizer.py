"""The circuit optimizer side by side with SciPy's L-BFGS-B on a vectorised NumPy implementation of
the same fitness 1 - |Tr(T^dagger U)|^2 / m^2 and its analytic gradient, in one process.

    python3 -m pip install numpy scipy protobuf
    make build
    PYTHONPATH=build/python python3 bench/bench_optimizer.py [--quick]

The circuit is the project's mesh: m + 4 columns of (phase shifter, Rx beam splitter) on
alternating pairs, then a phase shifter on every mode; every component is free. The NumPy side
works a whole mesh column at once (its 2 x 2 blocks as one batched product) and its gradient is
checked against central finite differences before anything is timed.

Three measurements, ratios from one run (the machine may be shared: repeat before believing one):
- time per evaluation of fitness and gradient inside an L-BFGS run, the minimizer's own work
  included, at m = 4 to 16: processor time of the module's trials stopped by their evaluation
  limit (150 evaluations, fewer where trials converge sooner) against SciPy's L-BFGS-B stopped by
  the same limit. Goals: 20x at m = 8, 8x at m = 16.
- wall time of a whole fit to fitness 1e-6 at m = 4: `optimize(4)` against one SciPy start run
  until it reaches the same fitness (medians over the targets). Goal: 3x.
- success over 20 Haar-random targets at m = 4, 6, 8 and 12: the module's default `optimize()`
  (4 trials of at most 1000 evaluations) against SciPy with the same budget (up to 4 starts of at
  most 1000 evaluations). Goal: 20/20 for the module at m = 4, 6 and 8.
"""

import os
import statistics
import sys
import time

# Both sides run their evaluations on one thread each: NumPy's 2 x 2 blocks gain nothing from
# BLAS threads.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
from scipy.optimize import minimize  # noqa: E402

import lumicorde  # noqa: E402
import tornique_circuit_pb2 as pb  # noqa: E402

THRESHOLD = 1e-6
BUDGET_TRIALS, BUDGET_EVALUATIONS = 4, 1000


# --- messages, through the classes generated from the schema ------------------------------------

def mesh_layout(m):
    """Per mesh column: (offset, pairs); the columns' phase shifter on each pair's upper mode comes
    before its beam splitter. Variables: per column and pair, phi then theta; then one phi per
    mode."""
    return [(column % 2, len(range(column % 2, m - 1, 2))) for column in range(m + 4)]


def variable_count(m):
    return 2 * sum(pairs for _, pairs in mesh_layout(m)) + m


def circuit_bytes(m):
    message = pb.Circuit(n_mode=m)
    names = (f"v{k}" for k in range(variable_count(m)))
    zero = pb.Parameter(real_value=0.0)

    def add_phase_shifter(p):
        c = message.components.add(starting_mode=p, n_mode=1)
        c.phase_shifter.phi.CopyFrom(pb.Parameter(symbol=next(names)))

    for offset, pairs in mesh_layout(m):
        for p in range(offset, offset + 2 * pairs, 2):
            add_phase_shifter(p)
            c = message.components.add(starting_mode=p, n_mode=2)
            c.beam_splitter.CopyFrom(pb.BeamSplitter(
                convention=pb.BeamSplitter.Rx, theta=pb.Parameter(symbol=next(names)),
                phi_tl=zero, phi_bl=zero, phi_tr=zero, phi_br=zero))
    for p in range(m):
        add_phase_shifter(p)
    return message.SerializeToString()


def matrix_bytes(u):
    message = pb.Matrix(rows=u.shape[0], cols=u.shape[1])
    message.numeric.SetInParent()
    for z in u.ravel():
        message.numeric.data.add(real_value=z.real, imaginary_value=z.imag)
    return message.SerializeToString()


def haar_unitary(rng, m):
    z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


# --- the fitness and its gradient, vectorised per mesh column -----------------------------------

class MeshFidelity:
    """f(x) = 1 - |Tr(T^dagger U(x))|^2 / m^2 and its gradient, for the mesh of mesh_layout(m).

    Column k acts as the block-diagonal G_k, built for all columns at once; its pair j as
    G_kj = R(theta / 2) diag(e^{i phi}, 1), R(a) = [[cos a, i sin a], [i sin a, cos a]]. The
    gradient strips the columns off in order: with P = T^dagger U, P G_k^-1 puts P = L T^dagger S
    around column k (L the columns before, S those after), so d Tr(T^dagger U) = sum_j
    Tr(dG_kj Q_j) with Q_j the 2 x 2 diagonal blocks of P, gathered per column and used for all
    columns at once at the end; P := G_k P then moves the column to the left for the next one."""

    def __init__(self, target):
        m = self.m = target.shape[0]
        self.target_adjoint = np.ascontiguousarray(target.conj().T)
        column_of, top = [], []
        for k, (offset, pairs) in enumerate(mesh_layout(m)):
            column_of += [k] * pairs
            top += range(offset, offset + 2 * pairs, 2)
        self.column_of, self.top = np.array(column_of), np.array(top)
        self.bottom = self.top + 1
        pairs = len(top)
        self.phi_index, self.theta_index = np.arange(0, 2 * pairs, 2), np.arange(1, 2 * pairs, 2)
        self.final_index = np.arange(2 * pairs, 2 * pairs + m)
        self.identities = np.tile(np.eye(m, dtype=complex), (len(mesh_layout(m)), 1, 1))
        # Per column: the rows and columns of its pairs' diagonal blocks, for one gather.
        self.block_index = []
        for k in range(len(self.identities)):
            modes = np.stack([self.top[self.column_of == k], self.bottom[self.column_of == k]], 1)
            self.block_index.append((modes[:, :, None], modes[:, None, :]))

    def _columns(self, x):
        c, s = np.cos(x[self.theta_index] / 2), np.sin(x[self.theta_index] / 2)
        e = np.exp(1j * x[self.phi_index])
        g = self.identities.copy()
        k, top, bottom = self.column_of, self.top, self.bottom
        g[k, top, top], g[k, top, bottom] = c * e, 1j * s
        g[k, bottom, top], g[k, bottom, bottom] = 1j * s * e, c
        return g, c, s, e, np.exp(1j * x[self.final_index])

    def _unitary(self, g, final):
        u = np.eye(self.m, dtype=complex)
        for column in g:
            u = column @ u
        return final[:, None] * u

    def unitary(self, x):
        g, _, _, _, final = self._columns(np.asarray(x, float))
        return self._unitary(g, final)

    def __call__(self, x):
        x = np.asarray(x, float)
        m2 = self.m * self.m
        g, c, s, e, final = self._columns(x)
        p_mat = self.target_adjoint @ self._unitary(g, final)
        tau = np.trace(p_mat)
        z = np.conj(tau)
        inverses = g.conj().transpose(0, 2, 1)
        blocks = []
        for column, inverse, (rows, cols) in zip(g, inverses, self.block_index):
            p_mat = p_mat @ inverse
            blocks.append(p_mat[rows, cols])
            p_mat = column @ p_mat
        q = np.concatenate(blocks)
        q00, q01, q10, q11 = q[:, 0, 0], q[:, 0, 1], q[:, 1, 0], q[:, 1, 1]
        # Tr(dG Q) with dG/dphi = R diag(i e^{i phi}, 0), dG/dtheta = R'(theta / 2) diag(e, 1) / 2.
        t_phi = 1j * c * e * q00 - s * e * q01
        t_theta = (-s * e * q00 + 1j * c * q10 + 1j * c * e * q01 - s * q11) / 2
        grad = np.empty(len(x))
        grad[self.phi_index] = -2 * (z * t_phi).real / m2
        grad[self.theta_index] = -2 * (z * t_theta).real / m2
        diagonal = np.diagonal(p_mat) * np.conj(final)
        grad[self.final_index] = -2 * (z * 1j * final * diagonal).real / m2
        return 1 - abs(tau) ** 2 / m2, grad


def check_gradient(rng):
    """Largest difference between the analytic gradient and central finite differences."""
    worst = 0.0
    for m in (2, 3, 4, 5):
        problem = MeshFidelity(haar_unitary(rng, m))
        x = rng.uniform(0, 2 * np.pi, variable_count(m))
        _, grad = problem(x)
        h = 1e-6
        for j in range(len(x)):
            up, down = x.copy(), x.copy()
            up[j] += h
            down[j] -= h
            worst = max(worst, abs((problem(up)[0] - problem(down)[0]) / (2 * h) - grad[j]))
    return worst


# --- measurements -------------------------------------------------------------------------------

def module_seconds_per_evaluation(target, serial_circuit, evaluations, trials=4, repeats=5):
    """Processor time per evaluation of trials that only their evaluation limit ends: the
    threshold is out of reach and the limit lies below what a trial needs to converge, which the
    raised error confirms. Processor time counts the worker threads; NLopt's own work is included,
    as SciPy's is below."""
    best = None
    for _ in range(repeats):
        optimizer = lumicorde.CircuitOptimizer(matrix_bytes(target), serial_circuit)
        optimizer.set_threshold(-1.0)
        optimizer.set_max_eval_per_trial(evaluations)
        start = time.process_time()
        try:
            optimizer.optimize(trials)
        except RuntimeError:
            seconds = (time.process_time() - start) / (trials * evaluations)
            best = seconds if best is None else min(best, seconds)
    return best


def scipy_seconds_per_evaluation(problem, n, evaluations, rng, repeats=3):
    best = None
    for _ in range(repeats):
        start = time.process_time()
        result = minimize(problem, rng.uniform(0, 2 * np.pi, n), jac=True, method="L-BFGS-B",
                          options={"maxfun": evaluations, "maxiter": evaluations, "ftol": 0.0,
                                   "gtol": 0.0})
        seconds = (time.process_time() - start) / result.nfev
        best = seconds if best is None else min(best, seconds)
    return best


def scipy_start(problem, n, rng, max_evaluations):
    """One L-BFGS-B run from a random start, ended as soon as the fitness is below THRESHOLD."""

    def stop_at_threshold(intermediate_result):
        if intermediate_result.fun < THRESHOLD:
            raise StopIteration

    return minimize(problem, rng.uniform(0, 2 * np.pi, n), jac=True, method="L-BFGS-B",
                    callback=stop_at_threshold,
                    options={"maxfun": max_evaluations, "maxiter": max_evaluations,
                             "ftol": 1e-16, "gtol": 1e-12})


def module_fit(target, serial_circuit):
    optimizer = lumicorde.CircuitOptimizer(matrix_bytes(target), serial_circuit)
    start = time.perf_counter()
    try:
        optimizer.optimize(BUDGET_TRIALS)
    except RuntimeError:
        pass
    return time.perf_counter() - start, optimizer.fidelity >= 1 - THRESHOLD


def scipy_fit(problem, n, rng):
    start = time.perf_counter()
    for _ in range(BUDGET_TRIALS):
        if scipy_start(problem, n, rng, BUDGET_EVALUATIONS).fun < THRESHOLD:
            return time.perf_counter() - start, True
    return time.perf_counter() - start, False


def main():
    quick = "--quick" in sys.argv
    rng = np.random.default_rng(2026)
    print(f"lumicorde {lumicorde.__version__}, NumPy {np.__version__}, "
          f"Python {sys.version.split()[0]}")
    print(f"NumPy gradient against central differences: largest difference "
          f"{check_gradient(rng):.1e}")
    ratios = {}

    print("\nOne evaluation of fitness and gradient inside an L-BFGS run, processor time")
    print(f"{'modes':>5} {'variables':>9} {'evals':>6} {'module us':>10} {'SciPy us':>10} "
          f"{'ratio':>6}")
    for m in (4, 6, 8, 12, 16):
        serial_circuit = circuit_bytes(m)
        target = haar_unitary(rng, m)
        n = variable_count(m)
        # As many evaluations as the trials take without converging, so that each trial's start
        # weighs little on the figure.
        for evaluations in (150, 60, 30):
            module_time = module_seconds_per_evaluation(target, serial_circuit, evaluations)
            if module_time is not None:
                break
        if module_time is None:
            print(f"{m:>5} {n:>9}   every run had a trial that converged: no exact count")
            continue
        scipy_time = scipy_seconds_per_evaluation(MeshFidelity(target), n, evaluations, rng)
        ratios[f"evaluation m={m}"] = scipy_time / module_time
        print(f"{m:>5} {n:>9} {evaluations:>6} {module_time * 1e6:>10.2f} "
              f"{scipy_time * 1e6:>10.1f} {scipy_time / module_time:>5.1f}x")

    m, targets = 4, 5 if quick else 20
    print(f"\nWhole fits to fitness {THRESHOLD:g} at m = {m}, wall time, medians over {targets} "
          "Haar targets")
    serial_circuit = circuit_bytes(m)
    module_times, scipy_times = [], []
    for _ in range(targets):
        target = haar_unitary(rng, m)
        module_times.append(module_fit(target, serial_circuit)[0])
        start = time.perf_counter()
        scipy_start(MeshFidelity(target), variable_count(m), rng, 100000)
        scipy_times.append(time.perf_counter() - start)
    module_time, scipy_time = statistics.median(module_times), statistics.median(scipy_times)
    ratios["fit m=4"] = scipy_time / module_time
    print(f"module optimize(4) {module_time * 1e3:.2f} ms, one SciPy start "
          f"{scipy_time * 1e3:.2f} ms: {scipy_time / module_time:.1f}x")

    print(f"\nSuccess over Haar targets: fidelity >= 1 - {THRESHOLD:g} within {BUDGET_TRIALS} "
          f"starts of at most {BUDGET_EVALUATIONS} evaluations")
    print(f"{'modes':>5} {'targets':>7} {'module':>7} {'module s':>9} {'SciPy':>6} {'SciPy s':>8}")
    successes = {}
    for m in (4, 6, 8, 12):
        targets = 5 if quick else 20
        serial_circuit = circuit_bytes(m)
        module_ok = scipy_ok = 0
        module_total = scipy_total = 0.0
        for _ in range(targets):
            target = haar_unitary(rng, m)
            seconds, ok = module_fit(target, serial_circuit)
            module_ok, module_total = module_ok + ok, module_total + seconds
            seconds, ok = scipy_fit(MeshFidelity(target), variable_count(m), rng)
            scipy_ok, scipy_total = scipy_ok + ok, scipy_total + seconds
        successes[m] = (module_ok, targets)
        print(f"{m:>5} {targets:>7} {module_ok:>4}/{targets:<2} {module_total:>9.2f} "
              f"{scipy_ok:>3}/{targets:<2} {scipy_total:>8.2f}")

    goals = {"evaluation m=8": 20.0, "evaluation m=16": 8.0, "fit m=4": 3.0}
    print("\nGoals")
    for name, goal in goals.items():
        ratio = ratios.get(name)
        verdict = "no figure" if ratio is None else ("met" if ratio >= goal else "NOT met")
        shown = "-" if ratio is None else f"{ratio:.1f}x"
        print(f"  {name}: {shown} (goal {goal:g}x): {verdict}")
    for m in (4, 6, 8):
        ok, targets = successes[m]
        verdict = "met" if ok == targets else "NOT met"
        print(f"  success m={m}: {ok}/{targets} (goal all): {verdict}")


if __name__ == "__main__":
    main()
