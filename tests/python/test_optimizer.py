import re

import numpy as np
import pytest

import lumicorde
import tornique_circuit_pb2 as pb
from circuit_messages import circuit_message, core, matrix_bytes
from conftest import random_unitary

NO_TRIAL = r"^Circuit optimizer: No trial converged\.$"


# --- meshes, built as a client would -------------------------------------------------------------

def mesh(m, values=None):
    """m + 4 columns of Rx beam splitters on alternating pairs, each after a phase shifter on its
    upper input, then a phase shifter per mode; variables v0, v1, ... in acting order. The spare
    columns make the fit easy: with exactly m columns, L-BFGS often needs more than the default
    1000 evaluations per trial."""
    layout = [(kind, p) for column in range(m + 4) for p in range(column % 2, m - 1, 2)
              for kind in ("ps", pb.BeamSplitter.Rx)]
    layout += [("ps", p) for p in range(m)]
    names = iter(values) if values is not None else (f"v{k}" for k in range(len(layout)))
    return circuit_message(m, [(kind, p, next(names)) for kind, p in layout])


def mesh_size(m):
    return len(mesh(m).components)


# --- a plain NumPy reading of a circuit of numbers ---------------------------------------------

def number(p):
    assert p.WhichOneof("type") == "real_value", p
    return p.real_value


def unitary(message):
    u = np.eye(message.n_mode, dtype=complex)
    for c in message.components:
        p = c.starting_mode
        if c.WhichOneof("type") == "phase_shifter":
            u[p] *= np.exp(1j * number(c.phase_shifter.phi))
        else:
            bs = c.beam_splitter
            block = (np.diag(np.exp(1j * np.array([number(bs.phi_tr), number(bs.phi_br)])))
                     @ core(bs.convention, number(bs.theta))
                     @ np.diag(np.exp(1j * np.array([number(bs.phi_tl), number(bs.phi_bl)]))))
            u[p:p + 2] = block @ u[p:p + 2]
    return u


def fitness(target, u):
    m = target.shape[0]
    return 1 - abs(np.trace(target.conj().T @ u)) ** 2 / m**2


def splitter_case():
    target = unitary(circuit_message(2, [(pb.BeamSplitter.Rx, 0, 1.0)]))
    circuit = circuit_message(2, [(pb.BeamSplitter.Rx, 0, "theta")])
    return target, matrix_bytes(target), circuit.SerializeToString()


# --- behaviour ---------------------------------------------------------------------------------

def test_empty_messages_build_an_optimizer_that_cannot_converge():
    optimizer = lumicorde.CircuitOptimizer(b"", b"")
    assert optimizer.fidelity == 0.0
    with pytest.raises(RuntimeError, match=NO_TRIAL):
        optimizer.optimize()


def test_fits_one_beam_splitter():
    target, serial_matrix, serial_circuit = splitter_case()
    optimizer = lumicorde.CircuitOptimizer(serial_matrix, serial_circuit)
    result = optimizer.optimize()
    assert isinstance(result, bytes)
    assert optimizer.fidelity >= 1 - 1e-6
    best = pb.Circuit.FromString(result)
    assert best.n_mode == 2
    [component] = best.components
    assert component.beam_splitter.theta.WhichOneof("type") == "real_value"
    assert fitness(target, unitary(best)) == pytest.approx(1 - optimizer.fidelity, abs=1e-12)


@pytest.mark.parametrize("convert", [bytes, bytearray])
@pytest.mark.parametrize("by_keyword", [False, True])
def test_serial_arguments_by_kind_position_and_keyword(convert, by_keyword):
    target, serial_matrix, serial_circuit = splitter_case()
    if by_keyword:
        optimizer = lumicorde.CircuitOptimizer(serial_circuit=convert(serial_circuit),
                                               serial_matrix=convert(serial_matrix))
    else:
        optimizer = lumicorde.CircuitOptimizer(convert(serial_matrix), convert(serial_circuit))
    best = pb.Circuit.FromString(optimizer.optimize(1))
    assert fitness(target, unitary(best)) < 1e-6


