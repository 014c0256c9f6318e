import copy
import gc
import math

import numpy as np
import pytest

import lumicorde
from lumicorde import FockState, FSArray, FSMap, FSMask


def states(counts_list):
    return [FockState(c) for c in counts_list]


THREE_TWO = [[2, 0, 0], [1, 1, 0], [1, 0, 1], [0, 2, 0], [0, 1, 1], [0, 0, 2]]


def test_npos():
    assert isinstance(lumicorde.npos, int)
    assert lumicorde.npos == 4294967295


def test_mask_constructors():
    FSMask(3, 1)
    FSMask(m=3, n=1, conditions=["1  "])
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        FSMask(m=3, n=1)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        FSMask(3, 1, "1  ")


@pytest.mark.parametrize(
    ("counts", "allow_missing", "expected"),
    [
        ([1, 0, 0], True, True),
        ([2, 0, 1], True, True),
        ([1, 1, 0], True, False),
        ([3, 0, 0], True, False),
        ([2, 5, 1], False, True),
        ([1, 0, 0], False, False),
    ],
)
def test_mask_match(counts, allow_missing, expected):
    mask = FSMask(3, 3, ["2 1"])
    assert mask.match(FockState(counts), allow_missing) is expected
    assert mask.match(fs=FockState(counts), allow_missing=allow_missing) is expected


def test_mask_match_defaults_to_completion_test():
    assert FSMask(3, 3, ["2 1"]).match(FockState([1, 0, 0]))


def test_mask_beyond_modes():
    with pytest.raises(IndexError, match="^invalid mode$"):
        FSMask(4, 3, ["   1"]).match(FockState([1, 0, 0]))
    with pytest.raises(IndexError, match="^invalid mode$"):
        FSArray(3, 1, FSMask(4, 3, ["   1"]))


@pytest.mark.parametrize("mode", [63, 192, 256, 257])
def test_mask_counts_no_photons_beyond_mode_62(mode):
    state = FockState([1, 2] + [0] * 298)
    assert FSMask(300, 3, [" " * mode + "0"]).match(state, False)
    assert not FSMask(300, 3, [" " * mode + "1"]).match(state, False)


def test_mask_rejects_none():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        FSMask(3, 1).match(None)


def test_array_basics():
    a = FSArray(3, 2)
    assert (a.count(), a.size(), a.m, a.n) == (6, 12, 3, 2)
    assert a[4] == FockState([0, 1, 1])
    assert str(a[4]) == "|0,1,1>"
    assert [list(a[i]) for i in range(6)] == THREE_TWO
    assert a.find(FockState([0, 1, 1])) == 4
    assert a.find(FockState([1, 1, 1])) == lumicorde.npos


def test_array_index_errors():
    a = FSArray(3, 2)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        a[-1]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        a[1.0]
    with pytest.raises(IndexError, match="^index too large$"):
        a[6]
    with pytest.raises(ValueError, match="^incorrect fock state$"):
        a.find(FockState([1, 1]))


def test_array_properties_are_read_only():
    with pytest.raises(AttributeError):
        FSArray(3, 2).m = 4


@pytest.mark.parametrize(
    ("m", "n", "error", "message"),
    [
        (0, 1, ValueError, "at least one mode"),
        (-2, 1, ValueError, "at least one mode"),
        (3, -1, ValueError, "photon count of at least 0"),
        (64, 1, ValueError, "63 modes at most"),
        (40, 10, OverflowError, "too large"),
        (63, 30, OverflowError, "too large"),
    ],
)
def test_array_refuses_spaces_without_meaning(m, n, error, message):
    with pytest.raises(error, match=message):
        FSArray(m, n)


def test_array_of_vacuum():
    a = FSArray(4, 0)
    assert (a.count(), a.size()) == (1, 0)
    assert a.find(FockState([0, 0, 0, 0])) == 0
    assert list(a[0]) == [0, 0, 0, 0]


@pytest.mark.parametrize("generate", [False, True])
def test_array_iteration(generate):
    a = FSArray(3, 2)
    if generate:
        a.generate()
    assert [list(s) for s in a] == THREE_TWO
    it = iter(a)
    assert type(it).__name__ == "iterator"
    del a
    gc.collect()
    assert [list(s) for s in it] == THREE_TWO
    with pytest.raises(StopIteration):
        next(it)


def test_iterated_states_own_their_photons():
    a = FSArray(3, 2)
    a.generate()
    kept = list(a)
    kept.append(a[5])
    del a
    gc.collect()
    assert [list(s) for s in kept] == THREE_TWO + [[0, 0, 2]]


