#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""drel-check's verdicts on senders whose faults are known.

    test_faulty.py --check DREL_CHECK [--send DREL_SEND] ROW

Each ROW runs drel-check once over the real receivers, the relay and a real
sender on 127.0.0.1, and compares its JSON report with what that sender must
get: the exact set of scenarios that fail, and for each failure the reason
that names the broken rule. gbn.py is a correct go-back-N sender; each of
its --fault variants breaks one rule. A fault whose verdict on some scenario
depends on timing (a burst that may or may not overrun a socket buffer) is
run with --only over the scenarios where it does not.

Exit status: 0 the report is as expected, 1 it is not, 77 (skipped) for a
row that needs drel-send when none was given.
"""

import argparse
import json
import os
import re
import sys
import tempfile

from checklib import HARD, REQUIRED, SENDER_ARGS, gbn, run

LOSSY = ["relay-loss", "relay-burst-loss"]
OLVEK = ["olvek-30", "olvek-90"]
SMALL = ["empty-file", "one-byte"]  # at most two segments: one burst holds the file


def every(keys, but=()):
    return {name: keys for name in REQUIRED if name not in but}


def only(names):
    """--only's pattern for exactly these names (POSIX extended)."""
    return "^(%s)$" % "|".join(names)


def all_but(names):
    return only([n for n in REQUIRED if n not in names])


def faulty(fault, stuck=False):
    """A faulty sender; one whose transfers get stuck gives up after 3 s
    without progress instead of 10, so that they end well before their
    scenarios' limits. Not where olvek withholds 90 %: a lone datagram
    resent every 60 ms goes unanswered there for 3 s once in 200 tries."""
    return gbn(fault, give_up=3 if stuck else None)


# ROW: (sender command, drel-check options, {failed scenario: reason keys}):
# each failure has a reason starting with each of its keys (with one of
# them, for a tuple of keys). A stuck
# transfer never reaches its FIN, so it fails "no fin" too.
STUCK = ("output differs", "no fin")
ROWS = {
    "gbn": (gbn(), [], {}),
    # Only a gap in what the receiver holds shows a burst beyond its window:
    # in order, every segment read lies below the edge its predecessor's
    # acknowledgement moved. Loss and jitter make the gaps; with nothing
    # lost, a burst of 200 may or may not overrun a socket buffer, so the
    # files of more than 129 segments sent without loss are left out.
    "ignore-window": (faulty("ignore-window"),
                      ["--only", only(SMALL + ["multiple-1012", "multiple-1024", "olvek-90"]
                                      + LOSSY + ["relay-delay-jitter"])],
                      {name: ("window exceeded",) for name in LOSSY + ["relay-delay-jitter"]}),
    # olvek withholds acknowledgements at random, so whether a transfer that
    # never resends ends there is chance: left out.
    "no-resend": (faulty("no-resend", stuck=True), ["--only", all_but(OLVEK)],
                  {name: STUCK for name in LOSSY}),
    # olvek may withhold the one SYN's answer, or not.
    "no-syn-repeat": (faulty("no-syn-repeat", stuck=True), ["--only", all_but(OLVEK)],
                      {"late-receiver": STUCK}),
    # A FIN follows every burst: it comes before the data but for files
    # that one burst holds, and the receiver resets the connection.
    "early-fin": (faulty("early-fin"), [], every(("rst sent",), but=SMALL)),
    # The number skipped is the one of the 101st chunk: files of at most
    # 100 chunks of 1012 bytes are numbered right. olvek-90 is left out for
    # the 3 s of patience (above).
    "bad-numbering": (faulty("bad-numbering", stuck=True), ["--only", all_but(["olvek-90"])],
                      every(STUCK, but=SMALL + ["multiple-1012", "olvek-90"])),
    "wrong-bytes": (faulty("wrong-bytes"), [], every(("output differs",), but=["empty-file"])),
    # It exits 0 with no FIN: none was acknowledged either.
    "no-fin": (faulty("no-fin"), [], every(("no fin", "exited before fin acknowledged"))),
    # Still running at the limit: stalled once its FIN was acknowledged, or
    # where 0.03 of the limit is too short for the transfer (olvek-90,
    # relay-loss), too slow or stalled before that.
    "no-exit": (faulty("no-exit"), ["--time-scale", "0.03"], every((("stalled", "too slow"),))),
    "drel-send": (None, [], {}),
    "drel-send-all": (None, ["--all"], {}),
}


