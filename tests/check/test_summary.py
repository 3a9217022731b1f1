#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""drel-check --summarize over three senders' results, from the real program.

    test_summary.py DREL_CHECK

Three senders run a small course table with an explore block (a correct
one, one that flips the file's last byte, one that never sends its FIN),
each to its own --json. --summarize over the three gives, in the table, the
CSV and the page, each sender (named by its file) with its score and
failures as its own JSON has them, and each scenario's and block's count
of failures and most common reason (the rule it names; a block's from its
cases) as counted here from the same files. A file that is no drel-check
result is named and nothing is written; --summarize's own misuses exit 64.
"""

import csv
import io
import json
import os
import re
import sys
import tempfile
from html.parser import HTMLParser

from checklib import Checks, gbn, run

COURSE = """\
[[scenario]]
name = "empty"
points = 1
receiver = "quelmo"
size = 0
time_limit = 20

[[scenario]]
name = "small"
points = 2
receiver = "quelmo"
size = 10
time_limit = 20

[[scenario]]
name = "lossy"
points = 3
receiver = "quelmo"
relay = "--data-loss 20"
size = "8 KiB"
time_limit = 30

[[explore]]
name = "drawn"
points = 4
cases = 4
seed = 12
"""
SENDERS = {"alice": None, "bob": "wrong-bytes", "carol": "no-fin"}


def kind(reason):
    """The rule a reason names: its words before a number, a colon or " at "."""
    return re.split(r"[:0-9]| at ", reason)[0].rstrip()


def expected(reports):
    """Per sender (score, max, failures); per scenario or explore block
    (points, failed, ran, most common reason kind, its count), counted from
    the JSONs: a block's cases are not rows of their own, their reasons are
    the block's, and each failure counts each kind once."""
    senders, scenarios, first = {}, {}, {}
    for label, rep in reports.items():
        rows = [s for s in rep["scenarios"] if not s.get("block")]
        senders[label] = (rep["score"], rep["max_score"],
                          [s["name"] for s in rows if s["verdict"] == "fail"])
        for s in rows:
            row = scenarios.setdefault(s["name"], {"points": s["max_score"], "failed": 0, "ran": 0,
                                                   "reasons": {}})
            order = first.setdefault(s["name"], [])
            row["ran"] += 1
            if s["verdict"] == "fail":
                row["failed"] += 1
                cases = [c for c in rep["scenarios"] if c.get("block") == s["name"] and c["verdict"] == "fail"]
                for failure in cases or [s]:
                    for k in dict.fromkeys(kind(r) for r in failure["reasons"]):
                        if k not in row["reasons"]:
                            order.append(k)
                        row["reasons"][k] = row["reasons"].get(k, 0) + 1
    out = {}
    for name, row in scenarios.items():
        common, count = "", 0
        for k in first[name]:
            if row["reasons"][k] > count:
                common, count = k, row["reasons"][k]
        out[name] = (row["points"], row["failed"], row["ran"], common, count)
    return senders, out


class Tables(HTMLParser):
    """The rows of each table of a page, by the table's id."""

    def __init__(self):
        super().__init__()
        self.tables, self.table, self.row, self.cell = {}, None, None, None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.table = self.tables.setdefault(dict(attrs).get("id"), [])
        elif tag == "tr" and self.table is not None:
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.row.append(self.cell)
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.table.append(self.row)
            self.row = None
        elif tag == "table":
            self.table = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def num(text):
    return float(text)


def main():
    tool = os.path.abspath(sys.argv[1])
    check = Checks()
    with tempfile.TemporaryDirectory(prefix="check-summary-") as work:
        course = os.path.join(work, "course.toml")
        with open(course, "w") as f:
            f.write(COURSE)
        reports, paths = {}, []
        for label, fault in SENDERS.items():
            path = os.path.join(work, label + ".json")
            done = run([tool, "-q", "--scenarios", course, "--json", path, "--"] + gbn(fault))
            check("%s: exit %d" % (label, done.returncode), done.returncode in (0, 1))
            with open(path) as f:
                reports[label] = json.load(f)
            paths.append(path)
        want_senders, want_scenarios = expected(reports)
        check("the three differ: %s" % want_senders,
              len({tuple(v[2]) for v in want_senders.values()}) == 3)
        check("a block's failures counted from its cases: %s" % (want_scenarios.get("drawn"),),
              want_scenarios.get("drawn", (0, 0, 0, "", 0))[4] > 2)

        csv_path, html_path = os.path.join(work, "class.csv"), os.path.join(work, "class.html")
        done = run([tool, "--summarize", "--csv", csv_path, "--html", html_path] + paths)
        check("--summarize: exit 0, not %d: %s" % (done.returncode, done.stderr), done.returncode == 0)
        print(done.stdout)

        # The table: senders, a blank line, scenarios.
        head, _, tail = done.stdout.partition("\n\n")
        rows = [l.split(None, 3) for l in head.splitlines()[1:]]
        got = {r[0]: (r[1], int(r[2]), r[3].split() if len(r) > 3 else []) for r in rows}
        check("table: the senders %s" % got,
              got == {k: ("%g/%g" % (v[0], v[1]), len(v[2]), v[2]) for k, v in want_senders.items()})
        got = {}
        for line in tail.splitlines()[1:]:
            m = re.match(r"(\S+)\s+(\S+)\s+(\d+) of (\d+)\s*(.*?)(?: \((\d+)\))?$", line)
            if m:
                got[m.group(1)] = (float(m.group(2)), int(m.group(3)), int(m.group(4)), m.group(5),
                                   int(m.group(6) or 0))
        check("table: the scenarios %s, want %s" % (got, want_scenarios), got == want_scenarios)

        with open(csv_path, newline="") as f:
            table = list(csv.DictReader(f))
        got = {r["name"]: (num(r["score"]), num(r["max_score"]), r["failures"].split())
               for r in table if r["kind"] == "sender"}
        check("CSV: the senders %s" % got, got == want_senders)
        check("CSV: a sender's failed and of", all(
            int(r["failed"]) == len(r["failures"].split()) and int(r["of"]) == 4
            for r in table if r["kind"] == "sender"))
        got = {r["name"]: (num(r["max_score"]), int(r["failed"]), int(r["of"]), r["most_common_reason"],
                           int(r["reason_count"])) for r in table if r["kind"] == "scenario"}
        check("CSV: the scenarios %s" % got, got == want_scenarios)

        with open(html_path) as f:
            page = Tables()
            page.feed(f.read())
        got = {r[0]: (num(r[1]), num(r[2]), r[4].split()) for r in page.tables.get("senders", [])[1:]}
        check("page: the senders %s" % got, got == want_senders)
        got = {r[0]: (num(r[1]), int(r[2]), int(r[3]), r[4], int(r[5]))
               for r in page.tables.get("scenarios", [])[1:]}
        check("page: the scenarios %s" % got, got == want_scenarios)

        # A file that is no result: named, and nothing written.
        bad = os.path.join(work, "bad.json")
        for text, why in (("{\"tool\": \"other\"}", "not a report of drel-check --json"),
                          ("{\n\"tool\": \"drel-check\",\n\"scenarios\": [}", "line 3: ")):
            with open(bad, "w") as f:
                f.write(text)
            if os.path.exists(csv_path):
                os.remove(csv_path)
            done = run([tool, "--summarize", "--csv", csv_path] + paths + [bad])
            check("%r: exit 1 and the file named: %r" % (text, done.stderr),
                  done.returncode == 1 and done.stderr.startswith("drel-check: %s: %s" % (bad, why)))
            check("%r: nothing written" % text, done.stdout == "" and not os.path.exists(csv_path))
        for args in (["--summarize"], ["--summarize", "--json", "x.json"] + paths,
                     ["--summarize", "--reference", "drel-send"] + paths, ["--csv", "x.csv", "--"] + gbn(),
                     ["--summarize", paths[0], "--csv", "x.csv"], ["--merge", paths[0], "--json", "x.json"]):
            done = run([tool] + args)
            check("%s: exit 64, not %d" % (args[:3], done.returncode),
                  done.returncode == 64 and done.stdout == "")
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
