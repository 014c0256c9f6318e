"""Throughput of the Python-facing Fock-state loops (no extra packages needed).

Run after `make build`:  PYTHONPATH=build/python python3 bench/fockstate_python.py

Expected magnitude on one modern core: a few million `fs += 1` steps per second (each step is
one call and one copy of a small state), some hundred thousand state or annotation parses per
second including the Python call.
"""

import math
import time

import lumicorde


def best_of(repeats, fn):
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def enumerate_with_iadd(m, n, steps):
    fs = lumicorde.FockState([n] + [0] * (m - 1))
    for _ in range(steps):
        fs += 1
    return fs


def main():
    m, n = 12, 6
    expected = math.comb(m + n - 1, n)
    # The last state, then the ndef-state past it (printed with commas only).
    assert str(enumerate_with_iadd(m, n, expected - 1)) == "|" + "0," * (m - 1) + f"{n}>"
    assert str(enumerate_with_iadd(m, n, expected)) == "|" + "," * (m - 1) + ">"
    seconds = best_of(5, lambda: enumerate_with_iadd(m, n, expected - 1))
    print(f"fs += 1 over m={m}, n={n}: {expected / seconds:,.0f} states/s ({expected} states)")

    texts = ["|1,0,1,1>", "|{P:H}1,0,{P:V},1{t:0.5}>", "|2{P:H,t:1}{P:V},0,1>"]
    for text in texts:
        reps = 20000
        seconds = best_of(3, lambda: [lumicorde.FockState(text) for _ in range(reps)])
        print(f"FockState({text!r}): {reps / seconds:,.0f} parses/s")
    for text in ["P:H", "P:V,t:1+-2j,w:(1,-2),x:1e-05"]:
        reps = 20000
        seconds = best_of(3, lambda: [lumicorde.Annotation(text) for _ in range(reps)])
        print(f"Annotation({text!r}): {reps / seconds:,.0f} parses/s")


if __name__ == "__main__":
    main()
