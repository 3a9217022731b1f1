#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The longest function of each C++ file given, and every one longer than
a limit: a function is counted from its first line at the left margin to
the brace that closes it there.

    function_lengths.py [--over N] FILE...
"""

import re
import sys


def functions(path):
    """(name, lines) of each function the file defines at the left margin."""
    lines = open(path).read().split("\n")
    out, start, name = [], None, None
    for i, line in enumerate(lines):
        if start is None:
            m = re.match(r"^[A-Za-z_][\w:<>,*& ]*?\b([\w:~]+)\(", line)
            if m and not line.rstrip().endswith(";") and not line.startswith(("return", "typedef")):
                start, name = i, m.group(1)
        elif line.startswith("}"):
            out.append((name, i - start + 1))
            start = None
        elif re.match(r"^[A-Za-z_].*;$", line) and not lines[start].rstrip().endswith(","):
            start = None  # a declaration over several lines
    return out


def main(argv):
    over = None
    if argv[:1] == ["--over"]:
        over, argv = int(argv[1]), argv[2:]
    for path in argv:
        fs = functions(path)
        if not fs:
            continue
        name, n = max(fs, key=lambda f: f[1])
        print("%-40s %4d  %s" % (path, n, name))
        if over:
            for name, n in fs:
                if n > over:
                    print("    %4d  %s" % (n, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
