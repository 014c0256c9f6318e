"""Amplitudes of a linear-optical circuit computed layer by layer, as a user drives them."""

import math

import numpy as np
import pytest
from conftest import random_unitary, reference_permanent, slos_output

from lumicorde import FockState, FSMask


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
