"""Full output distribution of a random interferometer, the module against NumPy, side by side.

One photon in each of the first n modes of a Haar-random m-mode interferometer. For each (m, n):

- build: the module's FSArray buffers and FSMap tables of every layer, against NumPy building the
  same tables (states as sorted mode tuples, ranked in enumeration order; flat int64 indices) and
  the vector of sqrt(prod n_k!);
- layers: the module's compute_slos_layer for every layer followed by norm_coefs, against the same
  recursion in NumPy on those flat tables, scatter-added by np.add.at and by np.bincount on the
  real and imaginary parts; the ratio is taken against the faster of the two;
- for small spaces, one permanent_cx per output state as a third check of the amplitudes.

Run from the repository root after `make build`:

    PYTHONPATH=build/python python3 bench/bench_slos.py [--sizes 12,6 16,8 20,10] [--repeat 5]

Goals at (16, 8) and (20, 10): layers at least 8x faster than the faster NumPy form, and the
module's build at least 8x faster than building the NumPy tables. (20, 10) needs about 8 GB of
memory for the NumPy side; every time is the best of its repeats, all taken in one process.
"""

import argparse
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
        result = None
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def build_module(m, n):
    arrays = [FSArray(m, p) for p in range(n + 1)]
    maps = [None] + [FSMap(arrays[p], arrays[p - 1], True) for p in range(1, n + 1)]
    return arrays, maps


def layers_module(u, input_modes, arrays, maps):
    m = u.shape[0]
    amplitudes = np.ones(1, dtype=complex)
    for p, k in enumerate(input_modes, start=1):
        out = np.empty(arrays[p].count(), dtype=complex)
        maps[p].compute_slos_layer(u, m, k, out, amplitudes)
        amplitudes = out
    arrays[-1].norm_coefs(amplitudes)
    return amplitudes


def numpy_tables(m, n, chunk=1 << 22):
    """Per layer p >= 1, the flat (parent, mode) -> current index table, and sqrt(prod n_k!) of
    the last layer. States are rows of sorted modes in enumeration order: the children of a state
    that add a mode at or above its last one follow each other, so each layer is its parent layer
    repeated and extended. A child is ranked by the combinatorial number system."""
    # tails[k, r]: non-decreasing strings of length r over k values.
    tails = np.zeros((m + 1, n + 1), dtype=np.int64)
    tails[:, 0] = 1
    for k in range(1, m + 1):
        for r in range(1, n + 1):
            tails[k, r] = tails[k, r - 1] + tails[k - 1, r]
    states = np.zeros((1, 0), dtype=np.int8)
    tables = [None]
    for p in range(1, n + 1):
        # below[pos, x]: strings of length p that agree before pos and hold a value below x there.
        below = np.zeros((p, m + 1), dtype=np.int64)
        for pos in range(p):
            below[pos, 1:] = np.cumsum(tails[m - np.arange(m), p - pos - 1])
        flat = np.empty(len(states) * m, dtype=np.int64)
        modes = np.arange(m, dtype=np.int8)
        for start in range(0, len(states), chunk):
            parents = states[start : start + chunk]
            children = np.empty((len(parents), m, p), dtype=np.int8)
            children[:, :, : p - 1] = parents[:, None, :]
            children[:, :, p - 1] = modes[None, :]
            children = np.sort(children.reshape(-1, p), axis=1)
            prev = np.zeros(len(children), dtype=np.int8)
            rank = np.zeros(len(children), dtype=np.int64)
            for pos in range(p):
                rank += below[pos, children[:, pos]] - below[pos, prev]
                prev = children[:, pos]
            flat[start * m : (start + len(parents)) * m] = rank
        tables.append(flat)
        last = states[:, -1] if p > 1 else np.zeros(len(states), dtype=np.int8)
        repeats = m - last.astype(np.int64)
        grown = np.repeat(states, repeats, axis=0)
        offsets = np.arange(len(grown)) - np.repeat(np.cumsum(repeats) - repeats, repeats)
        appended = (np.repeat(last, repeats) + offsets).astype(np.int8)
        states = np.concatenate([grown, appended[:, None]], axis=1)
    counts = np.zeros((len(states), m), dtype=np.int64)
    np.add.at(counts, (np.repeat(np.arange(len(states)), n), states.ravel()), 1)
    log_fact = np.array([math.lgamma(c + 1) for c in range(n + 1)])
    norms = np.sqrt(np.round(np.exp(log_fact[counts].sum(axis=1))))
    return tables, norms


