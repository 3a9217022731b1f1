#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""drel-check's scenario files, from the real program.

    test_scenarios.py DREL_CHECK

--print-scenarios prints the built-in table as TOML that Python's own
parser reads as the table --list shows, and that reads back through
--scenarios to the same text; a course's own file runs its scenarios, in its
order and with its limits; every mistake in a file is said as FILE:LINE and
exits 64, with nothing run.
"""

import json
import os
import sys
import tempfile
import tomllib

from checklib import HARD, REQUIRED, Checks, gbn, run

# A course's own table: the keys it leaves out take their defaults.
COURSE = """\
visibility = "after_due_date"

[[scenario]]
name = "tiny"
points = 3
receiver = "quelmo"
size = 10
time_limit = 20
description = "ten bytes"

[[scenario]]
name = "lossy.small"
tier = "required"
group = "loss"
points = 2
receiver = "olvek 20"
relay = "--data-loss 20"
size = "8 KiB"
time_limit = 30
visibility = "hidden"

[[scenario]]
name = "late_hard"
tier = "hard"
receiver = "brisko"
size = 2024
time_limit = 20
start = "late"
"""


def line_of(text, part):
    """The line, from 1, where part starts in text."""
    return text[:text.index(part)].count("\n") + 1


def builtin(check, tool):
    done = run([tool, "--print-scenarios"], timeout=30)
    check("--print-scenarios: exit 0, not %d" % done.returncode, done.returncode == 0)
    try:
        parsed = tomllib.loads(done.stdout)
    except tomllib.TOMLDecodeError as e:
        check("--print-scenarios: TOML that Python reads: %s" % e, False)
        return
    rows = parsed.get("scenario", [])
    check("--print-scenarios: the names of --list, in order",
          [r.get("name") for r in rows] == REQUIRED + HARD)
    listed = run([tool, "--list"], timeout=30).stdout.splitlines()
    for r, line in zip(rows, listed):
        check("%s: tier %r, description %r, as --list says: %r"
              % (r["name"], r.get("tier"), r.get("description"), line),
              line.split()[:2] == [r["name"], r.get("tier")]
              and line.endswith("  " + r.get("description", "")))
        check("%s: its keys %s" % (r["name"], sorted(r)),
              {"name", "tier", "points", "receiver", "size", "time_limit", "seed",
               "visibility", "description"} <= set(r))
    by_name = {r["name"]: r for r in rows}
    check("olvek-90: receiver 'olvek 90', 64 KiB",
          by_name["olvek-90"]["receiver"] == "olvek 90" and by_name["olvek-90"]["size"] == "64 KiB")
    check("relay-loss: its relay", by_name["relay-loss"].get("relay") == "--data-loss 10")
    check("late-receiver: a late start", by_name["late-receiver"].get("start") == "late")
    with tempfile.TemporaryDirectory(prefix="check-scen-") as work:
        path = os.path.join(work, "table.toml")
        with open(path, "w") as f:
            f.write(done.stdout)
        again = run([tool, "--scenarios", path, "--print-scenarios"], timeout=30)
        check("round trip: exit 0 and the same text",
              again.returncode == 0 and again.stdout == done.stdout)


def course(check, tool):
    """A course's file: its scenarios run, in its order, its tiers apply."""
    with tempfile.TemporaryDirectory(prefix="check-scen-") as work:
        path = os.path.join(work, "course.toml")
        with open(path, "w") as f:
            f.write(COURSE)
        done = run([tool, "--scenarios", path, "--list"], timeout=30)
        names = [l.split()[0] for l in done.stdout.splitlines()]
        check("--list of the file: %s" % names, names == ["tiny", "lossy.small", "late_hard"])
        js = os.path.join(work, "r.json")
        done = run([tool, "--scenarios", path, "--all", "--json", js, "--"] + gbn())
        check("course: exit 0, not %d: %s" % (done.returncode, done.stderr), done.returncode == 0)
        try:
            with open(js) as f:
                report = json.load(f)
        except (OSError, ValueError) as e:
            check("course: JSON: %s" % e, False)
            return
        got = [(s["name"], s["tier"], s["verdict"]) for s in report["scenarios"]]
        check("course: its three scenarios passed: %s" % got,
              got == [("tiny", "required", "pass"), ("lossy.small", "required", "pass"),
                      ("late_hard", "hard", "pass")])
        done = run([tool, "--scenarios", path, "--json", "-", "-q", "--"] + gbn())
        names = [s["name"] for s in json.loads(done.stdout or "{}").get("scenarios", [])]
        check("course: without --all, the required ones: %s" % names, names == ["tiny", "lossy.small"])
        # A missing key of a run's scenario: nothing runs.
        text = COURSE.replace('receiver = "brisko"\n', "")
        with open(path, "w") as f:
            f.write(text)
        done = run([tool, "--scenarios", path, "--"] + gbn(), timeout=30)
        check("missing receiver: exit 64, not %d" % done.returncode, done.returncode == 64)
        header = line_of(text, '[[scenario]]\nname = "late_hard"')
        check("missing receiver: said at the scenario's header, line %d: %r" % (header, done.stderr),
              done.stderr == "drel-check: %s:%d: scenario 'late_hard': no receiver given\n"
              % (path, header))
        check("missing receiver: nothing on stdout", done.stdout == "")


