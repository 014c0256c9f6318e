"""The module under several Python threads at once, and under long construction loops."""

import gc
import math
import os
import random
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import lumicorde
import tornique_circuit_pb2 as pb
from circuit_messages import circuit_message, core, matrix_bytes
from conftest import random_unitary, slos_output
from lumicorde import Annotation, CircuitOptimizer, FockState, FSArray, FSMap, FSMask


def splitter_circuit(theta):
    """One Rx beam splitter on two modes, theta a number or a symbol, phases 0."""
    return circuit_message(2, [(pb.BeamSplitter.Rx, 0, theta)]).SerializeToString()


def rx(theta):
    return core(pb.BeamSplitter.Rx, theta)


def fits_splitter(theta):
    """Fits one beam splitter to rx(theta) from random starts: whether the fit reached the
    threshold and the fitted angle agrees with theta up to a multiple of 2 pi (fitness 1e-6
    leaves it about 1e-3 of freedom)."""
    optimizer = CircuitOptimizer(matrix_bytes(rx(theta)), splitter_circuit("theta"))
    best = pb.Circuit.FromString(optimizer.optimize(2))
    fitted = best.components[0].beam_splitter.theta.real_value
    close = abs(abs(math.cos(fitted / 2)) - abs(math.cos(theta / 2))) < 1e-2
    return optimizer.fidelity >= 1 - 1e-6 and close


def tasks():
    """(name, call) pairs; each call's result is deterministic and compared as returned."""
    rng = np.random.default_rng(20261214)
    square = rng.normal(size=(12, 12)) + 1j * rng.normal(size=(12, 12))
    ints = rng.integers(-3, 4, size=(10, 10))
    tall = rng.normal(size=(9, 8)) + 1j * rng.normal(size=(9, 8))
    u5 = random_unitary(rng, 5)
    u6 = random_unitary(rng, 6)
    mask = FSMask(6, 3, ["1 1   ", " 1  1 "])

    def exact(a):
        return a.tobytes()

    return [
        ("ryser", lambda: lumicorde.permanent_cx(square, n_threads=3, ptype="ryser")),
        ("glynn", lambda: lumicorde.permanent_fl(square.real, ptype="glynn")),
        ("integer", lambda: lumicorde.permanent_in(ints, n_threads=2)),
        ("sub", lambda: exact(lumicorde.sub_permanents_cx(tall))),
        ("slos", lambda: exact(slos_output(u5, [1, 1, 0, 1, 1])[1])),
        ("slos-masked", lambda: exact(slos_output(u6, [1, 0, 1, 0, 1, 0], mask)[1])),
        ("states", lambda: [str(s) for s in FockState("|1,{P:H}2,0,1>").separate_state()]),
        ("optimizer", lambda: fits_splitter(1.25)),
    ]


def test_threads_get_the_results_of_sequential_calls():
    calls = tasks()
    expected = {name: call() for name, call in calls}
    order = [(name, call) for name, call in calls for _ in range(8)]
    random.Random(7).shuffle(order)
    with ThreadPoolExecutor(max_workers=6) as pool:
        futures = [(name, pool.submit(call)) for name, call in order]
        results = [(name, future.result()) for name, future in futures]
    for name, result in results:
        assert result == expected[name], name


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def churn(rng_state):
    """Builds and drops one object of every class, with a failing call of each on the way."""
    a = Annotation("P:H,t:0.5,w:(1,-2)")
    str(a)
    with pytest.raises(ValueError):
        Annotation("P:H,P:V")
    fs = FockState("|2{P:H}1,{a:1}0,3>")
    str(fs * fs)
    fs.separate_state()
    with pytest.raises(ValueError):
        FockState("|1,{P:H>")
    mask = FSMask(4, 3, ["1  1", " 2  "])
    mask.match(FockState("|1,0,0,1>"))
    current, parent = FSArray(4, 3, mask), FSArray(4, 2, mask)
    table = FSMap(current, parent, True)
    out = np.empty(current.count(), dtype=complex)
    table.compute_slos_layer(rng_state["u"], 4, 0, out, np.ones(parent.count(), dtype=complex))
    with pytest.raises(ValueError):
        FSArray(0, 1)
    lumicorde.permanent_cx(rng_state["square"], n_threads=2, ptype="ryser")
    lumicorde.sub_permanents_fl(rng_state["tall"])
    with pytest.raises(RuntimeError):
        lumicorde.permanent_fl(np.ones((2, 3)))
    CircuitOptimizer(rng_state["target"], rng_state["circuit"])
    with pytest.raises(RuntimeError):
        CircuitOptimizer(b"\xff", b"")


def test_construction_loops_do_not_grow_resident_memory():
    if not os.path.exists("/proc/self/statm"):
        pytest.skip("needs /proc/self/statm")
    rng = np.random.default_rng(5)
    state = {
        "u": random_unitary(rng, 4),
        "square": rng.normal(size=(6, 6)) + 0j,
        "tall": rng.normal(size=(5, 4)),
        "target": matrix_bytes(rx(0.5)),
        "circuit": splitter_circuit("theta"),
    }
    # A short optimizer run, so that trials and their threads are part of the loop too.
    fit = CircuitOptimizer(state["target"], state["circuit"])

    def rounds(count):
        for i in range(count):
            churn(state)
            if i % 200 == 0:
                fit.optimize(1)

    rounds(500)  # allocator pools and caches settle
    gc.collect()
    before = resident_bytes()
    rounds(4000)
    gc.collect()
    growth = resident_bytes() - before
    # A leak of 64 bytes per round would show as 250 KiB.
    assert growth < 192 * 1024, f"resident memory grew by {growth} bytes"
