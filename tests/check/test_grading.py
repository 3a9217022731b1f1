#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""drel-check's points, grading outputs and reference, from the real program.

    test_grading.py DREL_CHECK [DREL_SEND]

One run of a course's table against a sender with a known fault: the
points add up the same in the table, --json, --junit, --html and
--gradescope; results.json has Gradescope's fields, each test's visibility
and tags from the file, its output the reasons, figures and a command that,
run, gives the same verdict again.

--reference (given DREL_SEND, the sender under test there): drel-send against itself, on scenarios whose time the
network's delays and timers set (both runs meet the same pinned relay and
receiver draws): each ratio and CPU time per MB in the JSON is what the
figures beside it give, the mean their geometric mean; results.json gains its
leaderboard; against another sender (the go-back-N sender of the tests, on a
plain megabyte) the table, the JSON and results.json give the same ratios,
the figures' own (which sender is faster is measured in bench/grading/run,
not here). A reference that cannot run, or a command without placeholders,
is refused.
"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from checklib import Checks, gbn, run

# wrong-bytes fails every scenario with a byte to send, and passes the empty ones.
COURSE = """\
visibility = "after_due_date"

[[scenario]]
name = "empty"
points = 2
receiver = "quelmo"
size = 0
time_limit = 20
description = "nothing to send"

[[scenario]]
name = "small"
points = 3
receiver = "quelmo"
size = 10
time_limit = 20
visibility = "hidden"
description = "ten bytes"

[[scenario]]
name = "lossy.one"
group = "loss"
points = 0.5
receiver = "olvek 20"
relay = "--data-loss 20"
size = "8 KiB"
time_limit = 30

[[scenario]]
name = "frac"
tier = "hard"
points = 1.25
receiver = "brisko"
size = 0
time_limit = 20
visibility = "after_published"
"""
EARNED = {"empty": 2, "small": 0, "lossy.one": 0, "frac": 1.25}
WORTH = {"empty": 2, "small": 3, "lossy.one": 0.5, "frac": 1.25}
VISIBILITY = {"empty": "visible", "small": "hidden", "lossy.one": "visible", "frac": "after_published"}
TAGS = {"empty": ["required"], "small": ["required"], "lossy.one": ["required", "loss"], "frac": ["hard"]}
SCORE, MAX = 3.25, 6.75


def near(a, b):
    return isinstance(a, (int, float)) and abs(a - b) < 1e-9


def near_ratio(a, b):
    """Two ratios alike to the digits the JSON keeps (goodput to 0.1 B/s)."""
    return abs(a - b) <= 1e-4 * abs(b)


def shown_as(text, ratio):
    """A ratio printed with two decimals."""
    return abs(float(text) - ratio) <= 0.005 + 1e-9


def points_text(v):
    return ("%.2f" % v).rstrip("0").rstrip(".")


