# SPDX-License-Identifier: MIT
"""Helpers for the dissector tests: drel packets, pcap files, tshark runs."""

import os
import shutil
import struct
import subprocess
import sys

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


def _frame(sport, dport, payload):
    """Ethernet + IPv4 + UDP around one payload, 127.0.0.1 to itself."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    ip = ip[:10] + struct.pack("!H", _ip_checksum(ip)) + ip[12:]
    ether = b"\x00" * 12 + b"\x08\x00"
    return ether + ip + udp


def write_pcap(path, datagrams):
    """datagrams: (source port, destination port, payload) in capture order."""
    with open(path, "wb") as f:
        # Classic pcap, microsecond stamps, LINKTYPE_ETHERNET.
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, (sport, dport, payload) in enumerate(datagrams):
            fr = _frame(sport, dport, payload)
            f.write(struct.pack("<IIII", 1_700_000_000 + i, 0, len(fr), len(fr)))
            f.write(fr)


# ==== tshark ===============================================================

def find_tshark(given):
    path = shutil.which(given) if given else None
    if path is None:
        print("tshark not found: install Debian's tshark package", file=sys.stderr)
        sys.exit(SKIP)
    return path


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
