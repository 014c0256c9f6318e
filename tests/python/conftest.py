import itertools

import numpy as np
import pytest

from lumicorde import FSArray, FSMap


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


def random_unitary(rng, m):
    """A Haar-random m x m unitary: QR of a complex Gaussian matrix, R's diagonal phases removed."""
    z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def slos_output(u, input_counts, mask=None):
    """The output space FSArray(m, n) and its amplitudes, one SLOS layer per input photon followed
    by norm_coefs; the amplitudes still lack the division by sqrt(prod of input factorials)."""
    m = len(input_counts)
    n = sum(input_counts)
    input_modes = [k for k, c in enumerate(input_counts) for _ in range(c)]
    arrays = [FSArray(m, p) if mask is None else FSArray(m, p, mask) for p in range(n + 1)]
    amplitudes = np.ones(1, dtype=complex)
    for p, k in enumerate(input_modes, start=1):
        out = np.empty(arrays[p].count(), dtype=complex)
        FSMap(arrays[p], arrays[p - 1]).compute_slos_layer(u, m, k, out, amplitudes)
        amplitudes = out
    arrays[n].norm_coefs(amplitudes)
    return arrays[n], amplitudes


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


def run_interrupted(code, delay=0.5, timeout=20.0):
    """Runs `code` in a fresh interpreter, sends it SIGINT `delay` seconds after it prints "ready",
    and returns (seconds from the signal to the exit, stdout, stderr, return code).

    The code must print "ready" (flushed) right before its long call, catch KeyboardInterrupt and
    print what the test checks; the generous timeout leaves room for a loaded two-core machine."""
    import os
    import signal
    import subprocess
    import sys
    import threading
    import time

    # A runner started in the background of a non-interactive shell passes SIGINT on as ignored, and
    # an interpreter that starts with SIGINT ignored never raises KeyboardInterrupt: the child gets
    # the default disposition back, so that it installs its own handler.
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # A child that hangs before "ready" would block the read below forever.
    watchdog = threading.Timer(timeout, proc.kill)
    watchdog.start()
    try:
        line = proc.stdout.readline()
        watchdog.cancel()
        assert line.strip() == "ready", (line, proc.stderr.read() if proc.poll() is not None else "")
        time.sleep(delay)
        assert proc.poll() is None, "the call ended before the signal"
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
        return time.monotonic() - sent, line + out, err, proc.returncode
    finally:
        watchdog.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
