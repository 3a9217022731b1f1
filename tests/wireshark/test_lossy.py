# SPDX-License-Identifier: MIT
"""The conversation analysis on a real lossy transfer.

drel-send moves a file to quelmo through drel-relay, which drops the first
copy of one data segment; the numbers start just below 2^32 and wrap during
the transfer. tshark captures both conversations on lo: sender to relay
(the front) and relay to quelmo (the back). The decode is then compared
with the programs' own traces, frame by frame in each direction (each
direction keeps its order on lo, while the two interleave differently in
the capture and in a trace):

- the capture holds every datagram that the sender and quelmo traced, with
  the same type, raw seq and win, and beyond them only answers to the FIN
  that reached the sender after it exited;
- retransmissions are exactly the data segments that the sender's trace
  (front) or quelmo's (back) shows a second time, so the dropped segment is
  retransmitted once in the front and not at all in the back (once more in
  each for every further copy the sender's trace shows);
- the back, which never holds the dropped copy, marks one lost segment
  ("previous segment not captured"), the one after the dropped segment, and
  one out-of-order segment, the dropped one's first copy there; the front
  marks neither;
- duplicate acknowledgements are exactly where quelmo's trace repeats the
  previous acknowledgement's seq and win, naming the run's first one;
- no segment of this sender, which keeps to the window, exceeds it;
- acked_by names the first later acknowledgement above the segment, and
  both copies of the dropped segment name the one that answered the
  retransmission, as the traces show it;
- relative numbers count from the sender's SYN, which shows 0;
- one pass marks the same frames as two, without acked_by.
"""

import os
import re
import subprocess
import tempfile

import drel_ws as ws
from drel_ws import ACK, DAT

ISN = 2**32 - 20                 # the transfer wraps past 2^32 - 1
SEGMENT = 1012
SIZE = 40 * SEGMENT - 100        # 40 segments
DROP = (ISN + 25) % 2**32        # after the wrap
NUMBERED = {"dat", "ack", "syn", "fin"}


def directions(rows, src, dst):
    return [r for r in rows if (int(r["udp.srcport"]), int(r["udp.dstport"])) == (src, dst)]


def expected_marks(lines):
    """What one direction's trace lines say of each: retransmission (a data
    segment whose seq came before), lost segment (one above the highest
    before it + 1), out of order (one below it, not seen before), duplicate
    ack (seq and win as the previous ack, counted from the run's first), by
    index."""
    seen, out, last, first, repeats, highest = set(), [], None, None, 0, None
    for i, (_, name, seq, win, _) in enumerate(lines):
        retrans = name == "dat" and seq in seen
        lost = ooo = False
        if name == "dat":
            above = 1 if highest is None else ws.seq_diff(seq, highest)
            lost, ooo = above > 1, above < 0 and not retrans
            if above > 0:
                highest = seq
            seen.add(seq)
        dup = None
        if name == "ack":
            if last == (seq, win):
                repeats += 1
                dup = (first, repeats)
            else:
                last, first, repeats = (seq, win), i, 0
        out.append((retrans, lost, ooo, dup))
    return out


def check_direction(c, what, frames, lines, base):
    """One direction of one conversation against the trace lines of it."""
    c.eq(what + ": frames against trace lines", len(frames), len(lines))
    want = expected_marks(lines)
    for i, (row, line, (retrans, lost, ooo, dup)) in enumerate(zip(frames, lines, want)):
        w = "%s, frame %s" % (what, row["frame.number"])
        _, name, seq, win, _ = line
        c.eq(w + ": type", ws.NAMES.get(int(row["drel.type"] or 0), "???"), name)
        c.eq(w + ": raw seq", row["drel.seq_raw"], str(seq))
        c.eq(w + ": win", row["drel.win"], str(win))
        if name in NUMBERED:
            c.eq(w + ": relative seq", row["drel.seq"], str((seq - base) % 2**32))
        m = ws.marks(row)
        c.eq(w + ": retransmission", m["retransmission"], retrans)
        c.eq(w + ": lost segment", m["lost_segment"], lost)
        c.eq(w + ": out of order", m["out_of_order"], ooo)
        c.eq(w + ": duplicate ack", m["duplicate_ack"],
             (frames[dup[0]]["frame.number"], str(dup[1])) if dup else None)
        c.eq(w + ": window exceeded", m["window_exceeded"], False)


