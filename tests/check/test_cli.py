#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""drel-check's command line and reports, from the real program.

    test_cli.py DREL_CHECK VERSION

A bad command line exits 64, and a sender that cannot be started or a
receiver that cannot be found exits 2, each with its message; --list names
every scenario with its tier; --only picks by regex; the table, --json and
--junit say the same of one run, and "-" writes a report to standard
output; --keep keeps each scenario's files and the default leaves nothing
behind; the placeholders are replaced inside words; the JSON's figures are
those of the kept traces; --seed repeats the relay's decisions and brisko's
draws, which are the C library's from the pinned clock; a progress
line shows on a terminal only; output that cannot be written is reported
and never passes for success.
"""

import ctypes
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from checklib import HARD, REQUIRED, SENDER_ARGS, Checks, gbn, run, table

SMALL = "^(empty-file|one-byte)$"


def bad_command_lines(check, tool):
    ok = [sys.executable, "-c", "pass"]
    cases = [
        ["--no-such-option", "--"] + ok,
        ["-j"],
        ["-j", "0", "--"] + ok,
        ["-j", "two", "--"] + ok,
        ["--jobs", "-3", "--"] + ok,
        ["--seed", "x", "--"] + ok,
        ["--time-scale", "0", "--"] + ok,
        ["--time-scale", "fast", "--"] + ok,
        ["--only", "(", "--"] + ok,
        ["--only", "^no-such-scenario$", "--"] + ok,
        ["--json"],
        ["--scenarios"],
        ["--scenarios", "", "--"] + ok,
        ["--explore", "0", "--"] + ok,
        ["--explore", "ten", "--"] + ok,
        ["--explore", "5", "--only", "x", "--"] + ok,
        ["--explore", "5", "--case", "1", "--"] + ok,
        ["--explore-from", "3", "--"] + ok,       # without --explore
        ["--shrink-runs", "2", "--"] + ok,
        ["--explore", "5", "--shrink-runs", "65", "--"] + ok,
        ["--explore", "5", "--explore-time", "0", "--"] + ok,
        ["--case", "x", "--"] + ok,
        ["--case", "12:q", "--"] + ok,
        ["--case", "12", "--all", "--"] + ok,
        [],                        # no sender
        ["--"],                    # an empty sender
    ]
    for args in cases:
        done = run([tool] + args, timeout=30)
        check("%s: exit 64, not %d" % (args, done.returncode), done.returncode == 64)
        check("%s: a message on stderr" % args, "drel-check" in done.stderr)
        check("%s: nothing on stdout" % args, done.stdout == "")


def help_and_version(check, tool, version):
    for flag in ("-h", "--help"):
        done = run([tool, flag], timeout=30)
        check("%s: exit 0" % flag, done.returncode == 0)
        check("%s: usage on stdout" % flag, "drel-check" in done.stdout and "--only" in done.stdout)
    done = run([tool, "--version"], timeout=30)
    check("--version: exit 0 and %s, got %r" % (version, done.stdout),
          done.returncode == 0 and version in done.stdout)


def listing(check, tool):
    done = run([tool, "--list"], timeout=30)
    check("--list: exit 0", done.returncode == 0)
    found = []
    for line in done.stdout.splitlines():
        words = line.split()
        if words and words[0] in REQUIRED + HARD:
            found.append(words[0])
            tier = "required" if words[0] in REQUIRED else "hard"
            check("--list: %s is %s: %r" % (words[0], tier, line),
                  len(words) > 2 and words[1] == tier)
    check("--list: every scenario once, in order: %s" % found, found == REQUIRED + HARD)


def unrunnable(check, tool):
    with tempfile.TemporaryDirectory(prefix="check-cli-") as work:
        missing = os.path.join(work, "no-such-sender")
        plain = os.path.join(work, "not-executable")
        with open(plain, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        for sender in (missing, plain):
            done = run([tool, "--only", "^one-byte$", "--", sender] + SENDER_ARGS, timeout=60)
            check("%s: exit 2, not %d" % (sender, done.returncode), done.returncode == 2)
            check("%s: 'drel-check: cannot run %s: ' on stderr, got %r" % (sender, sender, done.stderr),
                  "drel-check: cannot run %s: " % sender in done.stderr)


def no_receiver(check, tool):
    """A copy of the tool with no receiver beside it or on PATH cannot set
    a scenario up: exit 2, and the reason."""
    with tempfile.TemporaryDirectory(prefix="check-cli-") as work:
        # Deep enough that the build tree's places for the receivers
        # (../../receivers beside the tool) are inside work, and empty.
        bin_dir, empty = os.path.join(work, "a", "tools", "check"), os.path.join(work, "empty")
        os.makedirs(bin_dir)
        os.mkdir(empty)
        alone = os.path.join(bin_dir, "drel-check")
        shutil.copy(tool, alone)
        done = run([alone, "--only", "^one-byte$", "--"] + gbn(),
                   env=dict(os.environ, PATH=empty), timeout=60)
        check("no quelmo: exit 2, not %d" % done.returncode, done.returncode == 2)
        check("no quelmo: named on stderr: %r" % done.stderr,
              "drel-check" in done.stderr and "quelmo" in done.stderr)


def reports_agree(check, tool):
    """One run with one pass and one failure, read three ways."""
    with tempfile.TemporaryDirectory(prefix="check-cli-") as work:
        js, ju = os.path.join(work, "r.json"), os.path.join(work, "r.xml")
        done = run([tool, "--only", SMALL, "--json", js, "--junit", ju, "--"]
                   + gbn("wrong-bytes"))
        check("one failure: exit 1, not %d" % done.returncode, done.returncode == 1)
        rows, other = table(done.stdout)
        check("no progress line through a pipe", "\r" not in done.stdout)
        want = [("empty-file", "required", "pass"), ("one-byte", "required", "fail")]
        check("table rows %s" % rows, [(r["name"], r["tier"], r["verdict"]) for r in rows] == want)
        check("table: the rows and one summary line below the header: %r" % other,
              len(other) == 1 and "1 passed" in other[0] and "1 failed" in other[0])
        if len(rows) == 2:
            check("table: one-byte's reason %r" % rows[1]["reasons"],
                  rows[1]["reasons"][:1] and rows[1]["reasons"][0].startswith("output differs"))
        try:
            with open(js) as f:
                report = json.load(f)
        except (OSError, ValueError) as e:
            check("--json: %s" % e, False)
            report = {}
        scen = report.get("scenarios", [])
        check("--json: tool and version", report.get("tool") == "drel-check"
              and isinstance(report.get("version"), str))
        check("--json: the sender's words %r" % report.get("sender"),
              report.get("sender") == gbn("wrong-bytes"))
        check("--json: passed 1, failed 1", report.get("passed") == 1 and report.get("failed") == 1)
        check("--json: same rows as the table",
              [(s.get("name"), s.get("tier"), s.get("verdict"), s.get("reasons")) for s in scen]
              == [(r["name"], r["tier"], r["verdict"], r["reasons"]) for r in rows])
        for s in scen:
            for key in ("seconds", "goodput"):
                check("--json: %s %s is a number" % (s.get("name"), key),
                      isinstance(s.get(key), (int, float)) and s[key] >= 0)
            for key in ("datagrams", "retransmissions", "unanswered", "acks_lost"):
                check("--json: %s %s is a count" % (s.get("name"), key),
                      isinstance(s.get(key), int) and s[key] >= 0)
            # SYN, the empty segment, the file's one chunk if any, and a FIN:
            # the receiver read at least that many.
            check("--json: %s read %r datagrams" % (s.get("name"), s.get("datagrams")),
                  s.get("datagrams", 0) >= 3)
        try:
            suite = ET.parse(ju).getroot()
        except (OSError, ET.ParseError) as e:
            check("--junit: %s" % e, False)
            return
        check("--junit: a testsuite named drel-check",
              suite.tag == "testsuite" and suite.get("name") == "drel-check")
        check("--junit: tests=2 failures=1", suite.get("tests") == "2" and suite.get("failures") == "1")
        cases = suite.findall("testcase")
        check("--junit: two testcases", [c.get("name") for c in cases] == ["empty-file", "one-byte"])
        for case, s in zip(cases, scen):
            check("--junit: %s's class" % s["name"], case.get("classname") == "drel-check.required")
            try:
                float(case.get("time"))
            except (TypeError, ValueError):
                check("--junit: %s's time %r" % (s["name"], case.get("time")), False)
            failures = case.findall("failure")
            if s["verdict"] == "pass":
                check("--junit: %s has no failure" % s["name"], failures == [])
            else:
                check("--junit: %s has one failure with its reasons" % s["name"],
                      len(failures) == 1 and all(r in (failures[0].get("message") or "")
                                                 for r in s["reasons"]))


def to_stdout(check, tool):
    """- as a report's FILE is standard output: with -q, the report alone."""
    for flag, parse in (("--json", json.loads), ("--junit", ET.fromstring)):
        done = run([tool, "-q", flag, "-", "--only", "^empty-file$", "--"] + gbn())
        check("%s -: exit 0, not %d" % (flag, done.returncode), done.returncode == 0)
        try:
            parsed = parse(done.stdout)
        except (ValueError, ET.ParseError) as e:
            check("%s -: %s in %r" % (flag, e, done.stdout[:300]), False)
            continue
        names = ([s.get("name") for s in parsed.get("scenarios", [])] if flag == "--json"
                 else [c.get("name") for c in parsed.iter("testcase")])
        check("%s -: the one scenario, got %s" % (flag, names), names == ["empty-file"])


