"""Amplitudes of a linear-optical circuit computed layer by layer, as a user drives them."""

import math

import numpy as np
import pytest
from conftest import reference_permanent

from lumicorde import FockState, FSArray, FSMap, FSMask


def random_unitary(rng, m):
    z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def slos(u, input_counts, mask=None):
    """Output amplitudes over FSArray(m, n): one layer per input photon, then norm_coefs."""
    m = len(input_counts)
    n = sum(input_counts)
    input_modes = [k for k, c in enumerate(input_counts) for _ in range(c)]

    def array(p):
        return FSArray(m, p) if mask is None else FSArray(m, p, mask)

    arrays = [array(p) for p in range(n + 1)]
    amplitudes = np.ones(1, dtype=complex)
    for p, k in enumerate(input_modes, start=1):
        out = np.empty(arrays[p].count(), dtype=complex)
        FSMap(arrays[p], arrays[p - 1]).compute_slos_layer(u, m, k, out, amplitudes)
        amplitudes = out
    arrays[n].norm_coefs(amplitudes)
    amplitudes /= math.sqrt(math.prod(math.factorial(c) for c in input_counts))
    return arrays[n], amplitudes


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