def mistakes(check, tool):
    """Each mistake on a line of its own, FILE:LINE first; exit 64."""
    bad = COURSE.replace('points = 3', 'points = "three"').replace(
        'relay = "--data-loss 20"', 'relay = "--data-loss 20 --data-lose 5"').replace(
        'start = "late"', 'start = "later"')
    with tempfile.TemporaryDirectory(prefix="check-scen-") as work:
        path = os.path.join(work, "bad.toml")
        with open(path, "w") as f:
            f.write(bad)
        done = run([tool, "--scenarios", path, "--"] + gbn(), timeout=30)
        check("mistakes: exit 64, not %d" % done.returncode, done.returncode == 64)
        want = ["drel-check: %s:%d: points: a number, not a string" % (path, line_of(bad, "points = \"")),
                "drel-check: %s:%d: relay: \"--data-loss 20 --data-lose 5\": unknown option '--data-lose'"
                % (path, line_of(bad, "relay = ")),
                "drel-check: %s:%d: start: \"later\" is none of \"direct\" or \"late\""
                % (path, line_of(bad, "start = "))]
        check("mistakes: each at its line, in order: %r" % done.stderr,
              done.stderr.splitlines() == want)
        check("mistakes: nothing on stdout", done.stdout == "")
        # --list and --print-scenarios read the file too.
        for flag in ("--list", "--print-scenarios"):
            done = run([tool, "--scenarios", path, flag], timeout=30)
            check("%s of a bad file: exit 64, not %d" % (flag, done.returncode), done.returncode == 64)
        for name, text in (("syntax.toml", "[[scenario]\n"), ("none.toml", "")):
            p = os.path.join(work, name)
            with open(p, "w") as f:
                f.write(text)
            done = run([tool, "--scenarios", p, "--"] + gbn(), timeout=30)
            check("%s: exit 64 and %s:1: %r" % (name, p, done.stderr),
                  done.returncode == 64 and done.stderr.startswith("drel-check: %s:1: " % p))
        missing = os.path.join(work, "missing.toml")
        done = run([tool, "--scenarios", missing, "--"] + gbn(), timeout=30)
        check("a missing file: exit 64 and its name: %r" % done.stderr,
              done.returncode == 64 and done.stderr.startswith("drel-check: %s: " % missing))
        big = os.path.join(work, "big.toml")
        with open(big, "w") as f:
            f.write("#" * (1 << 20) + "\n")
        done = run([tool, "--scenarios", big, "--"] + gbn(), timeout=30)
        check("a file of more than 1 MiB: exit 64: %r" % done.stderr,
              done.returncode == 64 and "too large" in done.stderr)


def main():
    tool = os.path.abspath(sys.argv[1])
    check = Checks()
    builtin(check, tool)
    course(check, tool)
    mistakes(check, tool)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
