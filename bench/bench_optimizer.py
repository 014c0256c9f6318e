"""The circuit optimizer side by side with SciPy's L-BFGS-B on a NumPy implementation of the same
fitness 1 - |Tr(T^dagger U)|^2 / m^2 and the same analytic gradient, in one process.

    python3 -m pip install -r bench/requirements.txt
    make build
    PYTHONPATH=build/python python3 bench/bench_optimizer.py

Two measurements:
- processor time of one evaluation (fitness and gradient) inside an L-BFGS run, optimizer's own
  work included, for 8-, 12- and 16-mode meshes: the module's trials stopped by their evaluation
  limit against SciPy's L-BFGS-B stopped by the same limit; the goal is at least 20 times less.
- fits of 4-, 6- and 8-mode meshes to reachable targets: the module with its default settings
  (4 trials on worker threads) against SciPy from random starts until one reaches the same
  threshold; both should reach a fidelity of at least 1 - 1e-6.
"""

import os
import sys
import time

# Both sides run on one thread: NumPy's products of 2 x 2 blocks gain nothing from BLAS threads.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
from scipy.optimize import minimize  # noqa: E402

import lumicorde  # noqa: E402
import tornique_circuit_pb2 as pb  # noqa: E402

GOAL = 20.0
THRESHOLD = 1e-6
RX, RY, H = pb.BeamSplitter.Rx, pb.BeamSplitter.Ry, pb.BeamSplitter.H


def mesh_layout(m):
    """(kind, position) per component, kind "ps" or a beam-splitter convention: m + 4 columns of
    beam splitters on alternating pairs, each after a phase shifter on its upper input, then a
    phase shifter on every mode. Every component is free."""
    layout = [(kind, p) for column in range(m + 4) for p in range(column % 2, m - 1, 2)
              for kind in ("ps", RX)]
    return layout + [("ps", p) for p in range(m)]


def circuit_bytes(m, layout, values=None):
    message = pb.Circuit(n_mode=m)
    for k, (kind, p) in enumerate(layout):
        value = pb.Parameter(symbol=f"v{k}") if values is None else pb.Parameter(
            real_value=values[k])
        c = message.components.add(starting_mode=p)
        if kind == "ps":
            c.n_mode = 1
            c.phase_shifter.phi.CopyFrom(value)
        else:
            c.n_mode = 2
            zero = pb.Parameter(real_value=0.0)
            c.beam_splitter.CopyFrom(pb.BeamSplitter(convention=kind, theta=value, phi_tl=zero,
                                                     phi_bl=zero, phi_tr=zero, phi_br=zero))
    return message.SerializeToString()


def matrix_bytes(u):
    message = pb.Matrix(rows=u.shape[0], cols=u.shape[1])
    message.numeric.SetInParent()
    for z in u.ravel():
        message.numeric.data.add(real_value=z.real, imaginary_value=z.imag)
    return message.SerializeToString()


def blocks(kind, alpha):
    """Core, inverse core and derivative of the core at half angle alpha."""
    c, s = np.cos(alpha), np.sin(alpha)
    if kind == RX:
        return (np.array([[c, 1j * s], [1j * s, c]]), np.array([[c, -1j * s], [-1j * s, c]]),
                np.array([[-s, 1j * c], [1j * c, -s]]))
    if kind == RY:
        return (np.array([[c, -s], [s, c]]), np.array([[c, s], [-s, c]]),
                np.array([[-s, -c], [c, -s]]))
    return (np.array([[c, s], [s, -c]]), np.array([[c, s], [s, -c]]),
            np.array([[-s, c], [c, s]]))


class NumpyFidelity:
    """The module's fitness and gradient, written with NumPy: one variable per component."""

    def __init__(self, target, layout):
        self.m = target.shape[0]
        self.target_adjoint = target.conj().T
        self.layout = layout

    def unitary(self, x):
        u = np.eye(self.m, dtype=complex)
        for (kind, p), v in zip(self.layout, x):
            if kind == "ps":
                u[p] *= np.exp(1j * v)
            else:
                u[p:p + 2] = blocks(kind, v / 2)[0] @ u[p:p + 2]
        return u

    def __call__(self, x):
        m2 = self.m * self.m
        p_mat = self.target_adjoint @ self.unitary(x)
        tau = np.trace(p_mat)
        z = np.conj(tau)
        grad = np.empty(len(x))
        for j, ((kind, p), v) in enumerate(zip(self.layout, x)):
            if kind == "ps":
                e = np.exp(1j * v)
                p_mat[:, p] *= np.conj(e)
                grad[j] = -2 * (z * 1j * e * p_mat[p, p]).real / m2
                p_mat[p] *= e
            else:
                core, inverse, derivative = blocks(kind, v / 2)
                p_mat[:, p:p + 2] = p_mat[:, p:p + 2] @ inverse
                grad[j] = -(z * np.trace(derivative @ p_mat[p:p + 2, p:p + 2])).real / m2
                p_mat[p:p + 2] = core @ p_mat[p:p + 2]
        return 1 - abs(tau) ** 2 / m2, grad


