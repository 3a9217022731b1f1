# SPDX-License-Identifier: MIT
"""The conversation analysis against a capture written from known datagrams.

Small conversations, each between its own two ports and interleaved in one
pcap file, set up the cases the real transfers seldom show: numbers that
wrap past 2^32 - 1, a window edge met exactly, a segment resent after it
was acknowledged, SYNs repeated with other numbers, a new connection
between the same ends, an acknowledgement that jumps far, a capture with no
SYN, an acknowledgement overtaken by a later one, a copy of a segment
quoted in an ICMP error, and segments the capture missed, as between a
relay that lost them and the receiver, with the late ones that fill the
gap. Every frame's marks are compared with what the
case says, after two passes (tshark -2), after one (everything but the
forward references), and with the numbers raw.
"""

import os
import re
import tempfile

import drel_ws as ws
from drel_ws import ACK, DAT, FIN, SYN, packet

W = 2**32 - 2   # the first conversation's SYN, two below the wrap


def s(ptype, seq, win=0, **want):
    """A step from the sender; want: rel (drel.seq shown), retrans (the step
    first sending this seq), lost ((the first seq missed, shown, and how
    many)), ooo (out of order), dup ((step of the original, repeat number)),
    exceeded, acked (the step acknowledging it)."""
    return (True, packet(ptype, win, seq), want)


def r(ptype, seq, win=0, **want):
    """A step from the receiver."""
    return (False, packet(ptype, win, seq), want)


ICMP = "icmp"  # a step quoting the conversation's previous datagram in an ICMP error

CONVERSATIONS = [
    ("wrap and window edge", [
        s(SYN, W, rel=0),
        r(ACK, W, 2, rel=0),                      # right edge W + 2 = 0
        s(DAT, W, rel=0, acked=6),
        s(DAT, W + 1, rel=1, acked=6),
        s(DAT, 0, rel=2, acked=6),                # at the edge: inside
        s(DAT, 1, rel=3, exceeded=True, acked=9),  # one above
        r(ACK, 1, 2, rel=3),                      # edge 3
        r(ACK, 1, 2, rel=3, dup=(6, 1)),
        s(DAT, 1, rel=3, retrans=5, acked=9),     # now inside
        r(ACK, 2, 2, rel=4),
        r(ACK, 2, 2, rel=4, dup=(9, 1)),
        s(DAT, 0, rel=2, retrans=4, acked=12),    # resent after its acknowledgement
        r(ACK, 2, 2, rel=4, dup=(9, 2)),
        r(ACK, 2, 3, rel=4),                      # another window: no repeat
        s(FIN, 2, rel=4),
    ]),
    ("a window that shrinks", [
        s(SYN, 10, rel=0),
        r(ACK, 10, 128, rel=0),                   # edge 138
        s(DAT, 10, rel=0, acked=3),
        r(ACK, 11, 1, rel=1),                     # edge 12, below the highest
        s(DAT, 100, rel=90, lost=(1, 89)),        # inside the highest edge; never acknowledged
        s(DAT, 139, rel=129, lost=(91, 38), exceeded=True),
        r(ACK, 10, 128, rel=0),                   # an older one, overtaken: covers nothing
        s(DAT, 10, rel=0, retrans=2, acked=8),    # below what was acknowledged
        r(ACK, 11, 1, rel=1),
    ]),
    ("SYN repeated, the second one answered", [
        s(SYN, 100, rel=0),
        s(SYN, 99, rel=0),
        r(ACK, 99, 128, rel=0),
        s(DAT, 99, rel=0, acked=4),
        r(ACK, 100, 128, rel=1),
    ]),
    ("SYN repeated, the first one answered late", [
        s(SYN, 100, rel=0),
        s(SYN, 99, rel=0),
        r(ACK, 100, 128, rel=0),
        s(SYN, 99, rel=2**32 - 1),                # a late copy, below the base
        s(DAT, 100, rel=0, acked=5),
        r(ACK, 101, 128, rel=1),
    ]),
    ("a new connection after the FIN", [
        s(SYN, 50, rel=0),
        r(ACK, 50, 128, rel=0),
        s(DAT, 50, rel=0, acked=3),
        r(ACK, 51, 128, rel=1),
        s(FIN, 51, rel=1),
        r(ACK, 51, 128, rel=1, dup=(3, 1)),       # the FIN's answer repeats the last one
        s(SYN, 7, rel=0),
        r(ACK, 7, 128, rel=0),
        s(DAT, 50, rel=43, acked=9),              # no retransmission: a new connection
        r(ACK, 51, 128, rel=44),                  # no repeat either
    ]),
    ("an acknowledgement far ahead", [
        s(SYN, 0, rel=0),
        r(ACK, 0, 128, rel=0),
        s(DAT, 5, rel=5, acked=4),               # a flow's first data segment: in order
        s(DAT, 200, rel=200, lost=(6, 194), exceeded=True, acked=4),
        r(ACK, 1000, 128, rel=1000),
    ]),
    ("no SYN, and an ICMP error quoting a segment", [
        s(DAT, 500, rel=500, acked=3),            # no SYN: numbers stay raw
        (ICMP, None, {}),
        s(DAT, 500, rel=500, retrans=0, acked=3),  # a retransmission of step 0, not of the quote
        r(ACK, 501, 128, rel=501),
    ]),
    ("segments the capture missed, and late ones", [
        s(SYN, 20, rel=0),
        r(ACK, 20, 128, rel=0),
        s(DAT, 20, rel=0, acked=8),
        s(DAT, 22, rel=2, lost=(1, 1), acked=11),
        s(DAT, 25, rel=5, lost=(3, 2), acked=11),
        s(DAT, 21, rel=1, ooo=True, acked=8),     # below the highest, never captured
        s(DAT, 22, rel=2, retrans=3, acked=11),   # captured before: sent again, in no disorder
        s(DAT, 26, rel=6, acked=11),              # the highest + 1
        r(ACK, 22, 128, rel=2),
        s(DAT, 23, rel=3, ooo=True, acked=11),    # late after an acknowledgement too
        s(FIN, 40, rel=20),                       # no data segment: no mark
        r(ACK, 27, 128, rel=7),
    ]),
    ("a gap across the wrap, in one direction only", [
        s(SYN, W, rel=0),
        r(DAT, 7, rel=2**32 - W + 7),            # the other direction's own numbers
        s(DAT, W, rel=0),
        s(DAT, 1, rel=3, lost=(1, 2)),            # W + 1 and 0 missed
        r(DAT, 9, rel=2**32 - W + 9, lost=(2**32 - W + 8, 1)),
        s(DAT, 0, rel=2, ooo=True),
        s(DAT, 2, rel=4),
    ]),
]

