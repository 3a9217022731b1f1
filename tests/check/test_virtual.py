#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""drel-check --clock virtual: a case repeats byte for byte, idle and beside
busy loops; what cannot be simulated is a set-up failure; a fault that
real-time exploration meets by chance is found on every run; a stall is
proved at once; a scenario file and an explore block ask for the clock.

    test_virtual.py --check DREL_CHECK [--send DREL_SEND] [--probe PROBE] ROW

PROBE is tests/vtime's probe; vtime_probe_static beside it, when there,
is the static binary.

Exit status: 0 as expected, 1 not, 77 (skipped) for a row that needs a
program not given.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

from checklib import SENDER_ARGS, Checks, gbn, load_report, run

# The files a kept case leaves that its programs wrote: each must be the
# same on every run of the case.
OUTPUTS = ["receiver.trace", "relay.trace", "sender.inputs", "sender.stdout", "sender.stderr",
           "outputFile"]


def busy_loops(n):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def stop(procs):
    for p in procs:
        p.kill()
        p.wait()


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def kept_case(check, what, tool, case, command, keep, busy=0):
    """Runs case once, kept in keep; its outputs and its JSON result (the
    wall-clock figures aside, which only a real run has)."""
    loops = busy_loops(busy)
    try:
        done = run([tool, "-q", "--clock", "virtual", "--case", case, "--keep", keep, "--json", "-", "--"]
                   + command, timeout=300)
    finally:
        stop(loops)
    check("%s: exit 0 or 1, not %d: %s" % (what, done.returncode, done.stderr.strip()),
          done.returncode in (0, 1))
    try:
        (one,) = os.listdir(keep)
        result = json.loads(done.stdout)["scenarios"][0]
    except (OSError, ValueError, KeyError, IndexError) as e:
        check("%s: %s" % (what, e), False)
        return None, None
    return [read_bytes(os.path.join(keep, one, f)) for f in OUTPUTS], result


def determinism_row(check, tool, name, command, case):
    """One case run six times, three of them beside busy loops, one per
    core and more: the same bytes each time, and the same verdict."""
    with tempfile.TemporaryDirectory(prefix="check-virtual-") as work:
        first = None
        for k in range(6):
            busy = 0 if k < 3 else 2 * (os.cpu_count() or 4)
            what = "%s run %d%s" % (name, k, " beside %d busy loops" % busy if busy else "")
            outputs, result = kept_case(check, what, tool, case, command, os.path.join(work, str(k)), busy)
            if outputs is None:
                return
            check("%s: every output there: %r" % (what, [f for f, o in zip(OUTPUTS, outputs) if o is None]),
                  None not in outputs)
            check("%s: in virtual time: %r" % (what, result.get("timebase")), result.get("timebase") == "virtual")
            if first is None:
                first = (outputs, result)
                check("%s: something received and traced" % what,
                      outputs[0] and outputs[2] and len(outputs[2].splitlines()) > 10)
                continue
            for f, a, b in zip(OUTPUTS, first[0], outputs):
                check("%s: %s the same as run 0's" % (what, f), a == b)
            check("%s: the same result as run 0's:\n%r\n%r" % (what, first[1], result), first[1] == result)


def refusals_row(check, tool, probe, static):
    """What cannot be simulated is a set-up failure, exit 2, said once,
    never a fault of the sender, and never a hang."""
    rows = [(probe, "raw-syscall", [], "cannot run in virtual time: a raw syscall"),
            (probe, "timed-futex", [], "cannot run in virtual time: pthread_cond_timedwait"),
            (probe, "spin", ["--watchdog", "2"], "without a call on the clock or the network")]
    if static:
        rows.append((static, "send", [], "is a static binary"))
    else:
        print("no static probe (the toolchain cannot link one, or under the sanitizers): left out")
    for prog, family, opts, words in rows:
        done = run([tool, "--clock", "virtual", "--only", "^quelmo-1mb$", "--json", "-"] + opts
                   + ["--", prog, family, "{port}", "{lport}"], timeout=120)
        check("%s: exit 2, not %d" % (family, done.returncode), done.returncode == 2)
        said = [line for line in done.stderr.splitlines() if "cannot run in virtual time" in line]
        check("%s: said once on stderr: %r" % (family, done.stderr), len(said) == 1 and words in said[0])
        try:
            (row,) = [r for r in json.loads(done.stdout[done.stdout.index("{"):])["scenarios"]]
        except (ValueError, KeyError) as e:
            check("%s: report: %s" % (family, e), False)
            continue
        check("%s: the reason is the set-up's alone: %r" % (family, row["reasons"]),
              len(row["reasons"]) == 1 and row["reasons"][0].startswith("set-up error: cannot run in virtual time"))


