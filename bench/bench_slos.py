"""Full output distribution of a random interferometer, the module against NumPy, side by side.

One photon in each of the first n modes of a Haar-random m-mode interferometer. For each (m, n):

- build: the module's FSArray buffers and FSMap tables of every layer, against NumPy building the
  same tables (flat intp indices) and the vector of sqrt(prod n_k!), vectorised two ways: states
  ranked by the combinatorial number system, or each table derived from the previous one; the
  ratio is taken against the faster of the two, and both are checked against the module's tables;
- layers: the module's compute_slos_layer for every layer followed by norm_coefs, against the same
  recursion in NumPy on those flat tables, scatter-added by np.add.at and by np.bincount on the
  real and imaginary parts; the ratio is taken against the faster of the two;
- for small spaces, one permanent_cx per output state as a third check of the amplitudes.

Run from the repository root after `make build`:

    PYTHONPATH=build/python python3 bench/bench_slos.py [--sizes 12,6 16,8 20,10] [--repeat 5]

Goals at (16, 8) and (20, 10): layers at least 8x faster than the faster NumPy form, and the
module's build at least 8x faster than building the NumPy tables. (20, 10) needs about 8 GB of
memory for the NumPy side; every time is the best of its repeats, all taken in one process.
The module shares large layers (from 262,144 outputs), the scaling of large arrays and the page
faults of large buffers among up to 8 threads; the NumPy forms run on one.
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


def numpy_tables_ranked(m, n, chunk=1 << 14):
    """Per layer p >= 1, the flat (parent, mode) -> current index table (intp, as the scatter
    functions take it), and sqrt(prod n_k!) of the last layer, vectorised over the states: Python
    loops run over layers, chunks of parents and photon positions only. Chunks of a few thousand
    parents keep the temporaries in reused memory instead of fresh pages.

    States are rows of sorted modes in enumeration order: the children of a state that add a mode
    at or above its last one follow each other, so each layer is its parent layer repeated and
    extended. A child is ranked by the combinatorial number system, with cumulative binomial
    tables: below[pos, x] counts the strings of length p that agree before pos and hold a value
    below x there. Inserting mode j at position k of a parent (after its k photons <= j), the
    child's rank is the parent's own terms before k, the terms of j at k and of the parent's
    photon k at k + 1, and the parent's later terms moved one position up: prefix and suffix
    sums per parent, then flat gathers for all (parent, mode) pairs at once."""
    # tails[k, r]: non-decreasing strings of length r over k values.
    tails = np.zeros((m + 1, n + 1), dtype=np.int64)
    tails[:, 0] = 1
    for k in range(1, m + 1):
        for r in range(1, n + 1):
            tails[k, r] = tails[k, r - 1] + tails[k - 1, r]
    modes = np.arange(m)
    states = np.zeros((1, 0), dtype=np.intp)
    tables = [None]
    for p in range(1, n + 1):
        length = p - 1
        # One zero row past the last position: the terms of a photon inserted at the end.
        below = np.zeros((p + 1, m + 1), dtype=np.intp)
        for pos in range(p):
            below[pos, 1:] = np.cumsum(tails[m - modes, p - pos - 1])
        below_flat = below.ravel()
        flat = np.empty(len(states) * m, dtype=np.intp)
        for start in range(0, len(states), chunk):
            parents = states[start : start + chunk]
            count = len(parents)
            prev = np.zeros_like(parents)
            prev[:, 1:] = parents[:, :-1]
            # Per parent, p + 1 columns indexed by k: prefix sums of its own terms below k, its
            # photon before k (0 for k = 0), its photon k (0 past the end), and the suffix sums of
            # its terms from k + 1 on, moved one position up.
            prefix = np.zeros((count, p + 1), dtype=np.intp)
            before = np.zeros((count, p + 1), dtype=np.intp)
            after = np.zeros((count, p + 1), dtype=np.intp)
            suffix = np.zeros((count, p + 1), dtype=np.intp)
            if length:
                positions = np.arange(length)
                np.cumsum(below[positions, parents] - below[positions, prev], axis=1,
                          out=prefix[:, 1:p])
                before[:, 1:p] = parents
                after[:, :length] = parents
            if length > 1:
                positions = np.arange(2, p)
                moved = below[positions, parents[:, 1:]] - below[positions, parents[:, :-1]]
                suffix[:, : length - 1] = np.cumsum(moved[:, ::-1], axis=1)[:, ::-1]
            # k for every (parent, mode): the parent's photons at or below the mode.
            occupation = np.bincount((np.arange(count)[:, None] * m + parents).ravel(),
                                     minlength=count * m).reshape(count, m)
            k = np.cumsum(occupation, axis=1)
            at = k + (np.arange(count) * (p + 1))[:, None]
            width = m + 1
            rank = prefix.ravel().take(at)
            rank += below_flat.take(k * width + modes)
            rank -= below_flat.take(k * width + before.ravel().take(at))
            rank += below_flat.take((k + 1) * width + after.ravel().take(at))
            rank -= below_flat.take((k + 1) * width + modes)
            rank += suffix.ravel().take(at)
            flat[start * m : (start + count) * m] = rank.ravel()
        tables.append(flat)
        last = states[:, -1] if length else np.zeros(len(states), dtype=np.intp)
        repeats = m - last
        grown = np.repeat(states, repeats, axis=0)
        offsets = np.arange(len(grown)) - np.repeat(np.cumsum(repeats) - repeats, repeats)
        appended = np.repeat(last, repeats) + offsets
        states = np.concatenate([grown, appended[:, None]], axis=1)
    # prod n_k! from the runs of equal modes: each photon multiplies by its place in its run.
    factor = np.ones(len(states), dtype=np.int64)
    run = np.ones(len(states), dtype=np.int64)
    for pos in range(1, n):
        run = np.where(states[:, pos] == states[:, pos - 1], run + 1, 1)
        factor *= run
    norms = np.sqrt(factor.astype(float))
    return tables, norms


def numpy_tables_recursive(m, n, chunk=1 << 13):
    """The same tables and norms from the previous layer's table, without ranking. A state's
    children of modes at or above its last one are new in the next layer and follow each other
    (from start[s]); a child of a lower mode j is the state without its last photon L, plus j
    (the state s found in the previous table), plus L: the child of s in mode L, which is new,
    so start[s] + L - last[s]. The factorial product of a new child is its parent's times the
    length of its last run."""
    modes = np.arange(m)
    last = np.zeros(1, dtype=np.intp)  # layer 0: the state without photons
    run = np.zeros(1, dtype=np.int64)
    factor = np.ones(1, dtype=np.int64)
    tables = [None]
    parent_of = None
    for p in range(1, n + 1):
        count = len(last)
        new = m - last
        start = np.cumsum(new) - new
        flat = np.empty(count * m, dtype=np.intp)
        for first in range(0, count, chunk):
            rows = slice(first, first + chunk)
            top = last[rows][:, None]
            child = start[rows][:, None] + (modes - top)
            if p > 1:
                s = tables[p - 1].take(parent_of[rows][:, None] * m + modes)
                child = np.where(modes < top, start.take(s) + top - last.take(s), child)
            flat[first * m : (first + len(top)) * m] = child.ravel()
        tables.append(flat)
        parent_of = np.repeat(np.arange(count), new)
        offset = np.arange(len(parent_of)) - np.repeat(start, new)
        run = np.where(offset == 0, np.repeat(run, new) + 1, 1) if p > 1 else np.ones(m, np.int64)
        factor = np.repeat(factor, new) * run
        last = np.repeat(last, new) + offset
    return tables, np.sqrt(factor.astype(float))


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
    ranked, t_ranked = best_of(few, lambda: numpy_tables_ranked(m, n))
    (tables, norms), t_recursive = best_of(few, lambda: numpy_tables_recursive(m, n))
    for p in range(1, n + 1):
        # The two NumPy builders agree, and their tables are the module's, entry for entry.
        np.testing.assert_array_equal(ranked[0][p], tables[p])
        rows = range(0, maps[p].count(), 997)
        got = np.array([maps[p].get(i, j) for i in rows for j in range(m)])
        want = tables[p].reshape(-1, m)[::997].ravel()
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(ranked[1], norms)
    del ranked
    t_tables = min(t_ranked, t_recursive)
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
        "ranked": t_ranked,
        "recursive": t_recursive,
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
        "| (m, n) | states | module build | NumPy tables: ranked, recursive | build ratio "
        "| module layers | NumPy add.at | NumPy bincount | layer ratio |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    for size in args.sizes:
        m, n = (int(x) for x in size.split(","))
        r = run(m, n, args.repeat)
        print(
            f"| ({m}, {n}) | {r['states']:,} | {r['build'] * 1e3:.2f} ms "
            f"| {r['ranked'] * 1e3:.1f} ms, {r['recursive'] * 1e3:.1f} ms "
            f"| {r['build_ratio']:.1f}x "
            f"| {r['layers'] * 1e3:.2f} ms | {r['add_at'] * 1e3:.1f} ms "
            f"| {r['bincount'] * 1e3:.1f} ms | {r['layer_ratio']:.1f}x |",
            flush=True,
        )
        if "permanents" in r:
            print(f"  permanent_cx per state: {r['permanents'] * 1e3:.1f} ms "
                  f"({r['permanents'] / r['layers']:.0f}x the module's layers)", flush=True)


if __name__ == "__main__":
    main()
