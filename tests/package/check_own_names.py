# SPDX-License-Identifier: MIT
"""A program with names of its own that the library once took: start, reset,
now, dump and ACK (consumer/own_names.c).

From `cmake --install` of the build, or from the Debian packages unpacked,
it is built as C11 (-pedantic -Wall -Wextra -Werror) with what pkg-config
says, in the two forms the README gives for a library the loader does not
find by itself: linked to libdrel.so.N with an rpath, and to libdrel.a. Each
must run and print the library's own trace lines (its clock starting at
0.0000, its RST), the program's own values (start 7, ACK 40, now 1000.0, its
reset called once and its dump never), and the library's reset line on
standard error, exiting 0.
"""

import argparse
import os
import tempfile

import check_library
import pkgtest
from pkgtest import check, run

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "consumer", "own_names.c")
STRICT = ["-std=c11", "-pedantic", "-Wall", "-Wextra", "-Werror"]

EXPECTED = [
    r" 0\.0000 s ack seq 9 win 128 len 12",
    r" \d+\.\d{4} r ack seq 9 win 128 len 12",
    r"read 12: ack seq 9",
    r"own: start 7, ACK 40, now 1000\.0, reset 1, dump 0; DREL_ACK 2",
    r" \d+\.\d{4} s rst seq 0 win 0 len 12",
]
RESET_LINE = b"protocol error encountered... resetting connection\n"


def check_runs(label, program):
    """Runs it with no LD_LIBRARY_PATH: what it loads, it finds by itself."""
    check_library.check_runs(label, program, dict(os.environ, LD_LIBRARY_PATH=""),
                             EXPECTED, RESET_LINE)


def main():
    ap = argparse.ArgumentParser()
    pkgtest.add_tree_args(ap)
    pkgtest.library_args(ap)
    ap.add_argument("--cc", default="cc")
    ap.add_argument("--flags", default="", help="the build's sanitizer flags, for every program")
    args = ap.parse_args()
    library = pkgtest.library(args)
    flags = args.flags.split()
    label = "cmake --install" if args.install else "the packages"

    with tempfile.TemporaryDirectory(prefix="drel-own-") as tmp:
        _, lib, pkg_config = pkgtest.library_tree(args, tmp)
        libdir = pkg_config("--variable=libdir")[0]
        check("%s: pkg-config's libdir %s is %s" % (label, libdir, lib),
              os.path.realpath(libdir) == os.path.realpath(lib))
        shared = os.path.join(tmp, "own-shared")
        run([args.cc] + STRICT + flags + pkg_config("--cflags") + [SOURCE, "-o", shared]
            + pkg_config("--libs") + ["-Wl,-rpath," + libdir])
        check("%s: the shared build needs %s: %r" % (label, library.soname, pkgtest.needed(shared)),
              library.soname in pkgtest.needed(shared))
        check_runs("%s, shared with an rpath" % label, shared)

        static = os.path.join(tmp, "own-static")
        run([args.cc] + STRICT + flags + pkg_config("--cflags") + [SOURCE, "-o", static,
            os.path.join(libdir, "libdrel.a")])
        check("%s: the static build needs no libdrel: %r" % (label, pkgtest.needed(static)),
              not any(n.startswith("libdrel") for n in pkgtest.needed(static)))
        check_runs("%s, static" % label, static)
    pkgtest.finish("a program's own names (%s)" % label)


if __name__ == "__main__":
    main()
