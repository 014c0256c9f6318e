import copy
import gc
import random
import re

import numpy as np
import pytest

from lumicorde import Annotation, FockState


def exact(message):
    return "^" + re.escape(message) + "$"


# --- construction ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, printed, m, n",
    [
        ((), "|>", 0, 0),
        ((3,), "|0,0,0>", 3, 0),
        ((True,), "|0>", 1, 0),
        ((np.int64(2),), "|0,0>", 2, 0),
        (("|1,0,2>",), "|1,0,2>", 3, 3),
        ((b"|1,0>",), "|1,0>", 2, 1),
        ((bytearray(b"[2]"),), "|2>", 1, 2),
        (("|1,0>\0junk",), "|1,0>", 2, 1),
        (([1, 0, 2],), "|1,0,2>", 3, 3),
        (((1, 0, 2),), "|1,0,2>", 3, 3),
        ((range(3),), "|0,1,2>", 3, 3),
        (("|1,0>", {0: ["P:H"]}), "|{P:H},0>", 2, 1),
        (([2, 0], {0: ["t:1", "t:1"]}), "|2{t:1},0>", 2, 2),
        (([2, 0], {0: ("t:1",)}), "|{t:1}1,0>", 2, 2),
    ],
)
def test_constructor_resolution(args, printed, m, n):
    fs = FockState(*args)
    assert str(fs) == printed
    assert (fs.m, fs.n) == (m, n)


def test_keyword_constructors():
    assert FockState(s="|1,0>") == FockState([1, 0])
    assert FockState(fs_vec=[1, 0], mode_annotation={0: ["P:H"]}) == FockState("|{P:H},0>")
    original = FockState("|{t:1},2>")
    clone = FockState(fs=original)
    assert clone == original and clone is not original


