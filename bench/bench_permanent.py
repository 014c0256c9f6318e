"""Side-by-side timing of the permanent functions against thewalrus, from one run.

Run after `make build`, in an environment that has bench/requirements.txt installed:

    python3 -m venv /tmp/bench-env && /tmp/bench-env/bin/pip install -r bench/requirements.txt
    PYTHONPATH=build/python /tmp/bench-env/bin/python bench/bench_permanent.py

Sections:
1. Glynn on one thread, complex and double: GFLOP/s (8n flops per Gray-code step for complex
   entries, 2n for doubles) and the fraction of the core's peak, measured by permanent_bench's
   BM_PeakFlops with the widest fused multiply-add the processor runs; the ratio to thewalrus's
   fastest method.
2. sub_permanents_cx against n+1 separate permanent_cx calls on the row-deleted matrices.
3. The call cost of permanent_in against permanent_fl on a 6 x 6 matrix.
4. Ryser's parallel efficiency: the one-task time over (tasks x the n-task time), and the same from
   process CPU time (what it would be on otherwise idle cores).

Each time is the best of a few runs (the least disturbed by other work on the machine); every row
checks that the competitors agree before it reports. Ratios above 1 mean lumicorde is faster.
"""

import argparse
import os
import re
import subprocess
import time

import numpy as np

import lumicorde

try:
    import thewalrus
except ImportError:  # the comparison columns are then left out
    thewalrus = None

HERE = os.path.dirname(os.path.abspath(__file__))


def best_time(fn, repeats, budget=60.0, cpu=None):
    """Best wall time of `repeats` runs; fewer when they take more than a third of the budget.
    When `cpu` is a dict, cpu["time"] receives the process CPU time of that best run."""
    best = float("inf")
    spent = 0.0
    result = None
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


def call_cost(fn, calls):
    """Best mean time of one call over a few batches of `calls` calls."""
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def random_matrix(rng, n, kind, rows=None):
    rows = n if rows is None else rows
    a = rng.normal(size=(rows, n)) / np.sqrt(n)
    if kind == "complex":
        a = a + 1j * rng.normal(size=(rows, n)) / np.sqrt(n)
    return a


def peak_flops(bench_binary):
    """One core's fused multiply-add rate from permanent_bench, or None when it cannot run."""
    if not os.path.exists(bench_binary):
        return None, "no permanent_bench"
    out = subprocess.run([bench_binary, "--benchmark_filter=BM_PeakFlops/real_time/threads:1$",
                          "--benchmark_min_time=0.5", "--benchmark_repetitions=3"],
                         capture_output=True, text=True, check=False).stdout
    rates = [float(m.group(1)) for m in re.finditer(r"flops=([0-9.]+)G/s", out)]
    label = re.search(r"G/s (\S+ fma)", out)
    return (max(rates) * 1e9 if rates else None), (label.group(1) if label else "?")


def agree(values, tolerance, what):
    reference = values[0]
    for value in values[1:]:
        error = np.max(np.abs(np.asarray(value) - reference) / np.maximum(np.abs(reference), 1e-300))
        if error > tolerance:
            raise SystemExit(f"{what}: results differ by {error:.1e}")


def glynn_section(args, rng, peak):
    methods = ["ryser", "bbfg"] if thewalrus is not None else []
    print("\n1. Glynn on one thread")
    print(f"{'kind':8} {'n':>3} {'time s':>9} {'GFLOP/s':>8} {'of peak':>8} "
          + "".join(f"{'tw ' + m + ' s':>11}" for m in methods) + f"{'x fastest':>10}")
    for kind in ("complex", "double"):
        func = lumicorde.permanent_cx if kind == "complex" else lumicorde.permanent_fl
        flops_per_entry = 8 if kind == "complex" else 2
        for n in args.sizes:
            a = random_matrix(rng, n, kind)
            t, value = best_time(lambda: func(a), args.repeats)
            flops = flops_per_entry * n * 2.0 ** (n - 1) / t
            results = [value]
            cells = []
            others = []
            for m in methods:
                tm, vm = best_time(lambda m=m: thewalrus.perm(a, method=m), args.repeats)
                results.append(vm)
                others.append(tm)
                cells.append(f"{tm:11.4f}")
            # Ryser's sums cancel more than Glynn's: at n = 28 they part in the sixth digit.
            agree(results, 1e-4, f"{kind} n={n}")
            fraction = f"{flops / peak:8.1%}" if peak else f"{'-':>8}"
            ratio = f"{min(others) / t:10.1f}" if others else f"{'-':>10}"
            print(f"{kind:8} {n:3d} {t:9.4f} {flops / 1e9:8.1f} {fraction} " + "".join(cells)
                  + ratio, flush=True)


