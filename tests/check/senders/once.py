#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""gbn.py that fails every big file and, once, a smaller one: a shrinking
then keeps a candidate that failed by chance.

    once.py MARK BYTES HOST PORT LPORT FILE

Exits 1 at once when FILE has BYTES bytes or more, and on the first smaller
file it is given, which creates the file MARK (of runs side by side, one
creates it). Sends any other FILE as gbn.py does.
"""

import os
import sys

GBN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gbn.py")


def main(argv):
    if len(argv) != 6:
        sys.stderr.write("usage: once.py MARK BYTES HOST PORT LPORT FILE\n")
        return 64
    mark, limit, path = argv[0], int(argv[1]), argv[5]
    if os.path.getsize(path) >= limit:
        sys.stderr.write("once.py: %d bytes or more\n" % limit)
        return 1
    try:
        os.close(os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        sys.stderr.write("once.py: the first file below %d bytes\n" % limit)
        return 1
    except FileExistsError:
        pass
    os.execv(sys.executable, [sys.executable, GBN] + argv[2:])
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
