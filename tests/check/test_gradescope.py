#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Gradescope autograder of examples/grading/gradescope, end to end.

    test_gradescope.py --build BUILD --examples examples --cc CC [--flags FLAGS]

The build is installed under a scratch prefix, whose bin/ stands for what
setup.sh installs from drel's packages. A scratch folder laid out as
Gradescope lays out /autograder (source/ with the autograder's files,
submission/, results/) is given to run_autograder through AUTOGRADER_ROOT,
and results.json is read as Gradescope reads it:
  - the example sender, built by course.conf's command: full marks on the
    example table's required tier;
  - a go-back-N sender that flips the file's last byte: no points on
    exactly the scenarios with a byte to send, full points on the others,
    and of the explore block the fraction of its cases that send nothing;
  - a submission that does not build: score 0, the compiler's words, no test.
setup.sh, run with an apt-get of the test's own that records what it is
asked for, installs the packages beside it and course.conf's, and refuses
to go on without drel's packages.
"""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
import pkgtest  # noqa: E402

from checklib import GBN, Checks  # noqa: E402

VISIBILITIES = {"hidden", "after_due_date", "after_published", "visible"}


def toml_scenarios(path):
    import tomllib
    with open(path, "rb") as f:
        return tomllib.load(f)


def autograder_root(tmp, examples, conf=None):
    """A fresh /autograder: source/ holds the autograder's files."""
    root = tempfile.mkdtemp(dir=tmp, prefix="autograder-")
    source = os.path.join(root, "source")
    os.makedirs(source)
    for name in ("setup.sh", "run_autograder", "course.conf"):
        shutil.copy2(os.path.join(examples, "gradescope", name), source)
    shutil.copy2(os.path.join(examples, "scenarios.toml"), source)
    if conf is not None:
        with open(os.path.join(source, "course.conf"), "w") as f:
            f.write(conf)
    os.makedirs(os.path.join(root, "submission"))
    os.makedirs(os.path.join(root, "results"))
    return root


def run_autograder(root, env):
    cmd = [os.path.join(root, "source", "run_autograder")]
    print("$ AUTOGRADER_ROOT=%s %s" % (root, cmd[0]), flush=True)
    done = subprocess.run(cmd, env=dict(env, AUTOGRADER_ROOT=root), capture_output=True, text=True,
                          timeout=500)
    sys.stdout.write(done.stdout[-4000:] + done.stderr[-4000:])
    try:
        with open(os.path.join(root, "results", "results.json")) as f:
            return done, json.load(f)
    except (OSError, ValueError) as e:
        return done, {"error": str(e)}