def sub_permanents_section(args, rng):
    print("\n2. sub_permanents_cx against n+1 separate permanent_cx calls")
    print(f"{'n':>3} {'sub s':>9} {'n+1 calls s':>12} {'ratio':>7}")
    for n in args.sub_sizes:
        a = random_matrix(rng, n, "complex", rows=n + 1)
        deleted = [np.ascontiguousarray(np.delete(a, r, axis=0)) for r in range(n + 1)]
        t_sub, sub = best_time(lambda: lumicorde.sub_permanents_cx(a), args.repeats)
        t_sep, sep = best_time(lambda: [lumicorde.permanent_cx(d) for d in deleted], args.repeats)
        agree([sub, np.array(sep)], 1e-8, f"sub-permanents n={n}")
        print(f"{n:3d} {t_sub:9.4f} {t_sep:12.4f} {t_sep / t_sub:7.1f}", flush=True)


def call_cost_section(rng):
    print("\n3. Call cost on a 6 x 6 matrix")
    m_int = rng.integers(-3, 4, size=(6, 6)).astype(np.int64)
    m_fl = m_int.astype(np.float64)
    agree([float(lumicorde.permanent_in(m_int)), lumicorde.permanent_fl(m_fl)], 1e-12, "6 x 6")
    t_in = call_cost(lambda: lumicorde.permanent_in(m_int), 2000)
    t_fl = call_cost(lambda: lumicorde.permanent_fl(m_fl), 2000)
    print(f"permanent_in {t_in * 1e6:.2f} us, permanent_fl {t_fl * 1e6:.2f} us, "
          f"ratio {t_in / t_fl:.2f}")


def ryser_section(args, rng):
    print("\n4. Ryser's parallel efficiency (complex)")
    print(f"{'n':>3} {'tasks':>5} {'1 task s':>9} {'tasks s':>9} {'par.eff.':>9} {'work eff.':>9}")
    for n in args.ryser_sizes:
        a = random_matrix(rng, n, "complex")
        cpu_one, cpu_all = {}, {}
        t1, v1 = best_time(lambda: lumicorde.permanent_cx(a, n_threads=1, ptype="ryser"),
                           args.repeats, cpu=cpu_one)
        for tasks in args.tasks:
            tn, vn = best_time(lambda: lumicorde.permanent_cx(a, n_threads=tasks), args.repeats,
                               cpu=cpu_all)
            agree([v1, vn], 1e-6, f"ryser n={n} tasks={tasks}")
            print(f"{n:3d} {tasks:5d} {t1:9.4f} {tn:9.4f} {t1 / (tasks * tn):9.2f} "
                  f"{cpu_one['time'] / cpu_all['time']:9.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[20, 22, 24, 26])
    parser.add_argument("--sub-sizes", type=int, nargs="+", default=[16, 20])
    parser.add_argument("--ryser-sizes", type=int, nargs="+", default=[24])
    parser.add_argument("--tasks", type=int, nargs="+", default=[4, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--bench-binary",
                        default=os.path.join(HERE, "..", "build", "src", "permanent",
                                             "permanent_bench"),
                        help="permanent_bench, for the core's peak")
    args = parser.parse_args()

    rng = np.random.default_rng(2026)
    if thewalrus is None:
        print("thewalrus is not installed: no comparison")
    else:
        for dtype in (float, complex):  # compile its kernels before timing
            for m in ("ryser", "bbfg"):
                thewalrus.perm(np.eye(4, dtype=dtype), method=m)
        print(f"thewalrus {thewalrus.__version__}")
    peak, label = peak_flops(args.bench_binary)
    print(f"lumicorde {lumicorde.__version__}, {os.cpu_count()} hardware threads, best of "
          f"{args.repeats}, load average {os.getloadavg()[0]:.1f}")
    print(f"peak of one core: {peak / 1e9:.1f} GFLOP/s ({label})" if peak
          else f"peak of one core: not measured ({label})")
    glynn_section(args, rng, peak)
    sub_permanents_section(args, rng)
    call_cost_section(rng)
    ryser_section(args, rng)
    print(f"\nload average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} hardware threads")


if __name__ == "__main__":
    main()