def stall_row(check, tool, probe):
    """A sender that waits for ever with nothing in flight: stalled, said
    with the virtual time it began, long before the limit."""
    done = run([tool, "--clock", "virtual", "--only", "^(brisko|late-receiver)$", "--json", "-", "--", probe,
                "stall", "{port}", "{lport}"], timeout=120)
    check("stall: exit 1, not %d" % done.returncode, done.returncode == 1)
    try:
        rows = json.loads(done.stdout[done.stdout.index("{"):])["scenarios"]
    except (ValueError, KeyError) as e:
        check("stall: report: %s" % e, False)
        return
    check("stall: two rows: %r" % [r["name"] for r in rows], len(rows) == 2)
    for r in rows:
        said = [t for t in r["reasons"] if t.startswith("stalled")]
        m = re.search(r"nothing in flight from ([0-9.]+) s of virtual time", said[0] if said else "")
        check("%s: proved stalled: %r" % (r["name"], r["reasons"]), m is not None)
        if m:
            check("%s: from %s s, before a second of its %g s limit" % (r["name"], m.group(1), r["time_limit"]),
                  float(m.group(1)) < 1 < r["time_limit"])


# gbn.py's faults that the fixed scenarios show by chance, with the seed
# and budget of test_explore.py: (fault, seed, cases).
FAULTS = [("resend-thrice", 1, 30), ("ack-below", 467, 3), ("give-up-silent", 1, 40)]


def faults_row(check, tool):
    """Each fault found, twice: the same cases fail and shrink to the same
    minimal case, which fails on every run, the same each time."""
    with tempfile.TemporaryDirectory(prefix="check-virtual-") as work:
        for fault, seed, cases in FAULTS:
            seen = []
            for k in range(2):
                js = os.path.join(work, "%s-%d.json" % (fault, k))
                done = run([tool, "--clock", "virtual", "-j", "4", "--explore", str(cases), "--seed", str(seed),
                            "--json", js, "--"] + gbn(fault), timeout=600)
                check("%s: exit 1, not %d" % (fault, done.returncode), done.returncode == 1)
                told = re.search(r"minimal case, shrunk from (\S+) in \d+ candidates of 1 run each in virtual "
                                 r"time: fails on every run, 2 of 2 runs, the same result to the last figure "
                                 r"each time", done.stdout)
                check("%s run %d: the minimal case fails on every run, the same: %s"
                      % (fault, k, done.stdout[-1500:]), told is not None)
                x = load_report(js, check, fault).get("exploration") or {}
                seen.append((x.get("failed"), json.dumps(x.get("minimal"), sort_keys=True)))
            check("%s: the same failures and minimal case both times: %r" % (fault, seen),
                  seen[0] == seen[1] and seen[0][0])


