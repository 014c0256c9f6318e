#!/usr/bin/env python3
"""Runs every ```python block of a Markdown file in order, in one namespace, as if pasted one after
the other into one Python session; exits non-zero at the first block that raises.

    python3 scripts/run_readme.py [README.md]
"""

import re
import sys
import traceback
from pathlib import Path

FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def python_blocks(text):
    """The source of each ```python block, with the line at which it starts."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


def main(argv):
    path = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent / "README.md")
    blocks = python_blocks(path.read_text(encoding="utf-8"))
    if not blocks:
        print(f"{path}: no python block", file=sys.stderr)
        return 1
    namespace = {"__name__": "__main__"}
    for number, (line, source) in enumerate(blocks, 1):
        # Padding with blank lines makes tracebacks give the README's own line numbers.
        code = compile("\n" * (line - 1) + source, str(path), "exec")
        try:
            exec(code, namespace)
        except BaseException:
            traceback.print_exc()
            print(f"{path}: python block {number} of {len(blocks)} (line {line}) failed",
                  file=sys.stderr)
            return 1
    print(f"{path}: {len(blocks)} python blocks ran")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