SEND_BASE, RECV_BASE = 5001, 9001


def build():
    """The frames, the conversations interleaved step by step, and for each
    frame (conversation, step, from the sender?, datagram, want)."""
    frames, steps = [], []
    queues = [list(enumerate(st)) for _, st in CONVERSATIONS]
    while any(queues):
        for k, q in enumerate(queues):
            if not q:
                continue
            i, (from_sender, dgram, want) = q.pop(0)
            sp, rp = SEND_BASE + k, RECV_BASE + k
            if from_sender == ICMP:
                _, prev, _ = CONVERSATIONS[k][1][i - 1]
                frames.append(ws.icmp_unreachable_frame(sp, rp, prev))
            else:
                frames.append(ws.udp_frame(*((sp, rp) if from_sender else (rp, sp)), dgram))
            steps.append((k, i, from_sender, dgram, want))
    return frames, steps


def check(c, rows, steps, label, two_pass=True, relative=True):
    c.eq(label + ": frame count", len(rows), len(steps))
    frame_of = {(k, i): n + 1 for n, (k, i, *_) in enumerate(steps)}
    for row, (k, i, from_sender, dgram, want) in zip(rows, steps):
        what = "%s: %s, step %d" % (label, CONVERSATIONS[k][0], i)
        m = ws.marks(row)
        if from_sender == ICMP:
            c.eq(what + ": no analysis of a quoted copy", m, ws.marks({f: "" for f in row}))
            continue
        raw = int.from_bytes(dgram[8:12], "big")
        c.eq(what + ": raw seq", row["drel.seq_raw"], str(raw))
        c.eq(what + ": seq", row["drel.seq"], str(want["rel"] if relative else raw))
        acked = want.get("acked")
        dup = want.get("dup")
        c.eq(what + ": marks", m, {
            "retransmission": "retrans" in want,
            "window_exceeded": want.get("exceeded", False),
            "lost_segment": "lost" in want,
            "out_of_order": want.get("ooo", False),
            "duplicate_ack": (str(frame_of[k, dup[0]]), str(dup[1])) if dup else None,
            "acked_by": str(frame_of[k, acked]) if acked is not None and two_pass else None,
        })
        if "retrans" in want:
            c.true(what + ": names the first copy's frame",
                   "first sent in frame %d" % frame_of[k, want["retrans"]]
                   in row["_ws.expert.message"])
        if "lost" in want:
            first, missed = want["lost"]
            if not relative:
                first = (first + raw - want["rel"]) % 2**32
            c.true(what + ": says which are missing",
                   "%d segment%s from %d missing" % (missed, "" if missed == 1 else "s", first)
                   in row["_ws.expert.message"])
        prefix = ("[Retransmission] " if "retrans" in want else "") + \
                 ("[Previous segment not captured] " if "lost" in want else "") + \
                 ("[Out-Of-Order] " if want.get("ooo") else "") + \
                 ("[Window exceeded] " if want.get("exceeded") else "") + \
                 ("[Dup ACK %d#%d] " % (frame_of[k, dup[0]], dup[1]) if dup else "")
        c.eq(what + ": Info", row["_ws.col.Info"][:len(prefix) + 4], prefix + ws.NAMES[
            int.from_bytes(dgram[0:4], "big")].upper() + " ")


def exceeded_edges(rows):
    """The right edges that the window-exceeded notes name, in the numbering shown."""
    found = [re.search(r"above its right edge (\d+)", row["_ws.expert.message"])
             for row in rows]
    return sorted(int(m.group(1)) for m in found if m)


def main():
    args = ws.arguments()
    c = ws.Checker()

    with tempfile.TemporaryDirectory(prefix="drel-ws-an-") as tmp:
        tshark, env, dissector = ws.prepare(args, tmp)
        cap = os.path.join(tmp, "analysis.pcap")
        frames, steps = build()
        ws.write_frames(cap, frames)
        ports = ["-o", "drel.ports:%d-%d" % (RECV_BASE, RECV_BASE + len(CONVERSATIONS) - 1)]

        rows = ws.analyse(tshark, env, dissector, cap, ports)
        check(c, rows, steps, "two passes")
        c.eq("the exceeded edges, relative", exceeded_edges(rows), [2, 128, 128])
        # One pass marks the same frames, but cannot look ahead for acked_by.
        rows = ws.analyse(tshark, env, dissector, cap, ports, two_pass=False)
        check(c, rows, steps, "one pass", two_pass=False)
        rows = ws.analyse(tshark, env, dissector, cap, ws.RAW_SEQ + ports)
        check(c, rows, steps, "raw numbers", relative=False)
        c.eq("the exceeded edges, raw", exceeded_edges(rows), [0, 128, 138])

    c.finish("wireshark_analysis")


if __name__ == "__main__":
    main()
