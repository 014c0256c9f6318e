"""Amplitudes of a linear-optical circuit computed layer by layer, as a user drives them."""

import math

import numpy as np
import pytest
from conftest import random_unitary, reference_permanent, slos_output

from lumicorde import FockState, FSArray, FSMap, FSMask, npos


def slos(u, input_counts, mask=None):
    """Output amplitudes over FSArray(m, n), normalised by the input's factorials."""
    space, amplitudes = slos_output(u, input_counts, mask)
    amplitudes /= math.sqrt(math.prod(math.factorial(c) for c in input_counts))
    return space, amplitudes


def permanent_amplitude(u, input_counts, output_counts):
    rows = [j for j, c in enumerate(output_counts) for _ in range(c)]
    cols = [k for k, c in enumerate(input_counts) for _ in range(c)]
    norm = math.prod(math.factorial(c) for c in list(input_counts) + list(output_counts))
    return reference_permanent(u[np.ix_(rows, cols)]) / math.sqrt(norm)


@pytest.mark.parametrize(
    "input_counts",
    [
        [1, 0, 0, 0, 0],
        [1, 1, 0, 0, 0],
        [0, 2, 1, 0, 0],
        [1, 1, 1, 1, 0],
        [0, 0, 0, 0, 4],
        [2, 0, 2, 0, 0],
    ],
)
def test_layers_give_permanent_amplitudes(rng, input_counts):
    u = random_unitary(rng, len(input_counts))
    space, amplitudes = slos(u, input_counts)
    assert len(amplitudes) == space.count()
    for i, state in enumerate(space):
        want = permanent_amplitude(u, input_counts, list(state))
        assert amplitudes[i] == pytest.approx(want, abs=1e-12)
    assert np.sum(np.abs(amplitudes) ** 2) == pytest.approx(1.0, abs=1e-12)


def test_large_layers_give_permanent_amplitudes(rng):
    """A last layer of 278,256 states, large enough to be shared among threads: the
    probabilities still sum to one, and sampled amplitudes are permanents."""
    input_counts = [1] * 5 + [0] * 25
    u = random_unitary(rng, len(input_counts))
    space, amplitudes = slos(u, input_counts)
    assert len(amplitudes) == space.count() == 278256
    assert np.sum(np.abs(amplitudes) ** 2) == pytest.approx(1.0, abs=1e-12)
    sampled = [0, 1, 4960, space.count() // 2, space.count() - 1]
    for i in sampled + list(rng.integers(space.count(), size=40)):
        state = space[int(i)]
        want = permanent_amplitude(u, input_counts, list(state))
        assert amplitudes[i] == pytest.approx(want, abs=1e-12)


def test_masked_run_keeps_the_same_amplitudes(rng):
    input_counts = [1, 1, 0, 1, 1, 0]
    u = random_unitary(rng, 6)
    full_space, full = slos(u, input_counts)
    mask = FSMask(6, 4, ["1 1", " 2", "0000"])
    masked_space, masked = slos(u, input_counts, mask)
    assert 0 < masked_space.count() < full_space.count()
    for i, state in enumerate(masked_space):
        assert mask.match(state, False)
        assert masked[i] == full[full_space.find(state)]


def test_layers_on_identity_move_nothing():
    space, amplitudes = slos(np.eye(4, dtype=complex), [1, 0, 2, 0])
    expected = np.zeros(space.count(), dtype=complex)
    expected[space.find(FockState([1, 0, 2, 0]))] = 1
    np.testing.assert_allclose(amplitudes, expected, atol=1e-15)


@pytest.mark.parametrize("m, n", [(8, 4), (12, 3), (17, 3)])
def test_layer_sums_in_row_order_to_the_bit(rng, m, n):
    """Every term in[i] u[k + m j] of a layer lands on its child in the order of the parents i,
    then the modes j: for finite values, the very bits of that loop in Python."""
    current, parent = FSArray(m, n), FSArray(m, n - 1)
    layer = FSMap(current, parent)
    u = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    in_values = rng.normal(size=parent.count()) + 1j * rng.normal(size=parent.count())
    in_values[::7] *= 1e-300
    in_values[3] = -0.0
    k = m // 2
    want = [0j] * current.count()
    for i in range(parent.count()):
        for j in range(m):
            t = layer.get(i, j)
            if t != npos:
                want[t] += complex(in_values[i]) * complex(u[j, k])
    out = np.full(current.count(), np.nan, dtype=complex)
    layer.compute_slos_layer(u, m, k, out, in_values)
    assert out.tobytes() == np.array(want, dtype=complex).tobytes()
