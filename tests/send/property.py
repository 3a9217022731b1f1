#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""drel-send delivers whatever drel-relay does to the traffic: each seed
draws a receiver (quelmo, brisko, olvek at 0, 30 or 90 %), a file size and
a mix of impairments for both directions (independent and bursty loss,
duplication, reordering, delay with jitter, a slow link with a short queue,
chosen acknowledgements lost), and seeds the relay with it. Half the draws
of olvek at 90 % become answers-scarce mixes: olvek withholding 90 to 95 %,
the relay losing and duplicating acknowledgements besides, files up to
300 kB, and a time bound. A transfer passes when the sender exits 0,
"outputFile" is the file byte for byte, the receiver read the FIN and never
sent an RST, and, in an answers-scarce mix, within the bound.

    property.py --relay R --send S --receivers DIR --seeds 0-9
    property.py --relay R --send S --receivers DIR --long 1000 [--jobs 4]

Every failure prints its seed and the whole mix; --seeds N reruns it alone
(--keep DIR keeps the traces)."""

import argparse
import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'relay'))
import relaylib as rl  # noqa: E402

RECEIVERS = [('quelmo', 0), ('brisko', 0), ('olvek', 0), ('olvek', 30), ('olvek', 90)]
SEGMENT = 1012
# An answers-scarce mix must end within this many seconds plus this many
# per byte: 30 s for 300 kB. On an idle machine it takes under a second; a
# sender whose timer backs off to its ceiling in the silence takes 15 s and
# more. The margin is for a loaded machine: beside two full test suites, a
# file of no bytes once took 6.7 s, its round trips, and with them its
# timer, stretched by the stalls. That the timer does not back off while
# answers are heard is tested exactly, in the core's unit tests.
SCARCE_SECONDS = 10
SCARCE_SECONDS_PER_BYTE = 20 / 300_000


def direction(rng, prefix, heavy):
    """Impairments of one direction: each kind with some chance, kept below
    the levels where hardly anything gets through."""
    args = []
    if rng.random() < 0.5:
        args += ['--%s-loss' % prefix, str(rng.choice([1, 3, 5, 10, 20] if heavy else [1, 3, 5]))]
    if rng.random() < (0.25 if heavy else 0.1):
        # Bursts of 100/leave datagrams on average, entered rarely.
        args += ['--%s-burst-enter' % prefix, str(rng.choice([1, 2, 3])),
                 '--%s-burst-leave' % prefix, str(rng.choice([30, 50, 70]))]
    if rng.random() < 0.3:
        args += ['--%s-dup' % prefix, str(rng.choice([5, 20, 50]))]
    if rng.random() < 0.3:
        args += ['--%s-reorder' % prefix, str(rng.choice([2, 5, 10, 20])),
                 '--%s-reorder-gap' % prefix, str(rng.choice([1, 3, 5])),
                 '--%s-hold-max' % prefix, str(rng.choice([5, 50]))]
    if rng.random() < 0.25:
        args += ['--%s-delay' % prefix, str(rng.choice([0.2, 1, 3])),
                 '--%s-jitter' % prefix, str(rng.choice([0, 0.5, 2]))]
    return args


def without(args, options):
    """args with every option in options and its value left out."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in options:
            skip = True
        else:
            out.append(a)
    return out


def draw(seed):
    """(receiver, olvek's loss, relay arguments, file size, time bound in
    seconds or None) of one seed."""
    rng = random.Random(seed)
    receiver, loss = rng.choice(RECEIVERS)
    args = ['--seed', str(seed)]
    # Losses on top of olvek's 90 % leave too few answers to be quick.
    args += direction(rng, 'data', loss < 90)
    args += direction(rng, 'ack', loss < 90)
    if rng.random() < 0.15:
        args += ['--data-rate', '2000000', '--data-queue', str(rng.choice([8, 16, 32]))]
    if rng.random() < 0.2:
        args += ['--drop-ack', '1']
    if rng.random() < 0.2:
        args += ['--drop-final-acks', str(rng.choice([1, 2, 3]))]
    top = 20_000 if loss == 90 else 200_000
    size = rng.choice([0, 1, SEGMENT, SEGMENT * rng.randint(2, 64), SEGMENT * 64 + 1,
                       rng.randint(1, top), rng.randint(1, top), rng.randint(1, top)])
    bound = None
    if loss == 90 and rng.random() < 0.5:
        # Answers scarce: olvek withholds most, and the relay loses and
        # duplicates more of those it sends.
        loss = rng.choice([90, 92, 95])
        args = without(args, {'--ack-loss', '--ack-dup'})
        args += ['--ack-loss', str(rng.choice([5, 10, 14, 20])),
                 '--ack-dup', str(rng.choice([5, 11, 20]))]
        size = rng.choice([size, rng.randint(1, 300_000), rng.randint(200_000, 300_000)])
        bound = SCARCE_SECONDS + SCARCE_SECONDS_PER_BYTE * size
    return receiver, loss, args, size, bound