def only_and_keep(check, tool):
    """--keep keeps each scenario's files; the placeholders are replaced in
    the middle of words; without --keep nothing stays in TMPDIR."""
    with tempfile.TemporaryDirectory(prefix="check-cli-") as work:
        keep, tmp = os.path.join(work, "kept"), os.path.join(work, "tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        # The sender echoes its placeholders, wrapped in other text, to its
        # standard error before it runs gbn.py.
        shell = ('echo "h<{host}> p<{port}> l<{lport}> f<{file}>" >&2; exec "$@"')
        sender = ["sh", "-c", shell, "sh"] + gbn()
        done = run([tool, "--only", "^(one-byte|relay-loss)$", "--keep", keep, "--"] + sender,
                   env=env)
        check("--keep: exit 0, not %d" % done.returncode, done.returncode == 0)
        rows, _ = table(done.stdout)
        check("--only: the two rows %s" % rows,
              [r["name"] for r in rows] == ["one-byte", "relay-loss"])
        for name in ("one-byte", "relay-loss"):
            d = os.path.join(keep, name)
            names = ["file", "outputFile", "receiver.trace", "sender.stdout", "sender.stderr"]
            if name == "relay-loss":
                names.append("relay.trace")
            for n in names:
                check("--keep: %s/%s kept" % (name, n), os.path.isfile(os.path.join(d, n)))
            try:
                with open(os.path.join(d, "file"), "rb") as a, open(os.path.join(d, "outputFile"), "rb") as b:
                    sent, got = a.read(), b.read()
                check("--keep: %s's outputFile is its file" % name, sent == got)
                check("--keep: one-byte's file is one byte", name != "one-byte" or len(sent) == 1)
                with open(os.path.join(d, "receiver.trace")) as f:
                    trace = f.read()
                check("--keep: %s's receiver trace has the FIN" % name, " r fin seq " in trace)
                with open(os.path.join(d, "sender.stderr")) as f:
                    said = f.read().split()
            except OSError as e:
                check("--keep: %s: %s" % (name, e), False)
                continue
            words = dict(w.split("<", 1) for w in said[:4] if "<" in w)
            check("placeholders: %r" % said[:4], len(words) == 4 and words["h"] == "127.0.0.1>")
            if len(words) == 4:
                port, lport = words["p"].rstrip(">"), words["l"].rstrip(">")
                check("placeholders: ports %s %s" % (port, lport),
                      port.isdigit() and lport.isdigit() and port != lport
                      and 0 < int(port) < 65536 and 0 < int(lport) < 65536)
                path = words["f"].rstrip(">")
                check("placeholders: {file} %s is absolute" % path, os.path.isabs(path))
        # A relative DIR holds the same, and the sender still gets an
        # absolute {file}.
        done = run([tool, "-q", "--only", "^one-byte$", "--keep", "rel", "--"] + sender,
                   env=env, cwd=work)
        check("--keep rel: exit 0, not %d" % done.returncode, done.returncode == 0)
        check("--keep rel: one-byte's outputFile kept",
              os.path.isfile(os.path.join(work, "rel", "one-byte", "outputFile")))
        leftover = os.listdir(tmp)
        done = run([tool, "--only", "^one-byte$", "--"] + gbn(), env=env)
        check("without --keep: exit 0", done.returncode == 0)
        check("without --keep: TMPDIR left as it was: %s" % os.listdir(tmp),
              os.listdir(tmp) == leftover)


TRACE = re.compile(r"^ *-?\d+\.\d{4} ([srl]) (\S+) seq (\d+) win (\d+) len (-?\d+)$")


def figures_of(receiver_trace, relay_trace):
    """The figures, counted from the kept traces: datagrams read, data
    segments read again, datagrams without an answer, and acknowledgements
    withheld by the receiver or dropped by the relay."""
    reads = data = unanswered = withheld = 0
    seen, pending, state, fin = set(), False, "wait", None
    for line in receiver_trace.splitlines():
        m = TRACE.match(line)
        if not m:
            continue
        d, kind, seq, length = m.group(1), m.group(2), int(m.group(3)), int(m.group(5))
        if d == "r":
            unanswered += pending
            reads, pending, fin = reads + 1, True, None
            if length < 12:
                continue
            if state == "wait" and kind == "syn":
                state = "open"
            elif kind == "fin":
                fin = seq
            elif state == "open" and kind != "syn":
                data += 1
                seen.add(seq)
            continue
        pending = False
        withheld += d == "l"
        if kind == "ack" and fin == seq:
            state = "closed"
        fin = None
    dropped = sum(1 for line in relay_trace.splitlines()
                  if line.split()[1:3] == ["<", "ack"] and " dropped" in line)
    return {"datagrams": reads, "retransmissions": data - len(seen),
            "unanswered": unanswered + pending, "acks_lost": withheld + dropped}


def figures(check, tool):
    """The JSON's figures are those of the kept traces, in scenarios where
    each one is above 0: acknowledgements withheld (olvek), data segments
    lost and sent again (relay-loss), an acknowledgement dropped by the
    relay (handshake-ack-lost)."""
    with tempfile.TemporaryDirectory(prefix="check-cli-") as work:
        keep, js = os.path.join(work, "kept"), os.path.join(work, "r.json")
        names = ["olvek-90", "relay-loss", "handshake-ack-lost"]
        done = run([tool, "-q", "--all", "--only", "^(%s)$" % "|".join(names), "--keep", keep,
                    "--json", js, "--"] + gbn())
        check("figures: exit 0, not %d" % done.returncode, done.returncode == 0)
        try:
            with open(js) as f:
                report = {s["name"]: s for s in json.load(f)["scenarios"]}
            traces = {}
            for name in names:
                with open(os.path.join(keep, name, "receiver.trace")) as f:
                    rx = f.read()
                tx = ""
                relay = os.path.join(keep, name, "relay.trace")
                if os.path.exists(relay):
                    with open(relay) as f:
                        tx = f.read()
                traces[name] = figures_of(rx, tx)
        except (OSError, ValueError, KeyError) as e:
            check("figures: %s" % e, False)
            return
        for name in names:
            got = {k: report[name].get(k) for k in traces[name]}
            check("figures of %s: %s, counted %s" % (name, got, traces[name]), got == traces[name])
        check("figures: olvek-90 withheld some", traces["olvek-90"]["acks_lost"] > 0)
        check("figures: relay-loss sent again", traces["relay-loss"]["retransmissions"] > 0)
        check("figures: handshake-ack-lost lost one", traces["handshake-ack-lost"]["acks_lost"] == 1)
        for name in names:
            r = report[name]
            check("figures: %s goodput is size / seconds" % name,
                  r["seconds"] > 0 and abs(r["goodput"] * r["seconds"] - os.path.getsize(
                      os.path.join(keep, name, "file"))) < 0.01 * r["goodput"] * r["seconds"] + 1)


def seeds(check, tool):
    """--seed fixes the relay's decisions: each direction draws the same
    values for its n-th datagram whenever that datagram comes, so the fates
    of the first data datagrams repeat with the same seed and change with
    another. The file sent is the same in every run."""
    with tempfile.TemporaryDirectory(prefix="check-cli-") as work:
        fates, files = [], []
        for n, seed in enumerate(("5", "5", "6")):
            keep = os.path.join(work, "kept%d" % n)
            done = run([tool, "-q", "--seed", seed, "--only", "^relay-loss$", "--keep", keep,
                        "--"] + gbn())
            check("--seed %s: exit 0, not %d" % (seed, done.returncode), done.returncode == 0)
            try:
                with open(os.path.join(keep, "relay-loss", "relay.trace")) as f:
                    lines = [l.split() for l in f]
                with open(os.path.join(keep, "relay-loss", "file"), "rb") as f:
                    files.append(f.read())
            except OSError as e:
                check("--seed %s: %s" % (seed, e), False)
                return
            # The words after "len N": the datagram's fate.
            fates.append([l[9:] for l in lines if len(l) > 9 and l[1] == ">"][:200])
        check("--seed: 200 data datagrams' fates, some dropped",
              len(fates[0]) == 200 and ["dropped", "(loss)"] in fates[0])
        check("--seed 5 twice: the same fates", fates[0] == fates[1])
        check("--seed 5 and 6: other fates", fates[0] != fates[2])
        check("--seed: the same file each time", files[0] == files[1] == files[2] and files[0])


def brisko_windows(trace):
    """The window of each datagram brisko read, from its answer; None for
    one that got none."""
    windows = []
    for line in trace.splitlines():
        m = TRACE.match(line)
        if not m:
            continue
        if m.group(1) == "r":
            windows.append(None)
        elif m.group(2) == "ack" and windows and windows[-1] is None:
            windows[-1] = int(m.group(4))
    return windows


def drawn_windows(clock, n):
    """brisko's first n windows when its clock starts at clock: the C
    library's own generator, seeded as brisko seeds it."""
    libc = ctypes.CDLL(None)
    libc.srandom(ctypes.c_uint(clock))
    return [int(libc.rand() * 128.0 / 2147483648.0) + 1 for _ in range(n)]


def pinned_clock(check, tool):
    """brisko starts at a clock that follows from --seed: run twice with one
    seed it draws the same windows for the same datagrams, those of the C
    library's generator seeded with that clock, and another seed draws
    others. Without libfaketime it says so once and runs unpinned."""
    with tempfile.TemporaryDirectory(prefix="check-cli-") as work:
        runs = []
        for n, seed in enumerate(("5", "5", "6")):
            keep, js = os.path.join(work, "kept%d" % n), os.path.join(work, "r%d.json" % n)
            done = run([tool, "-q", "--seed", seed, "--only", "^brisko$", "--keep", keep, "--json", js,
                        "--"] + gbn())
            check("pinned --seed %s: exit 0, not %d" % (seed, done.returncode), done.returncode == 0)
            try:
                with open(os.path.join(keep, "brisko", "receiver.trace")) as f:
                    windows = brisko_windows(f.read())
                with open(js) as f:
                    clock = json.load(f)["scenarios"][0]["clock"]
            except (OSError, ValueError, KeyError, IndexError) as e:
                check("pinned --seed %s: %s" % (seed, e), False)
                return
            check("pinned --seed %s: a clock %r and 1000 datagrams read" % (seed, clock),
                  isinstance(clock, int) and len(windows) > 1000)
            if not isinstance(clock, int):
                return
            runs.append((clock, windows))
        for (clock, windows), seed in zip(runs, ("5", "5", "6")):
            drawn = drawn_windows(clock, len(windows))
            wrong = [i for i, w in enumerate(windows) if w is not None and w != drawn[i]]
            check("pinned --seed %s: every answer's window is rand()'s from clock %d; not at %s"
                  % (seed, clock, wrong[:5]), wrong == [])
        check("pinned: one seed, one clock", runs[0][0] == runs[1][0])
        check("pinned: another seed, another clock and other windows",
              runs[2][0] != runs[0][0] and drawn_windows(runs[2][0], 20) != drawn_windows(runs[0][0], 20))

        env = dict(os.environ, DREL_CHECK_FAKETIME=os.path.join(work, "no-libfaketime.so"))
        done = run([tool, "-q", "--json", "-", "--only", "^(brisko|olvek-30)$", "--"] + gbn(), env=env)
        check("unpinned: exit 0, not %d" % done.returncode, done.returncode == 0)
        check("unpinned: said once: %r" % done.stderr, done.stderr.count("libfaketime not found") == 1)
        try:
            clocks = [s["clock"] for s in json.loads(done.stdout)["scenarios"]]
        except (ValueError, KeyError) as e:
            check("unpinned: %s" % e, False)
            return
        check("unpinned: no clock in the report: %r" % clocks, clocks == [None, None])


def processes_with(marker):
    """The pids whose command line holds marker."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def stopped(check, tool):
    """A sender that never exits is stopped at the scenario's limit times
    --time-scale (one-byte's 30 s times 0.2), fails "stalled", and is gone
    when drel-check is."""
    # 6 s: a byte through the Python sender, interpreter start included,
    # takes well under a second even on a machine four times oversubscribed,
    # and the limit must pass only once the FIN has been answered.
    # A give-up time no other process has in its command line, not even
    # this test run in another build at the same time.
    marker = "7.%06d" % os.getpid()
    done = run([tool, "--time-scale", "0.2", "--json", "-", "-q", "--only", "^one-byte$", "--"]
               + gbn("no-exit", give_up=marker))
    check("no-exit: exit 1, not %d" % done.returncode, done.returncode == 1)
    try:
        (r,) = json.loads(done.stdout)["scenarios"]
    except ValueError as e:
        check("no-exit: %s" % e, False)
        return
    check("no-exit: stalled after its FIN: %r" % r["reasons"],
          r["reasons"][:1] == ["stalled: its fin taken and answered, it did not exit within the 6 s limit"])
    check("no-exit: stopped after 6 s, well before the unscaled 30: %r" % r["seconds"],
          6 <= r["seconds"] < 20)
    check("no-exit: no sender left running", processes_with(marker) == [])


def progress(check, tool):
    """On a terminal a progress line is redrawn while scenarios run, and
    the table follows as without one; through a pipe there is none (the
    other tests read the table from a pipe, line by line)."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([tool, "--only", SMALL, "--"] + gbn(), stdout=slave,
                                stderr=subprocess.PIPE)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other side closed
                break
            if not chunk:
                break
            out += chunk
        proc.wait(120)
    finally:
        os.close(master)
    text = out.decode("utf-8", "replace").replace("\r\n", "\n")
    check("terminal: exit 0, not %d" % proc.returncode, proc.returncode == 0)
    check("terminal: a line redrawn with \\r: %r" % text[:200], "\r" in text)
    rows, _ = table(text[text.rfind("\r") + 1:].lstrip("\x1b[K"))
    check("terminal: the table after the progress line: %r" % text[-600:],
          [r["name"] for r in rows] == ["empty-file", "one-byte"])


def unwritable(check, tool):
    """Output that cannot be written: stated on stderr, never exit 0."""
    for args in (["--json", "/dev/full"], ["--junit", "/dev/full"], ["--html", "/dev/full"],
                 ["--json", "/no/such/dir/r.json"]):
        done = run([tool, "-q", "--only", "^empty-file$"] + args + ["--"] + gbn())
        check("%s: not exit 0" % args, done.returncode != 0)
        check("%s: said on stderr: %r" % (args, done.stderr), "drel-check" in done.stderr)
    # The table itself to a full standard output; -q writes no table, so
    # then a full standard output does not matter.
    for quiet, want in (([], "fail"), (["-q"], "pass")):
        with open("/dev/full", "w") as full:
            done = run([tool] + quiet + ["--only", "^empty-file$", "--"] + gbn(), stdout=full)
        if want == "fail":
            check("table to /dev/full: not exit 0", done.returncode != 0)
            check("table to /dev/full: said on stderr: %r" % done.stderr, "drel-check" in done.stderr)
        else:
            check("-q to /dev/full: exit 0, not %d: %r" % (done.returncode, done.stderr),
                  done.returncode == 0)


def main():
    tool, version = os.path.abspath(sys.argv[1]), sys.argv[2]
    check = Checks()
    bad_command_lines(check, tool)
    help_and_version(check, tool, version)
    listing(check, tool)
    unrunnable(check, tool)
    no_receiver(check, tool)
    reports_agree(check, tool)
    to_stdout(check, tool)
    only_and_keep(check, tool)
    figures(check, tool)
    progress(check, tool)
    seeds(check, tool)
    pinned_clock(check, tool)
    stopped(check, tool)
    unwritable(check, tool)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