def test_str_arguments_are_taken_as_their_utf8_bytes():
    # Symbols and zero phases only: every byte of this message is ASCII.
    message = circuit_message(2, [(pb.BeamSplitter.Rx, 0, "t")])
    message.components[0].beam_splitter.ClearField("theta")
    serial = message.SerializeToString()
    for circuit in (serial, serial.decode("ascii")):
        with pytest.raises(RuntimeError, match=r"^BS needs theta parameter$"):
            lumicorde.CircuitOptimizer("", circuit)
    assert lumicorde.CircuitOptimizer(serial_matrix="", serial_circuit="").fidelity == 0.0


def test_optimize_arguments():
    optimizer = lumicorde.CircuitOptimizer(*splitter_case()[1:])
    # Counts that do not fit a signed 32-bit number start no trial.
    for nothing in (0, 2**31, 2**32 - 1):
        with pytest.raises(RuntimeError, match=NO_TRIAL):
            optimizer.optimize(nothing)
        assert optimizer.fidelity == 0.0
    for bad in (-1, 2.0, "4", 2**32):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            optimizer.optimize(bad)
    optimizer.optimize(np.uint8(2))
    optimizer.optimize(max_trials=1)
    assert optimizer.fidelity >= 1 - 1e-6


def test_settings_take_effect_at_the_next_run():
    optimizer = lumicorde.CircuitOptimizer(*splitter_case()[1:])
    optimizer.set_max_eval_per_trial(1)
    with pytest.raises(RuntimeError, match=NO_TRIAL):
        optimizer.optimize(2)
    assert optimizer.fidelity == 0.0
    # Zero, and values that wrap to negative numbers, remove the limits.
    for limit in (0, 4294967295):
        optimizer.set_max_eval_per_trial(max_eval=limit)
        optimizer.set_max_time_per_trial(0.0)
        optimizer.optimize(1)
        assert optimizer.fidelity >= 1 - 1e-6
    optimizer.set_max_time_per_trial(max_time=np.float64(5))
    optimizer.set_threshold(2)
    optimizer.optimize(100)
    assert optimizer.fidelity > -1.0
    optimizer.set_threshold(threshold=1e-9)
    optimizer.optimize()
    assert optimizer.fidelity >= 1 - 1e-9


@pytest.mark.parametrize("call", [
    lambda o: o.set_threshold("1e-6"),
    lambda o: o.set_max_time_per_trial(None),
    lambda o: o.set_max_eval_per_trial(-1),
    lambda o: o.set_max_eval_per_trial(1.5),
    lambda o: o.optimize(1, 2),
])
def test_setters_refuse_wrong_types(call):
    optimizer = lumicorde.CircuitOptimizer(b"", b"")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(optimizer)


def test_attributes_cannot_be_assigned():
    optimizer = lumicorde.CircuitOptimizer(b"", b"")
    with pytest.raises(AttributeError):
        optimizer.fidelity = 1.0
    with pytest.raises(AttributeError):
        optimizer.anything = 1


@pytest.mark.parametrize("name, pattern", [
    ("__init__", r"serial_matrix: str, serial_circuit: str\) -> None$"),
    ("optimize", r"max_trials: [^=]*Int[^=]* = 4\) -> bytes$"),
    ("set_threshold", r"threshold: [^,]*Float[^,]*\) -> None$"),
    ("set_max_time_per_trial", r"max_time: [^,]*Float[^,]*\) -> None$"),
    ("set_max_eval_per_trial", r"max_eval: [^,]*Int[^,]*\) -> None$"),
])
def test_signatures(name, pattern):
    first_line = getattr(lumicorde.CircuitOptimizer, name).__doc__.splitlines()[0]
    assert first_line.startswith(f"{name}(self: lumicorde.CircuitOptimizer, ")
    assert re.search(pattern, first_line), first_line


def symbolic_matrix():
    message = pb.Matrix(rows=1, cols=1)
    message.symbolic.data.add(symbol="x")
    return message.SerializeToString()


