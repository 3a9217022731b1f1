# SPDX-License-Identifier: MIT
"""Helpers for the dissector tests: drel packets, pcap files, tshark runs."""

import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import udp_table  # noqa: E402
from ports import free_port  # noqa: E402,F401

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

DAT, ACK, SYN, FIN, RST = 1, 2, 3, 4, 5
NAMES = {DAT: "dat", ACK: "ack", SYN: "syn", FIN: "fin", RST: "rst"}

# Wireshark's expert severities, as tshark prints _ws.expert.severity.
SEVERITY_WARN = 0x00600000
SEVERITY_ERROR = 0x00800000


def packet(ptype, win, seq, payload=b""):
    """One drel datagram: three big-endian words, then the payload."""
    return struct.pack("!III", ptype, win, seq) + payload


# ==== pcap writing =========================================================

def _ip_checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _ip(protocol, body):
    """IPv4 around body, 127.0.0.1 to itself."""
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0, 64, protocol, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    return ip[:10] + struct.pack("!H", _ip_checksum(ip)) + ip[12:] + body


def _udp_ip(sport, dport, payload):
    return _ip(17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)


def _ether(ip):
    return b"\x00" * 12 + b"\x08\x00" + ip


def udp_frame(sport, dport, payload):
    """Ethernet + IPv4 + UDP around one payload."""
    return _ether(_udp_ip(sport, dport, payload))


def icmp_unreachable_frame(sport, dport, payload):
    """An ICMP port unreachable that quotes the UDP datagram sport -> dport."""
    quoted = _udp_ip(sport, dport, payload)
    body = struct.pack("!BBHI", 3, 3, 0, 0) + quoted
    padded = body + b"\x00" * (len(body) % 2)
    body = body[:2] + struct.pack("!H", _ip_checksum(padded)) + body[4:]
    return _ether(_ip(1, body))


def write_frames(path, frames):
    """Ethernet frames into a classic pcap file, one second apart."""
    with open(path, "wb") as f:
        # Classic pcap, microsecond stamps, LINKTYPE_ETHERNET.
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", 1_700_000_000 + i, 0, len(fr), len(fr)))
            f.write(fr)


def write_pcap(path, datagrams):
    """datagrams: (source port, destination port, payload) in capture order."""
    write_frames(path, [udp_frame(*d) for d in datagrams])


# ==== tshark ===============================================================

def find_tshark(given):
    path = shutil.which(given) if given else None
    if path is None:
        print("tshark not found: install Debian's tshark package", file=sys.stderr)
        sys.exit(SKIP)
    return path


def folders(tshark, env):
    """What `tshark -G folders` prints: where it looks for what."""
    return subprocess.run([tshark, "-G", "folders"], env=env, capture_output=True,
                          text=True, timeout=60).stdout


def check_no_other_copy(tshark, env, dissector):
    """tshark loads its Lua plugin folders before any -X script, and the
    dissector stands aside for a copy already loaded: an installed drel.lua
    that differs from the one under test would be tested in its place."""
    with open(dissector, "rb") as f:
        ours = f.read()
    for m in re.finditer(r"^(Global|Personal) Lua Plugins:\s*(.*)$", folders(tshark, env), re.M):
        other = os.path.join(m.group(2).strip(), "drel.lua")
        if os.path.isfile(other):
            with open(other, "rb") as f:
                if f.read() != ours:
                    raise SystemExit("%s differs from %s and would be loaded instead: "
                                     "remove it, or install this build" % (other, dissector))


def prepare(args, tmp):
    """tshark, an environment that keeps it in tmp, and the dissector's
    path, from a test's --tshark and --dissector."""
    tshark = find_tshark(args.tshark)
    env = isolated_env(tmp)
    dissector = os.path.abspath(args.dissector)
    check_no_other_copy(tshark, env, dissector)
    return tshark, env, dissector


def isolated_env(home):
    """tshark reads no personal preferences or plugins from the caller's home."""
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    env.pop("WIRESHARK_CONFIG_DIR", None)
    env.pop("WIRESHARK_PLUGIN_DIR", None)
    return env


FIELDS = ["frame.number", "udp.srcport", "udp.dstport", "udp.length",
          "_ws.col.Protocol", "drel.type", "drel.win", "drel.seq", "drel.seq_raw",
          "drel.len", "drel.data", "_ws.col.Info", "_ws.expert.message",
          "_ws.expert.severity"]