@pytest.mark.parametrize(
    "args",
    [
        (None,),
        (2.0,),
        ({0: ["P:H"]},),
        (None, {0: ["P:H"]}),
        ("|1,0>", {0: "P:H"}),
        ("|1,0>", [(0, ["P:H"])]),
        (2**31,),
        ([1, 2.5],),
    ],
)
def test_constructor_refusals(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        FockState(*args)


@pytest.mark.parametrize(
    "args, message",
    [
        (("3",), "invalid fock state representation"),
        (("|1 ,0 2>",), "invalid fock state representation (bad close)"),
        (("|1,2>x",), "invalid fock state representation (extra chars)"),
        (("|0{P:H}>",), "invalid fock state representation (annotation on 0 photons)"),
        (("|{a:1,a:2}>",), "invalid annotation (duplicate tag)"),
        (("|1,0>", {0: ["P:H", "P:V"]}), "invalid mode annotations"),
        (("|1,0>", {2: ["P:H"]}), "invalid mode index"),
        (("|1,0>", {0: ["P:x"]}), "invalid annotation (unknown polarization value: x)"),
    ],
)
def test_constructor_value_errors(args, message):
    with pytest.raises(ValueError, match=exact(message)):
        FockState(*args)


@pytest.mark.parametrize("args", [(-1,), ([1, -1],)])
def test_negative_counts_are_refused(args):
    with pytest.raises(ValueError, match="negative"):
        FockState(*args)


def test_photon_beyond_mode_62_is_refused():
    with pytest.raises(ValueError, match="62"):
        FockState([0] * 63 + [1])
    with pytest.raises(ValueError, match="62"):
        FockState([1] * 63) * FockState([1])


# --- indexing, slices, iteration ---------------------------------------------------------------


def test_indexing_and_accessors():
    fs = FockState("|1,0,2>")
    assert [fs[0], fs[1], fs[2]] == [1, 0, 2]
    assert fs[True] == 0
    assert fs.photon2mode(1) == 2
    assert fs.mode2photon(2) == 1
    assert fs.mode2photon(1) == -1
    assert fs.prodnfact() == 2
    with pytest.raises(IndexError, match=exact("invalid mode")):
        fs[-1]
    with pytest.raises(IndexError, match=exact("invalid mode")):
        fs[3]
    with pytest.raises(IndexError, match=exact("mode index out of range")):
        fs.mode2photon(3)
    with pytest.raises(IndexError, match=exact("photon index out of range")):
        fs.photon2mode(3)
    with pytest.raises(TypeError):
        fs["0"]
    with pytest.raises(TypeError):
        fs[0.0]


def test_prodnfact_overflow():
    assert FockState([20]).prodnfact() == 2432902008176640000
    with pytest.raises(OverflowError):
        FockState([21]).prodnfact()


@pytest.mark.parametrize(
    "key",
    [
        slice(0, 2),
        slice(-2, None),
        slice(None, None, 2),
        slice(1, None, 5),
        slice(-100, 100),
        slice(2, 0),
        slice(None, None, 10**30),
        slice(np.int32(1), np.int64(3)),
    ],
)
def test_slices_match_python_lists(key):
    counts = [1, 0, 2, 3]
    fs = FockState(counts)
    assert list(fs[key]) == counts[key]
    assert fs[key] == FockState(counts[key])


def test_slice_method_passes_values_unchanged():
    fs = FockState("|1,0,2>")
    assert fs.slice(0, 2, 1) == fs[0:2]
    assert str(fs[-2:]) == "|0,2>"
    assert str(fs.slice(-2, 3, 1)) == "|0,2>"


def test_slice_keeps_annotations():
    assert str(FockState("|{t:1},1,2{P:H}>")[1:]) == "|1,2{P:H}>"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda fs: fs[::-1], ValueError, "slice step must be at least 1"),
        (lambda fs: fs.slice(0, 2, 0), ValueError, "slice step must be at least 1"),
        (lambda fs: fs.slice(0, 2, -1), ValueError, "slice step must be at least 1"),
        (lambda fs: fs[::0], ValueError, "slice step cannot be zero"),
        (
            lambda fs: fs[1:"a"],
            TypeError,
            "slice indices must be integers or None or have an __index__ method",
        ),
        (
            lambda fs: fs.set_slice(slice(0, 3, 2), FockState("|1,2>")),
            RuntimeError,
            "set_slice does not support step!=1",
        ),
        (
            lambda fs: fs.set_slice(slice(0, 2, 0), FockState("|0,1>")),
            ValueError,
            "slice step cannot be zero",
        ),
        (
            lambda fs: fs.set_slice(slice(0, 2), FockState("|1>")),
            ValueError,
            "invalid fockstate to replace in slice",
        ),
        (
            lambda fs: fs.set_slice(slice(None, None, -1), FockState("|1,2,3>")),
            RuntimeError,
            "set_slice does not support step!=1",
        ),
    ],
)
def test_slice_errors(call, error, message):
    fs = FockState("|1,0,2>")
    with pytest.raises(error, match=exact(message)):
        call(fs)
    assert str(fs) == "|1,0,2>"


@pytest.mark.parametrize(
    "key, replacement, printed",
    [
        (slice(0, 2), "|0,1>", "|0,1,2>"),
        (slice(1, 2), "|3>", "|1,3,2>"),
        (slice(-1, None), "|5>", "|1,0,5>"),
        (slice(1, 1), "|>", "|1,0,2>"),
        # Reversed bounds select nothing, as lst[2:0] does.
        (slice(2, 0), "|>", "|1,0,2>"),
        (slice(None, None), "|{P:H},0,1>", "|{P:H},0,1>"),
    ],
)
def test_set_slice(key, replacement, printed):
    fs = FockState("|1,0,2>")
    assert str(fs.set_slice(key, FockState(replacement))) == printed
    assert str(fs) == "|1,0,2>"