def nested_circuit():
    message = pb.Circuit(n_mode=3)
    inner = message.components.add(starting_mode=1, n_mode=2).circuit
    inner.n_mode = 2
    return message.SerializeToString()


def out_of_range_circuit():
    return circuit_message(3, [(pb.BeamSplitter.Rx, 2, "t")]).SerializeToString()


@pytest.mark.parametrize("serial_matrix, serial_circuit, error, message", [
    (b"\x0a", b"", RuntimeError, r"^Could not parse serialized content$"),
    (symbolic_matrix(), b"", RuntimeError,
     r"^Deserialization of symbolic matrices is not yet supported$"),
    (b"\x0a", b"\x0a", RuntimeError, r"^Could not parse serialized content$"),
    (matrix_bytes(np.eye(3)), out_of_range_circuit(), IndexError,
     r"^Cannot add a 2-mode component on mode 2$"),
    (matrix_bytes(np.ones((3, 2))), b"", RuntimeError, r"^Reference must be a unitary matrix$"),
    # A NaN or an infinity in the target would give every trial a NaN or infinite fitness.
    (matrix_bytes([[np.nan, 0], [0, 1]]), mesh(2).SerializeToString(), RuntimeError,
     r"^Reference must be a unitary matrix$"),
    (matrix_bytes([[1, 0], [0, complex(0, np.inf)]]), mesh(2).SerializeToString(), RuntimeError,
     r"^Reference must be a unitary matrix$"),
    (matrix_bytes([[1, -np.inf], [0, 1]]), mesh(2).SerializeToString(), RuntimeError,
     r"^Reference must be a unitary matrix$"),
    (matrix_bytes(np.eye(3)), nested_circuit(), RuntimeError,
     r"^Composite circuit is not a valid component for optimization$"),
    (b"", nested_circuit(), RuntimeError,
     r"^Composite circuit is not a valid component for optimization$"),
    (matrix_bytes(np.eye(2)), mesh(3).SerializeToString(), RuntimeError,
     r"^Reference is a 2x2 matrix but the circuit has 3 modes$"),
    (matrix_bytes(np.eye(2)),
     circuit_message(2, [(pb.BeamSplitter.Ry, 0, 0.5, (0.0, "phase", 0.0, 0.0))])
     .SerializeToString(), RuntimeError,
     r"^Beam splitter phases must be numbers for optimization, not variables$"),
])
def test_construction_errors(serial_matrix, serial_circuit, error, message):
    with pytest.raises(error, match=message):
        lumicorde.CircuitOptimizer(serial_matrix, serial_circuit)


def haar(m, seed):
    return random_unitary(np.random.default_rng(seed), m)


BALANCED = np.array([[1, 1j], [1j, 1]]) / 2**0.5


UNITARY = r"^Reference must be a unitary matrix$"


def accepts(target):
    """Whether the constructor takes `target` with a circuit of no components."""
    m = target.shape[0]
    try:
        lumicorde.CircuitOptimizer(matrix_bytes(target), circuit_message(m, []).SerializeToString())
    except RuntimeError as error:
        assert re.match(UNITARY, str(error)), error
        return False
    return True


def length_deviation(target):
    """The largest distance from 1 of the squared length of a row or a column."""
    with np.errstate(over="ignore"):
        squares = abs(np.asarray(target, dtype=complex)) ** 2
    return max(abs(squares.sum(axis=0) - 1).max(), abs(squares.sum(axis=1) - 1).max())


def mesh_in_single_precision(m, rng):
    """A mesh of random angles, multiplied out in complex64 one column of pairs at a time."""
    u = np.eye(m, dtype=np.complex64)
    for column in range(m + 4):
        top = np.arange(column % 2, m - 1, 2)
        u[top] *= np.exp(1j * rng.uniform(0, 2 * np.pi, (len(top), 1))).astype(np.complex64)
        half = rng.uniform(0, 2 * np.pi, (len(top), 1)) / 2
        c, s = np.cos(half).astype(np.float32), (1j * np.sin(half)).astype(np.complex64)
        a, b = u[top], u[top + 1]
        u[top], u[top + 1] = c * a + s * b, s * a + c * b
    return u * np.exp(1j * rng.uniform(0, 2 * np.pi, (m, 1))).astype(np.complex64)


