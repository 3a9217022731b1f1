#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""With a pinned seed, the fate of every datagram of a short run is the one
that the documented decision procedure gives: the trace line of each, the
bytes that come out at the other side and their order, and the summary;
acknowledgements dropped by position and after the FIN, and a link's tail
drops, included.

usage: test_fates.py RELAY"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaylib as rl  # noqa: E402


def mixed_datagrams(n):
    """Data segments with distinct payloads, repeats of seq 7 and 9 (for
    targeted drops), other types, and odd lengths: empty, short, the largest
    drel packet, longer ones, one the relay cannot carry."""
    out = []
    for i in range(n):
        payload = bytes((i * 7 + k) & 0xff for k in range(10 + i % 40))
        out.append(rl.pkt(rl.DAT, i, payload))
        if i in (7, 9, 30):
            out.append(rl.pkt(rl.DAT, 7, b'again%d' % i))
        if i == 12:
            out.append(rl.pkt(rl.DAT, 9, b'nine-again'))
    out.insert(5, rl.pkt(3, 1000))            # SYN
    out.insert(11, rl.pkt(4, 1001))           # FIN
    out.insert(17, rl.pkt(9, 1002, b'odd'))   # unknown type
    out.insert(23, b'short')               # shorter than a header
    out.insert(29, b'')                    # empty
    out.insert(35, rl.pkt(rl.DAT, 2000, bytes(1024)))        # largest drel packet
    out.insert(41, rl.pkt(rl.DAT, 2001, bytes(range(256)) * 6))  # 1548 bytes
    out.insert(47, rl.pkt(rl.DAT, 2002, bytes(2100)))        # too long for the relay
    return out