def test_set_slice_keeps_annotations_outside_the_range():
    fs = FockState("|{t:1},0,2>")
    assert str(fs.set_slice(slice(1, 2), FockState("|{P:H}>"))) == "|{t:1},{P:H},2>"


def test_iteration():
    assert list(FockState(3)) == [0, 0, 0]
    assert list(FockState()) == []
    assert 2 in FockState("|1,2>")
    assert 3 not in FockState("|1,2>")


def test_iterator_keeps_state_alive_and_reads_it_live():
    it = iter(FockState("|2,1>"))
    gc.collect()
    assert iter(it) is it
    assert list(it) == [2, 1]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)

    fs = FockState("|1,0>")
    live = iter(fs)
    fs += 1
    assert list(live) == [0, 1]


# --- printing, equality, hashing ---------------------------------------------------------------


def test_printing_and_annotations():
    fs = FockState("|{P:H}1,0>")
    assert str(fs) == "|{P:H}1,0>"
    assert fs.__str__(False) == "|2,0>"
    assert fs.__str__(show_annotations=False) == "|2,0>"
    assert fs.__str__(None) == "|2,0>"
    assert fs.__str__(np.bool_(False)) == "|2,0>"
    with pytest.raises(TypeError):
        fs.__str__("no")
    assert fs.has_annotations and fs.has_polarization
    assert fs.clear_annotations() is None
    assert str(fs) == "|2,0>"
    assert not fs.has_annotations and not fs.has_polarization


def test_annotation_readers():
    fs = FockState("|2{t:1}{u:2}1,1>")
    modes = fs.get_mode_annotations(0)
    assert all(isinstance(a, Annotation) for a in modes)
    assert [str(a) for a in modes] == ["t:1", "t:1", "u:2", ""]
    assert [str(fs.get_photon_annotation(k)) for k in range(5)] == ["t:1", "t:1", "u:2", "", ""]
    with pytest.raises(IndexError, match=exact("invalid mode")):
        fs.get_mode_annotations(2)
    with pytest.raises(IndexError, match=exact("photon index out of range")):
        fs.get_photon_annotation(5)
    # The returned annotations are copies: clearing the state leaves them intact.
    photon = fs.get_photon_annotation(0)
    fs.clear_annotations()
    assert str(photon) == "t:1"


@pytest.mark.parametrize(
    "text, separated",
    [
        ("|{t:1},{t:2}>", ["|1,0>", "|0,1>"]),
        ("|{P:H},{P:V}>", ["|1,1>"]),
        ("|{t:1},1>", ["|1,1>"]),
        ("|1,1>", ["|1,1>"]),
        ("|{t:1}{u:2}{t:2}>", ["|2>", "|1>"]),
    ],
)
def test_separate_state(text, separated):
    parts = FockState(text).separate_state()
    assert isinstance(parts, list)
    assert [str(p) for p in parts] == separated


def test_equality_and_foreign_operands():
    assert FockState([1, 0, 2]) == FockState("|1,0,2>")
    assert FockState("|1,0>") != FockState("|0,1>")
    assert FockState("|{P:H}1>") != FockState("|{P:H}{P:V}>")
    assert FockState("|{P:H}{P:V}>") != FockState("|{P:H}1>")
    assert (FockState("|1>") == "abc") is False
    assert (FockState("|1>") != None) is True  # noqa: E711
    assert FockState("|1>").__eq__("abc") is NotImplemented
    assert FockState("|1>").__eq__(b=FockState("|1>")) is True
    assert FockState("|1>").__ne__(b=FockState("|1>")) is False


def test_hashing():
    fs = FockState([1, 0, 2])
    assert hash(fs) == hash(FockState("|1,0,2>"))
    assert len({FockState("|1,0>"), FockState([1, 0])}) == 1
    assert 0 <= fs.__hash__() < 2**64
    assert {fs: "x"}[FockState("(1,0,2)")] == "x"


