#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Over 10,000 datagrams the rates that come out at the far side lie within
four standard deviations of the ones asked for, and bursts of loss have the
mean length that their two chances imply. A link of a given rate sends at
that rate, as the receiver's trace shows it, and its delay comes after it.

usage: test_rates.py RELAY RECEIVERS_DIR"""

import math
import os
import struct
import subprocess
import sys
import time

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


# ---- the link ----------------------------------------------------------------

LINK_N = 750        # datagrams sent through the link
LINK_DELAY = 20     # ms, after the link
# The link's schedule is exact and absolute (tests/relay/relay_unit_test.cpp):
# a late wake-up makes one datagram late without moving the next, so a rate
# measured between the first and the last datagram is off only by how late
# those two were, each by the relay's and its reader's wake-up. 5 % of the
# 1.5 s these runs last allows them 75 ms, far more than a loaded machine
# takes; a link that left out the header (32 bytes counted as 20) would be
# off by 60 %.
LINK_BOUND = 0.05


def rate_within(name, nbytes, seconds, rate):
    got = nbytes / seconds
    ok = abs(got / rate - 1) <= LINK_BOUND
    print('%s %-34s %8.0f bytes/s over %.3f s, asked %d +- %d%%' % (
        'ok ' if ok else 'BAD', name, got, seconds, rate, LINK_BOUND * 100))
    return ok


def send_paced(src, dst, datagrams, reader, mark, done):
    """Sends datagrams in chunks that the relay's socket buffer holds."""
    for start in range(0, len(datagrams), CHUNK):
        for d in datagrams[start:start + CHUNK]:
            src.sendto(d, dst)
        want = done + min(len(datagrams), start + CHUNK)
        assert reader.wait_for(lambda: sum(1 for l in list(reader.lines)
                                           if (' %s ' % mark) in l) >= want), 'relay fell silent'


def link_to_quelmo(relay, receivers):
    """Data segments of 32 bytes through a link of 16,000 bytes a second to
    quelmo: its trace shows them read at that rate, each of them, in order."""
    rate = 16000
    rx_port = rl.free_port()
    sender = rl.udp()
    p, _, front, back = rl.start_relay(
        relay, ['--seed', '1', '--data-rate', str(rate), '--data-queue', str(LINK_N),
                '--data-delay', str(LINK_DELAY)], rx_port)
    reader = rl.LineReader(p.stdout)
    with rl.tmpdir() as d:
        rx = subprocess.Popen([os.path.join(receivers, 'quelmo'), '127.0.0.1', str(back),
                               str(rx_port)], cwd=d, stdout=subprocess.PIPE, text=True)
        rx_lines = rl.LineReader(rx.stdout)
        try:
            assert rl.wait_bound(rx_port), 'quelmo did not start'
            segments = [struct.pack('!III', rl.DAT, 0, i) + b'%020d' % i for i in range(LINK_N)]
            send_paced(sender, ('127.0.0.1', front), [struct.pack('!III', 3, 0, 0)] + segments,
                       reader, '>', 0)
            assert rx_lines.wait_for(lambda: sum(1 for l in list(rx_lines.lines)
                                                 if ' r dat ' in l) >= LINK_N, timeout=30),                 'quelmo did not read every segment'
        finally:
            rx.terminate()
            rx.wait(timeout=60)
            rx_lines.join()
            status, err = rl.finish(p, reader, sender)
        with open(os.path.join(d, 'outputFile'), 'rb') as f:
            delivered = f.read()
    assert status == 0, 'relay exit status %d' % status
    read = [l.split() for l in rx_lines.lines if ' r dat ' in l]
    seconds = float(read[-1][0]) - float(read[0][0])
    ok = rate_within('data link, read by quelmo', 32 * (len(read) - 1), seconds, rate)
    ok &= delivered == b''.join(s[12:] for s in segments)
    fates = rl.fate_lines('\n'.join(reader.lines), rl.DATA)
    ok &= all(l.split(' len ', 1)[1].split(' ', 1)[1].startswith('link (') and
              l.endswith('ahead), delayed by %d.000ms' % LINK_DELAY) for l in fates)
    ok &= len(fates) == LINK_N + 1 and rl.summary(err)['data']['dropped'] == 0
    return ok


def link_of_acks(relay):
    """Acknowledgements of 12 bytes through a link of 6,000 bytes a second
    with a delay after it: they come out at that rate, and none before the
    link and the delay let it."""
    rate, n = 6000, LINK_N
    sender, receiver = rl.udp(), rl.udp()
    p, _, front, back = rl.start_relay(
        relay, ['--seed', '1', '--ack-rate', str(rate), '--ack-queue', str(n),
                '--ack-delay', str(LINK_DELAY)], receiver.getsockname()[1])
    reader = rl.LineReader(p.stdout)
    far = rl.Collector(sender)
    try:
        sender.sendto(struct.pack('!III', 3, 0, 0), ('127.0.0.1', front))
        assert reader.wait_count(1), 'relay did not trace the SYN'
        acks = [struct.pack('!III', 2, 128, i) for i in range(n)]
        t0 = time.monotonic()
        send_paced(receiver, ('127.0.0.1', back), acks, reader, '<', 0)
        assert far.wait_count(n, timeout=30), 'the link let %d of %d by' % (len(far.got), n)
    finally:
        status, err = rl.finish(p, reader, far, sender, receiver)
    assert status == 0, 'relay exit status %d' % status
    ok = [g[0] for g in far.got] == acks
    seconds = far.got[-1][1] - far.got[0][1]
    ok &= rate_within('ack link, seen by the sender', 12 * (n - 1), seconds, rate)
    early = [k for k, g in enumerate(far.got)
             if g[1] - t0 < 12 * (k + 1) / rate + LINK_DELAY / 1000 - 0.001]
    if early:
        print('BAD ack %d came out before the link and the delay let it' % early[0])
    return ok and not early


def main():
    relay, receivers = sys.argv[1], os.path.abspath(sys.argv[2])
    ok = True
    with rl.tmpdir() as d:
        os.chdir(d)
        # Each run has its own relay and sockets: run them side by side, in
        # processes of their own so that they do not queue for one interpreter.
        from concurrent.futures import ProcessPoolExecutor
        with ProcessPoolExecutor(7) as pool:
            runs = [pool.submit(link_to_quelmo, relay, receivers),
                    pool.submit(link_of_acks, relay),
                    pool.submit(loss_dup_corrupt, relay, rl.DATA, 11, 20, 10, 5),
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
