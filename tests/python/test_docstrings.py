"""What help(lumicorde) shows: every class and member says what it is, the fixed texts stay as they
are, and the examples in the class docstrings run."""

import doctest
import re

import numpy
import pytest

import lumicorde
import tornique_circuit_pb2

CLASSES = [lumicorde.Annotation, lumicorde.FockState, lumicorde.FSMask, lumicorde.FSArray,
           lumicorde.FSMap, lumicorde.CircuitOptimizer]


def members(cls):
    for name, value in vars(cls).items():
        if name.startswith("_pybind11") or name in ("__doc__", "__module__", "__hash__") \
                or name.startswith("__pybind11"):
            continue
        if callable(value) or isinstance(value, property):
            yield name, value


def descriptions(doc):
    """The description under each signature of a pybind11 docstring, one per overload."""
    if "\nOverloaded function.\n" in doc:
        chunks = re.split(r"^\d+\. ", doc.split("\nOverloaded function.\n", 1)[1], flags=re.M)[1:]
    else:
        chunks = [doc]
    return [chunk.split("\n", 1)[1].strip() if "\n" in chunk else "" for chunk in chunks]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_class_and_member_is_described(cls):
    assert cls.__doc__ and cls.__doc__.strip()
    missing = []
    for name, value in members(cls):
        if isinstance(value, property):
            if not (value.__doc__ or "").strip():
                missing.append(name)
        elif not all(descriptions(value.__doc__)):
            missing.append(name)
    assert missing == []


FIXED = [
    (lumicorde.Annotation.__init__, "empty annotation constructor"),
    (lumicorde.Annotation.__init__, "constructor from string"),
    (lumicorde.Annotation.str_value, "give string representation of the tag value"),
    (lumicorde.Annotation.__eq__, "compare two annotations"),
    (lumicorde.Annotation.__contains__, "check if element is part of annotation"),
    (lumicorde.Annotation.get, "retrieve an annotation or a default value"),
    (lumicorde.FockState.__init__, "empty fockstate"),
    (lumicorde.FockState.__init__, "constructor from existing fockstate"),
    (lumicorde.FockState.__init__, "vacuum state constructor, 0 photons"),
    (lumicorde.FockState.__init__, "constructor from string representation"),
    (lumicorde.FockState.__init__, "constructor from string representation and annotation map"),
    (lumicorde.FockState.__init__, "constructor from int vector"),
    (lumicorde.FockState.__init__, "constructor from int vector and annotation map"),
    (lumicorde.FockState.separate_state,
     "separate a state into a list of states with indistinguishable photons"),
    (lumicorde.sub_permanents_fl, "Permanent of n+1 (n,n) float number sub-array"),
    (lumicorde.sub_permanents_cx, "Permanent of n+1 (n,n) complex number sub-array"),
]


@pytest.mark.parametrize("function, text", FIXED, ids=[t for _, t in FIXED])
def test_fixed_docstrings_stay_word_for_word(function, text):
    assert text in descriptions(function.__doc__)


@pytest.mark.parametrize("method, count", [(lumicorde.FSMap.compute_slos_layer, 5),
                                           (lumicorde.FSArray.norm_coefs, 1)])
def test_array_arguments_stay_positional(method, count):
    first = method.__doc__.splitlines()[0]
    assert re.findall(r"\b(arg\d|[a-z_]+): ", first)[1:] == [f"arg{i}" for i in range(count)]


def optimizer_inputs():
    target = tornique_circuit_pb2.Matrix(rows=2, cols=2)
    for z in (numpy.array([[1, 1j], [1j, 1]]) / 2 ** 0.5).ravel():
        target.numeric.data.add(real_value=z.real, imaginary_value=z.imag)
    circuit = tornique_circuit_pb2.Circuit(n_mode=2)
    bs = circuit.components.add(n_mode=2).beam_splitter
    bs.theta.symbol = "t"
    for p in (bs.phi_tl, bs.phi_bl, bs.phi_tr, bs.phi_br):
        p.real_value = 0.0
    return {"target": target, "circuit": circuit}


@pytest.mark.parametrize("cls", [c for c in CLASSES if ">>>" in (c.__doc__ or "")],
                         ids=lambda c: c.__name__)
def test_class_examples_run(cls):
    globs = dict(vars(lumicorde), numpy=numpy, tornique_circuit_pb2=tornique_circuit_pb2,
                 **optimizer_inputs())
    test = doctest.DocTestParser().get_doctest(cls.__doc__, globs, cls.__name__, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0
    assert len(test.examples) >= 2


def test_the_main_classes_have_examples():
    for cls in (lumicorde.FockState, lumicorde.FSArray, lumicorde.FSMap,
                lumicorde.CircuitOptimizer):
        assert ">>>" in cls.__doc__