def module_seconds_per_evaluation(target, serial_circuit, evaluations, trials=4, repeats=5):
    """Processor time per evaluation of trials that only their evaluation limit can end: the
    threshold is out of reach and the limit lies below what a trial needs to converge, which the
    raised error confirms. Processor time counts the worker threads and leaves out the driver's
    10 ms polling sleeps. NLopt's own work is included, as SciPy's is below."""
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


def scipy_fit(problem, n, rng, max_starts=16):
    best, evaluations, start = None, 0, time.perf_counter()

    def stop_at_threshold(intermediate_result):
        if intermediate_result.fun < THRESHOLD:
            raise StopIteration

    for _ in range(max_starts):
        result = minimize(problem, rng.uniform(0, 2 * np.pi, n), jac=True, method="L-BFGS-B",
                          callback=stop_at_threshold,
                          options={"maxfun": 100000, "maxiter": 100000, "ftol": 1e-16,
                                   "gtol": 1e-12})
        evaluations += result.nfev
        if best is None or result.fun < best:
            best = result.fun
        if best < THRESHOLD:
            break
    return 1 - best, evaluations, time.perf_counter() - start


def main():
    rng = np.random.default_rng(2026)
    print(f"lumicorde {lumicorde.__version__}, NumPy {np.__version__}, "
          f"Python {sys.version.split()[0]}")

    print("\nOne evaluation of fitness and gradient inside an L-BFGS run, processor time")
    print(f"{'modes':>5} {'variables':>9} {'evals':>6} {'module us':>10} {'SciPy us':>10} "
          f"{'ratio':>6}")
    ratios = []
    for m, evaluations in ((8, 60), (12, 60), (16, 60)):
        layout = mesh_layout(m)
        target = NumpyFidelity(np.eye(m), layout).unitary(rng.uniform(0, 2 * np.pi, len(layout)))
        scipy_time = scipy_seconds_per_evaluation(NumpyFidelity(target, layout), len(layout),
                                                  evaluations, rng)
        module_time = module_seconds_per_evaluation(target, circuit_bytes(m, layout),
                                                    evaluations)
        if module_time is None:
            print(f"{m:>5} {len(layout):>9} {evaluations:>6}   every run had a trial that "
                  "converged: no exact count")
            continue
        ratios.append(scipy_time / module_time)
        print(f"{m:>5} {len(layout):>9} {evaluations:>6} {module_time * 1e6:>10.1f} "
              f"{scipy_time * 1e6:>10.1f} {scipy_time / module_time:>5.0f}x")

    print("\nFits to reachable targets (threshold 1e-6)")
    print(f"{'modes':>5} {'module s':>9} {'fidelity':>12} | {'SciPy s':>8} {'evals':>7} "
          f"{'fidelity':>12}")
    fidelities_ok = True
    for m in (4, 6, 8):
        layout = mesh_layout(m)
        numpy_identity = NumpyFidelity(np.eye(m), layout)
        target = numpy_identity.unitary(rng.uniform(0, 2 * np.pi, len(layout)))
        optimizer = lumicorde.CircuitOptimizer(matrix_bytes(target), circuit_bytes(m, layout))
        start = time.perf_counter()
        optimizer.optimize()
        module_time = time.perf_counter() - start
        scipy_fidelity, evaluations, scipy_time = scipy_fit(NumpyFidelity(target, layout),
                                                            len(layout), rng)
        fidelities_ok &= min(optimizer.fidelity, scipy_fidelity) >= 1 - THRESHOLD
        print(f"{m:>5} {module_time:>9.3f} {optimizer.fidelity:>12.9f} | {scipy_time:>8.3f} "
              f"{evaluations:>7} {scipy_fidelity:>12.9f}")

    verdict = "met" if ratios and min(ratios) >= GOAL and fidelities_ok else "NOT met"
    print(f"\nGoal (at least {GOAL:.0f}x per evaluation, both fidelities >= 1 - 1e-6): {verdict}")


if __name__ == "__main__":
    main()