def file_row(check, tool):
    """clock = "virtual" in a scenario file: its scenarios and its blocks
    run so; a block may say otherwise; --clock goes over both."""
    text = ('clock = "virtual"\n'
            '[[scenario]]\nname = "small"\nreceiver = "olvek 30"\nsize = "20 KiB"\ntime_limit = 30\n'
            '[[explore]]\nname = "drawn"\ncases = 2\nseed = 4\n'
            '[[explore]]\nname = "real"\ncases = 1\nseed = 4\nclock = "real"\n')
    with tempfile.TemporaryDirectory(prefix="check-virtual-") as work:
        path = os.path.join(work, "course.toml")
        with open(path, "w") as f:
            f.write(text)
        for given, want in ([], {"small": "virtual", "drawn-0": "virtual", "drawn-1": "virtual", "real-0": None}), \
                           (["--clock", "real"], {"small": None, "drawn-0": None, "drawn-1": None, "real-0": None}):
            done = run([tool, "--scenarios", path, "--json", "-"] + given + ["--"] + gbn(), timeout=300)
            try:
                rows = json.loads(done.stdout[done.stdout.index("{"):])["scenarios"]
            except (ValueError, KeyError) as e:
                check("file %r: report: %s" % (given, e), False)
                continue
            got = {r["name"]: r.get("timebase") for r in rows if r["name"] in want}
            check("file %r: the clocks %r, not %r" % (given, want, got), got == want)
            blocks = {r["name"]: r["rerun"] for r in rows if r["name"] in ("drawn", "real")}
            check("file %r: a virtual block's rerun asks for virtual time: %r" % (given, blocks),
                  ("--clock virtual" in blocks.get("drawn", "")) == (not given)
                  and "--clock virtual" not in blocks.get("real", "x"))
        printed = run([tool, "--scenarios", path, "--print-scenarios"])
        check("file: printed with its clocks",
              'clock = "virtual"' in printed.stdout and printed.stdout.count('clock = "real"') == 1)


def replay_row(check, tool, send):
    """An explored case kept, then --case of its id: the same bytes; and
    its sender alone on the inputs kept ends as it did."""
    command = [send, "-q"] + SENDER_ARGS
    with tempfile.TemporaryDirectory(prefix="check-virtual-") as work:
        kept, js = os.path.join(work, "explored"), os.path.join(work, "r.json")
        done = run([tool, "-q", "--clock", "virtual", "-j", "4", "--explore", "12", "--seed", "9", "--keep", kept,
                    "--json", js, "--"] + command, timeout=300)
        check("replay: exploring, exit 0, not %d" % done.returncode, done.returncode == 0)
        cases = load_report(js, check, "replay").get("scenarios", [])
        chosen = [r for r in cases if "relay" in r["description"]][:2]
        check("replay: cases through the relay", len(chosen) == 2)
        for r in chosen:
            outputs, result = kept_case(check, "replay " + r["case"], tool, r["case"], command,
                                        os.path.join(work, "again-" + r["name"]))
            if outputs is None:
                continue
            first = [read_bytes(os.path.join(kept, r["name"], f)) for f in OUTPUTS]
            for f, a, b in zip(OUTPUTS, first, outputs):
                check("replay %s: %s as explored" % (r["case"], f), a is not None and a == b)
            check("replay %s: seconds %r as explored %r" % (r["case"], result["seconds"], r["seconds"]),
                  result["seconds"] == r["seconds"])


# brisko, whose draws follow from the clock, behind a relay that reorders,
# delays with jitter and limits the rate: every part of a run that could
# vary with the machine.
CASE = "5878322275951514154"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", required=True)
    ap.add_argument("--send")
    ap.add_argument("--probe")
    ap.add_argument("row")
    a = ap.parse_args()
    check = Checks()
    if a.row in ("determinism-c", "replay") and not a.send:
        print("no drel-send given: skipped")
        return 77
    if a.row in ("refusals", "stall") and not a.probe:
        print("no probe given: skipped")
        return 77
    if a.row == "determinism-c":
        determinism_row(check, a.check, "drel-send", [a.send, "-q"] + SENDER_ARGS, CASE)
    elif a.row == "determinism-python":
        determinism_row(check, a.check, "gbn.py", gbn(), CASE)
    elif a.row == "refusals":
        static = os.path.join(os.path.dirname(a.probe), "vtime_probe_static")
        refusals_row(check, a.check, a.probe, static if os.path.exists(static) else "")
    elif a.row == "stall":
        stall_row(check, a.check, a.probe)
    elif a.row == "faults":
        faults_row(check, a.check)
    elif a.row == "file":
        file_row(check, a.check)
    elif a.row == "replay":
        replay_row(check, a.check, a.send)
    else:
        print("unknown row %s" % a.row)
        return 64
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
