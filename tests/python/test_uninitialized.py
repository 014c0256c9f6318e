"""Objects of the module's classes made by __new__ alone, whose __init__ never ran: every use raises
TypeError instead of reaching a native object that does not exist. Each case runs in its own
interpreter, since before the check these crashed or hung."""

import subprocess
import sys

import pytest

import lumicorde

PRELUDE = """
import copy
import numpy as np
from lumicorde import Annotation, CircuitOptimizer, FockState, FSArray, FSMap, FSMask
def bare(cls):
    return cls.__new__(cls)
"""

# (class, use): `x` is the uninitialized object.
CASES = [
    ("Annotation", "x['a']"),
    ("Annotation", "list(x)"),
    ("Annotation", "str(x)"),
    ("Annotation", "x.str_value('a')"),
    ("Annotation", "x == Annotation('a:1')"),
    ("Annotation", "Annotation('a:1') == x"),
    ("Annotation", "'a' in x"),
    ("Annotation", "x.get('a', 1)"),
    ("FockState", "x[0]"),
    ("FockState", "x[0:1]"),
    ("FockState", "list(x)"),
    ("FockState", "str(x)"),
    ("FockState", "hash(x)"),
    ("FockState", "x == FockState([1])"),
    ("FockState", "FockState([1]) != x"),
    ("FockState", "x + 1"),
    ("FockState", "x += 1"),
    ("FockState", "x * FockState([1])"),
    ("FockState", "FockState([1]) * x"),
    ("FockState", "x.m"),
    ("FockState", "x.has_annotations"),
    ("FockState", "x.separate_state()"),
    ("FockState", "copy.copy(x)"),
    ("FockState", "FockState(x)"),
    ("FockState", "FockState([1]).set_slice(slice(0, 1), x)"),
    ("FockState", "FSArray(2, 1).find(x)"),
    ("FockState", "FSMask(2, 1).match(x)"),
    ("FSMask", "x.match(FockState([1]))"),
    ("FSMask", "FSArray(3, 2, x)"),
    ("FSArray", "x[0]"),
    ("FSArray", "list(x)"),
    ("FSArray", "x.count()"),
    ("FSArray", "x.generate()"),
    ("FSArray", "x.m"),
    ("FSArray", "x.norm_coefs(np.ones(1, complex))"),
    ("FSArray", "FSMap(x, FSArray(2, 0))"),
    ("FSArray", "FSMap(FSArray(2, 1), x)"),
    ("FSMap", "x.m"),
    ("FSMap", "x.get(0, 0)"),
    ("FSMap", "x.count()"),
    ("FSMap", "x.compute_slos_layer(np.eye(2), 2, 0, np.zeros(2, complex), np.ones(1, complex))"),
    ("CircuitOptimizer", "x.fidelity"),
    ("CircuitOptimizer", "x.optimize(1)"),
    ("CircuitOptimizer", "x.set_threshold(0.5)"),
    ("CircuitOptimizer", "x.set_max_eval_per_trial(3)"),
]


@pytest.mark.parametrize("cls, use", CASES)
def test_use_of_an_uninitialized_object_raises_type_error(cls, use):
    code = PRELUDE + f"""
x = bare({cls})
try:
    {use}
except TypeError as e:
    print("TypeError:", e)
else:
    print("no error")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        f"TypeError: {cls} object is not initialized: its __init__ was never called")


def test_init_still_completes_an_object_made_by_new():
    fs = lumicorde.FockState.__new__(lumicorde.FockState)
    fs.__init__([1, 0])
    assert str(fs) == "|1,0>"
    # Objects that the module hands out are complete, and None still does not match a class.
    assert [str(s) for s in lumicorde.FSArray(2, 1)] == ["|1,0>", "|0,1>"]
    assert (lumicorde.FockState([1]) == None) is False  # noqa: E711
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lumicorde.FSArray(2, 1).find(None)
