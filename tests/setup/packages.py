# SPDX-License-Identifier: MIT
"""The Debian package lists and the build's dependency checks, read from a
source tree: what tests/setup holds them against."""

import os
import re

# Separate CMake projects that use an installed drel, as a user's would:
# their checks are the user's, not the build's.
CONSUMERS = ("examples/sender/", "tests/package/consumer/")
WRAPPERS = "cmake/drel_find.cmake"

CHECK = re.compile(r"^[ \t]*drel_find_(package|program|path)\(\s*([^\s)]+)(.*)$", re.M)
RAW = re.compile(r"^[ \t]*find_(package|program|path|library|file)\(", re.M)


def read_list(path):
    """The names of one list file, in order: one a line, # starts a comment."""
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            name = line.split("#", 1)[0].strip()
            if name:
                names.append(name)
    return names


def lists(root):
    return {
        "build": read_list(os.path.join(root, "packaging/packages/build")),
        "run": read_list(os.path.join(root, "packaging/packages/run")),
        "tests": read_list(os.path.join(root, "tests/packages")),
    }


def cmake_files(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
        for name in sorted(files):
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                yield os.path.relpath(os.path.join(top, name), root)


def problems(root):
    """Every dependency check that names no package of the lists its place
    allows, and every check made without naming one, as "FILE:LINE: what"."""
    have = lists(root)
    found = []
    for rel in cmake_files(root):
        if rel.startswith(CONSUMERS) or rel == WRAPPERS:
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        line_of = lambda pos: text.count("\n", 0, pos) + 1  # noqa: E731
        for m in RAW.finditer(text):
            found.append(f"{rel}:{line_of(m.start())}: find_{m.group(1)} names no Debian "
                         f"package: use drel_find_{m.group(1)}")
        for m in CHECK.finditer(text):
            debian, required = m.group(2), "REQUIRED" in m.group(3)
            # The tests' own checks may name what only the tests install;
            # an optional check of the build may too (it only adds).
            allowed = set(have["build"])
            if rel.startswith("tests/") or not required:
                allowed |= set(have["tests"])
            if debian not in allowed:
                where = "tests/packages or packaging/packages/build" \
                    if rel.startswith("tests/") else "packaging/packages/build"
                found.append(f"{rel}:{line_of(m.start())}: {debian} is not in {where}")
    return found
