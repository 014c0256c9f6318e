"""Full output distribution of a random interferometer, three ways, side by side in one process.

(a) the module's SLOS layers, (b) the same layers in NumPy (scatter-add over index arrays built
in Python, by np.bincount and by np.add.at), (c) one permanent per output state with the
module's permanent_cx (when the module has it). Run from the repository root after `make build`:

    PYTHONPATH=build/python python3 bench/bench_slos.py [--m 12] [--n 6] [--repeat 5]

Goal at m = 12, n = 6: (a) at least 10x faster than (b) and 100x faster than (c).

Measured on the shared 8-core development machine under heavy load (so ratios, not times):
(b)/(a) = 4 to 5 with np.bincount, 8 to 10.5 with np.add.at; (c)/(a) = 1400 to 2400. The
module's time splits roughly 60/40 between the six layers and norm_coefs. The C++ side
(state_bench): BM_FsMapLayer 0.5 to 1.0 billion entries/s for m = 12..24, n = 4..8;
BM_FsMapGenerate 100 to 180 million entries/s.
"""

import argparse
import itertools
import math
import time

import numpy as np

import lumicorde
from lumicorde import FSArray, FSMap


def random_unitary(rng, m):
    z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def best_of(repeat, fn):
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def layers_module(u, input_modes, arrays, maps):
    m = u.shape[0]
    amplitudes = np.ones(1, dtype=complex)
    for p, k in enumerate(input_modes, start=1):
        out = np.empty(arrays[p].count(), dtype=complex)
        maps[p].compute_slos_layer(u, m, k, out, amplitudes)
        amplitudes = out
    arrays[-1].norm_coefs(amplitudes)
    return amplitudes


def numpy_tables(m, n):
    """Per layer p, the (parent, mode) -> current index table, -1 where absent, built in Python
    from the enumeration order (sorted mode tuples in lexicographic order), and sqrt(prod n_k!)."""
    spaces = [list(itertools.combinations_with_replacement(range(m), p)) for p in range(n + 1)]
    tables = [None]
    for p in range(1, n + 1):
        index = {s: i for i, s in enumerate(spaces[p])}
        table = np.array(
            [[index[tuple(sorted(parent + (j,)))] for j in range(m)] for parent in spaces[p - 1]],
            dtype=np.int64,
        )
        tables.append(table)
    norms = np.array(
        [math.sqrt(math.prod(math.factorial(s.count(j)) for j in set(s))) for s in spaces[n]]
    )
    return tables, norms


def layers_numpy(u, input_modes, tables, norms):
    """Scatter-add by np.bincount on the real and imaginary parts, NumPy's fastest."""
    amplitudes = np.ones(1, dtype=complex)
    for p, k in enumerate(input_modes, start=1):
        table = tables[p]
        size = int(table.max()) + 1
        contrib = amplitudes[:, None] * u[:, k][None, :]
        flat = table.ravel()
        re = np.bincount(flat, weights=contrib.real.ravel(), minlength=size)
        im = np.bincount(flat, weights=contrib.imag.ravel(), minlength=size)
        amplitudes = re + 1j * im
    return amplitudes * norms


def layers_numpy_add_at(u, input_modes, tables, norms):
    """Scatter-add by np.add.at, the direct NumPy spelling of the layer."""
    amplitudes = np.ones(1, dtype=complex)
    for p, k in enumerate(input_modes, start=1):
        table = tables[p]
        out = np.zeros(int(table.max()) + 1, dtype=complex)
        np.add.at(out, table, amplitudes[:, None] * u[:, k][None, :])
        amplitudes = out
    return amplitudes * norms


def permanents(u, input_modes, states):
    cols = list(input_modes)
    out = np.empty(len(states), dtype=complex)
    for i, s in enumerate(states):
        rows = [j for j, c in enumerate(s) for _ in range(c)]
        norm = math.sqrt(math.prod(math.factorial(c) for c in s))
        out[i] = lumicorde.permanent_cx(np.ascontiguousarray(u[np.ix_(rows, cols)])) / norm
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--m", type=int, default=12)
    parser.add_argument("--n", type=int, default=6)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    m, n = args.m, args.n
    rng = np.random.default_rng(12)
    u = random_unitary(rng, m)
    input_modes = list(range(n))  # one photon in each of the first n modes

    arrays = [FSArray(m, p) for p in range(n + 1)]
    maps = [None] + [FSMap(arrays[p], arrays[p - 1], True) for p in range(1, n + 1)]
    tables, norms = numpy_tables(m, n)

    a, t_a = best_of(args.repeat, lambda: layers_module(u, input_modes, arrays, maps))
    b, t_b = best_of(args.repeat, lambda: layers_numpy(u, input_modes, tables, norms))
    b2, t_b2 = best_of(args.repeat, lambda: layers_numpy_add_at(u, input_modes, tables, norms))
    np.testing.assert_allclose(a, b, atol=1e-12)
    np.testing.assert_allclose(a, b2, atol=1e-12)
    print(f"m = {m}, n = {n}: {arrays[n].count()} output states, best of {args.repeat}")
    print(f"  (a) module layers          {t_a * 1e3:9.3f} ms")
    print(f"  (b) NumPy layers, bincount {t_b * 1e3:9.3f} ms   (b)/(a) = {t_b / t_a:7.1f}")
    print(f"      NumPy layers, add.at   {t_b2 * 1e3:9.3f} ms           {t_b2 / t_a:7.1f}")
    if hasattr(lumicorde, "permanent_cx"):
        states = [list(s) for s in arrays[n]]
        c, t_c = best_of(max(1, args.repeat // 5), lambda: permanents(u, input_modes, states))
        np.testing.assert_allclose(a, c, atol=1e-12)
        print(f"  (c) permanent_cx per state {t_c * 1e3:9.3f} ms   (c)/(a) = {t_c / t_a:7.1f}")
    else:
        print("  (c) permanent_cx per state: not in this build of the module")
    print(f"  probabilities sum to {np.sum(np.abs(a) ** 2):.15f}")


if __name__ == "__main__":
    main()