def reports(check, tool, work):
    course = os.path.join(work, "course.toml")
    with open(course, "w") as f:
        f.write(COURSE)
    out = {k: os.path.join(work, "r." + k) for k in ("json", "xml", "html", "gs")}
    sender = gbn("wrong-bytes")
    done = run([tool, "--scenarios", course, "--all", "--json", out["json"], "--junit", out["xml"],
                "--html", out["html"], "--gradescope", out["gs"], "--"] + sender)
    check("exit 1 for the failures, not %d: %s" % (done.returncode, done.stderr), done.returncode == 1)

    # The table: points earned of worth, and the total.
    lines = done.stdout.splitlines()
    rows = {l.split()[0]: l.split() for l in lines[1:-1]}
    for name, earned in EARNED.items():
        want = "%s/%s" % (points_text(earned), points_text(WORTH[name]))
        check("table: %s's points %s: %r" % (name, want, rows.get(name)),
              name in rows and rows[name][3] == want)
    check("table: the totals: %r" % lines[-1:],
          lines[-1:] == ["2 passed, 2 failed, %s of %s points" % (points_text(SCORE), points_text(MAX))])

    try:
        with open(out["json"]) as f:
            report = json.load(f)
        with open(out["gs"]) as f:
            gs = json.load(f)
        suite = ET.parse(out["xml"]).getroot()
        with open(out["html"]) as f:
            page = f.read()
    except (OSError, ValueError, ET.ParseError) as e:
        check("reports: %s" % e, False)
        return None, course, sender

    scen = {s["name"]: s for s in report["scenarios"]}
    for name in EARNED:
        s = scen.get(name, {})
        check("--json: %s score %r of %r" % (name, s.get("score"), s.get("max_score")),
              near(s.get("score"), EARNED[name]) and near(s.get("max_score"), WORTH[name]))
        check("--json: %s visibility %r" % (name, s.get("visibility")), s.get("visibility") == VISIBILITY[name])
    check("--json: score %r of %r" % (report.get("score"), report.get("max_score")),
          near(report.get("score"), SCORE) and near(report.get("max_score"), MAX))
    check("--json: the group and description", scen["lossy.one"].get("group") == "loss"
          and scen["small"].get("description") == "ten bytes")

    def props(node):
        p = node.find("properties")
        return {q.get("name"): float(q.get("value")) for q in (p if p is not None else [])}
    check("--junit: the suite's score %r" % props(suite),
          props(suite) == {"score": SCORE, "max_score": MAX})
    cases = {c.get("name"): props(c) for c in suite.findall("testcase")}
    check("--junit: each case's score %r" % cases,
          cases == {n: {"score": EARNED[n], "max_score": WORTH[n]} for n in EARNED})

    check("--html: the totals in the heading",
          "2 passed, 2 failed, %s of %s points</h1>" % (points_text(SCORE), points_text(MAX)) in page)
    for name in EARNED:
        cells = re.search(r'<tr class="\w+" data-name="%s">(.*?)</tr>' % re.escape(name), page)
        want = "%s/%s" % (points_text(EARNED[name]), points_text(WORTH[name]))
        check("--html: %s's row holds %s" % (name, want), cells and ">%s</td>" % want in cells.group(1))
    return gs, course, sender


def gradescope(check, tool, gs, course, sender):
    """results.json as Gradescope reads it."""
    check("results.json: the top's fields %s" % sorted(gs),
          set(gs) == {"score", "execution_time", "output", "visibility", "tests"})
    check("results.json: score %r" % gs.get("score"), near(gs.get("score"), SCORE))
    check("results.json: score is the tests' sum",
          near(sum(t["score"] for t in gs["tests"]), gs.get("score")))
    check("results.json: execution_time %r, whole seconds" % gs.get("execution_time"),
          isinstance(gs.get("execution_time"), int) and gs["execution_time"] >= 1)
    check("results.json: the file's visibility %r" % gs.get("visibility"), gs.get("visibility") == "after_due_date")
    check("results.json: output %r" % gs.get("output"),
          "2 of 4 tests passed, 3.25 of 6.75 points" in gs.get("output", ""))
    tests = gs.get("tests", [])
    check("results.json: a test per scenario, in order",
          [t.get("name") for t in tests] == list(EARNED))
    for i, t in enumerate(tests):
        name = t.get("name")
        check("%s: its fields %s" % (name, sorted(t)),
              set(t) == {"name", "number", "score", "max_score", "status", "output", "tags", "visibility"})
        check("%s: number %r" % (name, t.get("number")), t.get("number") == str(i + 1))
        check("%s: score %r of %r" % (name, t.get("score"), t.get("max_score")),
              near(t.get("score"), EARNED[name]) and near(t.get("max_score"), WORTH[name]))
        check("%s: status %r" % (name, t.get("status")),
              t.get("status") == ("passed" if EARNED[name] else "failed"))
        check("%s: tags %r" % (name, t.get("tags")), t.get("tags") == TAGS[name])
        check("%s: visibility %r" % (name, t.get("visibility")), t.get("visibility") == VISIBILITY[name])
        text = t.get("output", "")
        check("%s: output gives the figures: %r" % (name, text), " datagrams read, " in text)
        if not EARNED[name]:
            check("%s: output gives the reason: %r" % (name, text), "reasons: output differs at byte " in text)
    # The command of a failure, run, gives the same verdict.
    small = tests[1]["output"]
    m = re.search(r"^run it again: (.*)$", small, re.M)
    check("small: a command to run it again: %r" % small, m is not None)
    if not m:
        return
    words = shlex.split(m.group(1))
    check("small: the command %r names the file, the scenario and the sender" % words,
          words[:5] == ["drel-check", "--scenarios", course, "--only", r"^small$"]
          and words[words.index("--") + 1:] == sender)
    again = run([tool, "--json", "-", "-q"] + words[1:])
    try:
        (s,) = json.loads(again.stdout)["scenarios"]
    except (ValueError, KeyError) as e:
        check("rerun: %s" % e, False)
        return
    check("rerun: the scenario fails again, for the same reason: %r" % s,
          s["name"] == "small" and s["verdict"] == "fail" and s["reasons"][0].startswith("output differs"))


