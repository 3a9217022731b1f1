#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""olvek, the ACK-losing receiver. Each acknowledgement attempt takes one
value of rand(); under a fixed clock (libfaketime) the test computes from the
C library's own srandom/rand whether each attempt is sent ("s", and the
sender gets it) or withheld ("l", and the sender gets nothing).

    test_olvek.py --quelmo PATH --brisko PATH --olvek PATH [CASE...]
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drel_harness as h  # noqa: E402
from drel_harness import packet, recv_line, ack_line  # noqa: E402

OLVEK = None


class Script:
    """Steps of one run with lost_rate given; attempt() takes the next value
    of the sequence, as olvek does once per acknowledgement attempt."""

    def __init__(self, seed, lost_rate, n=200):
        self.seed = seed
        self.lost_rate = lost_rate
        self.d = [h.olvek_draw(r) for r in h.rand_values(seed, n)] if seed is not None else None
        self.k = 0
        self.steps = []

    def attempt(self, seq):
        if self.d is None:  # no clock: only rates that never or always withhold
            sent = self.lost_rate_value() < 1
        else:
            sent = self.d[self.k] > self.lost_rate_value()
        self.k += 1
        return ack_line(seq, 128, "s" if sent else "l")

    def lost_rate_value(self):
        m = re.match(r"\s*([+-]?\d+)", self.lost_rate)
        return int(m.group(1)) if m else 0

    def send(self, dgram, *lines):
        self.steps.append(h.Step(dgram, list(lines)))

    def run(self, **kw):
        return h.run_steps(OLVEK, self.steps, extra_args=[self.lost_rate], clock=self.seed, **kw)


def consume(n):
    return f"consume: {n} bytes"


def connection(s):
    """A run that visits every row of olvek's state machine; each attempt
    is one value of the sequence, and the datagrams that draw nothing
    stand between attempts."""
    S = 300
    syn = packet("syn", S)
    s.send(syn, recv_line(syn), s.attempt(S))
    s.send(syn, recv_line(syn), s.attempt(S))                 # repeated SYN before data
    s.send(bytes.fromhex("0000000100"), f"r dat seq {S} win 0 len 5")   # no draw
    s.send(b"")                                               # no draw, no line
    a = packet("dat", S, data=b"a")
    s.send(a, recv_line(a), consume(1), s.attempt(S + 1))
    s.send(a, recv_line(a), s.attempt(S + 1))                 # E - 1: answered, not written
    s.send(syn, recv_line(syn), s.attempt(S + 1))             # the first SYN, now below the window
    syn2 = packet("syn", S + 1)
    s.send(syn2, recv_line(syn2), s.attempt(S + 1))           # SYN at expected after data
    over = packet("dat", S + 1 + 129, data=b"X")
    s.send(over, recv_line(over), s.attempt(S + 1))           # E + 129: answered, not stored
    edge = packet("dat", S + 1 + 128, data=b"edge")
    s.send(edge, recv_line(edge), s.attempt(S + 1))           # E + 128: stored
    huge = packet("dat", S + 1, data=h.pattern(1488))
    s.send(huge, recv_line(huge))                             # too long: no draw
    big = packet("dat", S + 1, data=h.pattern(1024, 9))
    s.send(big, recv_line(big), consume(1024), s.attempt(S + 2))
    fin = packet("fin", S + 2)
    s.send(fin, recv_line(fin), s.attempt(S + 2))             # FIN with E + 128 still stored
    late = packet("dat", S + 2, data=b"late")
    s.send(late, recv_line(late))                             # after the FIN: no draw
    s.send(bytes.fromhex("00000004"), f"r fin seq {S + 2} win 0 len 4")  # short: no draw
    s.send(syn2, recv_line(syn2))                             # SYN after the FIN: no draw
    for _ in range(3):
        s.send(fin, recv_line(fin), s.attempt(S + 2))         # each repetition draws
    return b"a" + h.pattern(1024, 9)


def pinned_half():
    """lost_rate 50: each attempt is "s" or "l" exactly as the sequence
    says. The seed makes the outcomes alternate, so a draw taken where none
    belongs, or missed where one does, turns every later line around."""
    attempts = 13
    seed = h.find_seed(lambda rs: all((h.olvek_draw(rs[i]) > 50) != (h.olvek_draw(rs[i + 1]) > 50)
                                      for i in range(attempts - 1)), attempts)
    s = Script(seed, "50")
    output = connection(s)
    if s.k != attempts:
        raise h.ScenarioError(f"script makes {s.k} attempts, seed chosen for {attempts}")
    result, expected = s.run()
    h.check_result(result, trace=expected, output=output)


def boundary():
    """An attempt is sent when the draw is above lost_rate: with lost_rate
    equal to the draw it is withheld, one below it is sent."""
    seed = h.BASE_EPOCH + 3
    d = h.olvek_draw(h.rand_values(seed, 1)[0])
    for rate, direction in ((d, "l"), (d - 1, "s")):
        s = Script(seed, str(rate))
        syn = packet("syn", 5)
        s.send(syn, recv_line(syn), ack_line(5, 128, direction))
        result, expected = s.run()
        h.check_result(result, trace=expected, output=b"")


def same_second():
    """Two runs under the same second, fed the same datagrams, withhold the
    same acknowledgements: the same trace apart from the time stamps."""
    seed = h.BASE_EPOCH + 29
    traces = []
    for _ in range(2):
        s = Script(seed, "50")
        output = connection(s)
        result, expected = s.run()
        h.check_result(result, trace=expected, output=output)
        traces.append(re.sub(rb"(?m)^ -?\d+\.\d{4} ", b"", result.stdout))
    if traces[0] != traces[1]:
        raise h.ScenarioError("two runs in the same second differ")


def never_withheld(rate):
    """lost_rate at or below 0, letters included (atoi gives 0): every
    attempt is sent, no "l" line."""
    def case():
        s = Script(None, rate)
        output = connection(s)
        result, expected = s.run()
        h.check_result(result, trace=expected, output=output)
        if b" l " in result.stdout:
            raise h.ScenarioError("an acknowledgement was withheld")
    return case


def always_withheld(rate):
    """lost_rate 100 and above: every attempt is an "l" line, the sender
    gets nothing but the RST of a protocol error, and in-order data still
    reaches outputFile."""
    def case():
        s = Script(None, rate)
        output = connection(s)
        wrong = packet("fin", 299)
        s.send(wrong, recv_line(wrong), h.rst_line())
        result, expected = s.run(expect_exit=0)
        h.check_result(result, trace=expected, status=0, stderr=h.RESET_STDERR, output=output)
        if b" s ack" in result.stdout:
            raise h.ScenarioError("an acknowledgement was sent")
    return case


CASES = [
    ("pinned seed, lost_rate 50", pinned_half),
    ("draw equal to lost_rate", boundary),
    ("same second, same trace", same_second),
] + [(f"lost_rate {r!r}: none withheld", never_withheld(r)) for r in ("0", "-5", "abc")] \
  + [(f"lost_rate {r!r}: all withheld", always_withheld(r)) for r in ("100", "250", "100abc")]


def main(argv):
    global OLVEK
    progs, rest = h.programs_from_argv(argv[1:])
    OLVEK = progs["olvek"]
    return h.run_cases(CASES, rest)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