def test_masked_array():
    mask = FSMask(3, 3, ["2 1"])
    one = FSArray(3, 1, mask)
    assert [list(s) for s in one] == [[1, 0, 0], [0, 0, 1]]
    three = FSArray(m=3, n=3, mask=mask)
    del mask
    assert [list(s) for s in three] == [[2, 0, 1]]


def test_norm_coefs_in_place():
    v = np.array([1 + 2j, 3 + 4j, 5 + 6j, 7 + 8j])
    FSArray(2, 2).norm_coefs(v)
    r = np.sqrt(2)
    np.testing.assert_array_equal(v, [r * (1 + 2j), 3 + 4j, r * (5 + 6j), 7 + 8j])


def test_norm_coefs_refuses_what_it_cannot_write():
    v = np.ones(3, dtype=complex)
    v.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        FSArray(2, 2).norm_coefs(v)
    with pytest.raises(ValueError, match="fewer elements"):
        FSArray(2, 2).norm_coefs(np.ones(2, dtype=complex))


OUTPUT_MESSAGE = "must be a writeable C-contiguous numpy.ndarray of complex128"


def unusable_outputs(n):
    """Arguments that NumPy could convert, but only into a copy that the caller never sees."""
    strided = np.zeros(2 * n, dtype=complex)
    return [np.ones(n), [1j] * n, strided[::2], np.ones(n, dtype=">c16"),
            np.ones(n, dtype=np.complex64), np.asfortranarray(np.ones((n, 2), dtype=complex)),
            "abc", None]


@pytest.mark.parametrize("index", range(8))
def test_norm_coefs_refuses_an_array_it_would_have_to_convert(index):
    v = unusable_outputs(4)[index]
    before = copy.deepcopy(v)
    with pytest.raises(ValueError, match="^coefs " + OUTPUT_MESSAGE + "$"):
        FSArray(2, 2).norm_coefs(v)
    if isinstance(v, np.ndarray):
        np.testing.assert_array_equal(v, before)


def test_map_basics():
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    assert (m.count(), m.size(), m.m, m.n) == (3, 9, 3, 1)
    table = [[m.get(p, j) for j in range(3)] for p in range(3)]
    assert table == [[0, 1, 2], [1, 3, 4], [2, 4, 5]]
    assert m.get(idx=1, mk=2) == 4