def covering_acks(rows):
    """For every DAT frame, the first later ACK between the same two ends,
    the other way, whose seq lies above the segment's: frame -> frame."""
    def ends(r):
        return int(r["udp.srcport"]), int(r["udp.dstport"])
    acked_by = {}
    for i, d in enumerate(rows):
        if d["drel.type"] != str(DAT):
            continue
        for a in rows[i + 1:]:
            if (a["drel.type"] == str(ACK) and ends(a) == ends(d)[::-1]
                    and ws.seq_diff(int(a["drel.seq_raw"]), int(d["drel.seq_raw"])) > 0):
                acked_by[d["frame.number"]] = a["frame.number"]
                break
    return acked_by


def first_ack_above(frames, lines, seq):
    """The frame of the first acknowledgement in these trace lines above seq."""
    for row, (_, name, s, _, _) in zip(frames, lines):
        if name == "ack" and ws.seq_diff(s, seq) > 0:
            return row["frame.number"]
    return None


def main():
    args = ws.arguments("quelmo", "relay", "send")
    c = ws.Checker()

    with tempfile.TemporaryDirectory(prefix="drel-ws-lossy-") as tmp:
        tshark, env, dissector = ws.prepare(args, tmp)
        source = os.path.join(tmp, "source")
        with open(source, "wb") as f:
            f.write(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(SIZE)))
        rx_port, front, local = ws.free_port(), ws.free_port(), ws.free_port()
        rx_dir = os.path.join(tmp, "rx")
        os.mkdir(rx_dir)

        capture, cap = ws.capture_start(tshark, env, tmp, [front, rx_port])
        relay = receiver = None
        try:
            relay, relay_trace = ws.start_receiver(
                os.path.abspath(args.relay),
                ["--seed", 1, "--drop-dat", DROP, front, 0, "127.0.0.1", rx_port], tmp, front)
            started = relay.stderr.readline().decode(errors="replace")
            m = re.search(r"back port (\d+)", started)
            if not m:
                raise SystemExit("drel-relay did not name its back port: %r" % started)
            back = int(m.group(1))
            receiver, rx_trace = ws.start_receiver(
                os.path.abspath(args.quelmo), ["127.0.0.1", back, rx_port], rx_dir, rx_port)
            sent = subprocess.run(
                [args.send, "-i", str(ISN), "-w", "16", "-t", "5000", "-g", "30",
                 "127.0.0.1", str(front), str(local), source],
                capture_output=True, text=True, timeout=60)
        finally:
            for p in (receiver, relay):
                if p is not None:
                    ws.stop(p)
            ws.capture_end(capture)
            ws.stop(capture)
        if sent.returncode != 0:
            raise SystemExit("drel-send failed (%d): %s" % (sent.returncode, sent.stderr))
        with open(os.path.join(rx_dir, "outputFile"), "rb") as a, open(source, "rb") as b:
            c.true("the file arrived whole", a.read() == b.read())
        relay_trace.seek(0)
        c.eq("the relay dropped the first copy of segment %d only" % DROP,
             re.findall(r" > (\w+) seq (\d+) .*dropped \((\w+)\)", relay_trace.read()),
             [("dat", str(DROP), "target")])

        send_lines = ws.trace_lines(sent.stdout)
        rx_trace.seek(0)
        rx_lines = ws.trace_lines(rx_trace.read())
        syns = [l for l in send_lines if l[1] == "syn"]
        if len(syns) != 1:
            raise SystemExit("the sender sent %d SYNs, this test wants one" % len(syns))
        base = syns[0][2]

        ports = ["-o", "drel.ports:%d,%d" % (front, rx_port)]
        rows = ws.analyse(tshark, env, dissector, cap, ports)
        # The front: the sender's "s" lines went to the relay, its "r" lines came back.
        streams = [
            ("front, to the relay", directions(rows, local, front),
             [l for l in send_lines if l[0] == "s"]),
            ("front, to the sender", directions(rows, front, local),
             [l for l in send_lines if l[0] == "r"]),
            ("back, to quelmo", directions(rows, back, rx_port),
             [l for l in rx_lines if l[0] == "r"]),
            ("back, to the relay", directions(rows, rx_port, back),
             [l for l in rx_lines if l[0] == "s"]),
        ]
        c.eq("every frame in one of the two conversations",
             sum(len(f) for _, f, _ in streams), len(rows))
        # Answers to FIN copies may still be on their way when the sender,
        # answered twice, exits: the capture holds them, its trace cannot.
        fin = [l[2] for l in send_lines if l[0] == "s" and l[1] == "fin"]
        to_sender = streams[1][1]
        unread = to_sender[len(streams[1][2]):]
        c.true("frames after the sender's last read are answers to its FIN",
               bool(fin) and all(r["drel.type"] == str(ACK) and r["drel.seq_raw"] == str(fin[-1])
                                 for r in unread))
        streams[1] = (streams[1][0], to_sender[:len(streams[1][2])], streams[1][2])
        for what, frames, lines in streams:
            check_direction(c, what, frames, lines, base)
        c.eq("the SYN counts as 0",
             [r["drel.seq"] for r in rows if r["drel.type"] == "3"], ["0", "0"])

        def copies(frames):
            return [r for r in frames if r["drel.type"] == str(DAT)
                    and r["drel.seq_raw"] == str(DROP)]
        front_copies, back_copies = copies(streams[0][1]), copies(streams[2][1])
        # The drop costs one resend. A machine under load may hold an answer
        # past the sender's measured timeout and draw another: then every
        # later copy is a retransmission too, as the sender's trace shows.
        sent_copies = sum(1 for l in send_lines if l[0] == "s" and l[1] == "dat" and l[2] == DROP)
        c.true("the sender resent the dropped segment", sent_copies >= 2)
        c.eq("front: the dropped segment, first sent, then retransmitted",
             [ws.marks(r)["retransmission"] for r in front_copies],
             [False] + [True] * (sent_copies - 1))
        c.eq("back: the dropped segment's copies past the drop, the first new",
             [ws.marks(r)["retransmission"] for r in back_copies],
             [False] + [True] * (sent_copies - 2))
        # The front holds every copy the sender sent: nothing is missing or
        # out of order there. The back lacks the dropped copy: the segment
        # after it comes with its predecessor not captured, and the dropped
        # one's first copy there comes below the highest, never seen before.
        def marked(frames, mark):
            return [(r["drel.seq_raw"], r["_ws.col.Info"].split("] ")[0] + "]")
                    for r in frames if ws.marks(r)[mark]]
        for mark in ("lost_segment", "out_of_order"):
            c.eq("front: %s" % mark, marked(streams[0][1], mark), [])
        after = str((DROP + 1) % 2**32)
        c.eq("back: one lost segment, the one after the dropped one",
             marked(streams[2][1], "lost_segment"), [(after, "[Previous segment not captured]")])
        c.eq("back: the lost segment is the first copy of %s there" % after,
             [r["frame.number"] for r in streams[2][1] if ws.marks(r)["lost_segment"]],
             [r["frame.number"] for r in streams[2][1] if r["drel.seq_raw"] == after][:1])
        c.eq("back: one out-of-order segment, the dropped one's first copy there",
             [r["frame.number"] for r in streams[2][1] if ws.marks(r)["out_of_order"]],
             [r["frame.number"] for r in back_copies[:1]])
        c.true("back: the lost segment's note names the dropped one, one segment",
               any("1 segment from %d missing" % ((DROP - base) % 2**32) in r["_ws.expert.message"]
                   for r in streams[2][1] if ws.marks(r)["lost_segment"]))
        dups = sum(ws.marks(r)["duplicate_ack"] is not None for r in streams[3][1])
        c.true("the gap made quelmo repeat its acknowledgement", dups >= 3)

        # acked_by, for every data segment: the first later ACK above it.
        got = {r["frame.number"]: r["drel.analysis.acked_by"]
               for r in rows if r["drel.type"] == str(DAT)}
        want = covering_acks(rows)
        c.eq("acked_by of every data segment",
             got, {n: want.get(n, "") for n in got})
        # (A further copy may leave after that acknowledgement, and then
        # names a later one: the general rule above covers it.)
        c.eq("front: the first two copies of the dropped segment, acknowledged by",
             [r["drel.analysis.acked_by"] for r in front_copies[:2]],
             [first_ack_above(streams[1][1], streams[1][2], DROP)] * 2)
        c.eq("back: the dropped segment's first copy there, acknowledged by",
             [r["drel.analysis.acked_by"] for r in back_copies[:1]],
             [first_ack_above(streams[3][1], streams[3][2], DROP)])

        one = ws.analyse(tshark, env, dissector, cap, ports, two_pass=False)
        c.eq("one pass: the same marks, no acked_by",
             [ws.marks(r) for r in one],
             [dict(ws.marks(r), acked_by=None) for r in rows])

        for r in rows:
            m = ws.marks(r)
            if r["drel.seq_raw"] == str(DROP) or m["duplicate_ack"] or m["lost_segment"]:
                print("%5s  %-45s acked_by %s" % (r["frame.number"], r["_ws.col.Info"],
                                                 r["drel.analysis.acked_by"] or "-"))
        print("front %d frames, back %d; sender: %s" % (
            len(streams[0][1]) + len(streams[1][1]), len(streams[2][1]) + len(streams[3][1]),
            sent.stderr.strip()))

    c.finish("wireshark_lossy")


if __name__ == "__main__":
    main()
