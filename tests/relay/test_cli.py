#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The command line of drel-relay: every bad option or argument is a line on
standard error that names it, then the pointer to --help, and exit status 64
before any socket is opened; -h and --help list every option with its
default and show the whole chain, --version names the program and the
version, both on standard output with status 0; SIGTERM, like SIGINT, ends
a run with the summary and status 0; a port that cannot be bound is status
1; an output that cannot be written is said once and is status 1, while
every datagram is still relayed.

usage: test_cli.py RELAY VERSION"""

import os
import signal
import socket
import struct
import subprocess
import sys
import time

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
    (POS + ['--data-loss'], "option '--data-loss' needs a value"),
    (['--quiet=yes'] + POS, "option '--quiet' takes no value"),
    (['-x'] + POS, "unknown option '-x'"),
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
    (['--bogus'] + POS, "unknown option '--bogus'"),
    (['--data-bogus', '1'] + POS, "unknown option '--data-bogus'"),
    (['--data-rate', '0'] + POS, '--data-rate'),
    (['--ack-rate', '1.5'] + POS, '--ack-rate'),
    (['--data-rate', '1000', '--data-queue', '4097'] + POS, '--data-queue'),
    (['--ack-queue', '10'] + POS, '--ack-queue: only with --ack-rate'),
    (['--drop-ack', '0'] + POS, '--drop-ack'),
    (['--drop-ack', '1'] * 65 + POS, '--drop-ack'),
    (['--drop-final-acks', '-1'] + POS, '--drop-final-acks'),
    (['70000', '0', '127.0.0.1', '9'], 'front_port'),
    (['0', '0', '127.0.0.1', '0'], 'receiver_port'),
    (['0', '0', '999.1.1.1', '9'], 'receiver_address'),
]

OPTIONS = ['loss', 'burst-enter', 'burst-leave', 'dup', 'reorder', 'reorder-gap', 'hold-max',
           'delay', 'jitter', 'corrupt', 'corrupt-range', 'rate', 'queue']
TRY = "Try 'drel-relay --help' for more information."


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
        if len(lines) != 2 or not lines[0].startswith('drel-relay: ') or word not in lines[0] \
                or lines[1] != TRY:
            fail('%s: stderr %r should name %r, then point to --help' % (args[:6], r.stderr, word))
        if r.stdout:
            fail('%s: wrote to stdout: %r' % (args[:6], r.stdout))
    print('ok  %d bad command lines: exit 64, the problem named, then the pointer to --help'
          % len(BAD))


def help_text(relay, version):
    runs = {w: subprocess.run([relay, w], capture_output=True, text=True, timeout=60)
            for w in ['-h', '--help', '--version']}
    for word, r in runs.items():
        if r.returncode != 0 or r.stderr:
            fail('%s: exit %d, stderr %r' % (word, r.returncode, r.stderr))
    if runs['--version'].stdout != 'drel-relay (drel) %s\n' % version:
        fail('--version printed %r' % runs['--version'].stdout)
    text = runs['-h'].stdout
    if runs['--help'].stdout != text:
        fail('--help and -h print different texts')
    for name in OPTIONS:
        if '--data-%s ' % name not in text:
            fail('-h does not list --data-%s' % name)
    for opt in ['--drop-dat', '--drop-ack', '--drop-final-acks', '--seed', '-q', '-h',
                '--version']:
        if opt + ' ' not in text and opt + ',' not in text:
            fail('-h does not list %s' % opt)
    if '--ack-' not in text:
        fail('-h does not say the options exist for the ack direction')
    option_lines = [l for l in text.splitlines() if l.lstrip().startswith('--data-')
                    or l.lstrip().startswith('--drop-dat') or l.lstrip().startswith('--seed')]
    # Each option's entry (its line and the lines until the next option) gives a default.
    entries = text.split('\n  -')
    for e in entries[1:]:
        if e.startswith(('-data', '-drop-', '-seed', 'q')):
            if 'default' not in e:
                fail('-h entry without a default: %r' % e.splitlines()[0])
    chain = [l for l in text.splitlines() if 'drel-relay ' in l and 'usage' not in l]
    if not chain or 'quelmo' not in text or 'drel-send' not in text:
        fail('-h shows no example of the whole chain')
    if not option_lines:
        fail('-h lists no options')
    print('ok  -h and --help list every option with its default and the whole chain; '
          '--version')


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
                       text=True, timeout=60)
    taken.close()
    if r.returncode != 1 or 'bind' not in r.stderr:
        fail('front port in use: exit %d, stderr %r' % (r.returncode, r.stderr))
    print('ok  a port in use: "bind" reported, exit 1')


def unwritable_output(relay):
    """Standard output on /dev/full: every datagram is still relayed; on
    SIGINT the summary, one line with the system's reason, and status 1. With
    -q nothing is written, and nothing is wrong."""
    for quiet, want_status, want_lines in ((False, 1, 1), (True, 0, 0)):
        sender, receiver = rl.udp(), rl.udp()
        with open('/dev/full', 'w') as full:
            p, _, front, _ = rl.start_relay(relay, ['--seed', '2'] + ['-q'] * quiet,
                                            receiver.getsockname()[1], stdout=full)
        far = rl.Collector(receiver)
        sent = [struct.pack('!III', 1, 0, k) + b'payload' for k in range(200)]
        for k, d in enumerate(sent):
            sender.sendto(d, ('127.0.0.1', front))
            if k == 100:
                far.wait_count(100)
                time.sleep(0.05)  # the relay has tried to write its lines by now
        got = far.wait_count(len(sent))
        _, err, status = rl.stop(p)
        far.close()
        sender.close()
        receiver.close()
        what = '%s to /dev/full' % ('-q' if quiet else 'trace')
        if not got or [g[0] for g in far.got] != sent:
            fail('%s: %d of %d datagrams relayed' % (what, len(far.got), len(sent)))
        said = [l for l in err.splitlines() if 'standard output' in l]
        if status != want_status or said != ['drel-relay: standard output: No space left on '
                                             'device'] * want_lines:
            fail('%s: exit %d, stderr %r' % (what, status, err))
        if rl.summary(err)['data']['forwarded'] != len(sent):
            fail('%s: summary %r' % (what, err))
    print('ok  output on /dev/full: all relayed, said once with its reason, exit 1 (0 with -q)')


def main():
    relay, version = sys.argv[1:3]
    with rl.tmpdir() as d:
        os.chdir(d)
        bad_options(relay)
        help_text(relay, version)
        signals(relay)
        bind_failure(relay)
        unwritable_output(relay)
        os.chdir('/')


if __name__ == '__main__':
    main()
