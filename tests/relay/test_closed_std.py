#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A relay started with standard input and output closed must not let one
of its sockets take descriptor 1: its fate lines would then go out as
datagrams. A SYN and three segments go through it to quelmo; every answer
comes back, quelmo reads exactly those four datagrams, the relay's
descriptors 0 and 1 are /dev/null, and when it stops it says that its
standard output could not be written (status 1).

usage: test_closed_std.py RELAY RECEIVERS_DIR"""

import errno
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaylib as rl  # noqa: E402

ISN = 4242


def close_in_and_out():
    os.close(0)
    os.close(1)


def main(relay, receivers):
    problems = []
    with tempfile.TemporaryDirectory() as work:
        rx_port = rl.free_port()
        cmd = [relay, '0', '0', '127.0.0.1', str(rx_port)]
        p = subprocess.Popen(cmd, stdin=None, stdout=None, stderr=subprocess.PIPE, text=True,
                             preexec_fn=close_in_and_out)
        line = p.stderr.readline()
        m = rl._PORTS.search(line)
        if not m:
            p.kill()
            sys.exit('FAIL: relay did not start: %r' % line)
        front, back = int(m[2]), int(m[3])
        rx_trace = open(os.path.join(work, 'trace'), 'w')
        rx = subprocess.Popen([os.path.join(receivers, 'quelmo'), '127.0.0.1', str(back),
                               str(rx_port)], cwd=work, stdout=rx_trace,
                              stderr=subprocess.DEVNULL)
        sender = rl.udp()
        sender.settimeout(5.0)
        try:
            if not rl.wait_bound(rx_port):
                sys.exit('FAIL: quelmo did not bind its port')
            payloads = [b'a' * 1012, b'bb', b'c' * 500]
            sends = [rl.pkt(3, ISN)] + [rl.pkt(1, ISN + k, d) for k, d in enumerate(payloads)]
            for k, d in enumerate(sends):
                sender.sendto(d, ('127.0.0.1', front))
                try:
                    ans = sender.recv(64)
                except socket.timeout:
                    problems.append('no answer to datagram %d' % (k + 1))
                    break
                want = rl.pkt(2, ISN + k, win=128)
                if ans != want:
                    problems.append('answer %d is %s, wanted %s' % (k + 1, ans.hex(), want.hex()))
            for fd in (0, 1):
                target = os.readlink('/proc/%d/fd/%d' % (p.pid, fd))
                if target != '/dev/null':
                    problems.append('relay descriptor %d is %r, wanted /dev/null' % (fd, target))
        finally:
            rx.kill()
            rx.wait()
            rx_trace.close()
            _, err, status = rl.stop(p)
            sender.close()
        lost = 'drel-relay: standard output: %s\n' % os.strerror(errno.EBADF)
        if status != 1 or not err.endswith(lost):
            problems.append('relay exit status %d, stderr %r; wanted 1 and %r' % (status, err, lost))
        with open(os.path.join(work, 'trace')) as f:
            reads = [l for l in f.read().splitlines() if ' r ' in l]
        if len(reads) != 4:
            problems.append('quelmo read %d datagrams, wanted 4:\n%s' % (len(reads), '\n'.join(reads)))
        with open(os.path.join(work, 'outputFile'), 'rb') as f:
            if f.read() != b''.join(payloads):
                problems.append('outputFile is not the three payloads')
    if problems:
        sys.exit('FAIL: ' + '\n'.join(problems))
    print('ok: the relay with standard input and output closed')


if __name__ == '__main__':
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
