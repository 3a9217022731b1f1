#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The real programs on the virtual clock, through drel-vtime: a small C
program per family of calls against quelmo, with the exact virtual times
each step took; gbn.py in Python through quelmo, brisko, olvek and the
relay, its file delivered whole; the same run repeated, alone and beside
busy loops, byte for byte; the refusals; a sender rerun alone on the
datagrams kept from its run.

    test_vtime.py DREL_VTIME RECEIVERS_DIR RELAY PROBE PROBE_FORTIFY PROBE_STATIC GBN [GROUP]
"""

import os
import subprocess
import sys
import tempfile

VTIME, RECEIVERS, RELAY, PROBE, FORTIFY, STATIC, GBN = sys.argv[1:8]
GROUP = sys.argv[8] if len(sys.argv) > 8 else "all"
PY = sys.executable
COST = 1000  # the default virtual cost of one handled call, in ns
LAT = 20000  # the default latency, in ns
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)


def run(out, receiver, sender, *opts, relay=None, timeout=120):
    cmd = [VTIME, "-o", out, *opts, "--", *receiver]
    if relay:
        cmd += ["--", *relay]
    cmd += ["--", *sender]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    return p


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def quelmo(port=9001, own=9000):
    return [os.path.join(RECEIVERS, "quelmo"), "127.0.0.1", str(port), str(own)]


def families():
    # Each family's program sends a SYN to quelmo and reads the answer with
    # its calls. The answer comes after the send's cost, the latency, the
    # receiver's own calls and the latency back: exact, and the same for
    # every family that sends and waits alike.
    answer = "answer type 2 seq 100 after"
    rows = [
        # family, program, expected lines (a prefix, then exact figures)
        ("send", PROBE, None),
        ("write", PROBE, None),
        ("sendmsg", PROBE, None),
        ("recvfrom", PROBE, None),
        ("recvmsg", PROBE, None),
        ("read", PROBE, None),
        ("poll", PROBE, None),
        ("ppoll", PROBE, None),
        ("select", PROBE, None),
        ("pselect", PROBE, None),
        ("epoll", PROBE, None),
        # The first wait's figures count its calls: setsockopt, recv and the
        # clock read; fcntl twice, recv and the clock; ioctl, recv and the clock.
        ("rcvtimeo", PROBE, f"recv -1 EAGAIN after {50000000 + 3 * COST} ns"),
        ("fcntl", PROBE, f"recv -1 EAGAIN after {4 * COST} ns"),
        ("ioctl", PROBE, f"recv -1 EAGAIN after {3 * COST} ns"),
        ("recvfrom", FORTIFY, None),
        ("read", FORTIFY, None),
        ("poll", FORTIFY, None),
    ]
    fortified = read(FORTIFY, "rb")
    for sym in (b"__recvfrom_chk", b"__read_chk", b"__poll_chk"):
        if sym not in fortified:
            fail(f"the fortified probe does not call {sym.decode()}: the _chk family goes untested")
    times = {}
    with tempfile.TemporaryDirectory() as tmp:
        for fam, prog, first in rows:
            out = os.path.join(tmp, fam + os.path.basename(prog))
            p = run(out, quelmo(), [prog, fam, "9000", "9001"])
            if p.returncode != 0:
                fail(f"{fam} ({os.path.basename(prog)}): exit {p.returncode}: {p.stderr.strip()}")
                continue
            lines = read(os.path.join(out, "sender.stdout")).splitlines()
            if first is not None:
                if not lines or lines[0] != first:
                    fail(f"{fam}: first line {lines[:1]}, wanted {first!r}")
                lines = lines[1:]
            if len(lines) != 1 or not lines[0].startswith(answer):
                fail(f"{fam}: {lines}")
                continue
            times[(fam, prog)] = int(lines[0].split()[-2])
            trace = read(os.path.join(out, "receiver.stdout"))
            if "r syn seq 100" not in trace or "s ack seq 100" not in trace:
                fail(f"{fam}: quelmo's trace does not show the SYN and its answer:\n{trace}")
    # Every answer waited two latencies and a few calls' cost, never more.
    for key, t in times.items():
        if not 2 * LAT < t < 2 * LAT + 40 * COST:
            fail(f"{key[0]}: answer after {t} ns, not two latencies and a few calls")
    print(f"families: {len(times)} of {len(rows)} answered; times {sorted(set(times.values()))}")


def clocks():
    with tempfile.TemporaryDirectory() as tmp:
        p = run(tmp, quelmo(), [PROBE, "sleep", "9000", "9001"])
        got = read(os.path.join(tmp, "sender.stdout")).strip()
        # Each sleep takes its time, plus the cost of its call and of the clock
        # read after it; clock_nanosleep's absolute end is exact to the ns.
        want = (f"nanosleep {10000000 + 2 * COST} usleep {20000000 + 2 * COST} "
                f"sleep {1000000000 + 2 * COST} clock_nanosleep {2000000000 + 2 * COST} "
                f"select {5000000 + 2 * COST}")
        if p.returncode != 0 or got != want:
            fail(f"sleep: exit {p.returncode}, {got!r}, wanted {want!r}: {p.stderr}")
        p = run(tmp, quelmo(), [PROBE, "clock", "9000", "9001"], "--epoch", "1800000000")
        got = read(os.path.join(tmp, "sender.stdout")).split()
        if p.returncode != 0 or got[1] != "1800000000" or not got[3].startswith("1800000000.") \
                or not got[5].startswith("1800000000.") or not got[7].startswith("1000."):
            fail(f"clock: exit {p.returncode}, {got}")


def transfers():
    # gbn.py in Python through each receiver and through the relay.
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "file")
        with open(data, "wb") as f:
            f.write(os.urandom(300000))
        cases = [
            ("quelmo", quelmo(), None, 9000),
            ("brisko", [os.path.join(RECEIVERS, "brisko"), "127.0.0.1", "9001", "9000"], None, 9000),
            ("olvek", [os.path.join(RECEIVERS, "olvek"), "127.0.0.1", "9001", "9000", "20"], None, 9000),
            ("relay", quelmo(9002),
             [RELAY, "--seed", "3", "--data-loss", "10", "--data-reorder", "5", "9003", "9002",
              "127.0.0.1", "9000"], 9003),
        ]
        for name, rx, relay, port in cases:
            out = os.path.join(tmp, name)
            p = run(out, rx, [PY, GBN, "127.0.0.1", str(port), "9001", data], relay=relay)
            if p.returncode != 0:
                fail(f"gbn.py via {name}: exit {p.returncode}: {p.stderr.strip()}")
                continue
            if read(os.path.join(out, "outputFile"), "rb") != read(data, "rb"):
                fail(f"gbn.py via {name}: outputFile differs from the file")
            if "sender exit 0" not in read(os.path.join(out, "result")):
                fail(f"gbn.py via {name}: {read(os.path.join(out, 'result'))}")


def determinism():
    # One case, run alone and then beside busy loops: the same bytes.
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "file")
        with open(data, "wb") as f:
            f.write(os.urandom(200000))
        rx = [os.path.join(RECEIVERS, "brisko"), "127.0.0.1", "9002", "9000"]
        relay = [RELAY, "--seed", "9", "--data-loss", "15", "--ack-reorder", "10", "9003", "9002",
                 "127.0.0.1", "9000"]
        senders = [("python", [PY, GBN, "127.0.0.1", "9003", "9001", data]),
                   ("c", [PROBE, "poll", "9003", "9001"])]
        files = ["receiver.stdout", "relay.stdout", "sender.stdout", "sender.stderr",
                 "outputFile", "result"]
        for name, sender in senders:
            first = None
            for k in range(3):
                busy = []
                if k > 0:
                    busy = [subprocess.Popen([PY, "-c", "while True: pass"]) for _ in range(4)]
                try:
                    out = os.path.join(tmp, f"{name}{k}")
                    p = run(out, rx, sender, relay=relay)
                finally:
                    for b in busy:
                        b.kill()
                        b.wait()
                if p.returncode != 0:
                    fail(f"determinism {name} run {k}: exit {p.returncode}: {p.stderr.strip()}")
                    break
                got = [read(os.path.join(out, f), "rb") for f in files]
                if first is None:
                    first = got
                for f, a, b in zip(files, first, got):
                    if a != b:
                        fail(f"determinism {name}: {f} of run {k} differs from run 0")


def refusals():
    with tempfile.TemporaryDirectory() as tmp:
        rows = [
            ("raw-syscall", PROBE, [], 2, "cannot run in virtual time: a raw syscall"),
            ("timed-futex", PROBE, [], 2, "cannot run in virtual time: pthread_cond_timedwait"),
            ("spin", PROBE, ["--watchdog", "2"], 2, "without a call on the clock or the network"),
            ("stall", PROBE, [], 3, "stalled at 0.000"),
        ]
        if STATIC:
            rows.append(("send", STATIC, [], 2, "is a static binary"))
        else:
            print("static binary: not built (the toolchain cannot link one, or under the "
                  "sanitizers); that refusal is left out")
        for fam, prog, opts, code, words in rows:
            out = os.path.join(tmp, fam)
            p = run(out, quelmo(), [prog, fam, "9000", "9001"], *opts)
            if p.returncode != code or words not in p.stderr:
                fail(f"refusal {fam}: exit {p.returncode} (wanted {code}), stderr {p.stderr!r}")


def replay():
    # The sender's inputs kept, then the sender alone against them: the same output.
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "file")
        with open(data, "wb") as f:
            f.write(os.urandom(50000))
        kept = os.path.join(tmp, "inputs")
        a = os.path.join(tmp, "a")
        p = run(a, [os.path.join(RECEIVERS, "olvek"), "127.0.0.1", "9001", "9000", "30"],
                [PY, GBN, "127.0.0.1", "9000", "9001", data], "--keep-inputs", kept)
        if p.returncode != 0:
            fail(f"replay: first run: {p.stderr}")
            return
        b = os.path.join(tmp, "b")
        q = subprocess.run([VTIME, "-o", b, "--replay", kept, "--", PY, GBN, "127.0.0.1", "9000",
                            "9001", data], capture_output=True, text=True, timeout=120)
        if q.returncode != 0:
            fail(f"replay: rerun: exit {q.returncode}: {q.stderr}")
            return
        ra, rb = read(os.path.join(a, "result")), read(os.path.join(b, "result"))
        if ra.split("\n")[1] != rb.split("\n")[1]:
            fail(f"replay: ends differ:\n{ra}\n{rb}")
        if read(os.path.join(a, "sender.stdout")) != read(os.path.join(b, "sender.stdout")):
            fail("replay: the sender's output differs")


GROUPS = {"families": families, "clocks": clocks, "transfers": transfers,
          "determinism": determinism, "refusals": refusals, "replay": replay}
for name, fn in GROUPS.items():
    if GROUP in ("all", name):
        fn()
if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("ok")
