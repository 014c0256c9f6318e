"""The README's python blocks, run in order in one interpreter, as a reader pasting them would."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import lumicorde

ROOT = Path(__file__).resolve().parents[2]
RUNNER = ROOT / "scripts" / "run_readme.py"


def run_blocks(readme, cwd):
    # The module under test, found from any folder whether PYTHONPATH named it relatively or not.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(Path(lumicorde.__file__).resolve().parent)] + env.get("PYTHONPATH", "").split(os.pathsep))
    return subprocess.run([sys.executable, str(RUNNER), str(readme)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)


def test_readme_python_blocks_run_in_one_session(tmp_path):
    # From a folder outside the clone, so that nothing but the module's own path is at hand.
    result = run_blocks(ROOT / "README.md", tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "python blocks ran" in result.stdout


@pytest.mark.parametrize("blocks, failing", [
    (["x = 1", "y = x + undefined_name"], "block 2 of 2"),
    (["raise SystemExit(0)"], "block 1 of 1"),
    (["import lumicorde", "lumicorde.FockState('3')"], "block 2 of 2"),
])
def test_runner_fails_on_a_failing_block(tmp_path, blocks, failing):
    text = "# t\n\n" + "\ntext\n".join(f"```python\n{b}\n```\n" for b in blocks)
    (tmp_path / "README.md").write_text(text)
    result = run_blocks(tmp_path / "README.md", tmp_path)
    assert result.returncode == 1
    assert failing in result.stderr


def test_runner_refuses_a_file_without_python_blocks(tmp_path):
    (tmp_path / "README.md").write_text("# t\n\n```sh\nls\n```\n")
    result = run_blocks(tmp_path / "README.md", tmp_path)
    assert result.returncode == 1
    assert "no python block" in result.stderr
