import gc
import random
import re
import struct

import pytest

from lumicorde import Annotation


def f32(x):
    """The single-precision value nearest to x, widened back to a Python float."""
    return struct.unpack("f", struct.pack("f", x))[0]


PI = f32(3.141592653589793)
HALF_PI = f32(1.5707963267948966)


def test_empty_annotation():
    a = Annotation()
    assert str(a) == ""
    assert list(a) == []
    assert "P" not in a
    assert a["P"] is None
    assert a.get("P", 1) == 1 + 0j
    assert bool(a) is True
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)


def test_tags_in_byte_order():
    a = Annotation("b:1,a:2j")
    assert list(a) == [("a", 2j), ("b", 1 + 0j)]
    assert str(a) == "a:(0,2),b:1"
    assert a["a"] == 2j
    assert a.str_value("b") == "1"
    assert "a" in a and "ab" not in a


def test_values_are_single_precision():
    assert Annotation("x:0.1")["x"] == complex(0.10000000149011612, 0)
    assert Annotation().get("x", 0.1) == complex(0.10000000149011612, 0)
    assert Annotation().get("x", 1e300) == complex(float("inf"), 0)
    assert Annotation().get("x", complex(0, -1e300)) == complex(0, float("-inf"))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("P:H,t:0.5", {"P": 0j, "t": 0.5 + 0j}),
        ("t:0.5,P:H,", {"P": 0j, "t": 0.5 + 0j}),
        ("a:1+-2j", {"a": 1 - 2j}),
        ("a:-+1", {"a": -1 + 0j}),
        ("a:(1.5,-2e-1)", {"a": complex(1.5, f32(-0.2))}),
        ("a:.5", {"a": 0.5 + 0j}),
        ("a:1.", {"a": 1 + 0j}),
        ("a:2i", {"a": 2j}),
        ("a:2j", {"a": 2j}),
        ("a:1e5", {"a": 1e5 + 0j}),
        ("a:1e5j", {"a": 1e5j}),
        ("t:12j", {"t": 12j}),
        ("t:0.5j", {"t": 0.5j}),
        ("t:1.5j", {"t": 1.5j}),
        ("P:V", {"P": complex(PI, 0)}),
        ("P:A", {"P": complex(HALF_PI, PI)}),
        ("X:L", {"X": complex(HALF_PI, HALF_PI)}),
        ("a1:2,_:3", {"a1": 2 + 0j, "_": 3 + 0j}),
    ],
)
def test_grammar(text, expected):
    a = Annotation(text)
    assert dict(a) == expected


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("a:1x", ValueError, "invalid annotation (the value is invalid: 1x)"),
        ("a:x", ValueError, "invalid annotation (unknown polarization value: x)"),
        ("a:h", ValueError, "invalid annotation (unknown polarization value: h)"),
        ("1:2", ValueError, "invalid annotation (digit only name is forbidden: 1)"),
        ("a:1,a:2", ValueError, "invalid annotation (duplicate tag)"),
        (
            "a:1, b:2",
            ValueError,
            "invalid annotation (a part of the string is not detected as [name:value]. a:1,,b:2)",
        ),
        ("abc", ValueError, "invalid annotation (cannot parse value)"),
        ("a:", ValueError, "invalid annotation (cannot parse value)"),
        ("a:--2", ValueError, "stof"),
        ("a:1e39", IndexError, "stof"),
    ],
)
def test_rejected_texts(text, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        Annotation(text)


@pytest.mark.parametrize(
    "text, printed",
    [
        ("X:V", "X:3.1415927"),
        ("P:V", "P:V"),
        ("P:(3.1415927,0)", "P:V"),
        ("P:3.1415927", "P:V"),
        ("P:0", "P:H"),
        ("P:(1,2)", "P:(1,2)"),
        ("a:1e-5", "a:1e-05"),
        ("a:1e20", "a:1e+20"),
        ("a:-0", "a:-0"),
    ],
)
def test_printing(text, printed):
    assert str(Annotation(text)) == printed


def test_str_value_of_absent_tag():
    with pytest.raises(IndexError, match="^map::at:  key not found$"):
        Annotation("a:1").str_value("b")


def test_equality():
    assert Annotation("a:1") == Annotation("a:1,")
    assert not Annotation("a:1") == Annotation("a:1,b:2")
    assert Annotation("a:1") != Annotation("a:2")
    assert not Annotation("P:H,t:1") != Annotation("t:1,P:H")
    with pytest.raises(TypeError):
        Annotation("a:1") == "a:1"  # noqa: B015
    with pytest.raises(TypeError):
        Annotation("a:1") != None  # noqa: B015,E711


def test_text_arguments():
    assert Annotation(b"a:1") == Annotation("a:1")
    assert Annotation(bytearray(b"a:1")) == Annotation("a:1")
    assert Annotation("a:1\0b:2") == Annotation("a:1")
    assert str(Annotation(s="P:H")) == "P:H"


@pytest.mark.parametrize("args", [(None,), (1,), ("a:1", "b:2")])
def test_constructor_refuses_other_arguments(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Annotation(*args)


def test_keys_must_be_strings():
    a = Annotation("a:1")
    with pytest.raises(TypeError):
        a[1]
    with pytest.raises(TypeError):
        1 in a
    with pytest.raises(TypeError):
        a.get("a")
    with pytest.raises(TypeError):
        a.get("a", "1")
    with pytest.raises(TypeError):
        a.__getitem__(key="a")


def test_no_mapping_extras():
    a = Annotation("a:1")
    with pytest.raises(TypeError):
        len(a)
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        a["a"] = 2
    assert repr(a).startswith("<lumicorde.Annotation object at ")


def test_iterator_keeps_annotation_alive():
    it = iter(Annotation("a:1"))
    gc.collect()
    assert iter(it) is it
    assert next(it) == ("a", 1 + 0j)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


def random_text(rng):
    pairs = []
    for tag in rng.sample(["a", "b", "P", "t_1", "Zz", "w9"], rng.randint(0, 6)):
        form = rng.randrange(3)
        if form == 0:
            value = rng.choice("HVDARL")
        elif form == 1:
            value = repr(f32(rng.uniform(-1e6, 1e6)))
        else:
            value = "({!r},{!r})".format(f32(rng.uniform(-1, 1)), f32(rng.gauss(0, 1e-3)))
        pairs.append(f"{tag}:{value}")
    return ",".join(pairs)


def test_print_then_parse_gives_equal_annotation():
    rng = random.Random(20261214)
    for _ in range(500):
        a = Annotation(random_text(rng))
        again = Annotation(str(a))
        assert again == a
        assert list(again) == list(a)
