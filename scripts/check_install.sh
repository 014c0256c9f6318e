#!/usr/bin/env bash
# The path of a new user: the committed tree as a fresh clone gets it, a bare virtual environment,
# `pip install .` and nothing else; then, from a folder outside the clone, both modules import, the
# stubs sit beside the module, the README's python blocks run in order and the demo runs.
#   scripts/check_install.sh
# PROTOBUF_VERSIONS="3.20.0 7.37.0" runs the README blocks and the demo again with each of those
# protocol-buffer runtimes (the ends of the range that pyproject.toml declares).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-python3}
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/clone" "$work/elsewhere"
# The committed tree, as a clone gets it: no build trees, nothing ignored, nothing uncommitted.
if git -C "$root" rev-parse --verify -q HEAD >/dev/null; then
  git -C "$root" archive HEAD | tar -x -C "$work/clone"
else
  tar -C "$root" --exclude='./build*' --exclude='./.git' -c . | tar -x -C "$work/clone"
fi

"$PYTHON" -m venv "$work/venv"
py="$work/venv/bin/python"
echo "install-check: pip install . in a bare venv"
"$py" -m pip install --quiet --disable-pip-version-check "$work/clone"

cd "$work/elsewhere"
"$py" - <<'PY'
from pathlib import Path
import google.protobuf
import lumicorde
import tornique_circuit_pb2
here = Path(lumicorde.__file__).parent
assert (here / "lumicorde.pyi").is_file(), "lumicorde.pyi is not installed beside the module"
assert Path(tornique_circuit_pb2.__file__).parent == here
print(f"install-check: lumicorde {lumicorde.__version__}, protobuf {google.protobuf.__version__}")
PY
"$py" "$work/clone/scripts/run_readme.py" "$work/clone/README.md"
demo() {
  "$py" "$work/clone/examples/demo.py" >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; exit 1; }
  echo "install-check: examples/demo.py ran ($(wc -l <"$work/demo.log") lines)"
}
demo
for v in ${PROTOBUF_VERSIONS:-}; do
  "$py" -m pip install --quiet --disable-pip-version-check "protobuf==$v"
  echo "install-check: protobuf $v"
  "$py" "$work/clone/scripts/run_readme.py" "$work/clone/README.md"
  demo
done
echo "install-check: ok"