def dft(m, decimals):
    k = np.arange(m)
    return np.round(np.exp(-2j * np.pi * (np.outer(k, k) % m) / m) / np.sqrt(m), decimals)


# Unitaries as users write them out: rounded to a few decimals, stored in single precision, or
# multiplied out in it. Their squared lengths stand a few 1e-6 from 1 at most.
ACCEPTED = {
    "Haar, 6 decimals, m = 2": lambda: [np.round(haar(2, s), 6) for s in range(40)],
    "Haar, 6 decimals, m = 3": lambda: [np.round(haar(3, s), 6) for s in range(40)],
    "Haar, 6 decimals, m = 5": lambda: [np.round(haar(5, s), 6) for s in range(40)],
    "Haar, 6 decimals, m = 100": lambda: [np.round(haar(100, s), 6) for s in range(3)],
    "Haar, 7 decimals, m = 100": lambda: [np.round(haar(100, s), 7) for s in range(3)],
    "Haar, complex64, m = 64": lambda: [haar(64, s).astype(np.complex64) for s in range(3)],
    "mesh multiplied out in complex64, m = 100":
        lambda: [mesh_in_single_precision(100, np.random.default_rng(s)) for s in range(2)],
    "DFT, 8 decimals, m = 256": lambda: [dft(256, 8)],
    "global phase times Haar, 6 decimals, m = 8":
        lambda: [np.round(np.exp(1j * t) * haar(8, 9), 6) for t in (0.5, 2.0, -2.5)],
}


@pytest.mark.parametrize("name", ACCEPTED)
def test_unitaries_as_users_write_them_are_accepted(name):
    for target in ACCEPTED[name]():
        assert accepts(target)


@pytest.mark.parametrize("m", [1, 2, 3, 8, 17, 64])
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_unitary_targets_are_accepted(m, dtype):
    for seed in range(3):
        assert accepts(haar(m, seed).astype(dtype))


def tilted_identity(m):
    """I + 3 w w^dagger for a unit vector w: one direction stretched fourfold."""
    w = np.random.default_rng(5).normal(size=m) + 1j * np.random.default_rng(6).normal(size=m)
    w /= np.linalg.norm(w)
    return np.eye(m) + 3 * np.outer(w, w.conj())


# T^dagger T off by 1e-3 and rows 1.3e-3 too long or short, its last bits searched so that a check
# by two probe vectors drawn from them let it through; fitted, it reports a fidelity of 1.00098.
DODGING = np.array([complex(float.fromhex(re), float.fromhex(im)) for re, im in [
    ("0x1.9a620969237c1p-6", "-0x1.ba019b2528bc0p-3"),
    ("0x1.c32ab99410df5p-1", "-0x1.af9a86ab042b8p-2"),
    ("0x1.c563bc95f3e87p-1", "0x1.a5c0d60ac8834p-2"),
    ("-0x1.b56328c54ef3dp-6", "-0x1.b7f395f6ac67bp-3")]]).reshape(2, 2)


# A target that is not unitary lets the fidelity pass 1: a trial would report a fit of a circuit
# that matches nothing. Rows and columns must have squared lengths within 1e-5 of 1.
@pytest.mark.parametrize("target", [
    BALANCED * 2**0.5,                  # a forgotten 1 / sqrt(2): "converges" at fidelity 0.5
    10 * np.eye(2),
    np.ones((2, 2)),
    1e155 * haar(2, 1),                 # the squared lengths overflow
    np.zeros((2, 2)),
    np.diag([2.0, 0.5]),
    haar(64, 2) @ np.diag([1.0] * 63 + [1 + 1e-5]),
    np.vstack([haar(8, 3)[:7], np.zeros(8)]),   # a mode dropped
    tilted_identity(3),
    tilted_identity(16),
    DODGING,
], ids=["scaled by sqrt 2", "10 I", "ones", "1e155 U", "zero", "diag(2, 0.5)",
        "one column 1e-5 long", "a zero row", "I + 3ww^dagger, m = 3", "I + 3ww^dagger, m = 16",
        "off by 1e-3, last bits searched"])
