# SPDX-License-Identifier: MIT
"""Shared pieces of drel-check's tests: the scenario list, the fixture
sender's command, a run of the tool, readers of its table and JSON report."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GBN = os.path.join(HERE, "senders", "gbn.py")
SENDER_ARGS = ["{host}", "{port}", "{lport}", "{file}"]

REQUIRED = ["quelmo-1mb", "empty-file", "one-byte", "multiple-1012", "multiple-1024",
            "large-10mb", "brisko", "olvek-30", "olvek-90", "late-receiver", "relay-loss",
            "relay-burst-loss", "relay-reorder", "relay-delay-jitter"]
HARD = ["relay-dup", "ack-loss-quelmo", "ack-loss-brisko", "handshake-ack-lost",
        "final-acks-lost", "bottleneck", "combined"]


def gbn(fault=None, give_up=None):
    """The fixture sender's command, with its placeholders."""
    words = [sys.executable, GBN]
    if fault:
        words += ["--fault", fault]
    if give_up:
        words += ["--give-up", str(give_up)]
    return words + SENDER_ARGS


def run(argv, timeout=240, **kw):
    """The finished process, its output as text; printed for the log."""
    print("$ " + " ".join(argv), flush=True)
    kw.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(argv, stderr=subprocess.PIPE, text=True, timeout=timeout, **kw)


def table(stdout):
    """The rows of the table as dicts (name, tier, verdict, reasons), and
    the lines that are neither the header nor a row. The reasons are the
    text under the header's "reasons", to the end of the line."""
    rows, other = [], []
    lines = stdout.splitlines()
    at = lines[0].find("reasons") if lines else -1
    for line in lines[1:]:
        words = line.split()
        if at > 0 and len(words) >= 3 and words[0] in REQUIRED + HARD:
            text = line[at:].strip()
            rows.append({"name": words[0], "tier": words[1], "verdict": words[2],
                         "reasons": text.split("; ") if text else []})
        else:
            other.append(line)
    return rows, other


def load_report(path, check, what):
    """The JSON report at path, or {} after a failed check."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        check("%s: JSON report: %s" % (what, e), False)
        return {}


def every_case_passed(check, what, report, cases):
    """An exploration's report: every one of its cases ran and passed; a
    failure is told with the case and the command that runs it again."""
    x = report.get("exploration") or {}
    check("%s: %d cases run, not %r" % (what, cases, x.get("run")), x.get("run") == cases)
    for r in report.get("scenarios", []):
        if r["verdict"] != "pass":
            check("%s: %s failed: %r; %s; run it again: %s"
                  % (what, r["name"], r["reasons"], r["description"], r["rerun"]), False)


class Checks:
    """Collects failed checks, so that one run reports all of them."""

    def __init__(self):
        self.failed = []

    def __call__(self, what, ok):
        if not ok:
            self.failed.append(what)
            print("FAIL: %s" % what, flush=True)
        return ok

    def status(self):
        print("%d checks failed" % len(self.failed) if self.failed else "ok")
        return 1 if self.failed else 0