# Sequence numbers as on the wire, not counted from the SYN (the default).
RAW_SEQ = ["-o", "drel.relative_sequence_numbers:FALSE"]


def decode(tshark, env, dissector, capture, options=(), fields=FIELDS):
    """One dict per frame, field name -> text, as tshark -T fields prints it."""
    cmd = [tshark, "-n", "-X", "lua_script:" + dissector, "-r", capture]
    cmd += list(options)
    cmd += ["-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=|"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise SystemExit("tshark failed (%d): %s" % (out.returncode, out.stderr[-2000:]))
    check_no_lua_error(out.stderr)
    rows = []
    for line in out.stdout.splitlines():
        cells = line.split("\t")
        if len(cells) != len(fields):
            raise SystemExit("unexpected tshark line: %r" % line)
        rows.append(dict(zip(fields, cells)))
    return rows


# The analysis of each frame, beside what identifies it.
ANALYSIS_FIELDS = ["frame.number", "udp.srcport", "udp.dstport", "drel.type",
                   "drel.seq", "drel.seq_raw", "drel.win",
                   "drel.analysis.retransmission", "drel.analysis.duplicate_ack",
                   "drel.analysis.duplicate_ack_num", "drel.analysis.duplicate_ack_frame",
                   "drel.analysis.window_exceeded", "drel.analysis.lost_segment",
                   "drel.analysis.out_of_order", "drel.analysis.acked_by",
                   "_ws.col.Info", "_ws.expert.message"]


def analyse(tshark, env, dissector, capture, options=(), two_pass=True):
    """decode() of the analysis fields; forward references need two passes."""
    return decode(tshark, env, dissector, capture,
                  (["-2"] if two_pass else []) + list(options), ANALYSIS_FIELDS)


def marks(row):
    """A frame's analysis as one comparable record."""
    return {
        "retransmission": row["drel.analysis.retransmission"] != "",
        "window_exceeded": row["drel.analysis.window_exceeded"] != "",
        "lost_segment": row["drel.analysis.lost_segment"] != "",
        "out_of_order": row["drel.analysis.out_of_order"] != "",
        "duplicate_ack": (row["drel.analysis.duplicate_ack_frame"],
                          row["drel.analysis.duplicate_ack_num"])
                         if row["drel.analysis.duplicate_ack"] else None,
        "acked_by": row["drel.analysis.acked_by"] or None,
    }


def seq_diff(a, b):
    """a - b as sequence numbers are ordered: signed, modulo 2^32."""
    d = (a - b) % 2**32
    return d - 2**32 if d >= 2**31 else d


def pdml(tshark, env, dissector, capture, options=()):
    cmd = [tshark, "-n", "-X", "lua_script:" + dissector, "-r", capture, "-T", "pdml"]
    cmd += list(options)
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise SystemExit("tshark failed (%d): %s" % (out.returncode, out.stderr[-2000:]))
    check_no_lua_error(out.stderr)
    return out.stdout


def check_no_lua_error(stderr):
    # A script that fails to load only warns; the test must not go on without it.
    for line in stderr.splitlines():
        if "Lua" in line and ("error" in line.lower() or "failed" in line.lower()):
            raise SystemExit("the dissector did not load: " + line)


# ==== the real programs on loopback ========================================

TRACE = re.compile(r"^ -?\d+\.\d{4} ([rsl]) (\S+) seq (\d+) win (\d+) len (-?\d+)$")


def trace_lines(text):
    """The packet lines of a receiver's or drel-send's trace, as
    (direction, type, seq, win, length); consume lines left out."""
    out = []
    for line in text.splitlines():
        m = TRACE.match(line)
        if m:
            out.append((m.group(1), m.group(2), int(m.group(3)), int(m.group(4)),
                        int(m.group(5))))
    return out


def wait_for(cond, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


def stop(proc):
    """End a process that this script started, and its children (dumpcap)."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=5)


def start_receiver(program, args, folder, port):
    """A receiver (or the relay) running in folder with its standard output
    in folder/<name>.trace; returns (process, trace file) once its port is
    bound."""
    name = os.path.basename(program)
    trace = open(os.path.join(folder, name + ".trace"), "w+")
    proc = subprocess.Popen([program] + [str(a) for a in args], cwd=folder,
                            stdin=subprocess.DEVNULL, stdout=trace,
                            stderr=subprocess.PIPE, start_new_session=True)
    wait_for(lambda: udp_table.port_bound(port) or proc.poll() is not None,
             10, name + " to bind its port")
    if proc.poll() is not None:
        raise SystemExit("%s ended at start: %r" % (name, proc.stderr.read()))
    return proc, trace


def capture_start(tshark, env, folder, ports, frames=None):
    """tshark capturing the UDP traffic of these ports on lo into a file in
    folder, stopping by itself after frames datagrams when given. Returns
    (process, file) once it captures."""
    path = os.path.join(folder, "capture.pcapng")
    err = open(os.path.join(folder, "tshark.err"), "w+")
    cmd = [tshark, "-n", "-i", "lo", "-f", " or ".join("udp port %d" % p for p in ports),
           "-a", "duration:90", "-w", path]
    if frames is not None:
        cmd += ["-c", str(frames)]
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)

    def capturing():
        err.seek(0)
        text = err.read()
        if proc.poll() is not None:
            stop(proc)
            raise SystemExit("tshark could not capture on lo: " + text)
        return "Capture started" in text
    try:
        wait_for(capturing, 40, "tshark to start capturing on lo")
    except BaseException:
        stop(proc)
        raise
    return proc, path


def capture_end(proc, frames=None):
    """Waits for a capture given a frame count to end by itself; stops one
    without, as Ctrl-C would, once the last datagram has had time to reach
    it (the test then compares what it holds with the programs' traces)."""
    if frames is None:
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=40)
    except subprocess.TimeoutExpired:
        stop(proc)
        raise SystemExit("the capture did not end" if frames is None else
                         "tshark did not see all %d datagrams" % frames)


def _lockstep(sock, port, exchange):
    """Sends each datagram and, when it is to have one, waits for its answer;
    returns the datagrams on the wire as (from the sender?, bytes)."""
    wire = []
    for out, answer in exchange:
        sock.sendto(out, ("127.0.0.1", port))
        wire.append((True, out))
        if answer is None:
            continue
        try:
            got, _ = sock.recvfrom(2048)
        except socket.timeout:
            raise SystemExit("no answer from quelmo to %r" % out[:12])
        if got != answer:
            raise SystemExit("quelmo answered %r to %r, want %r" % (got, out[:12], answer))
        wire.append((False, got))
    # Nothing else may come: the datagrams without an answer have none.
    sock.settimeout(0.3)
    try:
        extra, _ = sock.recvfrom(2048)
        raise SystemExit("unexpected datagram from quelmo: %r" % extra)
    except socket.timeout:
        pass
    return wire


def lockstep_capture(tshark, env, folder, quelmo, exchange):
    """Acts as the sender to a real quelmo running in folder while tshark
    captures on lo: exchange is (datagram, the answer it must get or None),
    one datagram at a time, so that the capture and quelmo's trace see them
    in the same order. Returns (capture file, quelmo's port, the wire as
    (from the sender?, bytes), quelmo's trace)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(10.0)
    port = free_port()
    frames = sum(1 + (a is not None) for _, a in exchange)
    capture, path = capture_start(tshark, env, folder, [port], frames)
    receiver = None
    try:
        receiver, trace = start_receiver(os.path.abspath(quelmo),
                                         ["127.0.0.1", sock.getsockname()[1], port],
                                         folder, port)
        wire = _lockstep(sock, port, exchange)
        capture_end(capture, frames)
    finally:
        if receiver is not None:
            stop(receiver)
        stop(capture)
        sock.close()
    trace.seek(0)
    return path, port, wire, trace.read()


def arguments(*programs):
    """--tshark, --dissector and a --NAME path for each program the test runs."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--tshark", default="tshark")
    ap.add_argument("--dissector", required=True)
    for name in programs:
        ap.add_argument("--" + name, required=True)
    return ap.parse_args()


class Checker:
    """Collects every mismatch, so one run reports them all."""

    def __init__(self):
        self.failures = []

    def eq(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def true(self, what, cond):
        if not cond:
            self.failures.append(what)

    def finish(self, name):
        if self.failures:
            for f in self.failures:
                print("FAIL " + f, file=sys.stderr)
            print("%s: %d check(s) failed" % (name, len(self.failures)), file=sys.stderr)
            sys.exit(1)
        print("%s: all checks passed" % name)
