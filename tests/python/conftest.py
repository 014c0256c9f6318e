import itertools

import numpy as np
import pytest


def reference_permanent(a):
    """Sum over permutations in exact Python arithmetic of the entries; small orders only."""
    a = np.asarray(a)
    n = a.shape[0]
    total = 0
    for perm in itertools.permutations(range(n)):
        prod = 1
        for i, j in enumerate(perm):
            prod = prod * a[i, j].item()
        total = total + prod
    return total


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)