def fields(check, what, gs):
    """results.json has Gradescope's fields, and its score is its tests'."""
    check("%s: top-level fields %s" % (what, sorted(gs)),
          {"score", "execution_time", "output", "visibility", "tests"} <= set(gs))
    check("%s: visibility %r" % (what, gs.get("visibility")), gs.get("visibility") in VISIBILITIES)
    for t in gs.get("tests", []):
        check("%s: %s's fields %s" % (what, t.get("name"), sorted(t)),
              {"name", "number", "score", "max_score", "output", "tags", "visibility"} <= set(t))
        check("%s: %s's visibility %r" % (what, t.get("name"), t.get("visibility")),
              t.get("visibility") in VISIBILITIES)
    check("%s: the score %r is the tests' sum" % (what, gs.get("score")),
          abs(sum(t.get("score", 0) for t in gs.get("tests", [])) - gs.get("score", -1)) < 1e-9)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--examples", required=True)
    ap.add_argument("--cc", required=True)
    ap.add_argument("--flags", default="")
    args = ap.parse_args()
    examples = os.path.abspath(args.examples)
    check = Checks()
    table = toml_scenarios(os.path.join(examples, "scenarios.toml"))
    required = [s for s in table["scenario"] + table.get("explore", [])
                if s.get("tier", "required") == "required"]
    with tempfile.TemporaryDirectory(prefix="check-gradescope-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        pkgtest.install(os.path.abspath(args.build), prefix)
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"],
                   CMAKE_PREFIX_PATH=prefix, CC=args.cc, CFLAGS=args.flags)

        # The example sender, as a student would hand it in.
        root = autograder_root(tmp, examples)
        for name in ("sender.c", "CMakeLists.txt"):
            shutil.copy2(os.path.join(examples, "..", "sender", name), os.path.join(root, "submission"))
        done, gs = run_autograder(root, env)
        check("example: exit 0, not %d" % done.returncode, done.returncode == 0)
        fields(check, "example", gs)
        names = [t.get("name") for t in gs.get("tests", [])]
        check("example: the required tier's tests, in order: %s" % names,
              names == [s["name"] for s in required])
        check("example: full marks, %r of %r" % (gs.get("score"), sum(s["points"] for s in required)),
              gs.get("score") == sum(s["points"] for s in required)
              and all(t["score"] == t["max_score"] for t in gs.get("tests", [])))
        check("example: the file's visibility", gs.get("visibility") == table["visibility"])
        for t, s in zip(gs.get("tests", []), required):
            check("%s: visibility %r and tags %r from the file" % (t["name"], t["visibility"], t["tags"]),
                  t["visibility"] == s.get("visibility", "visible") and t["tags"] == ["required", s["group"]])

        # A faulty sender: Python, built by nothing. It fails every run with
        # a byte to send: a block's cases are those --explore draws from its
        # seed, whose sizes a run of them says.
        def empty_cases(block):
            done = subprocess.run(["drel-check", "--explore", str(block["cases"]), "--seed", str(block["seed"]),
                                   "--shrink-runs", "0", "-j", "4", "--json", "-", "-q", "--", "true"],
                                  env=env, capture_output=True, text=True, timeout=300)
            return sum(1 for c in json.loads(done.stdout)["scenarios"] if c["size"] == 0)

        def faulty_points(s):
            if "cases" not in s:
                return s["points"] if s["size"] == 0 else 0
            return s["points"] * empty_cases(s) / s["cases"]

        # The interpreter itself, as a course names it: the example table
        # explores in virtual time, which cannot follow a version manager's
        # shim script.
        conf = ("BUILD='true'\nSENDER=(%s \"$PWD/gbn.py\" --fault wrong-bytes {host} {port} {lport} {file})\n"
                % os.path.realpath(sys.executable) +
                "CHECK_OPTIONS=(-j 2)\nPACKAGES=(python3)\n")
        root = autograder_root(tmp, examples, conf)
        shutil.copy2(GBN, os.path.join(root, "submission"))
        done, gs = run_autograder(root, env)
        check("faulty: exit 0, not %d" % done.returncode, done.returncode == 0)
        fields(check, "faulty", gs)
        got = {t.get("name"): t.get("score") for t in gs.get("tests", [])}
        want = {s["name"]: faulty_points(s) for s in required}
        check("faulty: points lost on exactly the runs with a byte to send: %s, want %s" % (got, want),
              got.keys() == want.keys() and all(abs(got[k] - want[k]) < 1e-9 for k in want))
        check("faulty: the score %r" % gs.get("score"), abs(gs.get("score", -1) - sum(want.values())) < 1e-9)
        for t in gs.get("tests", []):
            if t.get("score") != t.get("max_score"):
                check("%s: its output gives the reason: %r" % (t["name"], t["output"]),
                      "output differs at byte " in t["output"] and "run it again: drel-check" in t["output"])

        # A submission that does not build.
        root = autograder_root(tmp, examples)
        with open(os.path.join(root, "submission", "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(s C)\nadd_executable(sender sender.c)\n")
        with open(os.path.join(root, "submission", "sender.c"), "w") as f:
            f.write("int main(void) { return \"not a number\" \"quote\" }\n")
        done, gs = run_autograder(root, env)
        check("no build: exit 0, not %d" % done.returncode, done.returncode == 0)
        check("no build: score 0, no test: %r" % gs, gs.get("score") == 0 and gs.get("tests") == [])
        check("no build: the compiler's words: %r" % gs.get("output"),
              "did not build" in gs.get("output", "") and "sender.c" in gs.get("output", ""))

        # setup.sh, with an apt-get that records what it is asked for.
        root = autograder_root(tmp, examples)
        source = os.path.join(root, "source")
        shim = os.path.join(tmp, "shim")
        os.makedirs(shim, exist_ok=True)
        log = os.path.join(tmp, "apt-get.log")
        with open(os.path.join(shim, "apt-get"), "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> %s\n" % log)
        os.chmod(os.path.join(shim, "apt-get"), stat.S_IRWXU)
        shim_env = dict(env, PATH=shim + os.pathsep + env["PATH"])
        setup = [os.path.join(source, "setup.sh")]
        done = subprocess.run(setup, env=shim_env, capture_output=True, text=True, timeout=60)
        check("setup.sh without drel's packages: exit 1 and why: %r" % done.stderr,
              done.returncode == 1 and "no drel packages" in done.stderr)
        debs = ["drel_0.2.0-1_amd64.deb", "libdrel1_0.2.0-1_amd64.deb", "libdrel-dev_0.2.0-1_amd64.deb"]
        for d in debs:
            open(os.path.join(source, d), "w").close()
        done = subprocess.run(setup, env=shim_env, capture_output=True, text=True, timeout=60)
        check("setup.sh: exit 0, not %d: %s" % (done.returncode, done.stderr), done.returncode == 0)
        with open(log) as f:
            calls = [line.split() for line in f]
        installs = [c for c in calls if "install" in c]
        check("setup.sh: updates, then one install: %s" % calls,
              len(calls) == 2 and calls[0][0] == "update" and len(installs) == 1)
        if installs:
            asked = set(installs[0])
            check("setup.sh: the three packages beside it and course.conf's: %s" % installs[0],
                  {os.path.join(source, d) for d in debs} <= asked
                  and {"build-essential", "cmake", "pkgconf", "python3"} <= asked)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
