#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Over 10,000 datagrams the rates that come out at the far side lie within
four standard deviations of the ones asked for, and bursts of loss have the
mean length that their two chances imply.

usage: test_rates.py RELAY"""

import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaylib as rl  # noqa: E402

N = 10000
CHUNK = 200  # datagrams in flight at once: well inside any socket buffer


_made = {}


def datagram(direction, i):
    """Datagram i of direction: its seq is i, its payload a function of i."""
    key = (direction, i)
    if key not in _made:
        _made[key] = struct.pack('!III', rl.DAT if direction == rl.DATA else 2, 0, i) + \
            bytes((i * 31 + k) & 0xff for k in range(20))
    return _made[key]


def run(relay, seed, direction, args):
    """Sends N numbered datagrams in direction; returns the (seq, intact)
    pairs in the order they came out, and the relay's summary."""
    sender, receiver = rl.udp(), rl.udp()
    p, _, front, back = rl.start_relay(relay, ['--seed', str(seed)] + args,
                                       receiver.getsockname()[1])
    reader = rl.LineReader(p.stdout)
    far = rl.Collector(receiver if direction == rl.DATA else sender)
    try:
        if direction == rl.DATA:
            src, dst = sender, ('127.0.0.1', front)
        else:
            # The sender has to speak once before acks have somewhere to go.
            sender.sendto(struct.pack('!III', 3, 0, 0), ('127.0.0.1', front))
            assert reader.wait_count(1), 'relay did not trace the first datagram'
            src, dst = receiver, ('127.0.0.1', back)
        done = len(reader.lines)
        for start in range(0, N, CHUNK):
            for i in range(start, min(N, start + CHUNK)):
                src.sendto(datagram(direction, i), dst)
            # The relay traces a datagram once it has dealt with it.
            assert reader.wait_count(done + min(N, start + CHUNK)), 'relay fell silent'
        far.wait_quiet()
    finally:
        status, err = rl.finish(p, reader, far, sender, receiver)
    assert status == 0, 'relay exit status %d' % status
    out = []
    for data, _, _ in far.got:
        t, _, seq = rl.header(data)
        if t in (rl.DAT, 2) and len(data) == 32 and seq < N:
            out.append((seq, data == datagram(direction, seq)))
        else:
            out.append((None, False))  # corrupted in its header
    return out, rl.summary(err)['data' if direction == rl.DATA else 'ack']


def within(name, observed, trials, pct):
    p = pct / 100.0
    mean = trials * p
    sd = math.sqrt(trials * p * (1 - p))
    ok = abs(observed - mean) <= 4 * sd
    print('%s %-34s %6d of %6d, expected %8.1f +- %.1f (4 sd)' % (
        'ok ' if ok else 'BAD', name, observed, trials, mean, 4 * sd))
    return ok


def mean_within(name, runs, q):
    """Runs of a geometric length with success chance q per step."""
    k = len(runs)
    mean = sum(runs) / k
    want = 1 / q
    sd = math.sqrt(1 - q) / q / math.sqrt(k)
    ok = abs(mean - want) <= 4 * sd
    print('%s %-34s %8.3f over %5d runs, expected %.3f +- %.3f (4 sd)' % (
        'ok ' if ok else 'BAD', name, mean, k, want, 4 * sd))
    return ok


def runs_of(flags, value):
    """Lengths of the maximal runs of value in flags."""
    runs, n = [], 0
    for f in flags:
        if f == value:
            n += 1
        elif n:
            runs.append(n)
            n = 0
    if n:
        runs.append(n)
    return runs


def loss_dup_corrupt(relay, direction, seed, loss, dup, corrupt):
    prefix = 'data' if direction == rl.DATA else 'ack'
    # Corruption kept to the payload, so every datagram that comes out can
    # still be told by its seq.
    out, summ = run(relay, seed, direction,
                    ['--%s-loss' % prefix, str(loss), '--%s-dup' % prefix, str(dup),
                     '--%s-corrupt' % prefix, str(corrupt), '--%s-corrupt-range' % prefix,
                     '12-31'])
    copies, changed = {}, set()
    for s, intact in out:
        copies[s] = copies.get(s, 0) + 1
        if not intact:
            changed.add(s)
    survivors = len(copies)
    doubled = sum(1 for c in copies.values() if c == 2)
    ok = None not in copies and max(copies.values()) <= 2
    ok &= within('%s loss %g%%' % (prefix, loss), N - survivors, N, loss)
    ok &= within('%s duplication %g%% of survivors' % (prefix, dup), doubled, survivors, dup)
    ok &= within('%s corruption %g%% of survivors' % (prefix, corrupt), len(changed),
                 survivors, corrupt)
    # What came out is what the relay says it did.
    want = dict(forwarded=len(out), dropped=N - survivors, duplicated=doubled,
                corrupted=len(changed))
    want['in'] = N
    for key, value in want.items():
        if summ[key] != value:
            print('BAD summary %s %d, observed %d' % (key, summ[key], value))
            ok = False
    return ok


def reorder(relay, seed, pct, gap):
    out, summ = run(relay, seed, rl.DATA, ['--data-reorder', str(pct), '--data-reorder-gap',
                                           str(gap), '--data-hold-max', '0'])
    seqs = [s for s, _ in out]
    # A held datagram comes out after later ones; nothing else does.
    late, top = 0, -1
    for s in seqs:
        if s < top:
            late += 1
        top = max(top, s)
    # The last few held ones wait for datagrams that never come.
    held = late + summ['pending']
    ok = within('data reordering %g%%' % pct, held, N, pct)
    ok &= len(set(seqs)) == len(seqs) == N - summ['pending']
    ok &= summ['reordered'] == held
    return ok


def bursts(relay, direction, seed, enter, leave):
    prefix = 'data' if direction == rl.DATA else 'ack'
    out, _ = run(relay, seed, direction, ['--%s-burst-enter' % prefix, str(enter),
                                          '--%s-burst-leave' % prefix, str(leave)])
    got = set(s for s, _ in out)
    lost = [i not in got for i in range(N)]
    ok = mean_within('%s burst length (leave %g%%)' % (prefix, leave), runs_of(lost, True),
                     leave / 100)
    ok &= mean_within('%s gap between bursts (enter %g%%)' % (prefix, enter),
                      runs_of(lost, False)[1:-1], enter / 100)
    return ok


def main():
    relay = sys.argv[1]
    ok = True
    with rl.tmpdir() as d:
        os.chdir(d)
        # Each run has its own relay and sockets: run them side by side, in
        # processes of their own so that they do not queue for one interpreter.
        from concurrent.futures import ProcessPoolExecutor
        with ProcessPoolExecutor(5) as pool:
            runs = [pool.submit(loss_dup_corrupt, relay, rl.DATA, 11, 20, 10, 5),
                    pool.submit(loss_dup_corrupt, relay, rl.ACK, 14, 30, 5, 2),
                    pool.submit(reorder, relay, 12, 10, 3),
                    pool.submit(bursts, relay, rl.DATA, 13, 5, 25),
                    pool.submit(bursts, relay, rl.ACK, 15, 15, 35)]
        for r in runs:
            ok &= r.result()
        os.chdir('/')
    if not ok:
        sys.exit('rates out of bounds')
    print('all rates within bounds')


if __name__ == '__main__':
    main()
