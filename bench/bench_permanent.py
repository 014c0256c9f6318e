"""Side-by-side timing of the permanent functions against thewalrus and a plain NumPy reference.

Run after `make build`, in an environment that has bench/requirements.txt installed:

    python3 -m venv /tmp/bench-env && /tmp/bench-env/bin/pip install -r bench/requirements.txt
    PYTHONPATH=build/python /tmp/bench-env/bin/python bench/bench_permanent.py

Every row checks that the competitors agree before anything is timed. Each time is the best of a
few runs (the least disturbed by other work on the machine). Ratios above 1 mean lumicorde is
faster. Parallel efficiency is the one-task Ryser time over (tasks x the all-threads time).
"""

import argparse
import os
import time

import numpy as np

import lumicorde

try:
    import thewalrus
except ImportError:  # the table then compares with NumPy only
    thewalrus = None


def numpy_glynn(a):
    """Glynn's formula vectorized over the signs of the low columns; plain and slow."""
    n = a.shape[0]
    low = min(n - 1, 12)
    high = n - 1 - low
    codes = np.arange(2**low)
    low_signs = 1 - 2 * ((codes[:, None] >> np.arange(low)) & 1)
    low_sums = low_signs @ a[:, :low].T
    low_parity = np.prod(low_signs, axis=1)
    total = 0
    for h in range(2**high):
        high_signs = 1 - 2 * ((h >> np.arange(high)) & 1)
        rest = a[:, low : n - 1] @ high_signs + a[:, n - 1]
        total += (np.prod(low_sums + rest, axis=1) * low_parity).sum() * np.prod(high_signs)
    return total / 2 ** (n - 1)


def best_time(fn, repeats, budget, cpu=None):
    """Best wall time of `repeats` runs; fewer when they take more than a third of the budget.
    When `cpu` is a dict, cpu["time"] receives the process CPU time of that best run."""
    best = float("inf")
    spent = 0.0
    for _ in range(repeats):
        start_cpu = time.process_time()
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        if elapsed < best and cpu is not None:
            cpu["time"] = time.process_time() - start_cpu
        best = min(best, elapsed)
        spent += elapsed
        if spent > budget / 3:
            break
    return best, result


def random_matrix(rng, n, kind):
    a = rng.normal(size=(n, n)) / np.sqrt(n)
    if kind == "complex":
        a = a + 1j * rng.normal(size=(n, n)) / np.sqrt(n)
    return a


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[16, 18, 20, 22, 24, 26, 28])
    parser.add_argument("--kinds", nargs="+", default=["complex", "double"])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--budget", type=float, default=60.0,
                        help="seconds one competitor may take per size before it is skipped")
    parser.add_argument("--numpy-max", type=int, default=20, help="largest n for the NumPy reference")
    args = parser.parse_args()

    tasks = os.cpu_count() or 1
    rng = np.random.default_rng(2026)
    methods = ["ryser", "bbfg"] if thewalrus is not None else []
    if thewalrus is None:
        print("thewalrus is not installed: comparing with NumPy only")
    else:
        thewalrus.perm(np.eye(4), method="ryser")  # compile its kernels before timing
        thewalrus.perm(np.eye(4) + 0j, method="bbfg")
        thewalrus.perm(np.eye(4), method="bbfg")
        thewalrus.perm(np.eye(4) + 0j, method="ryser")
        print(f"thewalrus {thewalrus.__version__}")
    print(f"lumicorde {lumicorde.__version__}, {tasks} hardware threads, best of {args.repeats}, "
          f"load average {os.getloadavg()[0]:.1f}")
    header = (f"{'kind':8} {'n':>3} {'1 thread':>10} {'all thr.':>10} {'ryser 1':>10} "
              + "".join(f"{'tw ' + m:>10}" for m in methods)
              + f"{'numpy':>10} {'x fastest':>10} {'par.eff.':>9} {'work eff.':>9}")
    print(header)
    skipped = set()
    last = {}
    for kind in args.kinds:
        func = lumicorde.permanent_cx if kind == "complex" else lumicorde.permanent_fl
        for n in args.sizes:
            a = random_matrix(rng, n, kind)
            times = {}
            results = {}
            times["glynn"], results["glynn"] = best_time(lambda: func(a), args.repeats, args.budget)
            cpu_all, cpu_one = {}, {}
            times["all"], results["all"] = best_time(lambda: func(a, n_threads=0), args.repeats,
                                                     args.budget, cpu_all)
            times["ryser1"], results["ryser1"] = best_time(
                lambda: func(a, n_threads=1, ptype="ryser"), args.repeats, args.budget, cpu_one)
            others = [f"tw {m}" for m in methods] + (["numpy"] if n <= args.numpy_max else [])
            for name in others:
                key = (kind, name)
                # Each size costs about four times the one before (two more columns).
                predicted = last.get(key, 0.0) * 4 ** ((n - last.get((kind, name, "n"), n)) / 2)
                if key in skipped or predicted > args.budget:
                    skipped.add(key)
                    continue
                if name == "numpy":
                    fn = lambda: numpy_glynn(a)  # noqa: E731
                else:
                    fn = lambda m=name[3:]: thewalrus.perm(a, method=m)  # noqa: E731
                times[name], results[name] = best_time(fn, args.repeats, args.budget)
                last[key] = times[name]
                last[(kind, name, "n")] = n
            # Ryser's sums cancel more than Glynn's: at n = 28 they part in the sixth digit.
            reference = results["glynn"]
            for name, value in results.items():
                error = abs(value - reference) / abs(reference)
                if error > 1e-4:
                    raise SystemExit(f"{kind} n={n}: {name} differs from Glynn by {error:.1e}")
            competitors = [times[k] for k in others if k in times]
            speedup = f"{min(competitors) / times['glynn']:10.1f}" if competitors else f"{'-':>10}"
            efficiency = times["ryser1"] / (tasks * times["all"])
            # The work the threads did together against one task's: what the efficiency would be
            # on otherwise idle cores, whatever else the machine is running.
            work = cpu_one["time"] / cpu_all["time"]

            def cell(key):
                return f"{times[key]:10.4f}" if key in times else f"{'-':>10}"

            print(f"{kind:8} {n:3d} {cell('glynn')} {cell('all')} {cell('ryser1')} "
                  + "".join(cell(f"tw {m}") for m in methods)
                  + f"{cell('numpy')} {speedup} {efficiency:9.2f} {work:9.2f}", flush=True)
    print("times in seconds; 'x fastest' = fastest competitor's time / lumicorde's one-thread time")
    print(f"load average at the end: {os.getloadavg()[0]:.1f} on {tasks} hardware threads")


if __name__ == "__main__":
    main()
