import re
import threading
from pathlib import Path

import numpy as np
import pytest

import lumicorde


def test_module_attributes():
    assert lumicorde.__doc__ == "Optimized c-functions"
    assert lumicorde.__version__ == "0.1.0rc4"


def test_version_is_the_one_of_pyproject():
    pyproject = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    assert re.search(r'^version = "([^"]+)"$', pyproject, re.MULTILINE).group(1) == \
        lumicorde.__version__


def test_module_lists_its_functions():
    names = set(dir(lumicorde))
    assert {"sub_permanents_fl", "sub_permanents_cx"} <= names


BODY_ORDER = [
    "__doc__",
    "permanent_in",
    "permanent_fl",
    "permanent_cx",
    "sub_permanents_fl",
    "sub_permanents_cx",
    "npos",
    "Annotation",
    "FockState",
    "FSMask",
    "FSArray",
    "FSMap",
    "CircuitOptimizer",
    "__version__",
]


def test_module_body_defines_every_name_in_order():
    assert set(BODY_ORDER) <= set(dir(lumicorde))
    # __doc__ exists from the module's creation on; every other name enters when it is defined.
    names = [n for n in vars(lumicorde) if n in BODY_ORDER[1:]]
    assert names == BODY_ORDER[1:]


@pytest.mark.parametrize("ptype", [b"glynn", bytearray(b"glynn")])
def test_text_parameter_takes_bytes(ptype):
    m = np.random.default_rng(3).normal(size=(9, 9))
    glynn = lumicorde.permanent_fl(m, n_threads=1, ptype="glynn")
    assert lumicorde.permanent_fl(m, n_threads=5, ptype=ptype) == glynn
    with pytest.raises(ValueError, match="^cannot use glynn for int$"):
        lumicorde.permanent_in([[1]], n_threads=0, ptype=ptype)


def test_int_parameter_takes_numpy_integers():
    m = [[1, 2], [3, 4]]
    assert lumicorde.permanent_in(m, n_threads=np.int64(3)) == 10
    assert lumicorde.permanent_in(m, n_threads=np.uint8(0)) == 10
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lumicorde.permanent_in(m, n_threads=np.float64(3))


def test_array_argument_must_convert():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lumicorde.sub_permanents_fl("abc")


def test_runtime_error_is_translated():
    with pytest.raises(RuntimeError, match=r"^Input should have size \[N\+1,N\]$"):
        lumicorde.sub_permanents_fl(np.eye(3))


def test_threads_agree_with_sequential_calls(rng):
    mats = [rng.normal(size=(9, 8)) + 1j * rng.normal(size=(9, 8)) for _ in range(8)]
    expected = [lumicorde.sub_permanents_cx(m) for m in mats]
    results = [None] * len(mats)

    def work(i):
        results[i] = lumicorde.sub_permanents_cx(mats[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(mats))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)
