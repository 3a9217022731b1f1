#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An exploration in shards, merged, is the exploration in one run.

    test_shards.py DREL_CHECK WORKFLOW

As examples/grading/github/explore-shards.yml runs it (WORKFLOW, whose
commands are checked to be these): three shards of one seed's cases, each
--explore with its own --explore-from, then drel-check --merge over their
JSON, given out of order. The go-back-N sender of the tests that flips the
file's last byte fails exactly the cases with a byte to send, so the
verdicts do not depend on timing:
  - without shrinking, the merged report has the cases, ids, verdicts and
    exploration of one run of them all, and JUnit and the page say the same;
  - with shrinking, the merged minimal case is the one shrunk from the
    first failure of all, first, and the others' are gone;
  - shards that leave a gap, or are of another seed or sender, and a file
    that is no result, are refused, naming the file; misuses exit 64.
"""

import json
import os
import sys
import tempfile
import xml.etree.ElementTree as ET

from checklib import Checks, gbn, run

SEED = "12"
PER = 3  # cases in a shard
SHARDS = 3


def explore(tool, work, name, count, start, shrink, sender):
    path = os.path.join(work, name + ".json")
    done = run([tool, "-q", "-j", "4", "--explore", str(count), "--explore-from", str(start), "--seed", SEED,
                "--shrink-runs", shrink, "--json", path, "--"] + sender)
    return done.returncode, path


def load(path):
    with open(path) as f:
        return json.load(f)


def rows(report):
    return [(s["name"], s.get("case"), s["verdict"], s["reasons"]) for s in report["scenarios"]]


def main():
    tool = os.path.abspath(sys.argv[1])
    with open(sys.argv[2]) as f:
        workflow = f.read()
    check = Checks()
    check("the workflow runs shards with --explore-from and merges them",
          "--explore-from" in workflow and "drel-check --merge" in workflow)
    sender = gbn("wrong-bytes")
    with tempfile.TemporaryDirectory(prefix="check-shards-") as work:
        status, whole = explore(tool, work, "whole", PER * SHARDS, 0, "0", sender)
        check("one run: exit 1 for its failures, not %d" % status, status == 1)
        shards = [explore(tool, work, "shard-%d" % k, PER, k * PER, "0", sender)[1] for k in range(SHARDS)]
        out = {k: os.path.join(work, "merged." + k) for k in ("json", "xml", "html")}
        done = run([tool, "--merge", "--json", out["json"], "--junit", out["xml"], "--html", out["html"]]
                   + shards[::-1])
        check("merge: exit 1 for the failures, not %d: %s" % (done.returncode, done.stderr), done.returncode == 1)
        a, b = load(whole), load(out["json"])
        check("merge: the cases, ids, verdicts and reasons of one run:\n%s\n%s" % (rows(a), rows(b)),
              rows(a) == rows(b))
        check("merge: some cases passed and some failed",
              {s["verdict"] for s in a["scenarios"]} == {"pass", "fail"})
        check("merge: the exploration of one run:\n%s\n%s" % (a["exploration"], b["exploration"]),
              a["exploration"] == b["exploration"])
        check("merge: the counts and the score", all(a[k] == b[k] for k in ("passed", "failed", "score")))
        check("merge: the table tells the exploration",
              "explored %d of %d cases of seed %s, from 0" % (PER * SHARDS, PER * SHARDS, SEED) in done.stdout)
        suite = ET.parse(out["xml"]).getroot()
        check("merge: JUnit has every case", [c.get("name") for c in suite.findall("testcase")]
              == [s["name"] for s in a["scenarios"]])
        with open(out["html"]) as f:
            page = f.read()
        check("merge: the page has every case and the exploration",
              'id="exploration"' in page and all('data-name="%s"' % s["name"] in page for s in a["scenarios"]))

        # With shrinking: the first failure of all is the one shrunk.
        shrunk = [explore(tool, work, "shrunk-%d" % k, PER, k * PER, "1", sender)[1] for k in range(SHARDS)]
        done = run([tool, "--merge", "--json", "-", "-q"] + shrunk[::-1])
        try:
            merged = json.loads(done.stdout)
        except ValueError as e:
            check("merge with shrinking: %s" % e, False)
            merged = {"scenarios": [], "exploration": {}}
        first = next(s["name"] for s in a["scenarios"] if s["verdict"] == "fail")
        minimal = merged["exploration"].get("minimal") or {}
        names = [s["name"] for s in merged["scenarios"]]
        check("merge with shrinking: the minimal case of %s, first, alone: %s, %s" % (first, minimal.get("of"), names),
              minimal.get("of") == first and names[0] == first + "-minimal"
              and sum(n.endswith("-minimal") for n in names) == 1 and len(names) == PER * SHARDS + 1)

        # Refused: a gap, another seed, another sender, no result.
        other_seed = run([tool, "-q", "--explore", str(PER), "--explore-from", str(PER), "--seed", "13",
                          "--shrink-runs", "0", "--json", os.path.join(work, "seed13.json"), "--"] + sender)
        check("another seed: ran", other_seed.returncode in (0, 1))
        _, other_sender = explore(tool, work, "sender", PER, PER, "0", gbn())
        bad = os.path.join(work, "bad.json")
        with open(bad, "w") as f:
            f.write("[]")
        for given, said in (([shards[0], shards[2]], "a shard is missing or given twice"),
                            ([shards[0], shards[1], shards[1]], "a shard is missing or given twice"),
                            ([shards[0], os.path.join(work, "seed13.json")], "not a shard of the exploration"),
                            ([shards[0], other_sender], "another sender"),
                            ([shards[0], bad], "not a report of drel-check --json")):
            done = run([tool, "--merge", "--json", os.path.join(work, "refused.json")] + given)
            check("merge %s: exit 1, %r said: %r" % ([os.path.basename(g) for g in given], said, done.stderr),
                  done.returncode == 1 and said in done.stderr and done.stdout == ""
                  and not os.path.exists(os.path.join(work, "refused.json")))
        for args in (["--merge"], ["--merge", "--csv", "x.csv"] + shards, ["--merge", "--summarize"] + shards,
                     ["--merge", "--explore", "3"] + shards):
            done = run([tool] + args)
            check("%s: exit 64, not %d" % (args[:2], done.returncode), done.returncode == 64)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
