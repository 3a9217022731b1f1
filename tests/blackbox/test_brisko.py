#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""brisko, the random-window receiver, under a fixed clock: the seed is the
second libfaketime pins, and the window of the k-th datagram is computed
from the C library's own srandom/rand for that seed. Each case picks the
first second from a fixed base whose draws give the situation it needs, so
the scripts below state positions relative to the draws, never hard-coded
windows.

    test_brisko.py --quelmo PATH --brisko PATH --olvek PATH [CASE...]
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drel_harness as h  # noqa: E402
from drel_harness import packet, recv_line, ack_line  # noqa: E402

BRISKO = None


def windows(seed, n):
    return [h.brisko_window(r) for r in h.rand_values(seed, n)]


def seed_where(predicate, n):
    return h.find_seed(lambda rs: predicate([h.brisko_window(r) for r in rs]), n)


class Script:
    """Steps of one run; every datagram the receiver reads takes the next
    draw, which the step's lines may use."""

    def __init__(self, seed, n=600):
        self.seed = seed
        self.w = windows(seed, n)
        self.k = 0
        self.steps = []

    def send(self, dgram, *lines):
        """lines: a function of this datagram's draw giving its trace lines."""
        w = self.w[self.k]
        self.k += 1
        trace = lines[0](w) if lines and callable(lines[0]) else list(lines)
        self.steps.append(h.Step(dgram, trace))
        return w

    def run(self, **kw):
        result, expected = h.run_steps(BRISKO, self.steps, clock=self.seed, **kw)
        return result, expected


def consume(n):
    return f"consume: {n} bytes"


# ---- cases -----------------------------------------------------------------------


def every_datagram_draws():
    """Every ACK advertises the draw of the datagram it answers, and the
    datagrams that bring no answer (empty, short, too long, outside the
    window, after the FIN) take a draw all the same. The seed makes all
    the draws of the run differ, so a skipped or extra draw shows."""
    n = 12
    seed = seed_where(lambda w: len(set(w)) == n, n)
    s = Script(seed)
    S = 4000000000
    syn = packet("syn", S)
    s.send(syn, lambda w: [recv_line(syn), ack_line(S, w)])
    s.send(b"")                                             # empty: no line, a draw
    s.send(bytes.fromhex("0000000100"), f"r dat seq {S} win 0 len 5")
    big = packet("dat", S, data=h.pattern(1024, 3))
    s.send(big, lambda w: [recv_line(big), consume(1024), ack_line(S + 1, w)])
    huge = packet("dat", S + 1, data=h.pattern(1488))
    s.send(huge, recv_line(huge))                           # longer than 1036
    out = packet("dat", S + 1 + s.w[s.k] + 1, data=b"out")  # just above E + draw
    s.send(out, recv_line(out))
    b = packet("dat", S + 1, data=b"b")
    s.send(b, lambda w: [recv_line(b), consume(1), ack_line(S + 2, w)])
    fin = packet("fin", S + 2)
    s.send(fin, lambda w: [recv_line(fin), ack_line(S + 2, w)])
    late = packet("dat", S + 2, data=b"late")
    s.send(late, recv_line(late))                           # after the FIN
    s.send(fin, lambda w: [recv_line(fin), ack_line(S + 2, w)])
    s.send(bytes.fromhex("00000004000000"), f"r fin seq {S + 2} win 0 len 7")
    s.send(fin, lambda w: [recv_line(fin), ack_line(S + 2, w)])
    result, expected = s.run()
    h.check_result(result, trace=expected, output=h.pattern(1024, 3) + b"b")


def own_draw_admits():
    """The window that admits a segment is the one drawn on its own arrival:
    E + draw is stored (inclusive edge); a segment inside the window just
    advertised but above E + the new draw gets no answer and is not stored;
    the segment at expected is accepted whatever the draw."""
    seed = seed_where(lambda w: 4 <= w[1] <= 24 and w[2] <= w[1] - 2, 3)
    s = Script(seed)
    S = 100
    syn = packet("syn", S)
    s.send(syn, lambda w: [recv_line(syn), ack_line(S, w)])
    w1 = s.w[1]
    edge = packet("dat", S + w1, data=b"E")
    s.send(edge, lambda w: [recv_line(edge), ack_line(S, w)])
    dropped_seq = S + s.w[2] + 1                            # below S + w1
    drop = packet("dat", dropped_seq, data=b"X")
    s.send(drop, recv_line(drop))
    payload = b""
    for seq in range(S, S + w1):
        data = bytes([0x41 + (seq - S) % 26])
        seg = packet("dat", seq, data=data)
        payload += data
        drained = [consume(1)] if seq == S + w1 - 1 else []
        s.send(seg, lambda w, seg=seg, seq=seq, drained=drained:
               [recv_line(seg), consume(1), *drained, ack_line(seq + 1 + len(drained), w)])
    result, expected = s.run()
    # expected stops at dropped_seq in the trace: the dropped copy was not kept
    h.check_result(result, trace=expected, output=payload + b"E")


