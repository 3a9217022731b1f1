#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Records drel-check's outputs on runs whose verdicts do not hang on the
machine's load, and compares two such records: what a change to drel-check
that is to change no output must leave alone. It takes minutes, so it is
no part of the test suite.

    compare_outputs.py record BUILD DIR     the outputs of BUILD's drel-check in DIR
    compare_outputs.py compare DIR DIR      0 when they are the same, masked

The runs: the required tier with drel-send and with gbn.py flipping the
last byte (the table, --json, --junit, --html, --gradescope); the example
grading table, its explore block included, against the same fault; a few
scenarios beside --reference drel-send; an exploration that fails and is
shrunk, stepping back (senders/once.py, one job, so that which run fails
first is not a race); one case again with --case; shards of an
exploration, --merge'd; --summarize over the results; --list,
--print-scenarios; misused options and bad scenario files (their messages
and exit statuses); drel-trace's drawing of a kept trace.

Masked, as what varies from run to run: seconds, goodput, datagrams,
retransmissions, unanswered, CPU time and the ratios made of them; the
diagrams of the page; the temporary and build directories.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GBN = os.path.join(HERE, "senders", "gbn.py")
ONCE = os.path.join(HERE, "senders", "once.py")
GRADING = os.path.join(HERE, "..", "..", "examples", "grading", "scenarios.toml")
PLACES = ["{host}", "{port}", "{lport}", "{file}"]


def runs(build, work):
    """(name, argv, files it writes) of every run, in order."""
    check = os.path.join(build, "tools", "check", "drel-check")
    send = [os.path.join(build, "tools", "send", "drel-send"), "-q"] + PLACES
    wrong = [sys.executable, GBN, "--fault", "wrong-bytes"] + PLACES
    once = [sys.executable, ONCE, os.path.join(work, "mark"), "60000"] + PLACES
    w = lambda n: os.path.join(work, n)
    reports = lambda p: ["--json", w(p + ".json"), "--junit", w(p + ".xml"), "--html", w(p + ".html")]
    out = lambda p: [p + ".json", p + ".xml", p + ".html"]
    bad = os.path.join(work, "bad.toml")
    with open(bad, "w") as f:
        f.write('[[scenario]]\nname = "a"\nreceiver = "quelmo"\nrelay = "--data-loss 200"\nsize = 1\n'
                'time_limit = 5\n[[scenario]]\nname = "b"\nreceiver = "quelmo"\nrelay = "--data-loss 5 1 2 3 4"\n'
                'size = 1\ntime_limit = 5\n[[scenario]]\nname = "c"\nreceiver = "quelmo"\nrelay = "--nope"\n'
                'size = 1\ntime_limit = 5\n[[scenario]]\nname = "d"\nreceiver = "olvek"\nsize = 1\n'
                'time_limit = 5\ntier = "x"\n')
    rs = [
        ("required-send", [check, "-j", "4"] + reports("required-send") + ["--gradescope", w("required-send.gs"),
                                                                           "--"] + send,
         out("required-send") + ["required-send.gs"]),
        ("required-wrong", [check, "-j", "4"] + reports("required-wrong") + ["--gradescope", w("required-wrong.gs"),
                                                                             "--"] + wrong,
         out("required-wrong") + ["required-wrong.gs"]),
        ("grading", [check, "-j", "4", "--scenarios", GRADING] + reports("grading") +
         ["--gradescope", w("grading.gs"), "--"] + wrong, out("grading") + ["grading.gs"]),
        ("grading-all", [check, "-j", "4", "--all", "--scenarios", GRADING, "--only", "^(small|late|lost)",
                         "--json", w("grading-all.json"), "--"] + send, ["grading-all.json"]),
        ("reference", [check, "-j", "2", "--only", "^(one-byte|empty-file|quelmo-1mb)$", "--reference", "drel-send"]
         + reports("reference") + ["--gradescope", w("reference.gs"), "--"] + wrong, out("reference") + ["reference.gs"]),
        ("explore", [check, "-j", "1", "--explore", "1", "--explore-from", "1"] + reports("explore") + ["--"] + once,
         out("explore")),
        ("case", [check, "--case", "CASE"] + reports("case") + ["--"] + wrong, out("case")),
        ("shard-0", [check, "-q", "-j", "4", "--explore", "3", "--seed", "12", "--shrink-runs", "0", "--json",
                     w("shard-0.json"), "--"] + wrong, ["shard-0.json"]),
        ("shard-1", [check, "-q", "-j", "4", "--explore", "3", "--explore-from", "3", "--seed", "12",
                     "--shrink-runs", "0", "--json", w("shard-1.json"), "--"] + wrong, ["shard-1.json"]),
        ("merge", [check, "--merge"] + reports("merge") + [w("shard-1.json"), w("shard-0.json")], out("merge")),
        ("summarize", [check, "--summarize", "--csv", w("summary.csv"), "--html", w("summary.html"),
                       w("required-send.json"), w("required-wrong.json"), w("grading.json"), w("explore.json")],
         ["summary.csv", "summary.html"]),
        ("list", [check, "--list"], []),
        ("list-grading", [check, "--list", "--scenarios", GRADING], []),
        ("print", [check, "--print-scenarios"], []),
        ("print-grading", [check, "--print-scenarios", "--scenarios", GRADING], []),
        ("bad-plan", [check, "--scenarios", bad, "--"] + send, []),
    ]
    misuses = [
        ["--explore", "3", "--only", "x"], ["--case", "1", "--scenarios", GRADING], ["--explore", "2", "--case", "1"],
        ["--explore", "2", "--reference", "drel-send"], ["--case", "1", "--all"], ["--explore-from", "2"],
        ["--explore-time", "2"], ["--shrink-runs", "2"], ["--summarize", "--merge", "x"], ["--summarize", "--all", "x"],
        ["--merge", "--csv", "c", "x"], ["--summarize", "--json", "j", "x"], ["--summarize"], ["--merge", "x", "-q"],
        ["--csv", "x", "--", "s"], [], ["--", ""], ["-j", "0"], ["--seed", "-1"], ["--time-scale", "0"],
        ["--explore", "0"], ["--reference", "-x"], ["--reference", "true", "--", "s"], ["--json", ""],
        ["--only", "(", "--", "s"], ["--only", "nothing-at-all", "--", "s"], ["--case", "zz", "--", "s"],
    ]
    for i, m in enumerate(misuses):
        rs.append(("misuse-%d" % i, [check] + m, []))
    return rs


