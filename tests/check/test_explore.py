#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""drel-check --explore: the faults it finds and shrinks, the senders it
must not fail, and the exact replay of a case.

    test_explore.py --check DREL_CHECK [--send DREL_SEND] ROW

A fault row explores with gbn.py broken in one way that the fixed
scenarios show only by chance, from a fixed seed and budget: the
exploration must find it, and its minimal case must keep an impairment that
shows the fault and none that does not; the command it prints must fail
again, within as many runs as its failure rate calls for. A clean row explores a few hundred cases with a correct sender: not
one may fail, and a failure prints its case's id and the command that runs
it again. The replay row checks that --case starts the receiver and the
relay with exactly the arguments, clock included, that the exploration gave
the same case.

Exit status: 0 as expected, 1 not, 77 (skipped) for a row that needs
drel-send when none was given.
"""

import argparse
from html import unescape
import json
import math
import os
import re
import shlex
import sys
import tempfile
import xml.etree.ElementTree as ET

from checklib import HERE, SENDER_ARGS, Checks, every_case_passed, gbn, load_report, run

# What each relay option impairs, by its direction and kind; olvek's
# percentage and the late start count as kinds of their own.
KINDS = {"loss": "loss", "burst-enter": "burst", "burst-leave": "burst", "reorder": "reorder",
         "reorder-gap": "reorder", "hold-max": "reorder", "delay": "delay", "jitter": "delay",
         "rate": "link", "queue": "link", "dup": "dup"}
# The losses whose fates are counted, not timed: the relay's by the
# datagram's place in its direction, olvek's by its pinned draws. A link's
# tail drop hangs on when datagrams come, so it is no such loss.
LOSSES = {"data loss", "data burst", "ack loss", "ack burst", "withhold"}


def kinds_of(minimal):
    """The impairments a minimal case of the JSON report keeps."""
    kept = set()
    words = (minimal.get("relay") or "").split()
    for w in words:
        m = re.match(r"--(data|ack)-(.+)$", w)
        if m:
            kept.add("%s %s" % (m.group(1), KINDS.get(m.group(2), m.group(2))))
        elif w.startswith("--"):
            kept.add(w[2:])
    if minimal.get("percent"):
        kept.add("withhold")
    if minimal.get("late"):
        kept.add("late")
    return kept


# ROW: (fault, seed, cases, the impairments of which the minimal case keeps
# at least one, those it may keep besides). Each fault shows under fates
# that are counted, so that the case found, its minimal case and its rate
# do not hang on the machine's load.
FAULTS = {
    # Its copies run out where segments or their answers are lost.
    "resend-thrice": ("resend-thrice", 1, 30, LOSSES, LOSSES),
    # Answers more than 32 apart come back in the wrong order where one is
    # held back behind a dozen others that each acknowledge several
    # segments, olvek having withheld the answers between them. Jitter
    # does it too, but by how fast the programs run: seed 467 draws no
    # delay of answers before its case-2, olvek withholding 84 % behind
    # such a hold.
    "ack-below": ("ack-below", 467, 3, {"ack reorder"}, {"ack reorder", "withhold", "ack loss", "ack burst"}),
    # 1.5 s of silence: olvek withholding nearly everything, or a burst.
    "give-up-silent": ("give-up-silent", 1, 40, LOSSES, LOSSES | {"late"}),
}

# Correct senders pass every case, in virtual time: on the real clock a case
# may miss its limit on a busy machine for no fault of the sender's, and
# the verdict would be the machine's. The real clock's exploration runs in
# check.example, check.shards and the replay and step-back rows.
CLEAN = {
    "gbn": (gbn(), ["--clock", "virtual"]),
    "drel-send": (None, ["--clock", "virtual"]),
    "drel-send-all": (None, ["--all", "--clock", "virtual"]),
}
CLEAN_CASES = 300


def fault_row(check, tool, row):
    fault, seed, cases, needs, allows = FAULTS[row]
    with tempfile.TemporaryDirectory(prefix="check-explore-") as work:
        js, ju, page = (os.path.join(work, n) for n in ("r.json", "r.xml", "r.html"))
        sender = gbn(fault, give_up=3)
        done = run([tool, "-j", "4", "--explore", str(cases), "--seed", str(seed), "--json", js, "--junit", ju,
                    "--html", page, "--"] + sender, timeout=900)
        sys.stdout.write(done.stdout[-4000:] + done.stderr)
        check("%s: exit 1, not %d" % (row, done.returncode), done.returncode == 1)
        report = load_report(js, check, row)
        x = report.get("exploration") or {}
        minimal = x.get("minimal") or {}
        check("%s: found, in %r" % (row, x.get("failed")), bool(x.get("failed")) and bool(minimal))
        if not minimal:
            return
        first = report["scenarios"][0]
        check("%s: the minimal case first, failed with its reasons: %r" % (row, first),
              first["name"] == minimal["of"] + "-minimal" and first["verdict"] == "fail" and first["reasons"]
              and first["case"] == minimal["id"])
        kept = kinds_of(minimal)
        check("%s: the minimal case %r keeps one of %s" % (row, minimal["about"], sorted(needs)),
              bool(kept & needs))
        check("%s: the minimal case %r keeps nothing but %s" % (row, minimal["about"], sorted(allows)),
              kept <= allows)
        check("%s: fails %r of %r runs" % (row, minimal.get("fails"), minimal.get("runs")),
              1 <= minimal.get("fails", 0) <= minimal.get("runs", 0) == 10)
        check("%s: the rerun command %r" % (row, minimal.get("rerun")),
              minimal.get("rerun", "").startswith("drel-check --case %s -- " % minimal["id"]))
        check("%s: three command lines by hand: %r" % (row, minimal.get("by_hand")),
              len(minimal.get("by_hand", [])) in (2, 3))
        check("%s: the text names the minimal case: %r" % (row, done.stdout[-2000:]),
              "minimal case, shrunk from %s" % minimal["of"] in done.stdout
              and "run it again: " + minimal["rerun"] in done.stdout)
        # JUnit and the page carry the cases too, the minimal case first,
        # the page with its diagram.
        try:
            cases = ET.parse(ju).getroot().findall("testcase")
            with open(page) as f:
                html = f.read()
        except (OSError, ET.ParseError) as e:
            check("%s: reports: %s" % (row, e), False)
            return
        check("%s: --junit: the minimal case first, failed, then the cases" % row,
              [c.get("name") for c in cases] == [r["name"] for r in report["scenarios"]]
              and cases[0].find("failure") is not None)
        sections = re.findall(r'<section class="(\w+)" id="([^"]+)">(.*?)</section>', html, re.S)
        check("%s: --html: what the exploration found, then the minimal case with its diagram" % row,
              sections[:1] and sections[0][1] == "exploration" and minimal["rerun"] in unescape(sections[0][2])
              and sections[1][1] == "scenario-" + first["name"] and "<svg" in sections[1][2])
        # The printed command, run as it stands, fails again: as often as
        # its rate says it must, once in a thousand aside (the rate counted
        # as if one more run had passed and one more failed).
        fails = minimal.get("fails", 0)
        if fails < 5:
            return
        passing = (10 - fails + 1) / 12
        tries = min(10, math.ceil(math.log(1e-3) / math.log(passing)))
        words = shlex.split(minimal["rerun"])
        codes = []
        while len(codes) < tries and 1 not in codes:
            codes.append(run([tool, "-q", "-j", "4"] + words[1:], timeout=900).returncode)
        check("%s: the rerun fails again within %d runs: %r" % (row, tries, codes), codes[-1:] == [1])


def clean_row(check, tool, send, row):
    command, options = CLEAN[row]
    if command is None:
        if not send:
            print("no drel-send given: skipped")
            return 77
        command = [send, "-q"] + SENDER_ARGS
    with tempfile.TemporaryDirectory(prefix="check-explore-") as work:
        js = os.path.join(work, "r.json")
        done = run([tool, "-q", "-j", "4", "--explore", str(CLEAN_CASES), "--shrink-runs", "0", "--json", js]
                   + options + ["--"] + command, timeout=900)
        sys.stdout.write(done.stderr)
        every_case_passed(check, row, load_report(js, check, row), CLEAN_CASES)
        check("%s: exit 0, not %d" % (row, done.returncode), done.returncode == 0)
    return None


# once.py fails files of this size or more, and one smaller file once. The
# case explored, case-1 of seed 1, has 196329 bytes: halved twice it has
# 49082, which fails once, by the fixture's chance, and is kept.
ONCE_BYTES = 60000


def step_back_row(check, tool):
    """A candidate kept on a failure that does not come again: the minimal
    case told is the last kept before it, which fails every rerun."""
    with tempfile.TemporaryDirectory(prefix="check-explore-") as work:
        js = os.path.join(work, "r.json")
        sender = [sys.executable, os.path.join(HERE, "senders", "once.py"), os.path.join(work, "mark"),
                  str(ONCE_BYTES)] + SENDER_ARGS
        done = run([tool, "-j", "4", "--explore", "1", "--explore-from", "1", "--json", js, "--"] + sender,
                   timeout=600)
        sys.stdout.write(done.stdout[-3000:] + done.stderr)
        check("step back: exit 1, not %d" % done.returncode, done.returncode == 1)
        minimal = (load_report(js, check, "step back").get("exploration") or {}).get("minimal") or {}
        check("step back: the minimal case %r has from %d to %d bytes"
              % (minimal.get("about"), ONCE_BYTES, 2 * ONCE_BYTES - 1),
              ONCE_BYTES <= minimal.get("size", 0) < 2 * ONCE_BYTES)
        check("step back: fails %r of %r runs" % (minimal.get("fails"), minimal.get("runs")),
              minimal.get("fails") == minimal.get("runs") == 10)
        # SEED+VARIANT:MOVES, the variant the run of the four that failed.
        smallest = minimal.get("smallest") or ""
        seed, _, moves = minimal.get("id", "").partition(":")
        check("step back: one step, from the file halved once more, not %r from %r"
              % (minimal.get("stepped_back"), smallest),
              minimal.get("stepped_back") == 1 and re.fullmatch(r"%s(\+\d+)?:%s\.f" % (seed.split("+")[0], moves),
                                                                smallest))
        check("step back: the text says so: %r" % done.stdout[-2000:],
              "stepped back 1 candidate from the smaller %s, kept while shrinking: none of its 10 reruns failed" % smallest
              in done.stdout and "fails 10 of 10 runs" in done.stdout)


def commands_of(path):
    """The receiver's and the relay's command lines a run kept, its ports
    named by their place."""
    out = {}
    with open(path) as f:
        for line in f:
            what, _, rest = line.partition(": ")
            words = shlex.split(rest)
            if what == "receiver":
                at = next(i for i, w in enumerate(words) if "=" not in w)
                words[at + 2:at + 4] = ["PEER", "PORT"]
            elif what == "relay":
                words[-4:] = ["FRONT", "BACK", words[-2], "PORT"]
            else:
                continue
            out[what] = words
    return out


def replay_row(check, tool, send):
    if not send:
        print("no drel-send given: skipped")
        return 77
    command = [send, "-q"] + SENDER_ARGS
    with tempfile.TemporaryDirectory(prefix="check-explore-") as work:
        kept, js = os.path.join(work, "explored"), os.path.join(work, "r.json")
        done = run([tool, "-q", "-j", "4", "--explore", "24", "--seed", "9", "--explore-from", "100", "--keep", kept,
                    "--json", js, "--"] + command, timeout=600)
        check("replay: exploring, exit 0, not %d" % done.returncode, done.returncode == 0)
        report = load_report(js, check, "replay")
        cases = report.get("scenarios", [])
        check("replay: cases 100 to 123: %r" % [r["name"] for r in cases],
              [r["name"] for r in cases] == ["case-%d" % i for i in range(100, 124)])
        # The cases of brisko and olvek through the relay: every argument
        # and the clock their draws come from.
        chosen = [r for r in cases if re.match(r"(brisko|olvek)", r["description"]) and "relay" in r["description"]]
        check("replay: some cases of brisko or olvek through the relay", len(chosen) >= 2)
        for r in chosen[:3]:
            again = os.path.join(work, "again-" + r["name"])
            done = run([tool, "-q", "--case", r["case"], "--keep", again, "--json", "-", "--"] + command,
                       timeout=600)
            check("replay %s: exit 0, not %d" % (r["case"], done.returncode), done.returncode == 0)
            try:
                first = commands_of(os.path.join(kept, r["name"], "commands"))
                (one,) = os.listdir(again)
                second = commands_of(os.path.join(again, one, "commands"))
                rerun = json.loads(done.stdout)["scenarios"][0]
            except (OSError, ValueError, KeyError, IndexError, StopIteration) as e:
                check("replay %s: %s" % (r["case"], e), False)
                continue
            check("replay %s: the receiver's and the relay's arguments %r, then %r"
                  % (r["case"], first, second), first == second and set(first) == {"receiver", "relay"})
            check("replay %s: the clock %r" % (r["case"], rerun.get("clock")),
                  rerun.get("clock") == r["clock"] and r["clock"] is not None)
            check("replay %s: its rerun is its own %r" % (r["case"], rerun.get("rerun")),
                  rerun.get("rerun") == r["rerun"])
        # Out of time: the cases begun are judged, no more start.
        done = run([tool, "-q", "-j", "4", "--explore", "100000", "--explore-time", "1", "--json", "-",
                    "--"] + command, timeout=600)
        try:
            x = json.loads(done.stdout)["exploration"]
        except (ValueError, KeyError) as e:
            check("--explore-time: %s" % e, False)
            return None
        check("--explore-time 1: exit 0, not %d" % done.returncode, done.returncode == 0)
        check("--explore-time 1: out of time after %r of %r cases" % (x["run"], x["cases"]),
              x["out_of_time"] and 0 < x["run"] < 100000)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", required=True)
    ap.add_argument("--send")
    ap.add_argument("row", choices=sorted(FAULTS) + sorted(CLEAN) + ["replay", "step-back"])
    args = ap.parse_args()
    check = Checks()
    if args.row in FAULTS:
        fault_row(check, args.check, args.row)
    elif args.row in CLEAN:
        if clean_row(check, args.check, args.send, args.row) == 77:
            return 77
    elif args.row == "step-back":
        step_back_row(check, args.check)
    elif replay_row(check, args.check, args.send) == 77:
        return 77
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