def layers_numpy_bincount(u, input_modes, tables, norms):
    amplitudes = np.ones(1, dtype=complex)
    for p, k in enumerate(input_modes, start=1):
        flat = tables[p]
        size = len(tables[p + 1]) // u.shape[0] if p + 1 < len(tables) else len(norms)
        contrib = (amplitudes[:, None] * u[:, k][None, :]).ravel()
        re = np.bincount(flat, weights=contrib.real, minlength=size)
        im = np.bincount(flat, weights=contrib.imag, minlength=size)
        amplitudes = re + 1j * im
    return amplitudes * norms


def layers_numpy_add_at(u, input_modes, tables, norms):
    amplitudes = np.ones(1, dtype=complex)
    for p, k in enumerate(input_modes, start=1):
        flat = tables[p]
        size = len(tables[p + 1]) // u.shape[0] if p + 1 < len(tables) else len(norms)
        out = np.zeros(size, dtype=complex)
        np.add.at(out, flat, (amplitudes[:, None] * u[:, k][None, :]).ravel())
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


def run(m, n, repeat):
    rng = np.random.default_rng(12)
    u = random_unitary(rng, m)
    input_modes = list(range(n))
    few = max(1, repeat // 3) if m * n >= 200 else repeat
    (arrays, maps), t_build = best_of(repeat, lambda: build_module(m, n))
    (tables, norms), t_tables = best_of(few, lambda: numpy_tables(m, n))
    for p in range(1, n + 1):
        # The NumPy tables are the module's tables, entry for entry.
        got = np.array([maps[p].get(i, j) for i in range(0, maps[p].count(), 997) for j in range(m)])
        want = tables[p].reshape(-1, m)[::997].ravel()
        np.testing.assert_array_equal(got, want)
    a, t_layers = best_of(repeat, lambda: layers_module(u, input_modes, arrays, maps))
    b, t_bincount = best_of(few, lambda: layers_numpy_bincount(u, input_modes, tables, norms))
    np.testing.assert_allclose(a, b, atol=1e-12)
    c, t_add_at = best_of(few, lambda: layers_numpy_add_at(u, input_modes, tables, norms))
    np.testing.assert_allclose(a, c, atol=1e-12)
    del tables, b, c
    t_numpy = min(t_bincount, t_add_at)
    row = {
        "m": m,
        "n": n,
        "states": arrays[n].count(),
        "build": t_build,
        "tables": t_tables,
        "layers": t_layers,
        "bincount": t_bincount,
        "add_at": t_add_at,
        "layer_ratio": t_numpy / t_layers,
        "build_ratio": t_tables / t_build,
    }
    if arrays[n].count() <= 20000 and hasattr(lumicorde, "permanent_cx"):
        states = [list(s) for s in arrays[n]]
        d, t_perm = best_of(1, lambda: permanents(u, input_modes, states))
        np.testing.assert_allclose(a, d, atol=1e-12)
        row["permanents"] = t_perm
    assert abs(np.sum(np.abs(a) ** 2) - 1.0) < 1e-9
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", default=["12,6", "16,8", "20,10"])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(
        "| (m, n) | states | module build | NumPy tables | build ratio | module layers "
        "| NumPy add.at | NumPy bincount | layer ratio (vs faster) |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    for size in args.sizes:
        m, n = (int(x) for x in size.split(","))
        r = run(m, n, args.repeat)
        print(
            f"| ({m}, {n}) | {r['states']:,} | {r['build'] * 1e3:.2f} ms | {r['tables'] * 1e3:.1f} ms "
            f"| {r['build_ratio']:.1f}x | {r['layers'] * 1e3:.2f} ms | {r['add_at'] * 1e3:.1f} ms "
            f"| {r['bincount'] * 1e3:.1f} ms | {r['layer_ratio']:.1f}x |",
            flush=True,
        )
        if "permanents" in r:
            print(f"  permanent_cx per state: {r['permanents'] * 1e3:.1f} ms "
                  f"({r['permanents'] / r['layers']:.0f}x the module's layers)", flush=True)


if __name__ == "__main__":
    main()
