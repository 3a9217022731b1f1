# SPDX-License-Identifier: MIT
"""The dissector against a capture written from known datagrams.

Every datagram of the table below goes into one pcap file; tshark decodes it
with the dissector, and each frame's fields, Info column and expert notes are
compared with what was written. The same file then shows that the dissector
is reached through the port preference, through Decode As and, only when it
is switched on, through the heuristic.
"""

import os
import re
import tempfile

import drel_ws as ws
from drel_ws import ACK, DAT, FIN, RST, SYN, SEVERITY_ERROR, SEVERITY_WARN, packet

RECV = 9000    # the receiver's port in the capture
SEND = 40123   # the sender's port

UNKNOWN_MSG = ("Unknown packet type %d; in an open connection a receiver "
               "takes it for a data segment")
SHORT_MSG = "Datagram of %d bytes is shorter than the 12-byte header; receivers ignore it"
LONG_MSG = ("Datagram of %d bytes is longer than the largest packet (1036 bytes); "
            "receivers ignore it")


def pay(n, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


# name, from the sender?, datagram, expected decode (None: no drel header),
# Info column, expert notes as (message, severity), taken by the heuristic?
CASES = [
    ("syn", True, packet(SYN, 0, 7), (SYN, 0, 7), "SYN seq=7", [], True),
    ("ack of syn", False, packet(ACK, 128, 7), (ACK, 128, 7), "ACK seq=7 win=128", [], True),
    ("dat 1012", True, packet(DAT, 0, 7, pay(1012, 1)), (DAT, 0, 7),
     "DAT seq=7 len=1012", [], True),
    ("dat 1024 (1036 bytes)", True, packet(DAT, 0, 8, pay(1024, 2)), (DAT, 0, 8),
     "DAT seq=8 len=1024", [], True),
    ("empty dat", True, packet(DAT, 0, 9), (DAT, 0, 9), "DAT seq=9 len=0", [], True),
    ("ack win 1", False, packet(ACK, 1, 10), (ACK, 1, 10), "ACK seq=10 win=1", [], True),
    ("syn with window and payload", True, packet(SYN, 3, 11, b"hi"), (SYN, 3, 11),
     "SYN seq=11 win=3 len=2", [], True),
    ("fin", True, packet(FIN, 0, 9), (FIN, 0, 9), "FIN seq=9", [], True),
    ("rst", False, packet(RST, 0, 0), (RST, 0, 0), "RST seq=0", [], True),
    ("all ones", True, packet(ACK, 0xFFFFFFFF, 0xFFFFFFFF), (ACK, 0xFFFFFFFF, 0xFFFFFFFF),
     "ACK seq=4294967295 win=4294967295", [], True),
    ("unknown 9", True, packet(9, 4, 3, b"xyzzy"), (9, 4, 3),
     "UNKNOWN(9) seq=3 win=4 len=5", [(UNKNOWN_MSG % 9, SEVERITY_WARN)], False),
    ("unknown 0", True, packet(0, 0, 1), (0, 0, 1),
     "UNKNOWN(0) seq=1 win=0 len=0", [(UNKNOWN_MSG % 0, SEVERITY_WARN)], False),
    ("dat in host order", True, packet(0x01000000, 0, 2), (0x01000000, 0, 2),
     "UNKNOWN(16777216) seq=2 win=0 len=0", [(UNKNOWN_MSG % 0x01000000, SEVERITY_WARN)], False),
    ("short 5", True, b"\x00\x00\x00\x01\x02", None,
     "Short datagram, 5 bytes", [(SHORT_MSG % 5, SEVERITY_ERROR)], False),
    ("short 11", True, packet(DAT, 0, 5)[:11], None,
     "Short datagram, 11 bytes", [(SHORT_MSG % 11, SEVERITY_ERROR)], False),
    ("long 1037", True, packet(DAT, 0, 12, pay(1025, 3)), (DAT, 0, 12),
     "DAT seq=12 len=1025 [too long: 1037 bytes]", [(LONG_MSG % 1037, SEVERITY_ERROR)], False),
    ("long unknown 1500", True, packet(6, 0, 13, pay(1488, 4)), (6, 0, 13),
     "UNKNOWN(6) seq=13 win=0 len=1488 [too long: 1500 bytes]",
     [(UNKNOWN_MSG % 6, SEVERITY_WARN), (LONG_MSG % 1500, SEVERITY_ERROR)], False),
]


def datagrams():
    out = []
    for _, from_sender, dgram, *_ in CASES:
        out.append((SEND, RECV, dgram) if from_sender else (RECV, SEND, dgram))
    return out


def check_frames(c, rows, label):
    c.eq(label + ": frame count", len(rows), len(CASES))
    for row, (name, from_sender, dgram, hdr, info, notes, _) in zip(rows, CASES):
        what = "%s, frame %s (%s)" % (label, row["frame.number"], name)
        c.eq(what + ": protocol", row["_ws.col.Protocol"], "DREL")
        c.eq(what + ": udp length", int(row["udp.length"]), 8 + len(dgram))
        c.eq(what + ": Info", row["_ws.col.Info"], info)
        if hdr is None:
            for f in ("drel.type", "drel.win", "drel.seq", "drel.len", "drel.data"):
                c.eq(what + ": " + f, row[f], "")
        else:
            c.eq(what + ": type", row["drel.type"], str(hdr[0]))
            c.eq(what + ": win", row["drel.win"], str(hdr[1]))
            c.eq(what + ": seq", row["drel.seq"], str(hdr[2]))
            c.eq(what + ": raw seq", row["drel.seq_raw"], str(hdr[2]))
            c.eq(what + ": len", row["drel.len"], str(len(dgram) - 12))
            c.eq(what + ": data", row["drel.data"].replace(":", ""), dgram[12:].hex())
        msgs = row["_ws.expert.message"].split("|") if row["_ws.expert.message"] else []
        sevs = row["_ws.expert.severity"].split("|") if row["_ws.expert.severity"] else []
        c.eq(what + ": expert messages", msgs, [m for m, _ in notes])
        c.eq(what + ": expert severities", sevs, [str(s) for _, s in notes])


def check_type_names(c, text):
    """The names shown for drel.type: dat..rst, and unknown for the rest."""
    shown = re.findall(r'<field name="drel.type" showname="([^"]*)"', text)
    want = []
    for _, _, _, hdr, *_ in CASES:
        if hdr is not None:
            want.append("Type: %s (%d)" % (ws.NAMES.get(hdr[0], "unknown"), hdr[0]))
    c.eq("pdml: type names", shown, want)
    for abbrev, count in (("drel.unknown_type", 4), ("drel.short", 2), ("drel.long", 2)):
        c.eq("pdml: expert fields " + abbrev,
             len(re.findall(r'<field name="%s"' % re.escape(abbrev), text)), count)


def check_relative(c, rows, text):
    """The SYN opened the connection at 7: every number of a SYN, DAT, ACK
    or FIN counts from there, wrapping; an RST and unknown types carry none."""
    base = CASES[0][3][2]
    relative = []
    for row, (name, _, _, hdr, *_) in zip(rows, CASES):
        if hdr is None:
            continue
        what = "relative, %s" % name
        if hdr[0] in (DAT, ACK, SYN, FIN):
            want = (hdr[2] - base) % 2**32
            relative.append(want)
        else:
            want = hdr[2]
        c.eq(what + ": seq", row["drel.seq"], str(want))
        c.eq(what + ": raw seq", row["drel.seq_raw"], str(hdr[2]))
        c.eq(what + ": Info seq", re.search(r"seq=(\d+)", row["_ws.col.Info"]).group(1), str(want))
    c.eq("relative: shown as such",
         re.findall(r'<field name="drel.seq" showname="Sequence number: (\d+) '
                    r'\(relative sequence number\)"', text),
         [str(n) for n in relative])


def protocols(rows):
    return [r["_ws.col.Protocol"] for r in rows]


def main():
    args = ws.arguments()
    c = ws.Checker()

    with tempfile.TemporaryDirectory(prefix="drel-ws-") as tmp:
        tshark, env, dissector = ws.prepare(args, tmp)
        os.chdir(tmp)
        cap = os.path.join(tmp, "known.pcap")
        ws.write_pcap(cap, datagrams())

        # The port preference, naming the receiver's port only.
        rows = ws.decode(tshark, env, dissector, cap, ws.RAW_SEQ + ["-o", "drel.ports:%d" % RECV])
        check_frames(c, rows, "ports pref")
        check_type_names(c, ws.pdml(tshark, env, dissector, cap, ["-o", "drel.ports:%d" % RECV]))

        # A range that holds the sender's port decodes the same frames.
        rows = ws.decode(tshark, env, dissector, cap,
                         ws.RAW_SEQ + ["-o", "drel.ports:1-10,%d-%d" % (SEND - 5, SEND + 5)])
        check_frames(c, rows, "range pref")

        # Decode As, with no port preference.
        rows = ws.decode(tshark, env, dissector, cap,
                         ws.RAW_SEQ + ["-d", "udp.port==%d,drel" % RECV])
        check_frames(c, rows, "decode as")

        # By default numbers count from the SYN, the raw one beside them.
        rows = ws.decode(tshark, env, dissector, cap, ["-o", "drel.ports:%d" % RECV])
        check_relative(c, rows, ws.pdml(tshark, env, dissector, cap,
                                        ["-o", "drel.ports:%d" % RECV]))

        # Nothing set: no frame is drel, the heuristic being off by default.
        rows = ws.decode(tshark, env, dissector, cap)
        c.eq("defaults: protocols", protocols(rows), ["UDP"] * len(CASES))
        # A range that misses both ports changes nothing either.
        rows = ws.decode(tshark, env, dissector, cap, ["-o", "drel.ports:9001-9010"])
        c.eq("other ports: protocols", protocols(rows), ["UDP"] * len(CASES))

        # The heuristic takes plausible datagrams only, and decodes them alike.
        rows = ws.decode(tshark, env, dissector, cap,
                         ws.RAW_SEQ + ["-o", "drel.heuristic:TRUE"])
        c.eq("heuristic: protocols", protocols(rows),
             ["DREL" if heur else "UDP" for *_, heur in CASES])
        for row, (name, _, dgram, hdr, info, _, heur) in zip(rows, CASES):
            if heur:
                c.eq("heuristic: %s: Info" % name, row["_ws.col.Info"], info)
                c.eq("heuristic: %s: seq" % name, row["drel.seq"], str(hdr[2]))

    c.finish("wireshark_decode")


if __name__ == "__main__":
    main()
