import math
import threading

import numpy as np
import pytest

import lumicorde
from conftest import reference_permanent, run_interrupted

FUNCS = [
    (lumicorde.permanent_in, int),
    (lumicorde.permanent_fl, float),
    (lumicorde.permanent_cx, complex),
]
FLOAT_FUNCS = [lumicorde.permanent_fl, lumicorde.permanent_cx]

# (n_threads, ptype) reaching every kernel: Glynn, Ryser on one task, on several, on all cores.
FLOAT_PATHS = [(1, ""), (2, ""), (5, "glynn"), (1, "ryser"), (3, ""), (7, "Glynn"), (0, "")]
INT_PATHS = [(1, ""), (2, ""), (1, "ryser"), (3, ""), (0, "")]


def paths(func):
    return INT_PATHS if func is lumicorde.permanent_in else FLOAT_PATHS


def all_results(func, m):
    return [func(m, n_threads=t, ptype=p) for t, p in paths(func)]


def wrap_int64(x):
    x %= 2**64
    return x - 2**64 if x >= 2**63 else x


def haar_unitary(rng, m):
    z = (rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))) / np.sqrt(2)
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def glynn_longdouble(a):
    """Glynn's sum in extended precision (64-bit significands), vectorized over low columns."""
    a = np.asarray(a, dtype=np.clongdouble)
    n = a.shape[0]
    low = min(n - 1, 10)
    high = n - 1 - low
    codes = np.arange(2**low)
    low_signs = (1 - 2 * ((codes[:, None] >> np.arange(low)) & 1)).astype(np.longdouble)
    low_sums = low_signs @ a[:, :low].T
    low_parity = np.prod(low_signs, axis=1)
    total = np.clongdouble(0)
    for h in range(2**high):
        high_signs = (1 - 2 * ((h >> np.arange(high)) & 1)).astype(np.longdouble)
        rest = a[:, low : n - 1] @ high_signs + a[:, n - 1]
        terms = np.prod(low_sums + rest, axis=1) * low_parity * np.prod(high_signs)
        total += terms.sum()
    return total / np.longdouble(2) ** (n - 1)


@pytest.mark.parametrize("func,kind", FUNCS)
def test_two_by_two_is_exactly_ten_on_every_path(func, kind):
    for result in all_results(func, [[1, 2], [3, 4]]):
        assert type(result) is kind
        assert result == 10


@pytest.mark.parametrize("func,kind", FUNCS)
def test_one_by_one_and_empty(func, kind):
    assert all(r == -3 for r in all_results(func, [[-3]]))
    for result in all_results(func, np.zeros((0, 0))):
        assert type(result) is kind
        assert result == 1