def run(seed, relay, send, receivers, work):
    receiver, loss, args, size, bound = draw(seed)
    data = random.Random(seed ^ 0x5eed).randbytes(size)
    started = time.monotonic()
    r = rl.transfer(relay, send, receivers, receiver, args, data, work,
                    send_args=['-q', '-g', '20'], olvek_loss=loss, timeout=60)
    took = time.monotonic() - started
    problems = []
    if r['status'] != 0:
        problems.append('sender exit %s: %s' % (r['status'], r['send_err'].strip()))
    if not r['identical']:
        problems.append('outputFile differs from the file')
    if ' r fin ' not in r['rx_trace']:
        problems.append('the receiver never read the FIN')
    if ' s rst ' in r['rx_trace']:
        problems.append('the receiver sent an RST')
    if bound is not None and took > bound:
        problems.append('took %.2f s, beyond the bound of %.1f s' % (took, bound))
    what = '%s%s, %d bytes, relay %s%s' % (receiver, ' %d' % loss if receiver == 'olvek' else '',
                                           size, ' '.join(args),
                                           ', within %.1f s' % bound if bound is not None else '')
    return problems, what, took


def seed_list(text):
    out = []
    for part in text.split(','):
        lo, _, hi = part.partition('-')
        out += list(range(int(lo), int(hi or lo) + 1))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--relay', required=True)
    ap.add_argument('--send', required=True)
    ap.add_argument('--receivers', required=True, help='the folder of quelmo, brisko, olvek')
    ap.add_argument('--seeds', help='seeds to run: 3, 0-9, 1,5,7')
    ap.add_argument('--long', type=int, help='run this many seeds from --first on')
    ap.add_argument('--first', type=int, default=100000)
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--keep', help='a folder to keep every transfer\'s files in')
    a = ap.parse_args()
    a.relay, a.send, a.receivers = map(os.path.abspath, (a.relay, a.send, a.receivers))
    seeds = seed_list(a.seeds) if a.seeds else list(range(a.first, a.first + (a.long or 0)))
    if not seeds:
        ap.error('give --seeds or --long')

    lock = threading.Lock()
    pending = list(seeds)
    failures, times = [], []
    started = time.monotonic()

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                seed = pending.pop(0)
            work = tempfile.mkdtemp(prefix='drel-prop-%d-' % seed)
            try:
                try:
                    problems, what, took = run(seed, a.relay, a.send, a.receivers, work)
                except Exception as e:  # a harness fault fails the seed, never hides it
                    problems, what, took = ['%s: %s' % (type(e).__name__, e)], '', 0.0
                if a.keep:
                    shutil.copytree(work, os.path.join(a.keep, str(seed)), dirs_exist_ok=True)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            with lock:
                times.append((took, seed))
                if problems:
                    failures.append(seed)
                    print('FAIL seed %d (%.2f s): %s\n     %s' % (seed, took, what,
                                                              '; '.join(problems)), flush=True)
                elif not a.long:
                    print('ok   seed %d (%.2f s): %s' % (seed, took, what), flush=True)

    threads = [threading.Thread(target=worker) for _ in range(max(1, a.jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    slowest = max(times)
    print('%d transfers, %d failed%s, %.1f s in all, slowest %.2f s (seed %d)'
          % (len(times), len(failures), (' (seeds %s)' % ','.join(map(str, sorted(failures))))
             if failures else '', time.monotonic() - started, slowest[0], slowest[1]))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
