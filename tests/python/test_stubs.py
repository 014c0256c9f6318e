"""The shipped type stubs are what the built module generates, so they cannot drift from it."""

import os
import subprocess
import sys
from pathlib import Path

import lumicorde

ROOT = Path(__file__).resolve().parents[2]


def test_checked_in_stubs_match_a_fresh_generation(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(Path(lumicorde.__file__).resolve().parent)] + env.get("PYTHONPATH", "").split(os.pathsep))
    result = subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", "lumicorde", "--exit-code", "-o", str(tmp_path)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    fresh = (tmp_path / "lumicorde.pyi").read_text()
    shipped = (ROOT / "src" / "bindings" / "lumicorde.pyi").read_text()
    assert shipped == fresh, "src/bindings/lumicorde.pyi is stale: run `make stubs`"