def test_a_target_that_is_not_unitary_is_refused(target):
    assert length_deviation(target) > 1e-5
    assert not accepts(target)


def test_the_answer_depends_on_values_not_bits():
    # np.round(U, 6) of a 2 x 2 Haar unitary beside a 1, once with +0.0 and once with -0.0 in its
    # zero parts: equal values, so the same answer, for the target and for twice the target.
    target = np.eye(3, dtype=complex)
    target[:2, :2] = np.round(haar(2, 18), 6)
    twin = target.copy()
    twin.real[twin.real == 0] = -0.0
    twin.imag[twin.imag == 0] = -0.0
    assert np.array_equal(target, twin)
    assert np.signbit(twin.real).sum() > np.signbit(target.real).sum()
    assert accepts(target) and accepts(twin)
    assert not accepts(2 * target) and not accepts(2 * twin)


def test_a_target_at_the_edge_reports_a_fidelity_of_at_most_one_plus_the_tolerance():
    inside = BALANCED * np.sqrt(1 + 0.999e-5)
    optimizer = lumicorde.CircuitOptimizer(matrix_bytes(inside), mesh(2).SerializeToString())
    optimizer.set_threshold(-1.0)     # out of reach: every trial runs on to the best fit
    optimizer.optimize(4)
    assert 1 + 0.998e-5 < optimizer.fidelity <= 1 + 1e-5
    assert not accepts(BALANCED * np.sqrt(1 + 1.001e-5))
    assert not accepts(BALANCED * np.sqrt(1 - 1.001e-5))


def test_lengths_of_one_without_a_unitary_pass_but_are_never_reached():
    # |Tr(T^dagger U)| / 2 is half the sum of U's entries over sqrt 2, at most 1 / sqrt 2.
    target = np.ones((2, 2)) / 2**0.5
    optimizer = lumicorde.CircuitOptimizer(matrix_bytes(target), mesh(2).SerializeToString())
    optimizer.optimize(4)
    assert 0.49 < optimizer.fidelity <= 0.5 + 1e-12


def test_the_balanced_splitter_is_fitted():
    optimizer = lumicorde.CircuitOptimizer(matrix_bytes(BALANCED), mesh(2).SerializeToString())
    pb.Circuit.FromString(optimizer.optimize(4))
    assert 1 - 1e-6 < optimizer.fidelity <= 1 + 1e-12


@pytest.mark.parametrize("components", [
    [(pb.BeamSplitter.H, 0, 0.5), ("ps", 1, 0.25)],
    [("ps", 0, "p"), ("ps", 1, "p")],
])
def test_circuits_without_one_variable_per_free_component_never_converge(components):
    serial = circuit_message(2, components).SerializeToString()
    optimizer = lumicorde.CircuitOptimizer(matrix_bytes(np.eye(2)), serial)
    with pytest.raises(RuntimeError, match=NO_TRIAL):
        optimizer.optimize(2)
    assert optimizer.fidelity == 0.0


@pytest.mark.parametrize("m", [4, 6, 8])
def test_fits_reachable_targets_of_meshes(m):
    rng = np.random.default_rng(1000 + m)
    target = unitary(mesh(m, rng.uniform(0, 2 * np.pi, mesh_size(m))))
    optimizer = lumicorde.CircuitOptimizer(matrix_bytes(target), mesh(m).SerializeToString())
    for _ in range(2):  # a second run starts afresh although the first wrote its values back
        best = pb.Circuit.FromString(optimizer.optimize())
        assert optimizer.fidelity >= 1 - 1e-6
        u = unitary(best)  # numbers only, or `number` fails
        f = fitness(target, u)
        assert f == pytest.approx(1 - optimizer.fidelity, abs=1e-12)
        # With the best global phase, |U - phase T|^2 = 2m(1 - sqrt(1 - f)), about m f.
        tau = np.trace(target.conj().T @ u)
        assert np.linalg.norm(u - tau / abs(tau) * target) <= np.sqrt(m * 1e-6 * 1.01)


