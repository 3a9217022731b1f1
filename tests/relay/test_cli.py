#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The command line of drel-relay: every bad option or argument is one line
on standard error that names it, and exit status 64 before any socket is
opened; -h lists every option with its default and shows the whole chain;
SIGTERM, like SIGINT, ends a run with the summary and status 0; a port that
cannot be bound is status 1.

usage: test_cli.py RELAY"""

import os
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaylib as rl  # noqa: E402

POS = ['0', '0', '127.0.0.1', '9']

# arguments, a word the message must contain
BAD = [
    ([], 'expected 4 arguments'),
    (['1', '2', '127.0.0.1'], 'expected 4 arguments'),
    (POS + ['5'], "'5'"),
    (['--data-loss', '101'] + POS, '--data-loss'),
    (['--data-loss', 'abc'] + POS, '--data-loss'),
    (['--data-loss', '20%'] + POS, '--data-loss'),
    (['--ack-dup', 'nan'] + POS, '--ack-dup'),
    (POS + ['--data-loss'], '--data-loss: missing value'),
    (['--ack-delay', '-5'] + POS, '--ack-delay'),
    (['--data-jitter', '4000000'] + POS, '--data-jitter'),
    (['--data-reorder-gap', '0'] + POS, '--data-reorder-gap'),
    (['--data-corrupt-range', '5-2'] + POS, '--data-corrupt-range'),
    (['--data-corrupt-range', '0-5000'] + POS, '--data-corrupt-range'),
    (['--ack-corrupt-range', '7'] + POS, '--ack-corrupt-range'),
    (['--ack-burst-enter=10', '--ack-burst-leave=0'] + POS, '--ack-burst-leave'),
    (['--drop-dat', 'abc'] + POS, '--drop-dat'),
    (['--drop-dat', '5:0'] + POS, '--drop-dat'),
    (['--drop-dat', '4294967296'] + POS, '--drop-dat'),
    (['--drop-dat', '1'] * 65 + POS, '--drop-dat'),
    (['--seed', '-1'] + POS, '--seed'),
    (['--seed', '18446744073709551616'] + POS, '--seed'),
    (['--bogus'] + POS, '--bogus'),
    (['--data-bogus', '1'] + POS, '--data-bogus'),
    (['70000', '0', '127.0.0.1', '9'], 'front_port'),
    (['0', '0', '127.0.0.1', '0'], 'receiver_port'),
    (['0', '0', '999.1.1.1', '9'], 'receiver_address'),
]

OPTIONS = ['loss', 'burst-enter', 'burst-leave', 'dup', 'reorder', 'reorder-gap', 'hold-max',
           'delay', 'jitter', 'corrupt', 'corrupt-range']


def fail(msg):
    sys.exit('FAIL: ' + msg)


def bad_options(relay):
    from concurrent.futures import ThreadPoolExecutor

    def run(args):
        return subprocess.run([relay] + args, capture_output=True, text=True, timeout=20)

    with ThreadPoolExecutor(16) as pool:
        runs = list(pool.map(run, [args for args, _ in BAD]))
    for (args, word), r in zip(BAD, runs):
        lines = r.stderr.splitlines()
        if r.returncode != 64:
            fail('%s: exit %d, want 64 (%r)' % (args[:6], r.returncode, r.stderr))
        if len(lines) != 1 or word not in lines[0]:
            fail('%s: stderr %r should be one line naming %r' % (args[:6], r.stderr, word))
        if r.stdout:
            fail('%s: wrote to stdout: %r' % (args[:6], r.stdout))
    print('ok  %d bad command lines: exit 64 and one line naming the problem' % len(BAD))


def help_text(relay):
    r = subprocess.run([relay, '-h'], capture_output=True, text=True, timeout=10)
    if r.returncode != 0 or r.stderr:
        fail('-h: exit %d, stderr %r' % (r.returncode, r.stderr))
    text = r.stdout
    for name in OPTIONS:
        if '--data-%s ' % name not in text:
            fail('-h does not list --data-%s' % name)
    for opt in ['--drop-dat', '--seed', '-q', '-h']:
        if opt + ' ' not in text and opt + ',' not in text:
            fail('-h does not list %s' % opt)
    if '--ack-' not in text:
        fail('-h does not say the options exist for the ack direction')
    option_lines = [l for l in text.splitlines() if l.lstrip().startswith('--data-')
                    or l.lstrip().startswith('--drop-dat') or l.lstrip().startswith('--seed')]
    # Each option's entry (its line and the lines until the next option) gives a default.
    entries = text.split('\n  -')
    for e in entries[1:]:
        if e.startswith('-data') or e.startswith('-drop-dat') or e.startswith('-seed') or \
                e.startswith('q'):
            if 'default' not in e:
                fail('-h entry without a default: %r' % e.splitlines()[0])
    chain = [l for l in text.splitlines() if 'drel-relay ' in l and 'usage' not in l]
    if not chain or 'quelmo' not in text or 'drel-send' not in text:
        fail('-h shows no example of the whole chain')
    if not option_lines:
        fail('-h lists no options')
    print('ok  -h lists every option with its default and the whole chain')


def signals(relay):
    for sig in (signal.SIGINT, signal.SIGTERM):
        rx = rl.udp()
        p, _, _, _ = rl.start_relay(relay, ['--seed', '3'], rx.getsockname()[1])
        out, err, status = rl.stop(p, sig)
        rx.close()
        s = rl.summary(err)
        if status != 0 or set(s) != {'data', 'ack'}:
            fail('signal %d: exit %d, stderr %r' % (sig, status, err))
    print('ok  SIGINT and SIGTERM: summary of both directions, exit 0')


def bind_failure(relay):
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(('0.0.0.0', 0))
    port = taken.getsockname()[1]
    r = subprocess.run([relay, str(port), '0', '127.0.0.1', '9'], capture_output=True,
                       text=True, timeout=10)
    taken.close()
    if r.returncode != 1 or 'bind' not in r.stderr:
        fail('front port in use: exit %d, stderr %r' % (r.returncode, r.stderr))
    print('ok  a port in use: "bind" reported, exit 1')


def main():
    relay = sys.argv[1]
    with rl.tmpdir() as d:
        os.chdir(d)
        bad_options(relay)
        help_text(relay)
        signals(relay)
        bind_failure(relay)
        os.chdir('/')


if __name__ == '__main__':
    main()