# A scenario and two explore blocks: wrong-bytes passes exactly the cases
# with an empty file, two of drawn's eight.
BLOCKS = """\
[[scenario]]
name = "small"
points = 3
receiver = "quelmo"
size = 10
time_limit = 20

[[explore]]
name = "drawn"
points = 6
cases = 8
seed = 12
group = "explored"

[[explore]]
name = "strict"
points = 4
cases = 5
seed = 11
scoring = "all"
visibility = "hidden"
"""


def blocks(check, tool, work):
    """Explore blocks: a block grades the cases --explore draws from its
    seed, by the fraction passed or all or nothing, as one test."""
    course = os.path.join(work, "blocks.toml")
    with open(course, "w") as f:
        f.write(BLOCKS)
    gs_path = os.path.join(work, "blocks.gs")
    done = run([tool, "--scenarios", course, "--json", "-", "-q", "--gradescope", gs_path, "--"]
               + gbn("wrong-bytes"))
    try:
        report = json.loads(done.stdout)
        with open(gs_path) as f:
            gs = json.load(f)
    except (ValueError, OSError) as e:
        check("blocks: reports: %s" % e, False)
        return
    rows = report["scenarios"]
    names = [r["name"] for r in rows]
    check("blocks: each block's row, then its cases': %s" % names,
          names == ["small", "drawn"] + ["drawn-%d" % i for i in range(8)]
          + ["strict"] + ["strict-%d" % i for i in range(5)])
    by = {r["name"]: r for r in rows}
    score = by["small"]["score"]
    for block, worth, count, all_or_nothing in (("drawn", 6, 8, False), ("strict", 4, 5, True)):
        cases = [by["%s-%d" % (block, i)] for i in range(count)]
        check("%s: its cases belong to it, with no points of their own" % block,
              all(c.get("block") == block and c["score"] == 0 and c["max_score"] == 0 and c.get("case")
                  for c in cases))
        check("%s: wrong-bytes passes exactly the empty files: %s" % (block, [(c["size"], c["verdict"]) for c in cases]),
              all((c["verdict"] == "pass") == (c["size"] == 0) for c in cases))
        passed = sum(c["verdict"] == "pass" for c in cases)
        if block == "drawn":
            check("drawn: some passed, some failed: %d of 8" % passed, 0 < passed < count)
        want = (worth if passed == count else 0) if all_or_nothing else worth * passed / count
        check("%s: %r points of %r for %d of %d passed" % (block, by[block]["score"], by[block]["max_score"],
                                                        passed, count),
              near(by[block]["score"], want) and by[block]["max_score"] == worth)
        score += want
        # The same cases as --explore draws from the block's seed.
        drawn = run([tool, "--explore", str(count), "--seed", str(by[block]["rerun"].split("--seed ")[1].split()[0]),
                     "--shrink-runs", "0", "-j", "4", "--json", "-", "-q"]
                    + ["--", sys.executable, "-c", "pass"])
        try:
            ids = [r["case"] for r in json.loads(drawn.stdout)["scenarios"]]
        except (ValueError, KeyError) as e:
            check("%s: --explore: %s" % (block, e), False)
            continue
        check("%s: the cases of --explore %d from its seed: %s" % (block, count, ids),
              ids == [c["case"] for c in cases])
    check("blocks: the score %r is the scenario's and the blocks'" % report["score"], near(report["score"], score))
    tests = gs.get("tests", [])
    check("results.json: a test per scenario and block: %s" % [t["name"] for t in tests],
          [t["name"] for t in tests] == ["small", "drawn", "strict"])
    check("results.json: the score is the tests' sum",
          near(gs["score"], score) and near(sum(t["score"] for t in tests), score))
    check("results.json: the block's tags and visibility",
          tests[1]["tags"] == ["required", "explored"] and tests[2]["visibility"] == "hidden")
    failed = [r for r in rows if r.get("block") == "drawn" and r["verdict"] == "fail"]
    check("results.json: a block's output gives each failed case and its --case command",
          failed and all("%s: " % r["name"] in tests[1]["output"] and r["rerun"] in tests[1]["output"]
                         for r in failed))


