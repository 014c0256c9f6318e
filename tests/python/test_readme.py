"""The README's python blocks, run as doctest examples in order in one interpreter, as a reader
typing them would, each showing the result it gives."""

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


@pytest.mark.parametrize("shown, wrong", [
    ("(10, 10.0)", "(10, 10.5)"),
    ("(10+0j)", "(10-0j)"),
    ("array([38., 16., 10.])", "array([38., 10., 16.])"),
    ("'P:V,w:(1,-2)'", "'P:V,w:(1,2)'"),
    ("(3, 4, 2, '|0,2>', '|{P:H}1,0,2,1>')", "(3, 3, 2, '|0,2>', '|{P:H}1,0,2,1>')"),
    ("['|1,0>', '|0,1>']", "['|0,1>', '|1,0>']"),
    ("('|1,1,0>', 0.0)", "('|1,1,0>', 0.5)"),
    ("\n1.0\n", "\n2.0\n"),
    ("\nTrue\n", "\nFalse\n"),
])
def test_readme_with_a_wrong_result_fails(tmp_path, shown, wrong):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    assert text.count(shown) == 1
    (tmp_path / "README.md").write_text(text.replace(shown, wrong), encoding="utf-8")
    result = run_blocks(tmp_path / "README.md", tmp_path)
    assert result.returncode == 1
    # The example stands on the line above its result.
    line = text[:text.index(shown.strip())].count("\n")
    assert f'File "{tmp_path / "README.md"}", line {line}, in python block' in result.stderr
    assert f"Expected:\n    {wrong.strip()}\nGot:\n    {shown.strip()}\n" in result.stderr


def write_readme(tmp_path, blocks):
    text = "# t\n\n" + "\ntext\n".join(f"```python\n{b}\n```\n" for b in blocks)
    (tmp_path / "README.md").write_text(text)
    return tmp_path / "README.md", text.splitlines()


@pytest.mark.parametrize("blocks, failing", [
    ([">>> x = 1", ">>> y = x + undefined_name"], "block 2 of 2"),
    ([">>> raise SystemExit(0)"], "block 1 of 1"),
    ([">>> import lumicorde", ">>> lumicorde.FockState('3')"], "block 2 of 2"),
    ([">>> x = 1", "x = 1"], "block 2 of 2 (line 9) has no >>> example"),
    ([">>> x = 1\n\nx + 1"], "line 6 is not part of a >>> example"),
    ([">>> for i in []:\n...     pass\n...\n\nx + 1"], "line 8 is not part of a >>> example"),
    ([">>>x = 1"], "lacks blank after >>>"),
])
def test_runner_fails_on_a_failing_block(tmp_path, blocks, failing):
    readme, _ = write_readme(tmp_path, blocks)
    result = run_blocks(readme, tmp_path)
    assert result.returncode == 1
    assert failing in result.stderr


@pytest.mark.parametrize("shown, got", [
    ("11", "10"),
    ("10.0", "10"),
    ("", "10"),
    ("'10'", "10"),
])
def test_runner_fails_on_a_result_other_than_the_one_shown(tmp_path, shown, got):
    want = f"\n{shown}" if shown else ""
    readme, lines = write_readme(tmp_path, [">>> a = 2", f">>> b = a * 5\n>>> b{want}\n>>> c = 1"])
    result = run_blocks(readme, tmp_path)
    assert result.returncode == 1
    line = lines.index(">>> b") + 1
    expected = f"Expected:\n    {shown}\n" if shown else "Expected nothing\n"
    assert (f'File "{readme}", line {line}, in python block 2\n'
            f"Failed example:\n    b\n{expected}Got:\n    {got}\n") in result.stderr
    assert f"python block 2 of 2 (line {line - 1}): 1 of 3 examples failed" in result.stderr


def test_runner_stops_at_the_first_failing_block(tmp_path):
    readme, _ = write_readme(tmp_path, [">>> 1 + 1\n3", ">>> 1 + 1\n4"])
    result = run_blocks(readme, tmp_path)
    assert result.returncode == 1
    assert "block 1 of 2" in result.stderr and "block 2 of 2" not in result.stderr


def test_runner_passes_blocks_that_show_their_results(tmp_path):
    readme, _ = write_readme(tmp_path, [
        ">>> a = [[3, 4], [1, 2]]                # a comment\n>>> [sum(r) for r in a]\n[7, 3]",
        ">>> for r in a:\n...     sum(r)\n...\n7\n3\n>>> print('x')\nx\n>>> a.sort()\n>>> a[0]\n[1, 2]",
    ])
    result = run_blocks(readme, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 python blocks ran, 6 examples gave the results shown" in result.stdout


def test_runner_refuses_a_file_without_python_blocks(tmp_path):
    (tmp_path / "README.md").write_text("# t\n\n```sh\nls\n```\n")
    result = run_blocks(tmp_path / "README.md", tmp_path)
    assert result.returncode == 1
    assert "no python block" in result.stderr