def random_state_text(rng):
    modes = []
    for _ in range(rng.randint(0, 4)):
        mode = ""
        for _ in range(rng.randint(0, 2)):
            count = rng.randint(1, 2)
            text = rng.choice(["P:H", "P:V", "t:1", "t:2,P:H"])
            mode += (str(count) if count > 1 else "") + "{" + text + "}"
        if rng.random() < 0.7:
            mode += str(rng.randint(0, 2))
        modes.append(mode or "0")
    return "|" + ",".join(modes) + ">"


def test_print_then_parse_and_equal_states_hash_alike():
    rng = random.Random(1214)
    for _ in range(500):
        fs = FockState(random_state_text(rng))
        again = FockState(str(fs))
        assert again == fs and fs == again
        assert hash(again) == hash(fs)


# --- stepping and products ---------------------------------------------------------------------


def test_iadd_rebinds_to_a_copy_and_advances_the_original():
    a = FockState("|1,0>")
    b = a
    a += 1
    assert a == b == FockState("|0,1>")
    assert a is not b


def test_add_leaves_operand_and_reaches_ndef():
    fs = FockState("|1,0>")
    assert fs + 1 == FockState("|0,1>")
    assert str(fs) == "|1,0>"
    ndef = fs + 2
    assert str(ndef) == "|,>"
    assert (ndef.m, list(ndef), ndef[0], ndef[1]) == (2, [0, 0], 0, 0)
    with pytest.raises(ValueError, match=exact("cannot make operation on ndef-state")):
        ndef + 1


def test_ndef_results_are_copies_without_groups():
    # Results reach Python through the copy constructor, which drops an ndef-state's groups; the
    # state advanced in place keeps its own.
    assert not (FockState("|{P:H},0>") + 2).has_annotations
    fs = FockState("|{P:H},0>")
    before = fs
    fs += 2
    assert str(fs) == "|,>" and not fs.has_annotations
    assert before.has_annotations


def test_empty_annotation_list_still_makes_an_entry():
    fs = FockState("|1,0>", {0: []})
    assert fs.has_annotations and str(fs) == "|1,0>"
    assert fs != FockState("|1,0>")


def test_failed_iadd_keeps_binding():
    fs = FockState("|1,0>")
    keep = fs
    with pytest.raises(ValueError, match="negative"):
        fs += -1
    assert fs is keep and str(fs) == "|1,0>"
    with pytest.raises(ValueError, match="negative"):
        fs + (-1)


def test_enumeration_with_iadd():
    fs = FockState([2, 0, 0])
    seen = []
    while str(fs) != "|,,>":
        seen.append(str(fs))
        fs += 1
    assert seen == ["|2,0,0>", "|1,1,0>", "|1,0,1>", "|0,2,0>", "|0,1,1>", "|0,0,2>"]


def test_products():
    x, y = FockState("|1,0>"), FockState("|1>")
    assert str(x * y) == "|1,0,1>"
    assert x.__rmul__(y) == x * y
    assert str(FockState("|{P:H},0>") * FockState("|{t:1}>")) == "|{P:H},0,{t:1}>"
    with pytest.raises(TypeError):
        y * 2
    with pytest.raises(TypeError):
        2 * y
    with pytest.raises(ValueError, match=exact("cannot make operation on ndef-state")):
        (x + 2) * y


# --- object protocol ---------------------------------------------------------------------------


def test_copy_and_attributes():
    fs = FockState("|{t:1},2>")
    clone = copy.copy(fs)
    assert clone == fs and clone is not fs
    for name in ["m", "n", "has_annotations", "has_polarization"]:
        with pytest.raises(AttributeError):
            setattr(fs, name, 1)
    with pytest.raises(AttributeError):
        fs.extra = 1
    with pytest.raises(TypeError):
        len(fs)
    with pytest.raises(TypeError):
        fs[0] = 1
    assert bool(FockState()) is True
    assert repr(fs).startswith("<lumicorde.FockState object at ")
