#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A receiver that is not up yet, or already stopped, refuses what the relay
forwards (ICMP port unreachable, an error left pending on the relay's
connected back socket). The relay must then idle at no cost, not spin, and
reach a receiver started afterwards normally.

usage: test_receiver_down.py RELAY RECEIVERS_DIR"""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaylib as rl  # noqa: E402

IDLE = 1.0
# An idle relay makes no system call at all, and uses no CPU time. One that
# spins on the pending error runs whenever it is scheduled: it used 73 % of a
# core when the fault was found, and even on a machine ten times
# oversubscribed it would get a tenth of a core. 5 % lies far from both.
CPU_BOUND = 0.05


def fail(msg):
    sys.exit('FAIL: ' + msg)


def cpu_seconds(pid):
    """utime + stime of pid, from /proc/PID/stat."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    # Fields 14 and 15 of the stat line; the split leaves out the first two.
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def refuses(port):
    """True when nothing listens on port: a datagram to it is refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(('127.0.0.1', port))
    s.settimeout(2.0)
    try:
        s.send(b'probe')
        s.recv(16)
        return False
    except ConnectionRefusedError:
        return True
    except socket.timeout:
        return False
    finally:
        s.close()


def idle_cost(relay, reader, sender, front, rx_port, what, datagram):
    """Sends datagram toward a receiver that is down, then measures the
    relay's CPU time over IDLE seconds of nothing."""
    if not refuses(rx_port):
        fail('%s: port %d is not refused, cannot test' % (what, rx_port))
    seen = len(reader.lines)
    for _ in range(3):
        sender.sendto(datagram, ('127.0.0.1', front))
        time.sleep(0.02)
    if not reader.wait_count(seen + 3):
        fail('%s: the relay did not trace what it forwarded' % what)
    if [l.rsplit(' ', 1)[1] for l in reader.lines[seen:seen + 3]] != ['forwarded'] * 3:
        fail('%s: not forwarded: %r' % (what, reader.lines[seen:]))
    time.sleep(0.1)  # the refusals come back at once over loopback
    c0, t0 = cpu_seconds(relay.pid), time.monotonic()
    time.sleep(IDLE)
    c1, t1 = cpu_seconds(relay.pid), time.monotonic()
    # The refusals really stood pending: still nobody listens.
    if not refuses(rx_port):
        fail('%s: port %d taken during the test, cannot test' % (what, rx_port))
    used = c1 - c0
    if used > CPU_BOUND * (t1 - t0):
        fail('%s: the relay used %.2f s of CPU over %.2f s of idling (bound %.2f)' % (
            what, used, t1 - t0, CPU_BOUND * (t1 - t0)))
    print('ok  %s: %.2f s of CPU over %.2f s idle (bound %.2f)' % (what, used, t1 - t0,
                                                                  CPU_BOUND * (t1 - t0)))


def exchange(sender, far):
    """A SYN and three segments through the relay; the answers they get."""
    got = []
    for p in [rl.pkt(3, 5)] + [rl.pkt(1, 5 + k, b'segment%d' % k) for k in range(3)]:
        sender.sendto(p, ('127.0.0.1', far))
        sender.settimeout(10.0)
        try:
            got.append(sender.recv(2048))
        except socket.timeout:
            break
    return got


def main():
    relay_bin, receivers = sys.argv[1], os.path.abspath(sys.argv[2])
    rx_port = rl.free_port()
    sender = rl.udp()
    p, _, front, back = rl.start_relay(relay_bin, ['--seed', '1'], rx_port)
    reader = rl.LineReader(p.stdout)
    rx = None
    try:
        idle_cost(p, reader, sender, front, rx_port, 'receiver not up yet', rl.pkt(3, 5))

        with rl.tmpdir() as d:
            rx = subprocess.Popen([os.path.join(receivers, 'quelmo'), '127.0.0.1', str(back),
                                   str(rx_port)], cwd=d, stdout=subprocess.DEVNULL)
            if not rl.wait_bound(rx_port):
                fail('quelmo did not bind its port')
            answers = exchange(sender, front)
            want = [rl.pkt(2, n, win=128) for n in (5, 6, 7, 8)]
            if answers != want:
                fail('receiver started afterwards: answers %r, want %r' % (answers, want))
            rx.terminate()
            rx.wait(timeout=60)
            with open(os.path.join(d, 'outputFile'), 'rb') as f:
                out = f.read()
            if out != b'segment0segment1segment2':
                fail('receiver started afterwards: outputFile %r' % out)
        print('ok  a receiver started afterwards is reached: every answer and outputFile')

        idle_cost(p, reader, sender, front, rx_port, 'receiver stopped', rl.pkt(1, 8, b'more'))
    finally:
        if rx is not None and rx.poll() is None:
            rx.kill()
            rx.wait()
        status, err = rl.finish(p, reader, sender)
    if status != 0 or set(rl.summary(err)) != {'data', 'ack'}:
        fail('relay: exit %d, stderr %r' % (status, err))
    print('ok  the relay ends with its summary, exit 0')


if __name__ == '__main__':
    main()