@pytest.mark.parametrize("func,kind", FUNCS)
@pytest.mark.parametrize("n", [1, 2, 5, 8])
def test_identity_zero_row_and_ones(func, kind, n):
    assert all(r == 1 for r in all_results(func, np.eye(n)))
    assert all(r == math.factorial(n) for r in all_results(func, np.ones((n, n))))
    m = np.full((n, n), 3)
    m[n // 2] = 0
    assert all(r == 0 for r in all_results(func, m))


def test_complex_cancellation():
    m = [[1, 1j], [1j, 1]]
    assert all(r == 0 for r in all_results(lumicorde.permanent_cx, m))


@pytest.mark.parametrize("n", [2, 3, 4, 6, 7])
def test_agrees_with_brute_force(rng, n):
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    for func, m in [(lumicorde.permanent_cx, a), (lumicorde.permanent_fl, a.real)]:
        expected = reference_permanent(m)
        for result in all_results(func, m):
            assert result == pytest.approx(expected, rel=1e-12, abs=1e-12)
    ints = rng.integers(-20, 20, size=(n, n))
    expected = reference_permanent(ints)
    assert all(r == expected for r in all_results(lumicorde.permanent_in, ints))


@pytest.mark.parametrize("n", [3, 5, 6])
def test_integers_are_exact_modulo_two_to_the_64(rng, n):
    a = rng.integers(-(2**62), 2**62, size=(n, n), dtype=np.int64)
    expected = wrap_int64(reference_permanent(a))
    assert all(r == expected for r in all_results(lumicorde.permanent_in, a))
    small = rng.integers(-1000, 1000, size=(n, n))
    assert all(r == reference_permanent(small) for r in all_results(lumicorde.permanent_in, small))


def test_haar_submatrix_of_order_20(rng):
    u = haar_unitary(rng, 40)[:20, :20]
    expected = complex(glynn_longdouble(u))
    for n_threads, ptype in [(1, ""), (2, "glynn")]:
        got = lumicorde.permanent_cx(u, n_threads=n_threads, ptype=ptype)
        assert abs(got - expected) / abs(expected) < 1e-10
    # Ryser's row sums over 2^20 subsets cancel far more than Glynn's half sums: in double
    # precision its relative error on such matrices is typically 1e-10 to 1e-8.
    for n_threads, ptype in [(0, ""), (3, "ryser")]:
        got = lumicorde.permanent_cx(u, n_threads=n_threads, ptype=ptype)
        assert abs(got - expected) / abs(expected) < 1e-6


# Ryser's subsets are summed in aligned blocks that depend on the order alone, so every task count
# gives the same bits; splitting them into thirds, sixths or twelfths used to cost two to four
# digits where the entries share a sign (3 tasks: 1.5e-4 on the matrix of ones of order 20).
@pytest.mark.parametrize(("func", "matrix"), [
    (lumicorde.permanent_fl, lambda rng: np.ones((20, 20))),
    (lumicorde.permanent_fl, lambda rng: rng.random((20, 20))),
    (lumicorde.permanent_cx, lambda rng: haar_unitary(rng, 40)[:20, :20]),
], ids=["ones", "uniform", "haar block"])
def test_ryser_gives_the_same_permanent_for_every_task_count(rng, func, matrix):
    a = matrix(rng)
    expected = complex(glynn_longdouble(a))
    one = func(a, n_threads=1, ptype="ryser")
    assert abs(one - expected) / abs(expected) < 3e-6
    for n_threads in [0, 3, 4, 5, 6, 7, 8, 12, 16, 24, 64]:
        assert func(a, n_threads=n_threads, ptype="ryser") == one, n_threads


def test_longdouble_reference_is_sound(rng):
    a = rng.normal(size=(6, 6)) + 1j * rng.normal(size=(6, 6))
    assert complex(glynn_longdouble(a)) == pytest.approx(reference_permanent(a), rel=1e-14)


def test_algorithm_choice_table(rng):
    m = rng.normal(size=(11, 11))
    glynn = lumicorde.permanent_fl(m, ptype="glynn")

    def ryser(tasks):
        return lumicorde.permanent_fl(m, n_threads=tasks, ptype="ryser")

    # The kernels differ in their last bits here, so the table can be told apart.
    assert glynn != ryser(1) and glynn != ryser(3)
    assert lumicorde.permanent_fl(m) == glynn
    assert lumicorde.permanent_fl(m, n_threads=2) == glynn
    assert lumicorde.permanent_fl(m, n_threads=9, ptype="glynn") == glynn
    assert lumicorde.permanent_fl(m, n_threads=0, ptype=b"glynn") == glynn
    assert lumicorde.permanent_fl(m, n_threads=3) == ryser(3)
    assert lumicorde.permanent_fl(m, n_threads=1, ptype="Glynn") == ryser(1)
    assert lumicorde.permanent_fl(m, n_threads=2, ptype="x") == ryser(2)


def test_integer_defaults_take_ryser():
    m = [[1, 2], [3, 4]]
    assert lumicorde.permanent_in(m) == 10
    assert lumicorde.permanent_in(m, n_threads=2) == 10
    assert lumicorde.permanent_in(M=m, n_threads=0) == 10


def test_more_tasks_than_subsets():
    assert lumicorde.permanent_fl([[1, 2], [3, 4]], n_threads=8) == 10
    assert lumicorde.permanent_in([[1, 2], [3, 4]], n_threads=64) == 10


def test_results_are_deterministic(rng):
    m = rng.normal(size=(12, 12)) + 1j * rng.normal(size=(12, 12))
    for n_threads, ptype in FLOAT_PATHS:
        first = lumicorde.permanent_cx(m, n_threads=n_threads, ptype=ptype)
        assert lumicorde.permanent_cx(m, n_threads=n_threads, ptype=ptype) == first


def test_layouts_agree_and_input_is_kept(rng):
    a = rng.normal(size=(7, 7))
    kept = a.copy()
    expected = lumicorde.permanent_fl(a)
    assert lumicorde.permanent_fl(np.asfortranarray(a)) == expected
    assert lumicorde.permanent_fl(a.tolist()) == expected
    assert lumicorde.permanent_fl(a.astype(np.float32)) == lumicorde.permanent_fl(
        a.astype(np.float32).astype(np.float64)
    )
    np.testing.assert_array_equal(a, kept)


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_forced_casts():
    assert lumicorde.permanent_fl(np.array([[1 + 5j, 2], [3, 4 - 1j]])) == 10
    assert lumicorde.permanent_in(np.array([[1.9, 2.2], [3.7, 4.1]]), n_threads=0) == 10


@pytest.mark.parametrize("func,kind", FUNCS)
@pytest.mark.parametrize(
    "value,message",
    [
        (np.ones(4), "Input should be 2-D NumPy array"),
        (5.0, "Input should be 2-D NumPy array"),
        (np.ones((2, 2, 2)), "Input should be 2-D NumPy array"),
        (np.ones((3, 2)), r"Input should have size \[N,N\]"),
        (np.ones((1, 0)), r"Input should have size \[N,N\]"),
    ],
)
def test_shape_errors(func, kind, value, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        func(value)


def test_glynn_for_integers_is_refused():
    for n_threads in (0, 1, 3):
        with pytest.raises(ValueError, match="^cannot use glynn for int$"):
            lumicorde.permanent_in([[1, 2], [3, 4]], n_threads=n_threads, ptype="glynn")


@pytest.mark.parametrize("func,kind", FUNCS)
@pytest.mark.parametrize("ptype", ["", "glynn", "ryser"])
def test_negative_thread_count_is_refused(func, kind, ptype):
    with pytest.raises(ValueError, match="^n_threads should not be negative$"):
        func([[1, 2], [3, 4]], n_threads=-1, ptype=ptype)


@pytest.mark.parametrize("func,kind", FUNCS)
def test_order_64_is_refused_by_ryser(func, kind):
    with pytest.raises(ValueError, match="^Matrix order should be below 64 for ryser$"):
        func(np.zeros((64, 64)), n_threads=3)


@pytest.mark.parametrize("func", FLOAT_FUNCS)
def test_order_above_64_is_refused_by_glynn(func):
    with pytest.raises(ValueError, match="^Matrix order should be at most 64 for glynn$"):
        func(np.zeros((65, 65)))


@pytest.mark.parametrize(
    "kwargs",
    [{"n_threads": 2.0}, {"n_threads": "2"}, {"ptype": None}, {"n_threads": 2**31}],
)
def test_argument_types_are_checked(kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lumicorde.permanent_fl([[1, 2], [3, 4]], **kwargs)


def test_array_argument_must_convert():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lumicorde.permanent_cx("abc")


def test_docstrings():
    assert "Permanent of int number (n,n) array" in lumicorde.permanent_in.__doc__
    assert "Permanent of float number (n,n) array" in lumicorde.permanent_fl.__doc__
    assert "Permanent of complex number (n,n) array" in lumicorde.permanent_cx.__doc__


def test_module_order_of_names():
    names = list(vars(lumicorde))
    order = ["permanent_in", "permanent_fl", "permanent_cx", "sub_permanents_fl", "sub_permanents_cx"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


def test_concurrent_callers_agree_with_sequential_calls(rng):
    mats = [rng.normal(size=(10, 10)) + 1j * rng.normal(size=(10, 10)) for _ in range(6)]
    settings = [(1, ""), (3, ""), (0, "ryser")]
    expected = [[lumicorde.permanent_cx(m, n_threads=t, ptype=p) for t, p in settings] for m in mats]
    results = [None] * len(mats)

    def work(i):
        results[i] = [lumicorde.permanent_cx(mats[i], n_threads=t, ptype=p) for t, p in settings]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(mats))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


@pytest.mark.parametrize("func", FLOAT_FUNCS)
@pytest.mark.parametrize("n", [1, 2, 5, 9])
def test_nan_propagates_on_every_path(func, n):
    m = np.ones((n, n))
    m[n - 1, 0] = np.nan
    assert all(np.isnan(r) for r in all_results(func, m))


def test_extreme_integers_wrap_without_fault():
    low = np.iinfo(np.int64).min
    m = np.array([[low, 1], [1, low]], dtype=np.int64)
    assert all(r == wrap_int64(low * low + 1) for r in all_results(lumicorde.permanent_in, m))
    m = np.full((5, 5), np.iinfo(np.int64).max, dtype=np.int64)
    expected = wrap_int64(math.factorial(5) * int(np.iinfo(np.int64).max) ** 5)
    assert all(r == expected for r in all_results(lumicorde.permanent_in, m))


# Each call runs for hours: only Ctrl-C ends it. After the KeyboardInterrupt the module must still
# give right answers, including on the path that was interrupted.
INTERRUPTED_CALLS = [
    ("glynn", "lumicorde.permanent_fl(np.ones((40, 40)))"),
    ("ryser with threads", "lumicorde.permanent_cx(np.ones((40, 40), complex), n_threads=4)"),
    ("ryser on one task", "lumicorde.permanent_fl(np.ones((40, 40)), ptype='ryser')"),
    ("integers", "lumicorde.permanent_in(np.ones((45, 45), np.int64))"),
    ("integers with threads", "lumicorde.permanent_in(np.ones((45, 45), np.int64), n_threads=0)"),
]


@pytest.mark.parametrize("call", [c for _, c in INTERRUPTED_CALLS],
                         ids=[name for name, _ in INTERRUPTED_CALLS])
def test_ctrl_c_stops_a_long_permanent(call):
    # The native threads of the process, the module's workers among them: Python's own count
    # does not see those.
    code = f"""
import os, numpy as np, lumicorde
threads = lambda: len(os.listdir("/proc/self/task"))
before = threads()
print("ready", flush=True)
try:
    {call}
    print("finished")
except KeyboardInterrupt:
    print("interrupted", threads() == before,
          lumicorde.permanent_fl(np.ones((4, 4))), lumicorde.permanent_cx(np.eye(3), n_threads=4),
          lumicorde.permanent_in(np.ones((3, 3), np.int64), n_threads=0))
"""
    seconds, out, err, code_ = run_interrupted(code)
    assert code_ == 0, err
    assert out.split("\n")[1] == "interrupted True 24.0 (1+0j) 6", out
    assert seconds < 5, seconds


def test_more_tasks_than_hardware_threads_run_a_few_at_a_time():
    m = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 10]])
    assert lumicorde.permanent_in(m.astype(np.int64), n_threads=100000) == 463
    assert lumicorde.permanent_fl(m, n_threads=100000) == 463.0
    assert lumicorde.permanent_cx(m, n_threads=100000) == 463.0
