import numpy as np
import pytest

import lumicorde
from conftest import reference_permanent, run_interrupted

FUNCS = [(lumicorde.sub_permanents_fl, np.float64), (lumicorde.sub_permanents_cx, np.complex128)]


@pytest.mark.parametrize("func,dtype", FUNCS)
def test_three_by_two_is_exact(func, dtype):
    out = func([[1, 2], [3, 4], [5, 6]])
    assert out.dtype == dtype
    assert out.shape == (3,)
    assert out.tolist() == [38, 16, 10]


@pytest.mark.parametrize("func,dtype", FUNCS)
def test_two_by_one_swaps(func, dtype):
    assert func(np.array([[2.5], [-4.0]])).tolist() == [-4.0, 2.5]


@pytest.mark.parametrize("func,dtype", FUNCS)
def test_empty_matrix_gives_one(func, dtype):
    out = func(np.zeros((1, 0)))
    assert out.dtype == dtype
    assert out.tolist() == [1]


@pytest.mark.parametrize("n", [2, 3, 5, 6])
def test_agrees_with_reference_permanents(rng, n):
    a = rng.normal(size=(n + 1, n)) + 1j * rng.normal(size=(n + 1, n))
    got = lumicorde.sub_permanents_cx(a)
    got_real = lumicorde.sub_permanents_fl(a.real)
    for r in range(n + 1):
        sub = np.delete(a, r, axis=0)
        assert got[r] == pytest.approx(reference_permanent(sub), rel=1e-11, abs=1e-11)
        assert got_real[r] == pytest.approx(reference_permanent(sub.real), rel=1e-11, abs=1e-11)


def test_input_is_not_modified_and_layouts_agree(rng):
    a = rng.normal(size=(6, 5))
    kept = a.copy()
    fortran = np.asfortranarray(a)
    c_result = lumicorde.sub_permanents_fl(a)
    np.testing.assert_array_equal(lumicorde.sub_permanents_fl(fortran), c_result)
    np.testing.assert_array_equal(lumicorde.sub_permanents_fl(a.tolist()), c_result)
    np.testing.assert_array_equal(a, kept)


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_forced_cast_drops_imaginary_part():
    a = np.array([[1 + 5j, 2], [3, 4 - 1j], [5, 6]])
    assert lumicorde.sub_permanents_fl(a).tolist() == [38, 16, 10]


@pytest.mark.parametrize("func,dtype", FUNCS)
@pytest.mark.parametrize(
    "shape,message",
    [
        ((3, 3), r"Input should have size \[N\+1,N\]"),
        ((2, 2), r"Input should have size \[N\+1,N\]"),
        ((4,), "Input should be 2-D NumPy array"),
        ((3, 2, 1), "Input should be 2-D NumPy array"),
    ],
)
def test_shape_errors(func, dtype, shape, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        func(np.ones(shape))


def test_keyword_argument():
    assert lumicorde.sub_permanents_fl(M=[[1, 2], [3, 4], [5, 6]]).tolist() == [38, 16, 10]


@pytest.mark.parametrize("func,dtype", FUNCS)
@pytest.mark.parametrize("n,zero_row", [(2, 0), (4, 2), (5, 5)])
def test_zero_row_leaves_only_its_own_deletion(rng, func, dtype, n, zero_row):
    a = rng.normal(size=(n + 1, n)) + 1j * rng.normal(size=(n + 1, n))
    a[zero_row] = 0
    out = func(a if dtype == np.complex128 else a.real)
    others = np.delete(out, zero_row)
    assert np.all(others == 0)
    assert out[zero_row] != 0


@pytest.mark.parametrize("func, dtype", [("sub_permanents_fl", "float"),
                                         ("sub_permanents_cx", "complex")])
def test_ctrl_c_stops_long_sub_permanents(func, dtype):
    code = f"""
import numpy as np, lumicorde
print("ready", flush=True)
try:
    lumicorde.{func}(np.ones((41, 40), {dtype}))
    print("finished")
except KeyboardInterrupt:
    print("interrupted", lumicorde.{func}(np.array([[1, 2], [3, 4], [5, 6]], {dtype})).real.tolist())
"""
    seconds, out, err, code_ = run_interrupted(code)
    assert code_ == 0, err
    assert out.split("\n")[1] == "interrupted [38.0, 16.0, 10.0]", out
    assert seconds < 5, seconds


@pytest.mark.parametrize("func, dtype", FUNCS)
def test_orders_above_64_are_refused(func, dtype):
    # The sign vectors of such an order cannot be counted in 64 bits: a result would be wrong.
    with pytest.raises(ValueError, match="Matrix order should be at most 64 for sub_permanents"):
        func(np.ones((66, 65), dtype))