def acks(n):
    return [rl.pkt(2, 100 + i // 2, b'' if i % 3 else b'xyzxyzxyz', win=128 - i % 5)
            for i in range(n)]


# name, seed, direction, impairment, datagram maker, targets, acks before the sender,
# and for acks: the positions dropped, the final ACKs dropped, the ack before
# which the sender's FIN goes.
CASES = [
    ('data: loss, dup, reorder, header corruption, targets', 1, rl.DATA,
     rl.impair(loss=25, dup=20, reorder=15, reorder_gap=3, corrupt=20, corrupt_lo=0,
               corrupt_hi=11),
     lambda: mixed_datagrams(120), [(7, 2), (9, 1)], 0),
    ('data: bursts on top of loss, dup, reorder by one', 42, rl.DATA,
     rl.impair(loss=5, burst_enter=10, burst_leave=30, dup=10, reorder=10, reorder_gap=1,
               corrupt=10),
     lambda: mixed_datagrams(120), [], 0),
    ('data: everything certain', 7, rl.DATA,
     rl.impair(dup=100, corrupt=100, corrupt_lo=8, corrupt_hi=8),
     lambda: mixed_datagrams(30), [], 0),
    ('ack: loss, dup, reorder, payload corruption, early acks', 2 ** 64 - 1, rl.ACK,
     rl.impair(loss=20, dup=20, reorder=20, reorder_gap=2, corrupt=30, corrupt_lo=12,
               corrupt_hi=20),
     lambda: acks(150), [], 3),
    ('ack: bursts only', 123456789, rl.ACK,
     rl.impair(burst_enter=20, burst_leave=40),
     lambda: acks(150), [], 0),
    # Positions 1 and 2 come before the sender spoke, 41 is the first after
    # the FIN (and counts as one of the four final ones).
    ('ack: drops by position and after the FIN, with loss, dup, reorder', 31, rl.ACK,
     rl.impair(loss=15, dup=20, reorder=10, reorder_gap=2),
     lambda: acks(80), [], 2, dict(ack_targets=[1, 2, 5, 40, 41, 79], final_acks=4, fin_at=40)),
]

# Datagrams of 1036 bytes take half a second each on a link of 2072 bytes
# per second: the whole burst reaches the relay long before the first has
# crossed, so the link holds the first kept one and two waiting, and drops
# the tail.
LINK_CASE = ('data: a link with a queue of 2, with loss, dup and corruption', 8, rl.DATA,
             rl.impair(loss=25, dup=20, corrupt=20, corrupt_lo=12, corrupt_hi=1035, rate=2072,
                       queue=2))

DELAY_CASE = ('data: delay and jitter', 99, rl.DATA,
              rl.impair(delay=30, jitter=20, loss=10), lambda: mixed_datagrams(40))


def relay_args(seed, direction, im, targets, ack_targets=(), final_acks=0, **_):
    prefix = 'data' if direction == rl.DATA else 'ack'
    args = ['--seed', str(seed), '--%s-hold-max' % prefix, '0']
    args += rl.impair_args(prefix, im)
    for seq, k in targets:
        args += ['--drop-dat', '%d:%d' % (seq, k) if k != 1 else str(seq)]
    for n in ack_targets:
        args += ['--drop-ack', str(n)]
    if final_acks:
        args += ['--drop-final-acks', str(final_acks)]
    return args


def wait_traced(reader, mark, n):
    """Waits until n datagrams going mark ('>' or '<') have been traced."""
    def count():
        return sum(1 for l in list(reader.lines) if (' %s ' % mark) in l and 'released' not in l)
    assert reader.wait_for(lambda: count() >= n, timeout=120), 'relay traced %d of %d' % (count(), n)


def run_relay(relay, args, direction, datagrams, early=0, fin_at=None):
    """Sends datagrams through a relay in direction; returns the fate lines
    of that direction, what came out at the far side, and the summary. For
    acks, the sender speaks after the first early ones, and sends a FIN before
    datagram fin_at."""
    sender = rl.udp()
    receiver = rl.udp()
    p, seed, front, back = rl.start_relay(relay, args, receiver.getsockname()[1])
    reader = rl.LineReader(p.stdout)
    far = rl.Collector(receiver if direction == rl.DATA else sender)
    try:
        if direction == rl.DATA:
            for d in datagrams:
                sender.sendto(d, ('127.0.0.1', front))
        else:
            for d in datagrams[:early]:
                receiver.sendto(d, ('127.0.0.1', back))
            wait_traced(reader, '<', early)
            # The sender speaks once: from now on acks have somewhere to go.
            sender.sendto(rl.pkt(3, 1), ('127.0.0.1', front))
            wait_traced(reader, '>', 1)
            cut = len(datagrams) if fin_at is None else fin_at
            for d in datagrams[early:cut]:
                receiver.sendto(d, ('127.0.0.1', back))
            if fin_at is not None:
                wait_traced(reader, '<', cut)
                sender.sendto(rl.pkt(4, 2), ('127.0.0.1', front))
                wait_traced(reader, '>', 2)
                for d in datagrams[cut:]:
                    receiver.sendto(d, ('127.0.0.1', back))
        # Every datagram read, then what still waits: a stalled relay is
        # quiet for longer than the far side's quiet time.
        wait_traced(reader, '>' if direction == rl.DATA else '<', len(datagrams))
        far.wait_quiet()
    finally:
        status, err = rl.finish(p, reader, far, sender, receiver)
    assert status == 0, 'relay exit status %d' % status
    got = [g[0] for g in far.got]
    return seed, rl.fate_lines('\n'.join(reader.lines), direction), got, rl.summary(err)


def check(name, cond, what):
    if not cond:
        raise AssertionError('%s: %s' % (name, what))


def compare_lines(name, want, got):
    for i, (w, g) in enumerate(zip(want, got)):
        check(name, w == g, 'line %d: want %r, got %r' % (i, w, g))
    check(name, len(want) == len(got), '%d lines wanted, %d traced' % (len(want), len(got)))


def run_case(relay, case):
    name, seed, direction, im, make, targets, early = case[:7]
    extra = case[7] if len(case) > 7 else {}
    datagrams = make()
    args = relay_args(seed, direction, im, targets, **extra)
    _, lines, got, summ = run_relay(relay, args, direction, datagrams, early,
                                    extra.get('fin_at'))
    want_lines, want_out, want_pending = rl.model(seed, direction, im, datagrams, targets,
                                                  no_sender=early, **extra)
    check(name, not extra or any('final ack' in l for l in want_lines) and
          any('target' in l for l in want_lines), 'the case drops no ack by its rules')
    compare_lines(name, want_lines, lines)
    want_bytes = [o[0] for o in want_out]
    check(name, got == want_bytes,
          'far side got %d datagrams, model %d; first difference at %s' % (
              len(got), len(want_bytes),
              next((i for i, (a, b) in enumerate(zip(got, want_bytes)) if a != b), 'the end')))
    key = 'data' if direction == rl.DATA else 'ack'
    s = summ[key]
    check(name, s['in'] == len(datagrams),
          'summary in %d, sent %d' % (s['in'], len(datagrams)))
    check(name, s['forwarded'] == len(want_bytes), 'summary forwarded %d, model %d' % (
        s['forwarded'], len(want_bytes)))
    check(name, s['dropped'] == sum(1 for l in want_lines if ' dropped (' in l),
          'summary dropped %d' % s['dropped'])
    check(name, s['duplicated'] == sum(1 for l in want_lines if 'duplicated' in l),
          'summary duplicated %d' % s['duplicated'])
    check(name, s['reordered'] == sum(1 for l in want_lines if l.endswith('held')
                                      or 'held,' in l),
          'summary reordered %d' % s['reordered'])
    check(name, s['corrupted'] == sum(1 for l in want_lines if 'corrupted at' in l),
          'summary corrupted %d' % s['corrupted'])
    check(name, s['pending'] == want_pending, 'summary pending %d, model %d' % (
        s['pending'], want_pending))
    return len(datagrams)


def run_delay_case(relay):
    name, seed, direction, im, make = DELAY_CASE
    datagrams = make()
    sender = rl.udp()
    receiver = rl.udp()
    p, _, front, _ = rl.start_relay(relay, relay_args(seed, direction, im, []),
                                    receiver.getsockname()[1])
    reader = rl.LineReader(p.stdout)
    far = rl.Collector(receiver)
    sent_at = {}
    want_lines, want_out, _ = rl.model(seed, direction, im, datagrams)
    try:
        for d in datagrams:
            sent_at.setdefault(d, time.monotonic())
            sender.sendto(d, ('127.0.0.1', front))
        # All that should come, then quiet: a stalled relay can be quiet for
        # longer than the quiet time while delayed ones still wait.
        far.wait_count(len(want_out), timeout=120)
        far.wait_quiet()
    finally:
        status, err = rl.finish(p, reader, far, sender, receiver)
    check(name, status == 0, 'exit status %d' % status)
    compare_lines(name, want_lines, rl.fate_lines('\n'.join(reader.lines), direction))
    got = sorted(g[0] for g in far.got)
    check(name, got == sorted(o[0] for o in want_out), 'a different set of datagrams came out')
    # No datagram comes out before its delay has passed.
    delays = {o[0]: o[1] for o in want_out}
    early = [(d[:12].hex(), delays[d], (t - sent_at[d]) * 1e6) for d, t, _ in far.got
             if (t - sent_at[d]) * 1e6 < delays[d] - 200]
    check(name, not early, 'came out before their delay (us): %s' % early[:5])
    # The relay's mean delay lies between the drawn one and what this side
    # saw: its interval, arrival to sending, is inside ours, sending to receipt.
    drawn = sum(o[1] for o in want_out) / len(want_out) / 1000
    seen = sum(t - sent_at[d] for d, t, _ in far.got) / len(far.got) * 1000
    s = rl.summary(err)['data']
    check(name, drawn - 0.001 <= s['mean_delay'] <= seen + 0.001,
          'mean delay %.3f ms, drawn %.3f ms, seen %.3f ms' % (s['mean_delay'], drawn, seen))
    # Jitter of +-20 ms reorders: the order out differs from the order in.
    order_in = [o[0] for o in want_out]
    check(name, [g[0] for g in far.got] != order_in, 'jitter reordered nothing')


def run_link_case(relay):
    name, seed, direction, im = LINK_CASE
    datagrams = [rl.pkt(rl.DAT, k, bytes((k * 11 + j) & 0xff for j in range(1024)))
                 for k in range(40)]
    odd = mixed_datagrams(50)
    datagrams[20:20] = [odd[5], odd[23], odd[29], odd[47]]  # SYN, short, empty, too long
    want_lines, want_out, _ = rl.model(seed, direction, im, datagrams)
    kept = [l for l in want_lines if 'link (' in l]
    check(name, len(kept) == 3 and ' len 1036 ' in kept[0] and
          any('tail drop' in l for l in want_lines), 'the case does not fill the link')
    sender, receiver = rl.udp(), rl.udp()
    p, _, front, _ = rl.start_relay(relay, relay_args(seed, direction, im, []),
                                    receiver.getsockname()[1])
    reader = rl.LineReader(p.stdout)
    far = rl.Collector(receiver)
    try:
        t0 = time.monotonic()
        for d in datagrams:
            sender.sendto(d, ('127.0.0.1', front))
        check(name, far.wait_count(len(want_out), timeout=15), 'the link never let them all by')
        far.wait_quiet()
    finally:
        status, err = rl.finish(p, reader, far, sender, receiver)
    check(name, status == 0, 'exit status %d' % status)
    compare_lines(name, want_lines, rl.fate_lines('\n'.join(reader.lines), direction))
    check(name, [g[0] for g in far.got] == [o[0] for o in want_out], 'far side differs')
    # The k-th to cross has waited for the k before it and for itself.
    crossed, seen = 0, set()
    for data, t, _ in far.got:
        if data in seen:
            continue  # a copy follows its original at once
        seen.add(data)
        crossed += len(data) / im['rate']
        check(name, t - t0 >= crossed - 0.001, 'a datagram came out %.3f s after the burst, '
              'before its %.3f s on the link' % (t - t0, crossed))
    s = rl.summary(err)['data']
    check(name, s['dropped'] == sum(1 for l in want_lines if 'dropped' in l) and
          s['forwarded'] == len(want_out), 'summary %r' % s)


def run_unseeded(relay):
    """Without --seed the relay picks one and prints it; the fates follow
    from that seed like from any other."""
    name = 'unseeded run follows its printed seed'
    im = rl.impair(loss=30, dup=30, reorder=20)
    datagrams = mixed_datagrams(60)
    args = ['--data-hold-max', '0'] + rl.impair_args('data', im)
    seed, lines, got, _ = run_relay(relay, args, rl.DATA, datagrams)
    want_lines, want_out, _ = rl.model(seed, rl.DATA, im, datagrams)
    compare_lines(name, want_lines, lines)
    check(name, got == [o[0] for o in want_out], 'far side differs from the model')


def run_hold_limit(relay):
    """A held datagram that too few others follow leaves at its hold limit."""
    name = 'hold limit'
    sender = rl.udp()
    receiver = rl.udp()
    p, _, front, _ = rl.start_relay(relay, ['--seed', '5', '--data-reorder', '100',
                                            '--data-reorder-gap', '50', '--data-hold-max', '150'],
                                    receiver.getsockname()[1])
    reader = rl.LineReader(p.stdout)
    far = rl.Collector(receiver)
    try:
        t0 = time.monotonic()
        for i in range(3):
            sender.sendto(rl.pkt(rl.DAT, i, b'p'), ('127.0.0.1', front))
        check(name, far.wait_count(3, timeout=5), 'held datagrams never left')
        waited = far.got[0][1] - t0
    finally:
        p.send_signal(signal.SIGINT)
        p.wait(timeout=60)
        reader.join()
        far.close()
        sender.close()
        receiver.close()
    lines = rl.fate_lines('\n'.join(reader.lines), rl.DATA)
    want = ['> dat seq %d win 0 len 13 held' % i for i in range(3)] + \
           ['> dat seq %d win 0 len 13 released (hold limit)' % i for i in range(3)]
    compare_lines(name, want, lines)
    check(name, [g[0] for g in far.got] == [rl.pkt(rl.DAT, i, b'p') for i in range(3)],
          'released out of order')
    check(name, 0.14 <= waited <= 2.0, 'first release after %.3f s, limit 0.150 s' % waited)


def main():
    relay = sys.argv[1]
    with rl.tmpdir() as d:
        os.chdir(d)
        # Each case has its own relay and sockets: run them side by side.
        from concurrent.futures import ThreadPoolExecutor
        jobs = [(case[0], lambda case=case: run_case(relay, case)) for case in CASES]
        jobs += [(DELAY_CASE[0], lambda: run_delay_case(relay)),
                 (LINK_CASE[0], lambda: run_link_case(relay)),
                 ('unseeded run follows its printed seed', lambda: run_unseeded(relay)),
                 ('hold limit', lambda: run_hold_limit(relay))]
        with ThreadPoolExecutor(len(jobs)) as pool:
            futures = [(name, pool.submit(job)) for name, job in jobs]
        failed = []
        for name, fut in futures:
            err = fut.exception()
            print('%s %s%s' % ('ok ' if err is None else 'BAD', name,
                               '' if err is None else ': %s' % err))
            if err is not None:
                failed.append(name)
        os.chdir('/')
    if failed:
        sys.exit('fate checks failed: %s' % ', '.join(failed))
    print('all fate checks passed')


if __name__ == '__main__':
    main()
