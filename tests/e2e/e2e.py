#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end transfers: drel-send through the real receivers on 127.0.0.1.

Every case runs the real programs over real UDP sockets in a temporary
directory of its own, with ports the OS picked, and kills what it started.
A transfer is judged by the file the receiver wrote, compared byte for byte
with the source, and by both traces: the sender's obeys the window rule and
numbers its segments and its FIN as the receiver's trace shows them.

    e2e.py --list
    e2e.py --send drel-send --quelmo quelmo --brisko brisko --olvek olvek CASE
"""

import argparse
import ctypes
import ctypes.util
import errno
import os
import random
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import udp_table  # noqa: E402
from ports import free_ports  # noqa: E402

DAT, ACK, SYN, FIN, RST = 1, 2, 3, 4, 5
WRAP = 1 << 32

TRACE = re.compile(r"^ -?\d+\.\d{4} ([srl]) (dat|ack|syn|fin|rst|\?\?\?) "
                   r"seq (\d+) win (\d+) len (-?\d+)$")
SUMMARY = re.compile(r"^drel-send: (\d+) bytes, (\d+) segments, (\d+) retransmissions, "
                     r"(\d+\.\d{3}) s, (\d+\.\d{2}) MB/s$")
CONSUME = re.compile(r"^consume: (\d+) bytes$")

RUN_LIMIT = 40      # seconds any one program may run
PROGRAMS = {}       # name -> path, from the command line

# The receivers' generator: srandom seeded with the start time, then rand.
try:
    LIBC = ctypes.CDLL("libc.so.6")
except OSError:  # not glibc: ask for it by name (slower: it runs a compiler)
    LIBC = ctypes.CDLL(ctypes.util.find_library("c"))
LIBC.srandom.argtypes = [ctypes.c_uint]
LIBC.rand.restype = ctypes.c_int


class Failure(Exception):
    pass


class PortTaken(Exception):
    """A port that was free when picked was taken before a program bound it:
    the case runs again on other ports."""


def check_bound(status, err):
    if status == 1 and err.startswith("bind: "):
        raise PortTaken(err.strip())


def check(cond, what):
    if not cond:
        raise Failure(what)


def diff32(a, b):
    """Signed distance from b to a, modulo 2^32."""
    d = (a - b) % WRAP
    return d - WRAP if d >= 1 << 31 else d


# ---- sockets and processes --------------------------------------------


def start_sender(work, args, stdin=None):
    """drel-send in the background, traced to sender.trace."""
    with open(os.path.join(work, "sender.trace"), "wb") as out:
        return subprocess.Popen([PROGRAMS["send"]] + [str(a) for a in args], stdin=stdin,
                                stdout=out, stderr=subprocess.PIPE)


def end_sender(sender):
    """Kills a sender that a failed case left running, and reaps it."""
    if sender.poll() is None:
        sender.kill()
        sender.wait()


def start_after_syns(work, sender, r, sport, rport, deadline, no_syns):
    """Starts receiver r once the sender, started first, has sent three
    SYNs into its closed port; no_syns says what it means when they never
    come."""
    trace = os.path.join(work, "sender.trace")
    while read_file(trace).count(" s syn ") < 3:
        check(sender.poll() is None, "sender ended before the receiver was up")
        check(time.monotonic() < deadline, no_syns)
        time.sleep(0.005)
    if not r.start(sport, rport):
        raise PortTaken("receiver could not bind %d" % rport)


def read_file(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def bound_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


class Receiver:
    """One receiver in a directory of its own, traced to receiver.trace."""

    def __init__(self, work, name, extra=()):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.name = name
        self.extra = [str(x) for x in extra]
        self.proc = None

    def start(self, peer_port, port):
        self.port = port
        self.peer_port = peer_port
        self.started = time.time()
        self.out = open(os.path.join(self.dir, "receiver.trace"), "wb")
        self.err = open(os.path.join(self.dir, "receiver.err"), "wb")
        self.proc = subprocess.Popen(
            [PROGRAMS[self.name], "127.0.0.1", str(peer_port), str(port)] + self.extra,
            cwd=self.dir, stdout=self.out, stderr=self.err)
        deadline = time.monotonic() + 10
        while not udp_table.port_bound(port):
            if self.proc.poll() is not None:
                return False  # lost the port to someone else: pick others
            check(time.monotonic() < deadline, "%s never bound its port" % self.name)
            time.sleep(0.005)
        self.up = time.time()
        return True

    def seeds(self):
        """The seeds it can have drawn from: its start time in whole seconds."""
        return range(int(self.started) - 1, int(self.up) + 2)

    def wait_for(self, pattern, limit=5.0):
        """Waits until a line of the trace matches; false when it never does."""
        deadline = time.monotonic() + limit
        rx = re.compile(pattern, re.M)
        while time.monotonic() < deadline:
            if rx.search(self.trace_text()):
                return True
            if self.proc.poll() is not None:
                return bool(rx.search(self.trace_text()))
            time.sleep(0.01)
        return False

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.err.close()
        return self.proc.returncode

    def trace_text(self):
        with open(os.path.join(self.dir, "receiver.trace"), "rb") as f:
            return f.read().decode("latin-1")

    def trace(self):
        return parse_trace(self.trace_text(), allow_consume=True)

    def stderr(self):
        with open(os.path.join(self.dir, "receiver.err"), "rb") as f:
            return f.read().decode("latin-1")

    def output(self):
        with open(os.path.join(self.dir, "outputFile"), "rb") as f:
            return f.read()


def start_pair(work, name, extra=()):
    """A receiver on fresh ports: (receiver, its port, the sender's port)."""
    for _ in range(5):
        rport, sport = free_ports(2)
        r = Receiver(work, name, extra)
        if r.start(sport, rport):
            return r, rport, sport
        r.stop()
    raise Failure("no free port pair for %s" % name)


def run_sender(work, args, stdin=None, limit=RUN_LIMIT, tag="sender"):
    """drel-send with args; its trace goes to a file. (status, stdout, stderr)."""
    out_path = os.path.join(work, tag + ".trace")
    with open(out_path, "wb") as out:
        p = subprocess.run([PROGRAMS["send"]] + [str(a) for a in args], stdout=out,
                           stderr=subprocess.PIPE, stdin=stdin, timeout=limit)
    with open(out_path, "rb") as f:
        stdout = f.read().decode("latin-1")
    stderr = p.stderr.decode("latin-1")
    check_bound(p.returncode, stderr)
    return p.returncode, stdout, stderr


# ---- traces -----------------------------------------------------------

def parse_trace(text, allow_consume=False):
    """Trace lines as (dir, type, seq, win, len); consume lines as ('c', n)."""
    lines = []
    for line in text.splitlines():
        m = TRACE.match(line)
        if m:
            lines.append((m.group(1), m.group(2), int(m.group(3)), int(m.group(4)),
                          int(m.group(5))))
            continue
        m = CONSUME.match(line)
        check(allow_consume and m, "not a trace line: %r" % line)
        lines.append(("c", int(m.group(1))))
    return lines


def check_window_rule(trace, window):
    """Every data segment with a payload lies from the receiver's last
    acknowledged number to that number plus its last window, and fewer than
    window above it. Empty ones are exempt: a probe after silence goes to
    the next fresh number wherever the window stood."""
    base = win = None
    for d, kind, seq, w, length in trace:
        if d == "r" and kind == "ack":
            if base is None or diff32(seq, base) >= 0:
                base, win = seq, w
        elif d == "s" and kind == "dat" and length > 12:
            check(base is not None, "data segment %d before the SYN's ACK" % seq)
            ahead = diff32(seq, base)
            check(0 <= ahead <= win, "segment %d outside window %d from %d" % (seq, win, base))
            check(ahead < window, "segment %d is %d ahead, -w is %d" % (seq, ahead, window))


def summary(stderr):
    lines = stderr.splitlines()
    check(len(lines) == 1, "sender stderr is not one line: %r" % stderr)
    m = SUMMARY.match(lines[0])
    check(m, "not a summary line: %r" % lines[0])
    return {"bytes": int(m.group(1)), "segments": int(m.group(2)),
            "retransmissions": int(m.group(3)), "seconds": float(m.group(4))}


def transfer(work, name, data, opts=(), extra=(), stdin_data=None):
    """One whole transfer, checked: returns (receiver, sender trace, summary)."""
    src = os.path.join(work, "source")
    with open(src, "wb") as f:
        f.write(data)
    r, rport, sport = start_pair(work, name, extra)
    try:
        if stdin_data is not None:
            rd, wr = os.pipe()
            def feed():
                with os.fdopen(wr, "wb") as w:
                    w.write(stdin_data)
            feeder = threading.Thread(target=feed)
            feeder.start()
            try:
                status, out, err = run_sender(work, list(opts) + ["127.0.0.1", rport, sport,
                                                                   "/dev/stdin"], stdin=rd)
            finally:
                os.close(rd)
                feeder.join()
        else:
            status, out, err = run_sender(work, list(opts) + ["127.0.0.1", rport, sport, src])
        check(status == 0, "sender exit %d: %s" % (status, err))
        check(r.wait_for(r" r fin "), "receiver never read the FIN")
    finally:
        rc = r.stop()
    check(rc is not None and rc < 0, "receiver ended by itself (%s): %s" % (rc, r.stderr()))
    check(r.output() == data, "outputFile differs from the source (%d bytes, want %d)"
          % (len(r.output()), len(data)))
    return r, parse_trace(out), summary(err)


SYN_NUMBERS = 64  # repeated SYNs count up this far, then repeat the last


def check_protocol(r, strace, stats, data, size=1012, window=128, isn=None, pipe=False):
    """What both traces must show of any successful transfer. From a file,
    every segment is whole but the last; from a pipe (pipe), a read that
    found the pipe drained goes out short, so segments carry at most size
    bytes each, in order."""
    segments = stats["segments"] if pipe else -(-len(data) // size)
    check(stats["bytes"] == len(data), "summary bytes %d" % stats["bytes"])
    check(stats["segments"] == segments, "summary segments %d, want %d"
          % (stats["segments"], segments))
    for d, kind, *_ in strace:
        check((d, kind) in {("s", "syn"), ("s", "dat"), ("s", "fin"), ("r", "ack")},
              "unexpected sender line %s %s" % (d, kind))
    sent = [t for t in strace if t[0] == "s"]
    check(sent[0][1] == "syn", "the first packet is not a SYN")
    syns = [t[2] for t in sent if t[1] == "syn"]
    first = syns[0]
    if isn is not None:
        check(first == isn, "first SYN carries %d, not -i %d" % (first, isn))
    check(syns == [(first + min(k, SYN_NUMBERS - 1)) % WRAP for k in range(len(syns))],
          "repeated SYNs do not count up: %s" % syns[:5])
    check_window_rule(strace, window)

    # The receiver opened at one of the SYNs. Every number a SYN carried is
    # an empty segment, and so is every probe; the file's segments come
    # after the last SYN's number, in order, one number each.
    rtrace = r.trace()
    opened = next(t[2] for t in rtrace if t[0] == "r" and t[1] == "syn")
    check(opened in syns, "receiver opened with %d, never sent" % opened)
    last_syn = diff32(syns[-1], first)
    dats = [t for t in sent if t[1] == "dat"]
    full = [t for t in dats if t[4] > 12]
    check(len(full) == segments + stats["retransmissions"],
          "%d data packets for %d segments and %d retransmissions"
          % (len(full), segments, stats["retransmissions"]))
    order = sorted({diff32(t[2], first) for t in full})
    check(len(order) == segments, "%d numbers carry data, want %d" % (len(order), segments))
    check(not order or order[0] > last_syn, "data at a SYN's number: %s" % order[:1])
    empty = {diff32(t[2], first) for t in dats if t[4] == 12}
    check(not empty & set(order), "numbers sent both empty and with data")
    if pipe:
        lengths = {diff32(t[2], first): t[4] - 12 for t in full}
        check(all(0 < n <= size for n in lengths.values()), "a segment beyond %d bytes" % size)
        check(sum(lengths.values()) == len(data), "segments carry %d bytes of %d"
              % (sum(lengths.values()), len(data)))
    for t in full if not pipe else ():
        k = order.index(diff32(t[2], first))
        check(t[4] == 12 + min(size, len(data) - k * size), "segment %d has len %d" % (t[2], t[4]))

    # Once everything is acknowledged, the FIN carries the next number; its
    # repetitions all carry it too, and the sender saw it acknowledged.
    consumed = [t[1] for t in rtrace if t[0] == "c"]
    fin = (opened + len(consumed)) % WRAP
    check(sum(1 for n in consumed if n > 0) == segments,
          "receiver consumed %d segments with data" % sum(1 for n in consumed if n > 0))
    i = next(i for i, t in enumerate(strace) if t[0] == "s" and t[1] == "fin")
    check(all(t[1] != "dat" for t in strace[i:]), "data after the FIN")
    check(all(t[2] == fin for t in strace[i:] if t[1] == "fin"), "FIN not at %d" % fin)
    check(any(t[0] == "r" and t[2] == fin for t in strace[i:]), "FIN's ACK never read")
    acked = [t[2] for t in strace[:i] if t[0] == "r"]
    check(acked and acked[-1] == fin, "FIN sent before %d was acknowledged" % fin)
    check(any(t[0] == "r" and t[1] == "fin" and t[2] == fin for t in rtrace),
          "receiver never read FIN %d" % fin)
    return opened


def replays(seeds, fits):
    """True when, for one of the seeds, fits(draw) holds, draw giving the
    values of rand() after srandom(seed) one by one."""
    for seed in seeds:
        LIBC.srandom(seed)
        if fits(LIBC.rand):
            return True
    return False


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


# ---- cases ------------------------------------------------------------

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


@case
def quelmo(work):
    data = random_bytes(300_000, 1)
    r, st, stats = transfer(work, "quelmo", data, ["-t", 20])
    check_protocol(r, st, stats, data)


@case
def brisko(work):
    data = random_bytes(300_000, 2)
    r, st, stats = transfer(work, "brisko", data, ["-t", 20])
    check_protocol(r, st, stats, data)
    # One window drawn for every datagram read; each answer carries the draw
    # of the datagram it answers.
    rtrace = r.trace()

    def fits(draw):
        win = None
        for t in rtrace:
            if t[0] == "r":
                win = int(draw() * 128.0 / 2147483648.0) + 1
            elif t[0] == "s" and t[3] != win:
                return False
        return True

    check(replays(r.seeds(), fits), "brisko's windows follow no seed of its start time")
    check(len({t[3] for t in st if t[0] == "r"}) > 10, "the sender met hardly any windows")


def olvek_case(work, loss, size, timer, seed):
    data = random_bytes(size, seed)
    r, st, stats = transfer(work, "olvek", data, ["-t", timer], extra=[loss])
    check_protocol(r, st, stats, data)
    rtrace = r.trace()
    attempts = [t[0] == "l" for t in rtrace if t[0] in "sl"]
    # Exactly the attempts that the seeded draws withhold were withheld.
    check(replays(r.seeds(), lambda draw: attempts == [
        int(draw() * 100.0 / 2147483648.0) + 1 <= loss for _ in attempts]),
        "olvek's withheld acknowledgements follow no seed of its start time")
    check(any(attempts) == (loss > 0), "olvek %d withheld %d of %d"
          % (loss, sum(attempts), len(attempts)))
    # Every acknowledgement the sender read is one olvek sent, never a withheld one.
    sent = sum(1 for t in rtrace if t[0] == "s")
    read = sum(1 for t in st if t[0] == "r")
    check(read <= sent, "sender read %d ACKs, olvek sent %d" % (read, sent))


@case
def olvek_0(work):
    olvek_case(work, 0, 200_000, 20, 3)


@case
def olvek_30(work):
    olvek_case(work, 30, 200_000, 20, 4)


@case
def olvek_90(work):
    olvek_case(work, 90, 60_000, 10, 5)


@case
def empty_file(work):
    r, st, stats = transfer(work, "quelmo", b"", ["-t", 20])
    check_protocol(r, st, stats, b"")
    read = [t[1] for t in r.trace() if t[0] == "r"]
    check(read[0] == "syn" and "fin" in read and set(read) <= {"syn", "dat", "fin"},
          "receiver read %s" % read)
    check(not any(t[1] == "dat" and t[4] > 12 for t in st), "data sent for an empty file")


@case
def exact_multiple(work):
    data = random_bytes(64 * 1012, 6)
    r, st, stats = transfer(work, "quelmo", data, ["-t", 20])
    check_protocol(r, st, stats, data)
    consumed = [t[1] for t in r.trace() if t[0] == "c" and t[1] > 0]
    check(consumed == [1012] * 64, "consumed %s" % consumed[-3:])


@case
def segments_1024(work):
    data = random_bytes(40 * 1024 + 100, 7)
    r, st, stats = transfer(work, "brisko", data, ["-s", 1024, "-t", 20])
    check_protocol(r, st, stats, data, size=1024)
    check(any(t[0] == "r" and t[1] == "dat" and t[4] == 1036 for t in r.trace()),
          "receiver never read a 1036-byte datagram")


@case
def wrap(work):
    isn = WRAP - 5
    data = random_bytes(40 * 1012 + 1, 8)
    r, st, stats = transfer(work, "olvek", data, ["-i", isn, "-t", 20], extra=[30])
    opened = check_protocol(r, st, stats, data, isn=isn)
    check(diff32(0, opened) > 0, "transfer opened at %d, after the wrap" % opened)
    seqs = {t[2] for t in r.trace() if t[0] == "r" and t[1] == "dat"}
    check(WRAP - 1 in seqs and 0 in seqs, "receiver saw no wrap from 4294967295 to 0")


@case
def small_window(work):
    data = random_bytes(100_000, 9)
    r, st, stats = transfer(work, "quelmo", data, ["-w", 3, "-s", 500, "-t", 20])
    check_protocol(r, st, stats, data, size=500, window=3)


@case
def quiet(work):
    data = random_bytes(150_000, 10)
    src = os.path.join(work, "source")
    with open(src, "wb") as f:
        f.write(data)
    r, rport, sport = start_pair(work, "quelmo")
    try:
        status, out, err = run_sender(work, ["-q", "-t", 20, "127.0.0.1", rport, sport, src])
        check(status == 0, "sender exit %d: %s" % (status, err))
        check(r.wait_for(r" r fin "), "receiver never read the FIN")
    finally:
        r.stop()
    check(out == "", "-q still traced %d bytes" % len(out))
    check(summary(err)["bytes"] == len(data), "summary bytes")
    check(r.output() == data, "outputFile differs")


@case
def from_pipe(work):
    data = random_bytes(150_000, 11)
    r, st, stats = transfer(work, "quelmo", data, ["-t", 20], stdin_data=data)
    check_protocol(r, st, stats, data, pipe=True)


@case
def late_receiver(work):
    """The sender starts first: its SYNs meet a closed port until the
    receiver is up, and the data starts at the SYN that was taken."""
    data = random_bytes(50_000, 12)
    src = os.path.join(work, "source")
    with open(src, "wb") as f:
        f.write(data)
    rport, sport = free_ports(2)
    isn = 1000
    sender = start_sender(work, ["-i", isn, "-t", 20, "127.0.0.1", rport, sport, src])
    r = Receiver(work, "quelmo")
    try:
        start_after_syns(work, sender, r, sport, rport, time.monotonic() + RUN_LIMIT,
                         "the sender sent no SYNs")
        _, err = sender.communicate(timeout=RUN_LIMIT)
        check_bound(sender.returncode, err.decode("latin-1"))
        check(sender.returncode == 0, "sender exit %d: %s" % (sender.returncode, err))
        check(r.wait_for(r" r fin "), "receiver never read the FIN")
    finally:
        end_sender(sender)
        r.stop()
    with open(os.path.join(work, "sender.trace"), "rb") as f:
        st = parse_trace(f.read().decode("latin-1"))
    opened = check_protocol(r, st, summary(err.decode()), data, isn=isn)
    check(diff32(opened, isn) >= 3, "opened at %d: the early SYNs were not repeated" % opened)


@case
def slow_pipe(work):
    """Input that stops coming must not hold up the protocol. The sender
    starts before the receiver, reads the first part from a pipe that then
    stays open and silent: its SYNs must go on meeting the closed port,
    and once the receiver is up, the first part must arrive while the pipe
    is still silent. Then the rest comes, and the file arrives whole."""
    first, rest = random_bytes(3000, 21), random_bytes(2000, 22)
    rport, sport = free_ports(2)
    sender = start_sender(work, ["-t", 20, "-g", 5, "127.0.0.1", rport, sport, "/dev/stdin"],
                          stdin=subprocess.PIPE)
    r = Receiver(work, "quelmo")
    try:
        sender.stdin.write(first)
        sender.stdin.flush()
        deadline = time.monotonic() + RUN_LIMIT
        start_after_syns(work, sender, r, sport, rport, deadline,
                         "the SYN was not repeated: the sender waits on its input")
        while len(r.output()) < len(first):
            check(sender.poll() is None, "sender ended with its input still open")
            check(time.monotonic() < deadline,
                  "the first part never arrived while the input was silent: %d bytes"
                  % len(r.output()))
            time.sleep(0.005)
        sender.stdin.write(rest)
        sender.stdin.close()
        sender.wait(timeout=RUN_LIMIT)
        err = sender.stderr.read()
        check(sender.returncode == 0, "sender exit %d: %s" % (sender.returncode, err))
        check(r.wait_for(r" r fin "), "receiver never read the FIN")
    finally:
        end_sender(sender)
        r.stop()
    check(r.output() == first + rest, "outputFile differs")


@case
def output_unwritable(work):
    """A trace that cannot be written: the transfer still happens, one line
    says why on standard error, and the exit status is 1, not 0."""
    data = random_bytes(20_000, 23)
    src = os.path.join(work, "source")
    with open(src, "wb") as f:
        f.write(data)
    r, rport, sport = start_pair(work, "quelmo")
    try:
        with open("/dev/full", "wb") as full:
            p = subprocess.run([PROGRAMS["send"], "127.0.0.1", str(rport), str(sport), src],
                               stdout=full, stderr=subprocess.PIPE, timeout=RUN_LIMIT)
        check(r.wait_for(r" r fin "), "receiver never read the FIN")
    finally:
        r.stop()
    err = p.stderr.decode()
    check(p.returncode == 1, "exit %d with its trace lost: %r" % (p.returncode, err))
    check(err.endswith("drel-send: standard output: %s\n" % os.strerror(errno.ENOSPC)),
          "stderr %r" % err)
    check(r.output() == data, "outputFile differs")


class Relay:
    """Stands between sender and receiver, passing datagrams through a filter
    each way: the receiver is told the relay's port as its sender's."""

    def __init__(self, to_receiver=None, to_sender=None):
        self.front = bound_socket()   # the sender's peer
        self.back = bound_socket()    # the receiver's peer
        self.to_receiver = to_receiver or (lambda d: d)
        self.to_sender = to_sender or (lambda d: d)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self, sender_port, receiver_port):
        self.sender = ("127.0.0.1", sender_port)
        self.receiver = ("127.0.0.1", receiver_port)
        self.thread.start()

    def run(self):
        while not self.stopping:
            ready, _, _ = select.select([self.front, self.back], [], [], 0.05)
            for s in ready:
                try:
                    d, addr = s.recvfrom(2048)
                except ConnectionRefusedError:
                    continue
                if s is self.front and addr == self.sender:
                    d, out, to = self.to_receiver(d), self.back, self.receiver
                elif s is self.back and addr == self.receiver:
                    d, out, to = self.to_sender(d), self.front, self.sender
                else:
                    continue
                if d is not None:
                    try:
                        out.sendto(d, to)
                    except ConnectionRefusedError:
                        pass

    def stop(self):
        self.stopping = True
        if self.thread.is_alive():
            self.thread.join(5)
        self.front.close()
        self.back.close()


def relayed(work, name, relay, opts, data):
    """A transfer through a relay; returns (receiver, status, trace, stderr, receiver status)."""
    src = os.path.join(work, "source")
    with open(src, "wb") as f:
        f.write(data)
    for _ in range(5):
        rport, sport = free_ports(2)
        r = Receiver(work, name)
        if r.start(relay.back.getsockname()[1], rport):
            break
        r.stop()
    else:
        raise Failure("no free port for %s" % name)
    relay.start(sport, rport)
    try:
        status, out, err = run_sender(work, list(opts) + ["127.0.0.1",
                                                          relay.front.getsockname()[1], sport,
                                                          src])
        if status == 2:
            r.proc.wait(5)
    finally:
        rc = r.stop()
        relay.stop()
    return r, status, parse_trace(out), err, rc


@case
def data_loss(work):
    """The relay loses the first copy of every 23rd segment and of a run of
    30, and the first eight copies of segment 150: holes the sender must find
    and fill, one of them again and again."""
    data = random_bytes(400 * 1012, 15)
    first = []
    copies = {}
    lost = [0]

    def lose(d):
        if struct.unpack("!I", d[:4])[0] != DAT:
            return d
        seq = struct.unpack("!I", d[8:12])[0]
        if not first:
            first.append(seq)
        k = diff32(seq, first[0])
        copies[k] = copies.get(k, 0) + 1
        if (copies[k] == 1 and (k % 23 == 5 or 200 <= k < 230)) or (copies[k] <= 8 and k == 150):
            lost[0] += len(d) > 12  # an empty one lost is resent, but is no data
            return None
        return d

    r, status, st, err, rc = relayed(work, "quelmo", Relay(to_receiver=lose), ["-t", 20], data)
    check(status == 0, "sender exit %d: %s" % (status, err))
    check(r.output() == data, "outputFile differs from the source")
    stats = summary(err)
    check(lost[0] >= 40 and stats["retransmissions"] >= lost[0],
          "%d retransmissions for %d lost copies with data" % (stats["retransmissions"], lost[0]))
    check_window_rule(st, 128)


@case
def stuck_hole(work):
    """A scripted receiver keeps one hole open, acknowledging the same number
    for everything after it with a window of 1000, until the sender has gone
    250 segments past it (-w 256): the sender has read the file far ahead of
    the hole by then, and every copy of every segment still carries that
    segment's bytes."""
    size, count, hole, reach = 100, 400, 10, 250
    data = random_bytes(size * count, 16)
    src = os.path.join(work, "source")
    with open(src, "wb") as f:
        f.write(data)
    peer = bound_socket()
    sport = free_ports(1)[0]
    # A long timer: going back to the hole would stop the sender short of reach.
    sender = start_sender(work, ["-w", 256, "-s", size, "-t", 1000, "-g", 10, "127.0.0.1",
                                 peer.getsockname()[1], sport, src])
    wrong, held, delivered = [], {}, []
    first = expected = None
    released = False
    numbered = {}
    try:
        deadline = time.monotonic() + RUN_LIMIT
        while sender.poll() is None and time.monotonic() < deadline:
            if not select.select([peer], [], [], 0.05)[0]:
                continue
            d, addr = peer.recvfrom(2048)
            kind, _, seq = struct.unpack("!III", d[:12])
            if kind == SYN and first is None:
                first = expected = seq
            elif kind == DAT and first is not None and len(d) == 12:
                k = None  # an empty segment: the SYN's own number, or a probe
                if diff32(seq, expected) >= 0:
                    held[seq] = b""
            elif kind == DAT and first is not None:
                # The file's segments get their numbers in order when first
                # sent; each copy of one must carry its bytes.
                if seq not in numbered:
                    numbered[seq] = len(numbered)
                k = numbered[seq]
                if d[12:] != data[k * size:(k + 1) * size]:
                    wrong.append(k)
                released = released or k >= hole + reach
                if diff32(seq, expected) >= 0 and (released or k != hole):
                    held[seq] = d[12:]
            elif kind == FIN and seq != expected:
                raise Failure("FIN at %d, expected %d" % (seq, expected))
            while expected in held:
                delivered.append(held.pop(expected))
                expected = (expected + 1) % WRAP
            if first is not None:
                peer.sendto(struct.pack("!III", ACK, 1000, expected), addr)
        _, err = sender.communicate(timeout=RUN_LIMIT)
        check_bound(sender.returncode, err.decode("latin-1"))
    finally:
        end_sender(sender)
        peer.close()
    check(sender.returncode == 0, "sender exit %d: %s" % (sender.returncode, err))
    check(not wrong, "copies of segments %s carried other bytes" % sorted(set(wrong))[:5])
    check(b"".join(delivered) == data, "delivered %d bytes of %d" % (len(b"".join(delivered)),
                                                                     len(data)))
    with open(os.path.join(work, "sender.trace"), "rb") as f:
        st = parse_trace(f.read().decode("latin-1"))
    check_window_rule(st, 256)
    hole_seq = next(seq for seq, k in numbered.items() if k == hole)
    ahead = 0
    for t in st:
        if t[0] == "r" and diff32(t[2], hole_seq) > 0:
            break  # the hole is filled
        if t[1] == "dat":
            ahead = max(ahead, diff32(t[2], hole_seq))
    check(ahead >= reach, "the sender went only %d past the hole" % ahead)


@case
def reset(work):
    """The relay turns the tenth data segment into a FIN with a wrong number:
    the receiver resets, and the sender ends on the RST."""
    seen = [0]

    def spoil(d):
        if struct.unpack("!I", d[:4])[0] == DAT:
            seen[0] += 1
            if seen[0] == 10:
                seq = struct.unpack("!I", d[8:12])[0]
                return struct.pack("!III", FIN, 0, (seq + 1000) % WRAP)
        return d

    r, status, st, err, rc = relayed(work, "quelmo", Relay(to_receiver=spoil), ["-t", 20],
                                     random_bytes(100_000, 13))
    check(status == 2, "sender exit %d, want 2: %s" % (status, err))
    check(err == "drel-send: connection reset by receiver\n", "sender stderr %r" % err)
    check(rc == 0, "receiver exit %s, want 0 after its reset" % rc)
    check("protocol error encountered" in r.stderr(), "receiver stderr %r" % r.stderr())
    check(r.trace()[-1][:2] == ("s", "rst"), "receiver's last line is not its RST")
    check(st[-1][:2] == ("r", "rst"), "sender's last line is not the RST it read")
    check(not any(t[1] == "fin" for t in st), "sender sent a FIN")


@case
def give_up_data(work):
    """Acknowledgements stop once some data is acknowledged: the sender gives
    up after -g seconds, naming the last number acknowledged."""
    isn = 500
    last = [None]

    def cut(d):
        if last[0] is not None and diff32(last[0], isn) >= 5:
            return None
        last[0] = struct.unpack("!I", d[8:12])[0]
        return d

    start = time.monotonic()
    r, status, st, err, rc = relayed(work, "quelmo", Relay(to_sender=cut),
                                     ["-g", 1, "-t", 20, "-i", isn], random_bytes(200_000, 14))
    took = time.monotonic() - start
    check(status == 3, "sender exit %d, want 3: %s" % (status, err))
    check(err == "drel-send: gave up after 1 s without progress; last acknowledged seq %d\n"
          % last[0], "sender stderr %r (last acknowledged %s)" % (err, last[0]))
    check(1.0 <= took < 5, "gave up after %.2f s" % took)
    check([t[2] for t in st if t[0] == "r"][-1] == last[0], "sender's last ACK read")


@case
def give_up_syn(work):
    """Nothing answers: SYNs counting up on the timer, then exit 3."""
    silent = bound_socket()
    try:
        src = os.path.join(work, "source")
        with open(src, "wb") as f:
            f.write(b"x" * 100)
        sport = free_ports(1)[0]
        start = time.monotonic()
        status, out, err = run_sender(work, ["-g", 1, "-t", 100, "-i", 1, "127.0.0.1",
                                             silent.getsockname()[1], sport, src])
        took = time.monotonic() - start
        silent.setblocking(False)
        got = []
        try:
            while True:
                got.append(silent.recv(2048))
        except BlockingIOError:
            pass
    finally:
        silent.close()
    check(status == 3, "sender exit %d, want 3: %s" % (status, err))
    check(err == "drel-send: gave up after 1 s without progress; "
          "the SYN was never acknowledged\n", "sender stderr %r" % err)
    check(1.0 <= took < 5, "gave up after %.2f s" % took)
    seqs = [struct.unpack("!III", d) for d in got]
    # One at once and one each 100 ms: at most 10 before the second is up,
    # fewer when the machine is slow to run the sender.
    check(5 <= len(seqs) <= 11, "%d SYNs in 1 s at -t 100" % len(seqs))
    check(seqs == [(SYN, 0, 1 + k) for k in range(len(seqs))],
          "SYNs sent: %s" % seqs[:4])
    check([t[2] for t in parse_trace(out)] == [s[2] for s in seqs], "traced SYNs")


BAD_COMMAND_LINES = [
    # (arguments before the positional ones, positional ones, text the error names)
    (["-s", "0"], None, "-s"),
    (["-s", "1025"], None, "-s"),
    (["-s", "12x"], None, "-s"),
    (["-w", "0"], None, "-w"),
    (["-w", "257"], None, "-w"),
    (["-t", "0"], None, "-t"),
    (["-t", ""], None, "-t"),
    (["-i", "-1"], None, "-i"),
    (["-i", "4294967296"], None, "-i"),
    (["-g", "0"], None, "-g"),
    (["-g", "ten"], None, "-g"),
    (["-z"], None, "-z"),
    (["-s"], [], "-s"),
    ([], ["127.0.0.1", "{r}", "{s}"], "argument"),
    ([], ["127.0.0.1", "{r}", "{s}", "{f}", "extra"], "argument"),
    ([], ["1.2.3.999", "{r}", "{s}", "{f}"], "1.2.3.999"),
    ([], ["127.0.0.1", "0", "{s}", "{f}"], "receiver_port"),
    ([], ["127.0.0.1", "65536", "{s}", "{f}"], "receiver_port"),
    ([], ["127.0.0.1", "{r}", "port", "{f}"], "local_port"),
]


@case
def bad_command_lines(work):
    """Each bad option or value: a line naming it and a pointer to --help,
    status 64, nothing sent."""
    target = bound_socket()
    try:
        src = os.path.join(work, "source")
        with open(src, "wb") as f:
            f.write(b"data")
        rport = target.getsockname()[1]
        sport = free_ports(1)[0]
        default = ["127.0.0.1", "{r}", "{s}", "{f}"]
        for opts, pos, names in BAD_COMMAND_LINES:
            args = opts + [a.format(r=rport, s=sport, f=src)
                           for a in (default if pos is None else pos)]
            status, out, err = run_sender(work, args, limit=10)
            check(status == 64, "%s: exit %d, want 64" % (args, status))
            check(err.count("\n") == 2 and names in err.splitlines()[0]
                  and err.endswith("Try 'drel-send --help' for more information.\n"),
                  "%s: stderr %r" % (args, err))
            check(out == "", "%s: traced %r" % (args, out))
        time.sleep(0.05)
        target.setblocking(False)
        try:
            d = target.recv(2048)
            raise Failure("a bad command line still sent %r" % d[:12])
        except BlockingIOError:
            pass
    finally:
        target.close()


# The defaults that README.md and the manual page state, each to be found on
# its own option's entry of -h; and the options that take no value.
HELP_DEFAULTS = {"-s": "1012", "-w": "128", "-t": "10", "-i": "random", "-g": "10"}
HELP_FLAGS = ("-q", "-h")
HELP_ENTRY = re.compile(r"^  (-\S.*?)(?:\s{2,}(\S.*))?$")


def help_entries(text):
    """The option entries of a -h text, read line by line: an entry starts on
    a line of two blanks and an option, and runs on over the lines indented
    deeper. [(option names, takes a value, description)], in text order."""
    entries = []
    for line in text.splitlines():
        m = HELP_ENTRY.match(line)
        if m:
            names = re.findall(r"(?<![\w-])--?[A-Za-z0-9][\w-]*", m.group(1))
            takes_value = re.search(r"[A-Z]{2,}", m.group(1)) is not None
            entries.append((names, takes_value, m.group(2) or ""))
        elif entries and line.startswith("   ") and line.strip():
            names, takes_value, desc = entries[-1]
            entries[-1] = (names, takes_value, (desc + " " + line.strip()).strip())
        else:
            entries.append(None)  # a line outside any entry ends the one before
    return [e for e in entries if e is not None]


@case
def help_text(work):
    """-h: the usage on standard output, status 0. Each option entry, as the
    text lists them, has a description; the stated defaults stand on their
    own option's entry; and what an entry states is what drel-send does: the
    option exists, its stated default and the ends of its stated range are
    accepted, one past either end is refused with status 64."""
    status, out, err = run_sender(work, ["-h"], limit=10)
    check(status == 0 and err == "", "-h: exit %d, stderr %r" % (status, err))
    check(out.startswith("usage: drel-send "), "-h does not start with the usage: %r" % out[:40])
    entries = help_entries(out)
    by_name = {}
    for names, takes_value, desc in entries:
        check(desc != "", "-h entry %s has no description" % names)
        for name in names:
            check(name not in by_name, "-h lists %s twice" % name)
            by_name[name] = (takes_value, desc)
    for opt, default in HELP_DEFAULTS.items():
        check(opt in by_name and by_name[opt][0], "-h has no entry for %s VALUE" % opt)
        check(re.search(r"\bdefault:? %s(?![\w.])" % re.escape(default), by_name[opt][1]),
              "-h entry of %s does not state default %s: %r" % (opt, default, by_name[opt][1]))
    for opt in HELP_FLAGS:
        check(opt in by_name and not by_name[opt][0], "-h has no entry for the flag %s" % opt)
        check("default" not in by_name[opt][1], "-h entry of %s states a default" % opt)

    for name, (takes_value, desc) in by_name.items():
        accepted, refused = [[]], []
        if takes_value:
            stated = re.search(r"\bdefault:? (\d+)(?![\w.])", desc)
            span = re.search(r"\b(\d+) to (\d+)\b", desc)
            accepted = [[v] for v in ([stated.group(1)] if stated else [])]
            if span:
                low, high = int(span.group(1)), int(span.group(2))
                accepted += [[str(low)], [str(high)]]
                refused = [str(low - 1), str(high + 1)]
        for value in accepted:
            status, _, err = run_sender(work, [name] + value + ["-h"], limit=10)
            check(status == 0, "%s %s -h: exit %d, %r; -h states it" % (name, value, status, err))
        for value in refused:
            status, out, err = run_sender(work, [name, value, "-h"], limit=10)
            check(status == 64 and err.count("\n") == 2 and out == "",
                  "%s %s, outside the range -h states: exit %d, %r" % (name, value, status, err))


@case
def unreadable_file(work):
    """A file that cannot be read: perror with its name, status 1, nothing sent."""
    target = bound_socket()
    try:
        rport = target.getsockname()[1]
        sport = free_ports(1)[0]
        missing = os.path.join(work, "missing")
        for path, text in ((missing, "No such file or directory"), (work, "Is a directory")):
            status, out, err = run_sender(work, ["127.0.0.1", rport, sport, path], limit=10)
            check(status == 1, "%s: exit %d, want 1" % (path, status))
            check(err == "%s: %s\n" % (path, text), "%s: stderr %r" % (path, err))
            check(out == "", "%s: traced %r" % (path, out))
        time.sleep(0.05)
        target.setblocking(False)
        try:
            d = target.recv(2048)
            raise Failure("an unreadable file still sent %r" % d[:12])
        except BlockingIOError:
            pass
    finally:
        target.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--list", action="store_true", help="print the case names")
    for name in ("send", "quelmo", "brisko", "olvek"):
        ap.add_argument("--" + name)
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    if a.list:
        print("\n".join(CASES))
        return 0
    for name in ("send", "quelmo", "brisko", "olvek"):
        PROGRAMS[name] = os.path.abspath(getattr(a, name))
    failed = 0
    for name in a.cases or list(CASES):
        if name not in CASES:
            print("unknown case %s" % name)
            return 2
        started = time.monotonic()
        for attempt in range(4):
            with tempfile.TemporaryDirectory(prefix="drel-e2e-") as work:
                try:
                    CASES[name](work)
                    print("ok   %-18s %.2f s" % (name, time.monotonic() - started))
                except PortTaken as e:
                    if attempt < 3:
                        continue
                    failed += 1
                    print("FAIL %-18s %s, four times" % (name, e))
                except (Failure, subprocess.TimeoutExpired) as e:
                    failed += 1
                    print("FAIL %-18s %s" % (name, e))
                keep = os.environ.get("E2E_KEEP")  # a folder to keep the traces in
                if keep:
                    shutil.copytree(work, os.path.join(keep, name), dirs_exist_ok=True)
            break
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
