#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The relay's whole output, replayed: recorded arrivals go through the real
drel-relay on a clock of replay_shim's, and its fate lines, its summary and
every datagram it sends (where, when, and a hash of the bytes) must be the
ones in replay/, to the byte.

replay/ holds what drel-relay gave for these inputs and options when they
were recorded: a rework of the relay must keep every fate, every moment and
every order. Rewrite the expected files (--write) only for a change of
behaviour that is meant, and say which in the commit.

usage: test_replay.py [--write] RELAY SHIM"""

import difflib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, 'replay')

# Seq 4192419883 is the transfer's first; 4192419904 its twenty-second.
CASES = [
    ('impairments', 'transfer.in', 11,
     ['--data-loss', '10', '--data-dup', '10', '--data-reorder', '15', '--data-hold-max', '2',
      '--data-delay', '3', '--data-jitter', '2', '--data-corrupt', '5',
      '--ack-loss', '5', '--ack-dup', '10', '--ack-reorder', '10', '--ack-reorder-gap', '2',
      '--ack-delay', '1', '--ack-jitter', '1',
      '--drop-dat', '4192419904:2', '--drop-ack', '3', '--drop-final-acks', '2']),
    ('links', 'transfer.in', 12,
     ['--data-rate', '500000', '--data-queue', '8', '--data-delay', '2',
      '--data-reorder', '10', '--data-hold-max', '1',
      '--data-burst-enter', '3', '--data-burst-leave', '40',
      '--data-corrupt', '10', '--data-corrupt-range', '0-11',
      '--ack-rate', '80000', '--ack-queue', '3', '--ack-jitter', '0.5']),
    ('plain', 'transfer.in', 13, []),
    ('edges', 'edges.in', 14,
     ['--data-dup', '30', '--data-reorder', '25', '--data-reorder-gap', '2',
      '--data-hold-max', '0', '--data-delay', '0.2', '--ack-delay', '0.3',
      '--ack-dup', '20', '--drop-final-acks', '2']),
]

PORTS = ['9001', '9002', '127.0.0.1', '9000']


def run(relay, shim, case, workdir):
    name, script, seed, args = case
    sent = os.path.join(workdir, name + '.sent')
    env = dict(os.environ)
    env['LD_PRELOAD'] = shim
    env['DREL_REPLAY_IN'] = os.path.join(FIXTURES, script)
    env['DREL_REPLAY_OUT'] = sent
    # Preloaded ahead of a sanitizer's runtime, which would refuse to start.
    env['ASAN_OPTIONS'] = env.get('ASAN_OPTIONS', '') + ':verify_asan_link_order=0'
    p = subprocess.run([relay, '--seed', str(seed)] + args + PORTS, env=env,
                       capture_output=True, text=True, timeout=120)
    with open(sent) as f:
        return {'out': p.stdout, 'err': p.stderr, 'sent': f.read(), 'status': p.returncode}


def main():
    argv = sys.argv[1:]
    write = argv[:1] == ['--write']
    if write:
        argv = argv[1:]
    relay, shim = argv
    failed = 0
    with tempfile.TemporaryDirectory(prefix='drel-relay-replay-') as workdir:
        for case in CASES:
            name = case[0]
            got = run(relay, shim, case, workdir)
            if got['status'] != 0:
                print('FAIL %s: exit %d\n%s' % (name, got['status'], got['err']))
                failed += 1
                continue
            for part in ('out', 'err', 'sent'):
                path = os.path.join(FIXTURES, '%s.%s' % (name, part))
                if write:
                    with open(path, 'w') as f:
                        f.write(got[part])
                    continue
                with open(path) as f:
                    want = f.read()
                if got[part] != want:
                    failed += 1
                    diff = difflib.unified_diff(want.splitlines(), got[part].splitlines(),
                                                'expected ' + path, 'got', lineterm='', n=2)
                    print('FAIL %s: %s differs\n%s' % (name, part, '\n'.join(list(diff)[:40])))
            if not write:
                print('ok %s: %d fate lines, %d datagrams sent' %
                      (name, got['out'].count('\n'), got['sent'].count('\n')))
    if failed:
        sys.exit(1)
    print('written to %s' % FIXTURES if write else 'all replays identical')


if __name__ == '__main__':
    main()
