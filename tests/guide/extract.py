#!/usr/bin/env python3
"""Applies a guide's code blocks to a scratch copy of the files they name.

Usage: extract.py GUIDE SOURCE_ROOT OUTPUT_DIR FILE...

A fenced block whose info string is a language and a path ("cpp src/a.h")
is a new file: it is written to OUTPUT_DIR/path, and must not exist in
SOURCE_ROOT yet (a guide that adds a file the tree already has is stale).
A "diff path" block is a change to an existing file: lines starting with a
blank are context, lines starting with "+" are added; the context, in order
and without the added lines, must occur exactly once in the file (the first
change to a file reads it from SOURCE_ROOT, later ones from the copy). FILE...
lists every path the guide must produce, so that the build knows its outputs;
any other or missing one is an error. Exits 1 with the reason on failure.
"""

import pathlib
import re
import sys

FENCE = re.compile(r"^```(\w+) (\S+)\n(.*?)^```\n", re.MULTILINE | re.DOTALL)


def fail(message):
    print(f"extract.py: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) < 5:
        fail("usage: extract.py GUIDE SOURCE_ROOT OUTPUT_DIR FILE...")
    guide, root, out = (pathlib.Path(a) for a in sys.argv[1:4])
    expected = set(sys.argv[4:])
    text = guide.read_text(encoding="utf-8")
    made = {}
    for kind, path, body in FENCE.findall(text):
        if kind != "diff":
            if (root / path).exists():
                fail(f"{path}: the guide adds it, and the tree already has it")
            if path in made:
                fail(f"{path}: given twice")
            made[path] = body
            continue
        current = made.get(path)
        if current is None:
            if not (root / path).is_file():
                fail(f"{path}: the guide changes it, and the tree has no such file")
            current = (root / path).read_text(encoding="utf-8")
        old, new = [], []
        for line in body.splitlines(keepends=True):
            if line.startswith("+"):
                new.append(line[1:])
            elif line.startswith(" "):
                old.append(line[1:])
                new.append(line[1:])
            else:
                fail(f"{path}: a diff line that is neither context nor added: {line!r}")
        old, new = "".join(old), "".join(new)
        if current.count(old) != 1:
            fail(f"{path}: the context of a change occurs {current.count(old)} times, not once:\n{old}")
        made[path] = current.replace(old, new)
    if set(made) != expected:
        fail(f"the guide makes {sorted(made)}, the build expects {sorted(expected)}")
    for path, content in made.items():
        target = out / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(content, encoding="utf-8")


if __name__ == "__main__":
    main()