def record(build, out):
    build = os.path.abspath(build)
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="drel-compare-") as work:
        case = None
        for name, argv, files in runs(build, work):
            if name == "case":
                argv = [case if a == "CASE" else a for a in argv]
            print("$ " + " ".join(argv), flush=True)
            done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=1800)
            with open(os.path.join(out, name + ".out"), "w") as f:
                f.write("exit %d\n--- stdout\n%s--- stderr\n%s" % (done.returncode, done.stdout, done.stderr))
            for fn in files:
                path = os.path.join(work, fn)
                shutil.copy(path, os.path.join(out, fn)) if os.path.exists(path) else None
            if name == "explore":
                with open(os.path.join(work, "explore.json")) as f:
                    case = json.load(f)["exploration"]["minimal"]["id"]
        # drel-trace's drawings of the fixed traces of its own tests.
        tool = os.path.join(build, "tools", "trace", "drel-trace")
        fixtures = os.path.join(HERE, "..", "trace", "fixtures")
        for fn in sorted(os.listdir(fixtures)):
            if fn.endswith(".trace"):
                svg = os.path.join(out, fn[:-6] + ".svg")
                subprocess.run([tool, "--svg", svg, os.path.join(fixtures, fn)], check=False)
    return 0


FIGURES = ("seconds", "goodput", "datagrams", "retransmissions", "unanswered", "acks_lost", "cpu_s", "cpu_per_mb",
           "goodput_ratio", "cpu_ratio", "execution_time", "time", "syn_seq")


def mask(text, build_dirs):
    for d in build_dirs:
        text = text.replace(d, "BUILD")
    text = re.sub(r"/tmp/drel-(check|compare)-[A-Za-z0-9_]+", "TMP", text)
    text = re.sub(r"<svg.*?</svg>", "<svg/>", text, flags=re.S)
    # JSON and XML figures.
    for key in FIGURES:
        text = re.sub(r'("%s"\s*:\s*)(-?[0-9.e+-]+|null)' % key, r"\1#", text)
        text = re.sub(r'(\b%s=")[0-9.]+"' % key, r'\1#"', text)
    text = re.sub(r'(<property name="(cpu|goodput)[a-z_]*" value=")[^"]*"', r'\1#"', text)
    # The table's and the page's columns: seconds, goodput, the ratio, retransmissions.
    text = re.sub(r"\b\d+\.\d{3}(?=\s)", "#", text)
    text = re.sub(r"\b\d+(\.\d+)? (MB/s|kB/s|B/s|ms/MB)", "#", text)
    text = re.sub(r"(?<=\s)(\d+\.\d\d|-)(?=    )", "#", text)
    text = re.sub(r"(#\s+(?:#\s+)?)\d+(?=(  |\n|$))", r"\1#", text)
    text = re.sub(r'<td class="n">[0-9.]+</td>', '<td class="n">#</td>', text)
    text = re.sub(r"\d+ datagrams read, \d+ retransmissions, \d+ unanswered, \d+ acknowledgements",
                  "# datagrams read, # retransmissions, # unanswered, # acknowledgements", text)
    text = re.sub(r"(?<![\d.])\d+\.\d{3} s\b", "# s", text)
    text = re.sub(r"goodput (\d+\.\d\d|-) of its, CPU per MB (\d+\.\d\d|-)", "goodput # of its, CPU per MB #", text)
    # A column's width follows the widest figure.
    text = re.sub(r" +", " ", text)
    return text


def compare(a, b):
    names = sorted(set(os.listdir(a)) | set(os.listdir(b)))
    root = os.path.abspath(os.path.join(HERE, "..", ".."))
    ignore = [os.path.join(root, x) for x in os.listdir(root) if x.startswith("build")] + [root]
    ignore = sorted(set(ignore), key=len, reverse=True)
    bad = 0
    for n in names:
        pa, pb = os.path.join(a, n), os.path.join(b, n)
        if not (os.path.exists(pa) and os.path.exists(pb)):
            print("only in one: %s" % n)
            bad += 1
            continue
        # drel-trace's drawings of fixed traces: byte for byte.
        keep = (lambda t, _: t) if n.endswith(".svg") else mask
        with open(pa, errors="replace") as f:
            ta = keep(f.read(), ignore)
        with open(pb, errors="replace") as f:
            tb = keep(f.read(), ignore)
        if ta != tb:
            bad += 1
            la, lb = ta.splitlines(), tb.splitlines()
            print("differs: %s" % n)
            for i in range(max(len(la), len(lb))):
                x = la[i] if i < len(la) else "<none>"
                y = lb[i] if i < len(lb) else "<none>"
                if x != y:
                    print("  line %d:\n  - %s\n  + %s" % (i + 1, x[:400], y[:400]))
                    break
    print("%d of %d outputs differ" % (bad, len(names)))
    return 1 if bad else 0


def main(argv):
    if len(argv) == 3 and argv[0] == "record":
        return record(argv[1], argv[2])
    if len(argv) == 3 and argv[0] == "compare":
        return compare(argv[1], argv[2])
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
