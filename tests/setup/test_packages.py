#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One list of what the build needs: every dependency check of the CMake
files names a Debian package of packaging/packages/build (or, for the
tests' own checks, of tests/packages); the README's install line and the
workflows' install steps take the same list."""

import os
import sys
import tempfile
import unittest

import packages

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class Checks(unittest.TestCase):
    def test_every_check_of_the_tree_names_a_listed_package(self):
        self.assertEqual(packages.problems(ROOT), [])

    def test_the_lists_do_not_overlap(self):
        have = packages.lists(ROOT)
        for a, b in (("build", "tests"), ("build", "run"), ("run", "tests")):
            self.assertEqual(set(have[a]) & set(have[b]), set(), f"{a} and {b}")

    def test_a_check_of_an_unlisted_package_fails(self):
        # A small tree whose lists name one package each, and checks that
        # keep to them or do not.
        cases = [
            # (file, its text, the problem expected, or None)
            ("tools/a/CMakeLists.txt", "drel_find_path(libtoml-dev T toml.h REQUIRED)\n", None),
            ("tools/a/CMakeLists.txt", "drel_find_path(libnew-dev N new.h REQUIRED)\n",
             "tools/a/CMakeLists.txt:1: libnew-dev is not in packaging/packages/build"),
            # What only the tests install does not meet a required check of the build.
            ("tools/a/CMakeLists.txt", "\ndrel_find_package(libgtest-dev GTest REQUIRED)\n",
             "tools/a/CMakeLists.txt:2: libgtest-dev is not in packaging/packages/build"),
            ("tools/a/CMakeLists.txt", "drel_find_program(libgtest-dev X x)\n", None),
            ("tests/b/CMakeLists.txt", "drel_find_package(libgtest-dev GTest REQUIRED)\n", None),
            ("tests/b/CMakeLists.txt", "drel_find_program(tshark X tshark REQUIRED)\n",
             "tests/b/CMakeLists.txt:1: tshark is not in tests/packages or packaging/packages/build"),
            ("tools/a/CMakeLists.txt", "  find_package(Foo REQUIRED)\n",
             "tools/a/CMakeLists.txt:1: find_package names no Debian package: use drel_find_package"),
            ("tools/a/x.cmake", "find_library(L z)\n",
             "tools/a/x.cmake:1: find_library names no Debian package: use drel_find_library"),
            # Comments and the consumers of an install are not the build's checks.
            ("tools/a/CMakeLists.txt", "# then find_package(drel 0.2)\n", None),
            ("examples/sender/CMakeLists.txt", "find_package(drel 0.2 REQUIRED)\n", None),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel, text=text), tempfile.TemporaryDirectory() as tree:
                write(tree, "packaging/packages/build", "# the build\ncmake\nlibtoml-dev\n")
                write(tree, "packaging/packages/run", "libfaketime\n")
                write(tree, "tests/packages", "libgtest-dev  # GoogleTest\n")
                write(tree, rel, text)
                self.assertEqual(packages.problems(tree), [expected] if expected else [])

    def test_the_readme_install_line_is_the_build_list(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        line = "apt-get install " + " ".join(packages.lists(ROOT)["build"])
        self.assertIn("\n    " + line + "\n", readme)

    def test_the_workflows_install_from_the_lists(self):
        folder = os.path.join(ROOT, "examples/grading/github")
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".yml"):
                continue
            with self.subTest(workflow=name), open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            self.assertNotIn("apt-get install", text)
            installs = [line for line in text.splitlines() if "install-packages" in line]
            self.assertTrue(installs)
            for line in installs:
                self.assertIn("packaging/packages/build packaging/packages/run", line)


if __name__ == "__main__":
    sys.exit(unittest.main())
