#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A whole transfer through the real quelmo: 10,000 segments of random
length (0 to 1024 bytes), sent in random order within the window, across
the wrap of the sequence numbers. outputFile must be byte-identical to the
source, and the consume lines must give the segments' lengths in order.

    test_transfer.py --quelmo PATH [--brisko PATH --olvek PATH]

The order comes from a pinned random.Random seed. The sender sends each
window in shuffled bursts and waits for one answer per datagram; a burst
whose answers do not all come (a datagram dropped by a full socket buffer)
is simply sent again from the acknowledged point.
"""

import os
import random
import re
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drel_harness as h  # noqa: E402

SEGMENTS = 10000
WINDOW = 128
BURST = 32
SEED = 20240517
START = (1 << 32) - 3000  # the transfer crosses 2^32


def make_payloads(rng):
    out = []
    for i in range(SEGMENTS):
        pick = rng.random()
        n = 0 if pick < 0.03 else 1024 if pick < 0.08 else rng.randint(0, 1024)
        out.append(rng.randbytes(n))
    return out


def collect_acks(rx, count, timeout):
    """Up to count answers; returns their seq values."""
    seqs = []
    deadline = time.monotonic() + timeout
    while len(seqs) < count:
        got = h.recv_datagram(rx.sender, deadline - time.monotonic())
        if got is None:
            break
        data, _ = got
        ptype, win, seq = struct.unpack("!III", data[:12])
        if len(data) != 12 or ptype != h.TYPES["ack"] or win != WINDOW:
            raise h.ScenarioError(f"unexpected answer {data.hex()}")
        seqs.append(seq)
    return seqs


def transfer(rx, payloads, rng):
    dest = ("127.0.0.1", rx.port)
    rx.sender.sendto(h.packet("syn", START), dest)
    if collect_acks(rx, 1, h.limit(h.ANSWER_WAIT)) != [START]:
        raise h.ScenarioError("SYN not acknowledged")
    base, rounds, resent = 0, 0, 0
    deadline = time.monotonic() + h.limit(60.0)
    while base < SEGMENTS:
        rounds += 1
        if time.monotonic() > deadline or rounds > 20 * SEGMENTS // WINDOW:
            raise h.ScenarioError(f"transfer stuck at segment {base}")
        window = list(range(base, min(base + WINDOW + 1, SEGMENTS)))
        rng.shuffle(window)
        for first in range(0, len(window), BURST):
            burst = window[first:first + BURST]
            for i in burst:
                rx.sender.sendto(h.packet("dat", START + i, data=payloads[i]), dest)
            acks = collect_acks(rx, len(burst), h.limit(1.0))
            resent += len(burst) - len(acks)
            for seq in acks:
                idx = (seq - START) & h.MASK
                if idx > SEGMENTS:
                    raise h.ScenarioError(f"ack {seq} beyond the data sent")
                base = max(base, idx)
        if resent and base < SEGMENTS:
            # after a loss, answers of the earlier bursts may still come late
            collect_acks(rx, 1 << 30, 0.05)
    fin_seq = (START + SEGMENTS) & h.MASK
    rx.sender.sendto(h.packet("fin", fin_seq), dest)
    # answers to a burst that timed out may still be on their way
    while True:
        acks = collect_acks(rx, 1, h.limit(h.ANSWER_WAIT))
        if not acks:
            raise h.ScenarioError("FIN not acknowledged")
        if acks[0] == fin_seq:
            return rounds, resent
        if not resent:
            raise h.ScenarioError(f"answer {acks[0]} where the FIN's was due")


def main(argv):
    progs, _ = h.programs_from_argv(argv[1:])
    rng = random.Random(SEED)
    payloads = make_payloads(rng)
    t0 = time.monotonic()
    rx = h.start(progs["quelmo"])
    try:
        h.wait_listening(rx)
        rounds, resent = transfer(rx, payloads, rng)
    except BaseException:
        h.stop(rx)
        print(h.describe(rx)[-3000:])
        h.cleanup(rx)
        raise
    result = h.finish(rx, 0, None)
    elapsed = time.monotonic() - t0
    h.check_result(result, status=None, output=b"".join(payloads))
    text = result.stdout.decode("latin-1")
    sizes = [int(m) for m in re.findall(r"(?m)^consume: (\d+) bytes$", text)]
    if sizes != [len(p) for p in payloads]:
        raise h.ScenarioError("consume lines do not give the segments' lengths in order")
    if re.search(r"(?m)^ -?\d+\.\d{4} [sl] (?!ack seq \d+ win 128 len 12$)", text):
        raise h.ScenarioError("an answer other than an ACK with window 128 in the trace")
    print(f"ok {SEGMENTS} segments, {sum(sizes)} bytes, {rounds} windows, "
          f"{resent} datagrams sent again, {elapsed:.2f}s")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except h.ScenarioError as e:
        print(f"FAIL transfer\n{e}")
        sys.exit(1)