# Scenarios whose time the relay's delays and the senders' timers set, more
# than the machine's speed, so that a sender against itself comes near 1 on
# a quiet machine; bench/grading/run measures how near. A busy one can stall
# either run of a pair (13 times over, beside two suites and a busy loop per
# core), so the test holds the ratios to their figures, not to 1. -j 1 runs
# each pair one after the other.
TIMED = "^(olvek-90|relay-delay-jitter|late-receiver)$"
# Both runs of a pair must pass for their ratio to be given, and the
# scenarios' limits are set for a quiet machine: ten times them leaves room
# for one run four times over and more (olvek-90 failed its limit beside two
# suites and a busy loop per core).
SCALE = "10"


def reference(check, tool, send, work):
    me = [send, "-q", "{host}", "{port}", "{lport}", "{file}"]
    gs_path = os.path.join(work, "ref.gs")
    done = run([tool, "-j", "1", "--time-scale", SCALE, "--reference", "drel-send", "--only", TIMED, "--json", "-",
                "--gradescope", gs_path, "--"] + me)
    check("reference: exit 0, not %d: %s" % (done.returncode, done.stderr), done.returncode == 0)
    try:
        report = json.loads(done.stdout[done.stdout.index("{"):])
        with open(gs_path) as f:
            gs = json.load(f)
    except (ValueError, OSError) as e:
        check("reference: reports: %s" % e, False)
        return
    table = done.stdout[:done.stdout.index("{")].splitlines()
    check("reference: the table's column and means: %r" % table,
          "vs ref" in table[0] and table[-1].startswith("against the reference: goodput "))
    ref = report.get("reference") or []
    check("reference: this installation's drel-send -q: %r" % ref,
          ref[1:] == ["-q", "{host}", "{port}", "{lport}", "{file}"] and os.path.basename(ref[0]) == "drel-send")
    ratios = []
    for s in report["scenarios"]:
        r = s.get("reference") or {}
        name = s["name"]
        check("%s: the reference passed: %r" % (name, r), r.get("verdict") == "pass")
        check("%s: goodput_ratio %r is goodput %r over %r" % (name, r.get("goodput_ratio"), s["goodput"],
                                                              r.get("goodput")),
              isinstance(r.get("goodput_ratio"), float) and r.get("goodput", 0) > 0
              and abs(r["goodput_ratio"] - s["goodput"] / r["goodput"]) < 1e-3 * r["goodput_ratio"])
        for who, fig in (("sender", s), ("reference", r)):
            check("%s: the %s's CPU %r, and per MB %r" % (name, who, fig.get("cpu_s"), fig.get("cpu_per_mb")),
                  isinstance(fig.get("cpu_s"), float) and fig["cpu_s"] > 0
                  and abs(fig["cpu_per_mb"] - fig["cpu_s"] / (s["size"] / 1e6)) < 1e-6 * fig["cpu_per_mb"])
        ratios.append(r.get("goodput_ratio") or 0)
    mean = report.get("goodput_ratio") or 0
    check("reference: drel-send against itself, goodput ratios %r (geometric mean %r) all above 0" % (ratios, mean),
          mean > 0 and all(x > 0 for x in ratios))
    product = 1.0
    for x in ratios:
        product *= x
    check("reference: the mean is the ratios' geometric mean",
          len(ratios) == 3 and abs(mean - product ** (1 / 3)) < 1e-6)
    board = gs.get("leaderboard")
    check("results.json: the leaderboard %r" % board,
          isinstance(board, list) and [(b.get("name"), b.get("order")) for b in board]
          == [("goodput vs reference", "desc"), ("CPU per MB vs reference", "asc")]
          and abs(board[0]["value"] - mean) < 1e-6 and board[1]["value"] == report["cpu_ratio"])
    check("results.json: each test's output gives the comparison",
          all("against the reference: goodput " in t["output"] for t in gs["tests"]))

    # Another sender than the reference, on a plain megabyte: its ratios
    # are the figures' own, and every output gives the same ones. Which of
    # the two is faster is for bench/grading/run to measure, not a test.
    json_path, gs_path = os.path.join(work, "gbn.json"), os.path.join(work, "gbn.gs")
    done = run([tool, "-j", "1", "--time-scale", SCALE, "--reference", "drel-send", "--only", "^quelmo-1mb$",
                "--json", json_path, "--gradescope", gs_path, "--"] + gbn())
    try:
        with open(json_path) as f:
            report = json.load(f)
        with open(gs_path) as f:
            gs = json.load(f)
        (s,) = report["scenarios"]
    except (OSError, ValueError) as e:
        check("gbn against drel-send: %s" % e, False)
        return
    r = s.get("reference") or {}
    check("gbn against drel-send: both passed: %r, %r" % (s.get("verdict"), r.get("verdict")),
          done.returncode == 0 and s.get("verdict") == "pass" and r.get("verdict") == "pass")
    goodput = report.get("goodput_ratio") or 0
    cpu = report.get("cpu_ratio") or 0
    check("gbn against drel-send: goodput ratio %r is %r over %r" % (goodput, s.get("goodput"), r.get("goodput")),
          goodput > 0 and r.get("goodput", 0) > 0 and near_ratio(goodput, s["goodput"] / r["goodput"])
          and near_ratio(s.get("reference", {}).get("goodput_ratio") or 0, goodput))
    check("gbn against drel-send: CPU ratio %r is %r over %r per MB" % (cpu, s.get("cpu_per_mb"), r.get("cpu_per_mb")),
          cpu > 0 and r.get("cpu_per_mb", 0) > 0 and near_ratio(cpu, s["cpu_per_mb"] / r["cpu_per_mb"]))
    lines = done.stdout.splitlines()
    row = next((l for l in lines if l.startswith("quelmo-1mb ")), "")
    at = lines[0].find("  vs ref") if lines else -1  # the column, six wide, under its heading
    shown = row[at:at + 6].strip() if at >= 0 else ""
    check("gbn against drel-send: the table's row shows %r: %r" % (goodput, row),
          re.fullmatch(r"\d+\.\d\d", shown) is not None and shown_as(shown, goodput))
    means = re.fullmatch(r"against the reference: goodput ([\d.]+) of its, CPU per MB ([\d.]+) of its "
                         r"\(geometric means\)", lines[-1] if lines else "")
    check("gbn against drel-send: the table's means: %r" % lines[-1:],
          means is not None and shown_as(means.group(1), goodput) and shown_as(means.group(2), cpu))
    board = {b.get("name"): b.get("value") for b in gs.get("leaderboard") or []}
    check("gbn against drel-send: the leaderboard %r" % board,
          set(board) == {"goodput vs reference", "CPU per MB vs reference"}
          and near_ratio(board["goodput vs reference"], goodput) and near_ratio(board["CPU per MB vs reference"], cpu))
    output = " ".join(t["output"] for t in gs.get("tests", []))
    said = re.search(r"against the reference: goodput ([\d.]+) of its", output)
    check("gbn against drel-send: results.json's test says %r" % (said and said.group(0)),
          said is not None and shown_as(said.group(1), goodput))

    # Commands refused.
    for given, status in (("/no/such/reference {host} {port} {lport} {file}", 2), ("drel-send-x", 64),
                          ("-q", 64), ("", 64)):
        done = run([tool, "--reference", given, "--only", "^empty-file$", "--"] + me)
        check("--reference %r: exit %d, not %d: %r" % (given, status, done.returncode, done.stderr),
              done.returncode == status and "drel-check" in done.stderr)


def main():
    tool = os.path.abspath(sys.argv[1])
    send = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    check = Checks()
    with tempfile.TemporaryDirectory(prefix="check-grading-") as work:
        gs, course, sender = reports(check, tool, work)
        if gs is not None:
            gradescope(check, tool, gs, course, sender)
        blocks(check, tool, work)
        if send:
            reference(check, tool, send, work)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
