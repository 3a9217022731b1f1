# SPDX-License-Identifier: MIT
"""Window-exceeded marks on a real capture of a sender that overruns quelmo.

This script is the sender: it keeps 159 segments in flight where quelmo's
window admits 129 (the acknowledged number and 128 above it). It opens at S,
just below 2^32, holds back segment S and sends S + 1 to S + 159, then S,
which lets quelmo deliver everything up to S + 128, resends S + 129 to
S + 159, sends one segment at the new window's edge and one just above it,
and closes. It sends one datagram at a time and waits for quelmo's answer
when there is to be one, so that the capture and quelmo's trace see the
datagrams in the same order. tshark captures on lo; then the decode must
mark as exceeding the window exactly the data segments that quelmo's trace
shows unanswered (each an "r" line not followed by an "s" line), which are
exactly the ones this sender meant to send beyond the window; the resent
ones are retransmissions and inside the window.
"""

import tempfile

import drel_ws as ws
from drel_ws import ACK, DAT, FIN, SYN, packet

S = 2**32 - 60
FLIGHT = 159       # segments this sender keeps in flight
WINDOW = 128       # quelmo's


def n(k):
    return (S + k) % 2**32


def exchange():
    """(datagram, answer or None, meant to exceed the window?) in order."""
    steps = [(packet(SYN, 0, S), packet(ACK, WINDOW, S), False)]
    for k in range(1, FLIGHT + 1):
        inside = k <= WINDOW
        steps.append((packet(DAT, 0, n(k), b"%d" % k),
                      packet(ACK, WINDOW, S) if inside else None, not inside))
    # S fills the gap: quelmo delivers S to S + 128 and wants S + 129.
    steps.append((packet(DAT, 0, S, b"0"), packet(ACK, WINDOW, n(WINDOW + 1)), False))
    for k in range(WINDOW + 1, FLIGHT + 1):
        steps.append((packet(DAT, 0, n(k), b"%d" % k), packet(ACK, WINDOW, n(k + 1)), False))
    edge = FLIGHT + 1 + WINDOW
    steps.append((packet(DAT, 0, n(edge), b"edge"), packet(ACK, WINDOW, n(FLIGHT + 1)), False))
    steps.append((packet(DAT, 0, n(edge + 1), b"above"), None, True))
    steps.append((packet(FIN, 0, n(FLIGHT + 1)), packet(ACK, WINDOW, n(FLIGHT + 1)), False))
    return steps


def unanswered(lines):
    """Indices, among the trace's "r" lines, of those no "s" line follows."""
    out, k = [], -1
    for i, (direction, *_) in enumerate(lines):
        if direction != "r":
            continue
        k += 1
        if i + 1 == len(lines) or lines[i + 1][0] != "s":
            out.append(k)
    return out


def main():
    args = ws.arguments("quelmo")
    c = ws.Checker()
    steps = exchange()

    with tempfile.TemporaryDirectory(prefix="drel-ws-win-") as tmp:
        tshark, env, dissector = ws.prepare(args, tmp)
        cap, recv_port, wire, trace = ws.lockstep_capture(
            tshark, env, tmp, args.quelmo, [(d, a) for d, a, _ in steps])

        rows = ws.analyse(tshark, env, dissector, cap, ["-o", "drel.ports:%d" % recv_port])
        c.eq("frame count", len(rows), len(wire))
        to_quelmo = [r for r in rows if int(r["udp.dstport"]) == recv_port]
        lines = ws.trace_lines(trace)
        c.eq("a trace line for every frame", len(lines), len(rows))
        marked = [i for i, r in enumerate(to_quelmo) if ws.marks(r)["window_exceeded"]]
        c.eq("exceeding the window: what quelmo left unanswered", marked, unanswered(lines))
        c.eq("exceeding the window: what the sender meant",
             marked, [i for i, (_, _, beyond) in enumerate(steps) if beyond])
        c.eq("retransmissions: the segments resent",
             [int(r["drel.seq"]) for r in to_quelmo if ws.marks(r)["retransmission"]],
             list(range(WINDOW + 1, FLIGHT + 1)))
        answers = [r for r in rows if int(r["udp.srcport"]) == recv_port]
        c.eq("no mark on quelmo's answers",
             [ws.marks(r)["window_exceeded"] or ws.marks(r)["retransmission"]
              for r in answers], [False] * len(answers))
        print("%d frames; window exceeded at relative seq %s" % (
            len(rows), ", ".join(to_quelmo[i]["drel.seq"] for i in marked)))

    c.finish("wireshark_window")


if __name__ == "__main__":
    main()