def test_map_get_errors():
    m = FSMap(FSArray(3, 2), FSArray(3, 1), True)
    with pytest.raises(IndexError, match="^idx too large$"):
        m.get(3, 0)
    with pytest.raises(IndexError, match="^mode id too large$"):
        m.get(0, 3)
    with pytest.raises(IndexError, match="^mode id too large$"):
        m.get(3, 3)
    with pytest.raises(IndexError, match="^mode id too large$"):
        m.get(0, -1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        m.get(-1, 0)


def test_masked_map():
    mask = FSMask(3, 2, ["1 1"])
    m = FSMap(FSArray(3, 2, mask), FSArray(3, 1, mask))
    assert m.get(0, 0) == lumicorde.npos
    assert m.get(0, 2) == 0
    assert m.get(1, 0) == 0


@pytest.mark.parametrize(
    ("current", "parent", "message"),
    [
        ((3, 2), (4, 1), "same mode count"),
        ((3, 2), (3, 0), "one photon less"),
        ((3, 0), (3, 0), "at least one photon"),
        ((3, 2, ["1 1"]), (3, 1, ["11"]), "masked like"),
        ((3, 2), (3, 1, ["1 1"]), "masked like"),
    ],
)
def test_map_refuses_mismatched_arrays(current, parent, message):
    def build(args):
        if len(args) == 3:
            return FSArray(args[0], args[1], FSMask(3, 2, args[2]))
        return FSArray(*args)

    with pytest.raises(ValueError, match=message):
        FSMap(build(current), build(parent))


def test_map_keeps_its_arrays_alive():
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    gc.collect()
    assert m.get(1, 2) == 4
    out = np.zeros(6, dtype=complex)
    m.compute_slos_layer(np.eye(3, dtype=complex), 3, 1, out, np.array([1, 2, 3], dtype=complex))
    np.testing.assert_array_equal(out, [0, 1, 0, 2, 3, 0])


def test_layer_with_identity():
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    inp = np.array([1 + 1j, 2, 3j])
    out = np.full(7, 9, dtype=complex)
    m.compute_slos_layer(np.eye(3), 3, 0, out, inp)
    np.testing.assert_array_equal(out, [1 + 1j, 2, 3j, 0, 0, 0, 0])


@pytest.mark.parametrize("index", range(8))
def test_layer_refuses_an_out_it_would_have_to_convert(index):
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    out = unusable_outputs(6)[index]
    before = copy.deepcopy(out)
    with pytest.raises(ValueError, match="^out " + OUTPUT_MESSAGE + "$"):
        m.compute_slos_layer(np.eye(3), 3, 0, out, np.ones(3, dtype=complex))
    if isinstance(out, np.ndarray):
        np.testing.assert_array_equal(out, before)


def test_layer_refuses_a_read_only_out():
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    read_only = np.zeros(6, dtype=complex)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        m.compute_slos_layer(np.eye(3), 3, 0, read_only, np.ones(3, dtype=complex))


def test_layer_inputs_keep_their_conversion():
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    out = np.zeros(6, dtype=complex)
    m.compute_slos_layer(np.eye(3, dtype=int).tolist(), 3, 1, out, np.arange(1, 6, 2)[::-1] * 1.0)
    np.testing.assert_array_equal(out, [0, 5, 0, 3, 1, 0])


@pytest.mark.parametrize("case", ["in is a prefix of out", "in is out's tail", "U inside out",
                                  "in starts where out ends"])
def test_layer_reads_overlapping_inputs_as_they_were(case):
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    u = np.arange(9).reshape(3, 3) + 1j * np.arange(9, 18).reshape(3, 3)
    in_values = np.array([1 + 2j, -3, 0.5j])
    buffer = np.zeros(20, dtype=complex)
    if case == "in is a prefix of out":
        out, inp, u_arg = buffer[:6], buffer[:3], u
    elif case == "in is out's tail":
        out, inp, u_arg = buffer[:6], buffer[3:6], u
    elif case == "U inside out":
        out, inp, u_arg = buffer[:12], in_values, buffer[3:12].reshape(3, 3)
        buffer[3:12] = u.ravel()
    else:
        out, inp, u_arg = buffer[:6], buffer[6:9], u
    if case != "U inside out":
        inp[:] = in_values
    expected = np.zeros(len(out), dtype=complex)
    m.compute_slos_layer(u.copy(), 3, 2, expected, in_values.copy())
    m.compute_slos_layer(u_arg, 3, 2, out, inp)
    np.testing.assert_array_equal(out, expected)


def test_layer_overlap_from_the_report():
    mp = FSMap(FSArray(3, 2), FSArray(3, 1))
    b = np.array([1, 2, 3, 0, 0, 0], complex)
    mp.compute_slos_layer(np.eye(3), 3, 0, b, b[:3])
    np.testing.assert_array_equal(b, [1, 2, 3, 0, 0, 0])


@pytest.mark.parametrize(
    ("u", "modes", "k", "out_len", "in_len", "message"),
    [
        (np.eye(3), 2, 0, 6, 3, "mode count"),
        (np.eye(3), 3, 3, 6, 3, "between 0 and m - 1"),
        (np.eye(3), 3, -1, 6, 3, "between 0 and m - 1"),
        (np.eye(2), 3, 0, 6, 3, "m x m"),
        (np.eye(4), 3, 0, 6, 3, "m x m"),
        (np.ones(10), 3, 0, 6, 3, "m x m"),
        (np.eye(3).reshape(1, 9), 3, 0, 6, 3, "m x m"),
        (np.ones((9, 1)), 3, 0, 6, 3, "m x m"),
        (np.eye(3).reshape(1, 1, 9), 3, 0, 6, 3, "m x m"),
        (np.eye(3).reshape(1, 3, 3), 3, 0, 6, 3, "m x m"),
        (np.eye(3).reshape(3, 3, 1), 3, 0, 6, 3, "m x m"),
        (np.eye(3), 3, 0, 5, 3, "fewer coefficients"),
        (np.eye(3), 3, 0, 6, 4, "more coefficients"),
    ],
)
def test_layer_checks_its_arguments(u, modes, k, out_len, in_len, message):
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    out = np.full(out_len, 5, dtype=complex)
    with pytest.raises(ValueError, match=message):
        m.compute_slos_layer(u, modes, k, out, np.ones(in_len, dtype=complex))
    np.testing.assert_array_equal(out, np.full(out_len, 5))


def test_layer_refuses_a_larger_u_instead_of_mixing_its_columns():
    mp = FSMap(FSArray(2, 1), FSArray(2, 0))
    rotation = np.array([[.6, .8], [-.8, .6]], dtype=complex)
    padded = np.eye(3, dtype=complex)
    padded[:2, :2] = rotation
    out = np.full(2, 7, dtype=complex)
    with pytest.raises(ValueError, match=r"^U must hold m x m coefficients$"):
        mp.compute_slos_layer(padded, 2, 0, out, np.ones(1, complex))
    np.testing.assert_array_equal(out, [7, 7])
    mp.compute_slos_layer(rotation, 2, 0, out, np.ones(1, complex))
    np.testing.assert_array_equal(out, rotation[:, 0])


@pytest.mark.parametrize("form", [
    lambda u: u.ravel(),
    lambda u: u.tolist(),
    lambda u: np.asfortranarray(u),
    lambda u: u.astype(np.complex64),
], ids=["flat", "nested lists", "Fortran order", "converted dtype"])
def test_layer_reads_every_form_of_an_m_by_m_u_alike(form):
    mp = FSMap(FSArray(3, 2), FSArray(3, 1))
    u = np.arange(9).reshape(3, 3) + 1j * np.arange(9, 18).reshape(3, 3)
    inp = np.array([1 + 2j, -3, 0.5j])
    expected = np.zeros(6, dtype=complex)
    mp.compute_slos_layer(u, 3, 1, expected, inp)
    out = np.zeros(6, dtype=complex)
    mp.compute_slos_layer(form(u), 3, 1, out, inp)
    np.testing.assert_array_equal(out, expected)


VECTOR_MESSAGE = "must hold its elements along its first dimension only"


# The core reads its vectors flat: the rows of a two-dimensional array would pass for one vector,
# and parents [[1, 10], [2, 20], [3, 30]] would give [1, 10, 2, 0, 0, 0].
@pytest.mark.parametrize(("out_shape", "in_value", "name"), [
    ((6,), [[1, 10], [2, 20], [3, 30]], "in"),
    ((6,), np.ones((1, 3)), "in"),
    ((6,), np.ones((3, 1, 2)), "in"),
    ((6, 2), np.ones(3), "out"),
    ((1, 6), np.ones(3), "out"),
    ((3, 2), [[1, 10], [2, 20], [3, 30]], "out"),
])
def test_layer_vectors_must_be_vectors(out_shape, in_value, name):
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    out = np.full(out_shape, 5, dtype=complex)
    with pytest.raises(ValueError, match=f"^{name} {VECTOR_MESSAGE}$"):
        m.compute_slos_layer(np.eye(3), 3, 0, out, in_value)
    np.testing.assert_array_equal(out, np.full(out_shape, 5))


@pytest.mark.parametrize(("out_shape", "in_shape"), [
    ((6, 1), (3,)), ((6,), (3, 1)), ((6, 1, 1), (3, 1, 1)), ((8, 1), (2, 1)),
])
def test_layer_vectors_along_the_first_dimension_read_as_flat_ones(out_shape, in_shape):
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    u = np.arange(9).reshape(3, 3) + 1j * np.arange(9, 18).reshape(3, 3)
    inp = np.array([1 + 2j, -3, 0.5j])[:in_shape[0]]
    expected = np.full(out_shape[0], 5, dtype=complex)
    m.compute_slos_layer(u, 3, 1, expected, inp)
    out = np.full(out_shape, 5, dtype=complex)
    m.compute_slos_layer(u, 3, 1, out, inp.reshape(in_shape))
    np.testing.assert_array_equal(out.ravel(), expected)


def test_norm_coefs_needs_a_vector():
    v = np.array([1 + 2j, 3 + 4j, 5 + 6j, 7 + 8j])
    expected = v.copy()
    FSArray(2, 2).norm_coefs(expected)
    column = v.reshape(4, 1).copy()
    FSArray(2, 2).norm_coefs(column)
    np.testing.assert_array_equal(column.ravel(), expected)
    for shape in [(2, 2), (1, 4), (4, 1, 2)]:
        wide = np.ones(8, dtype=complex)[:np.prod(shape)].reshape(shape)
        with pytest.raises(ValueError, match=f"^coefs {VECTOR_MESSAGE}$"):
            FSArray(2, 2).norm_coefs(wide)
        np.testing.assert_array_equal(wide, np.ones(shape))
    with pytest.raises(ValueError, match="^coefs must have at least one dimension$"):
        FSArray(2, 0).norm_coefs(np.array(1j))


def test_layer_u_is_flat_or_square():
    # A scalar U of one mode is neither m * m coefficients in one dimension nor a matrix.
    m = FSMap(FSArray(1, 1), FSArray(1, 0))
    out = np.zeros(1, dtype=complex)
    with pytest.raises(ValueError, match=r"^U must hold m x m coefficients$"):
        m.compute_slos_layer(np.array(1j), 1, 0, out, np.ones(1))
    for u in ([1j], [[1j]]):
        m.compute_slos_layer(u, 1, 0, out, np.ones(1))
        np.testing.assert_array_equal(out, [1j])


def test_layer_lengths_count_only_elements_the_arrays_hold():
    # A first dimension over an empty second one holds no coefficient at all.
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    out = np.full(6, 5, dtype=complex)
    m.compute_slos_layer(np.eye(3), 3, 0, out, np.ones((3, 0), dtype=complex))
    np.testing.assert_array_equal(out, np.zeros(6))
    with pytest.raises(ValueError, match="fewer coefficients"):
        m.compute_slos_layer(np.eye(3), 3, 0, np.zeros((6, 0), dtype=complex), np.ones(3))


def test_layer_needs_dimensions():
    m = FSMap(FSArray(3, 2), FSArray(3, 1))
    with pytest.raises(ValueError, match="at least one dimension"):
        m.compute_slos_layer(np.eye(3), 3, 0, np.array(1j), np.ones(3, dtype=complex))
    with pytest.raises(ValueError, match="at least one dimension"):
        m.compute_slos_layer(np.eye(3), 3, 0, np.zeros(6, dtype=complex), np.array(1j))


@pytest.mark.parametrize(
    "code, expected",
    [
        ("FSArray(1, 2**31 - 1).count()", "1"),
        ("FSArray(1, 2**31 - 2).count()", "1"),
        ("FSArray(2, 2**31 - 1).count()", str(2**31)),
        ("FSArray(3, 2**31 - 1)", "OverflowError"),
        ("FSArray(4, 2**31 - 1, FSMask(4, 5, ['1']))", "OverflowError"),
        ("FSArray(3, 2**31 - 1, FSMask(3, 5, ['1']))", "OverflowError"),
        ("FSArray(2**31 - 1, 0).count()", "1"),
        ("FSArray(63, 5).count()", str(math.comb(67, 5))),
        ("FSArray(63, 18)", "OverflowError"),
    ],
)
def test_counts_of_huge_spaces_answer_at_once(code, expected):
    # A count that looped over the photons would hang here: each case runs in its own process.
    import subprocess
    import sys

    script = (
        "from lumicorde import FSArray, FSMask\n"
        f"try:\n    print({code})\nexcept Exception as e:\n    print(type(e).__name__)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.strip() == expected, done.stderr


# (setup, a long loop of builds, a use of the objects afterwards). Each build replaces what it
# built, so that memory stays flat however late the signal comes.
BUILD_CALLS = {
    "array": (
        "arrays = [FSArray(22, 9) for _ in range(4)]",
        "for i in range(len(arrays)):\n"
        "            arrays[i].generate()\n"
        "            arrays[i] = FSArray(22, 9)",
        "print(arrays[0].count(), arrays[0][5], arrays[0].find(arrays[0][5]))",
    ),
    "masked": (
        "mk = FSMask(26, 9, ['1'])",
        "FSArray(26, 9, mk)",
        "print(FSArray(4, 2, mk).count(), mk.match(FockState([1, 0, 0]), True))",
    ),
    "map": (
        "c = FSArray(20, 9); p = FSArray(20, 8); c.generate(); p.generate()",
        "FSMap(c, p, True)",
        "mp = FSMap(c, p); print(mp.count(), mp.get(0, 0), mp.get(0, 1))",
    ),
}


@pytest.mark.parametrize("which", sorted(BUILD_CALLS))
def test_builds_stop_on_ctrl_c(which):
    from conftest import run_interrupted

    setup, call, after = BUILD_CALLS[which]
    code = (
        "from lumicorde import FockState, FSArray, FSMap, FSMask\n"
        f"{setup}\n"
        "print('ready', flush=True)\n"
        "try:\n"
        "    for _ in range(10000):\n"
        f"        {call}\n"
        "    print('finished')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
        f"{after}\n"
    )
    elapsed, out, err, returncode = run_interrupted(code, delay=0.5, timeout=20.0)
    assert returncode == 0, err
    assert "interrupted" in out, (out, err)
    assert elapsed < 10.0