def test_fits_with_fixed_phases_and_every_convention():
    rng = np.random.default_rng(7)
    phases = [tuple(rng.uniform(0, 2 * np.pi, 4)) for _ in range(6)]
    values = rng.uniform(0, 2 * np.pi, 9)
    layout = [(pb.BeamSplitter.Rx, 0), (pb.BeamSplitter.Ry, 1), (pb.BeamSplitter.H, 0),
              (pb.BeamSplitter.Ry, 1), (pb.BeamSplitter.H, 0), (pb.BeamSplitter.Rx, 1)]

    def circuit(numbers):
        components = [(kind, p, numbers[i], phases[i]) for i, (kind, p) in enumerate(layout)]
        components += [("ps", p, numbers[6 + p]) for p in range(3)]
        return circuit_message(3, components)

    target = unitary(circuit(values))
    optimizer = lumicorde.CircuitOptimizer(
        matrix_bytes(target), circuit([f"x{k}" for k in range(9)]).SerializeToString())
    best = pb.Circuit.FromString(optimizer.optimize(8))
    assert optimizer.fidelity >= 1 - 1e-6
    assert fitness(target, unitary(best)) < 1e-6


def test_ctrl_c_stops_a_long_run_and_leaves_the_optimizer_usable():
    from conftest import run_interrupted

    # Phase shifters alone cannot reach a Haar-random target: every one of the million trials
    # runs, and only the signal can end the call.
    target = matrix_bytes(random_unitary(np.random.default_rng(3), 4))
    circuit = circuit_message(4, [("ps", p, f"p{p}") for p in range(4)]).SerializeToString()
    # Every trial's thread has ended when the KeyboardInterrupt arrives: the process has its native
    # threads of before the call.
    code = f"""
import os, lumicorde
threads = lambda: len(os.listdir("/proc/self/task"))
optimizer = lumicorde.CircuitOptimizer({target!r}, {circuit!r})
before = threads()
print("ready", flush=True)
try:
    optimizer.optimize(10**6)
    print("finished")
except KeyboardInterrupt:
    joined = threads() == before
    optimizer.set_threshold(2.0)
    optimizer.optimize(1)
    print("interrupted", joined, 0.0 <= optimizer.fidelity <= 1.0)
"""
    seconds, out, err, returncode = run_interrupted(code)
    assert (out.splitlines(), err, returncode) == (["ready", "interrupted True True"], "", 0)
    assert seconds < 5.0
def test_ctrl_c_stops_a_trial_inside_one_long_evaluation(tmp_path):
    from conftest import run_interrupted

    # A triangle of 499,500 beam splitters on 1000 modes: one evaluation takes seconds, so the
    # trial must look at its stop flag inside it, not only between evaluations.
    m = 1000
    layout = [(pb.BeamSplitter.Rx, p, f"t{k}")
              for k, p in enumerate(p for column in range(m) for p in range(column % 2, m - 1, 2))]
    (tmp_path / "circuit").write_bytes(circuit_message(m, layout).SerializeToString())
    phases = np.exp(1j * np.random.default_rng(5).uniform(0, 2 * np.pi, m))
    (tmp_path / "target").write_bytes(matrix_bytes(np.diag(phases)))
    # The signal comes once the trial is well into its first evaluation, which lasts seconds; the
    # child leaves at once, as tearing down half a million components would be counted otherwise.
    code = f"""
import os, pathlib, lumicorde
folder = pathlib.Path({str(tmp_path)!r})
optimizer = lumicorde.CircuitOptimizer((folder / "target").read_bytes(),
                                       (folder / "circuit").read_bytes())
print("ready", flush=True)
try:
    optimizer.optimize(1)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
os._exit(0)
"""
    seconds, out, err, returncode = run_interrupted(code, delay=1.5, timeout=120.0)
    assert (out.splitlines(), err, returncode) == (["ready", "interrupted"], "", 0)
    assert seconds < 1.0


