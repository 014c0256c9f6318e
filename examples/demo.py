"""A short tour of what the lumicorde module computes, with timings."""

import itertools
import time

import numpy as np

import lumicorde


def reference_permanent(a):
    n = a.shape[0]
    return sum(np.prod([a[i, p[i]] for i in range(n)]) for p in itertools.permutations(range(n)))


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return result, time.perf_counter() - start


def section(title):
    print()
    print(title)
    print("-" * len(title))


def demo_sub_permanents(rng):
    section("Row-deleted sub-permanents")
    n = 7
    a = rng.normal(size=(n + 1, n)) + 1j * rng.normal(size=(n + 1, n))
    fast, t_fast = timed(lumicorde.sub_permanents_cx, a)
    print(f"A random {n + 1}x{n} complex matrix: all {n + 1} permanents in one pass "
          f"took {t_fast * 1e3:.3f} ms")
    total_ref = 0.0
    worst = 0.0
    for r in range(n + 1):
        ref, t_ref = timed(reference_permanent, np.delete(a, r, axis=0))
        total_ref += t_ref
        worst = max(worst, abs(fast[r] - ref) / abs(ref))
        print(f"  row {r} deleted: {fast[r].real:+12.6f}{fast[r].imag:+12.6f}j"
              f"   plain Python {t_ref * 1e3:8.2f} ms")
    print(f"largest relative difference from the plain Python reference: {worst:.2e}")
    print(f"{n + 1} separate reference permanents took {total_ref * 1e3:.1f} ms in all")


def main():
    print(f"lumicorde {lumicorde.__version__}: {lumicorde.__doc__}")
    rng = np.random.default_rng(2026)
    demo_sub_permanents(rng)


if __name__ == "__main__":
    main()