def stored_then_ones():
    """Segments stored under large draws are delivered as soon as the gap
    fills, although the draws since then are 1 (r below 2^24): the window
    limits admission only."""
    m = 6
    seed = seed_where(lambda w: all(w[1 + j] >= m - j for j in range(m))
                      and w[m + 1] == 1 and w[m + 2] == 1, m + 3)
    s = Script(seed)
    S = 7
    syn = packet("syn", S)
    s.send(syn, lambda w: [recv_line(syn), ack_line(S, w)])
    for off in range(m, 0, -1):
        seg = packet("dat", S + off, data=bytes([0x30 + off]))
        s.send(seg, lambda w, seg=seg: [recv_line(seg), ack_line(S, w)])
    short = bytes.fromhex("0000000100")
    s.send(short, f"r dat seq {S + 1} win 0 len 5")
    first = packet("dat", S, data=b"0")
    s.send(first, lambda w: [recv_line(first)] + [consume(1)] * (m + 1) + [ack_line(S + m + 1, w)])
    result, expected = s.run()
    h.check_result(result, trace=expected, output=b"0123456")


def draw_of_128():
    """A draw of 128 (r from 127 * 2^24) admits E + 128 and not E + 129;
    filling the gap delivers E + 128 and stops before E + 129."""
    seed = seed_where(lambda w: w[1] == 128 and w[2] == 128, 3)
    s = Script(seed)
    S = 4294967200                                         # the window crosses 2^32
    syn = packet("syn", S)
    s.send(syn, lambda w: [recv_line(syn), ack_line(S, w)])
    edge = packet("dat", S + 128, data=b"edge")
    s.send(edge, lambda w: [recv_line(edge), ack_line(S, 128)])
    over = packet("dat", S + 129, data=b"over")
    s.send(over, recv_line(over))
    for i in range(128):
        seq = S + i
        seg = packet("dat", seq)
        tail = [consume(4)] if i == 127 else []
        s.send(seg, lambda w, seg=seg, seq=seq, tail=tail:
               [recv_line(seg), consume(0), *tail, ack_line(seq + 1 + len(tail), w)])
    result, expected = s.run()
    h.check_result(result, trace=expected, output=b"edge")


def same_second_same_trace():
    """Two processes started under the same second and fed the same
    datagrams write the same trace apart from the time stamps; segments
    whose fate depends on the draw make the runs' agreement count."""
    seed = h.BASE_EPOCH + 17
    traces = []
    for _ in range(2):
        s = Script(seed)
        syn = packet("syn", 1)
        s.send(syn, lambda w: [recv_line(syn), ack_line(1, w)])
        expected_seq, payload = 1, b""
        for i in range(1, 30):
            if i % 3 == 0:  # at expected: always taken
                seg = packet("dat", expected_seq, data=bytes([i]))
                s.send(seg, lambda w, seg=seg, e=expected_seq:
                       [recv_line(seg), consume(1), ack_line(e + 1, w)])
                expected_seq += 1
                payload += bytes([i])
            else:  # 40 and more above: taken only when the draw reaches it
                off = 40 + i
                seg = packet("dat", expected_seq + off, data=b"z")
                s.send(seg, lambda w, seg=seg, e=expected_seq, off=off:
                       [recv_line(seg)] + ([ack_line(e, w)] if w >= off else []))
        result, expected = s.run()
        h.check_result(result, trace=expected, output=payload)
        traces.append(re.sub(rb"(?m)^ -?\d+\.\d{4} ", b"", result.stdout))
    if traces[0] != traces[1]:
        raise h.ScenarioError("two runs in the same second differ")


def full_disk():
    """A failed write to outputFile ends brisko before the acknowledgement."""
    seed = h.BASE_EPOCH
    s = Script(seed)
    syn = packet("syn", 9)
    s.send(syn, lambda w: [recv_line(syn), ack_line(9, w)])
    seg = packet("dat", 9, data=b"lost")
    s.send(seg, recv_line(seg))
    result, expected = s.run(expect_exit=1, existing_output=("link", "/dev/full"))
    h.check_result(result, trace=expected, status=1,
                   stderr=b"outputFile: No space left on device\n", output="link")


CASES = [
    ("every datagram draws", every_datagram_draws),
    ("own draw admits", own_draw_admits),
    ("stored then ones", stored_then_ones),
    ("draw of 128", draw_of_128),
    ("same second, same trace", same_second_same_trace),
    ("full disk", full_disk),
]


def main(argv):
    global BRISKO
    progs, rest = h.programs_from_argv(argv[1:])
    BRISKO = progs["brisko"]
    return h.run_cases(CASES, rest)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
