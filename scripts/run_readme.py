#!/usr/bin/env python3
"""Runs the >>> examples of every ```python block of a Markdown file with doctest, in order and in
one namespace, as if typed one after the other into one Python session, and checks that each shows
the result written under it; exits non-zero after the first block with a failing example.

    python3 scripts/run_readme.py [README.md]

Every block is written in doctest form: code outside a >>> example would be silently skipped by
doctest, so such a block fails instead.
"""

import doctest
import re
import sys
from pathlib import Path

FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def python_blocks(text):
    """The source of each ```python block, with the line at which it starts."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


def stray_line(source):
    """The offset in the block of its first non-blank line that belongs to no >>> example or its
    result, or None."""
    # Each text piece ends where the next example starts, or at the block's end. Counting the
    # examples' own lines instead would drift: doctest drops a closing bare "..." from their source.
    stray = None
    start_of_next = source.count("\n")
    for piece in reversed(doctest.DocTestParser().parse(source)):
        if isinstance(piece, doctest.Example):
            start_of_next = piece.lineno
            continue
        start = start_of_next - piece.count("\n")
        for k, text in enumerate(piece.split("\n")):
            if text.strip():
                stray = start + k
                break
    return stray


def main(argv):
    path = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent / "README.md")
    blocks = python_blocks(path.read_text(encoding="utf-8"))
    if not blocks:
        print(f"{path}: no python block", file=sys.stderr)
        return 1
    namespace = {"__name__": "__main__"}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(verbose=False)
    examples = 0
    for number, (line, source) in enumerate(blocks, 1):
        where = f"{path}: python block {number} of {len(blocks)} (line {line})"
        # lineno is that of the line before the block, so that reports give the README's own lines.
        try:
            test = parser.get_doctest(source, namespace, f"python block {number}", str(path),
                                      line - 1)
        except ValueError as error:
            print(f"{where}: {error}", file=sys.stderr)
            return 1
        if not test.examples:
            print(f"{where} has no >>> example", file=sys.stderr)
            return 1
        stray = stray_line(source)
        if stray is not None:
            print(f"{where}: line {line + stray} is not part of a >>> example", file=sys.stderr)
            return 1
        # DocTest copies the globals it is given; the blocks share one namespace.
        test.globs = namespace
        failed, tried = runner.run(test, out=sys.stderr.write, clear_globs=False)
        examples += tried
        if failed:
            print(f"{where}: {failed} of {tried} examples failed", file=sys.stderr)
            return 1
    print(f"{path}: {len(blocks)} python blocks ran, {examples} examples gave the results shown")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
