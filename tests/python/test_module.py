import threading

import numpy as np
import pytest

import lumicorde


def test_module_attributes():
    assert lumicorde.__doc__ == "Optimized c-functions"
    assert lumicorde.__version__ == "0.1.0rc4"


def test_module_lists_its_functions():
    names = set(dir(lumicorde))
    assert {"sub_permanents_fl", "sub_permanents_cx"} <= names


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