def judge(report, expected, chosen):
    """Faults of the report against the expectation, as lines of text."""
    faults = []
    rows = report.get("scenarios", [])
    names = [r.get("name") for r in rows]
    if names != chosen:
        faults.append("scenarios run: %s, expected %s" % (names, chosen))
    failed = {r["name"]: r for r in rows if r.get("verdict") == "fail"}
    for r in rows:
        if r.get("verdict") not in ("pass", "fail"):
            faults.append("%s: verdict %r" % (r.get("name"), r.get("verdict")))
        if (r.get("verdict") == "fail") != bool(r.get("reasons")):
            faults.append("%s: verdict %s with reasons %r" % (r["name"], r["verdict"], r["reasons"]))
    if set(failed) != set(expected):
        faults.append("failed: %s; expected to fail: %s"
                      % (sorted(failed), sorted(expected)))
    for name, keys in sorted(expected.items()):
        for key in keys:
            if name in failed and not any(r.startswith(key if isinstance(key, tuple) else (key,))
                                          for r in failed[name]["reasons"]):
                faults.append("%s: no reason starting with %r in %r"
                              % (name, key, failed[name]["reasons"]))
    if report.get("passed") != len(rows) - len(failed) or report.get("failed") != len(failed):
        faults.append("counts passed %r failed %r for %d of %d failed"
                      % (report.get("passed"), report.get("failed"), len(failed), len(rows)))
    return faults


def chosen_names(options):
    """The scenarios a row runs, in the list's order."""
    names = REQUIRED + HARD if "--all" in options else REQUIRED
    if "--only" in options:
        pattern = re.compile(options[options.index("--only") + 1])
        names = [n for n in names if pattern.search(n)]
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", required=True)
    ap.add_argument("--send")
    ap.add_argument("row", choices=sorted(ROWS))
    args = ap.parse_args()
    command, options, expected = ROWS[args.row]
    if command is None:
        if not args.send:
            print("no drel-send given: skipped")
            return 77
        command = [args.send, "-q"] + SENDER_ARGS
    with tempfile.TemporaryDirectory(prefix="check-faulty-") as work:
        report_path = os.path.join(work, "report.json")
        kept = os.path.join(work, "runs")
        argv = [args.check, "--json", report_path, "--keep", kept, "-j", "2"] + options + ["--"] + command
        done = run(argv, timeout=840)
        sys.stdout.write(done.stdout)
        sys.stdout.write(done.stderr)
        faults = []
        want_status = 1 if expected else 0
        if done.returncode != want_status:
            faults.append("exit status %d, expected %d" % (done.returncode, want_status))
        try:
            with open(report_path) as f:
                report = json.load(f)
        except (OSError, ValueError) as e:
            faults.append("no JSON report: %s" % e)
            report = {}
        faults += judge(report, expected, chosen_names(options))
        # What a sender said when it failed where it should not have.
        for r in report.get("scenarios", []):
            if r.get("verdict") == "fail" and r.get("name") not in expected:
                try:
                    with open(os.path.join(kept, r["name"], "sender.stderr"), errors="replace") as f:
                        said = f.read()[-2000:]
                except OSError as e:
                    said = str(e)
                print("%s: the sender's standard error:\n%s" % (r["name"], said))
    for fault in faults:
        print("FAIL: %s: %s" % (args.row, fault))
    if not faults:
        print("ok: %s" % args.row)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
