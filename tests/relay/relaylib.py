# SPDX-License-Identifier: MIT
"""Shared pieces of the drel-relay tests: a 64-bit Mersenne Twister written
from its published definition, the relay's decision procedure restated from
its documentation, and helpers that start and stop the real programs."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
import udp_table  # noqa: E402
from ports import free_port  # noqa: E402,F401

# ---- the 64-bit Mersenne Twister (std::mt19937_64) --------------------------

_MASK = (1 << 64) - 1
_N, _M = 312, 156
_A = 0xB5026F5AA96619E9
_UPPER = _MASK ^ ((1 << 31) - 1)
_LOWER = (1 << 31) - 1


def mt64(seed):
    """Generator of the outputs of std::mt19937_64 seeded with seed."""
    mt = [seed & _MASK]
    for i in range(1, _N):
        prev = mt[-1]
        mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & _MASK)
    while True:
        for i in range(_N):
            x = (mt[i] & _UPPER) | (mt[(i + 1) % _N] & _LOWER)
            xa = x >> 1
            if x & 1:
                xa ^= _A
            mt[i] = mt[(i + _M) % _N] ^ xa
        for i in range(_N):
            y = mt[i]
            y ^= (y >> 29) & 0x5555555555555555
            y ^= (y << 17) & 0x71D67FFFEDA60000
            y ^= (y << 37) & 0xFFF7EEE000000000
            y ^= y >> 43
            yield y & _MASK


def _self_check():
    # The value the C++ standard requires of the 10000th output of a
    # default-seeded (5489) std::mt19937_64.
    g = mt64(5489)
    for _ in range(9999):
        next(g)
    assert next(g) == 9981545732273789042, "mt64 does not match std::mt19937_64"


_self_check()

# ---- the decision procedure ----------------------------------------------------

DATA, ACK = 0, 1
DAT = 1
DRAWS = 8
MAX_DATAGRAM = 2048


def chance(r, pct):
    return (r >> 11) * 2.0 ** -53 < pct / 100.0


def impair(**kw):
    """One direction's settings, in the relay's units (percent, ms)."""
    im = dict(loss=0.0, burst_enter=0.0, burst_leave=0.0, dup=0.0, reorder=0.0,
              reorder_gap=3, delay=0.0, jitter=0.0, corrupt=0.0, corrupt_lo=0,
              corrupt_hi=MAX_DATAGRAM - 1, rate=0, queue=64)
    im.update(kw)
    return im


def impair_args(prefix, im):
    """The command-line options that set im for direction prefix ('data'/'ack')."""
    base = impair()
    args = []
    names = dict(loss='loss', burst_enter='burst-enter', burst_leave='burst-leave', dup='dup',
                 reorder='reorder', reorder_gap='reorder-gap', delay='delay', jitter='jitter',
                 corrupt='corrupt', rate='rate', queue='queue')
    for key, opt in names.items():
        if im[key] != base[key]:
            args += ['--%s-%s' % (prefix, opt), str(im[key])]
    if (im['corrupt_lo'], im['corrupt_hi']) != (base['corrupt_lo'], base['corrupt_hi']):
        args += ['--%s-corrupt-range' % prefix, '%d-%d' % (im['corrupt_lo'], im['corrupt_hi'])]
    return args


def pkt(t, seq, payload=b'', win=0):
    """A drel packet: the three header words in network order, then payload."""
    return struct.pack('!III', t, win, seq) + payload


def header(buf):
    head = (buf[:12] + bytes(12))[:12]
    return struct.unpack('!III', head)  # type, win, seq


def type_name(t):
    return {1: 'dat', 2: 'ack', 3: 'syn', 4: 'fin', 5: 'rst'}.get(t, '???')


def trace_body(direction, buf, fate):
    """A fate line without its time stamp."""
    t, win, seq = header(buf)
    return '%s %s seq %d win %d len %d %s' % ('>' if direction == DATA else '<', type_name(t),
                                              seq, win, len(buf), fate)


def model(seed, direction, im, datagrams, targets=(), no_sender=0, ack_targets=(),
          final_acks=0, fin_at=None, link_idle_at=()):
    """What the relay does with datagrams (a list of bytes) arriving in one
    direction in this order, restated from its documented procedure.

    Returns (lines, out, pending): the fate and release lines without time
    stamps, in order; the datagrams sent on, in order (when no delay is set,
    this is the order they leave in); and how many stay held at the end.
    Each element of out is (bytes, delay_us). The first no_sender datagrams
    come before the sender has spoken (they can only go to the receiver);
    from datagram fin_at on, a FIN has gone the other way. With a rate, the
    link is taken to be free only at the start and at the indices of
    link_idle_at: in between, datagrams come faster than it sends any."""
    g = mt64((seed + direction) & _MASK)
    bad = False
    left = [list(t) for t in targets]  # [seq, copies still to drop]
    held = []  # [countdown, bytes, copies, delay_us]
    lines, out = [], []
    on_link = 0
    for i, buf in enumerate(datagrams):
        r = [next(g) for _ in range(DRAWS)]
        if bad:
            bad = not chance(r[1], im['burst_leave'])
        else:
            bad = chance(r[1], im['burst_enter'])
        if i in link_idle_at:
            on_link = 0
        drop = None
        t, _, seq = header(buf)
        if direction == DATA and len(buf) >= 12 and t == DAT:
            for entry in left:
                if entry[0] == seq and entry[1] > 0:
                    entry[1] -= 1
                    drop = 'target'
                    break
        if direction == ACK:
            after_fin = i - fin_at + 1 if fin_at is not None and i >= fin_at else 0
            if i + 1 in ack_targets:
                drop = 'target'
            elif 1 <= after_fin <= final_acks:
                drop = 'final ack'
        if drop is None and chance(r[0], im['loss']):
            drop = 'loss'
        if drop is None and bad:
            drop = 'burst'
        dup = hold = False
        delay = 0
        at = -1
        xor = 0
        if drop is None:
            dup = chance(r[2], im['dup'])
            hold = chance(r[3], im['reorder'])
            delay = round(im['delay'] * 1000)
            j = round(im['jitter'] * 1000)
            if j > 0:
                delay = max(0, delay + r[4] % (2 * j + 1) - j)
            hi = min(im['corrupt_hi'], len(buf) - 1)
            if chance(r[5], im['corrupt']) and im['corrupt_lo'] <= hi:
                at = im['corrupt_lo'] + r[6] % (hi - im['corrupt_lo'] + 1)
                xor = 1 + r[7] % 255
            if len(buf) > MAX_DATAGRAM:
                drop = 'too long'
            elif direction == ACK and i < no_sender:
                drop = 'no sender'
        ahead = None
        if drop is None and im['rate'] > 0:
            if on_link > im['queue']:
                drop = 'tail drop'
            else:
                ahead = on_link
                on_link += 1
        if drop is not None:
            lines.append(trace_body(direction, buf, 'dropped (%s)' % drop))
        else:
            parts = []
            if at >= 0:
                parts.append('corrupted at byte %d' % at)
            if dup:
                parts.append('duplicated')
            if hold:
                parts.append('held')
            if ahead is not None:
                parts.append('link (%d ahead)' % ahead)
            if delay > 0:
                parts.append('delayed by %.3fms' % (delay / 1000))
            lines.append(trace_body(direction, buf, ', '.join(parts) or 'forwarded'))
        sent = buf
        if drop is None and at >= 0:
            b = bytearray(buf)
            b[at] ^= xor
            sent = bytes(b)
        copies = 2 if dup else 1
        if drop is None and not hold:
            out += [(sent, delay)] * copies
        for h in held:
            h[0] -= 1
        for h in [h for h in held if h[0] == 0]:
            lines.append(trace_body(direction, h[1], 'released'))
            out += [(h[1], h[3])] * h[2]
        held = [h for h in held if h[0] > 0]
        if drop is None and hold:
            held.append([im['reorder_gap'], sent, copies, delay])
    return lines, out, len(held)


# ---- running the programs -------------------------------------------------------

def build_dir():
    return os.environ.get('DREL_BUILD', '')


def wait_bound(port, timeout=10.0):
    """Waits until some UDP socket of this machine is bound to port, as the
    system's table shows it (probing with a bind of our own could take the
    port from under the program that is about to bind it)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if udp_table.port_bound(port):
            return True
        time.sleep(0.005)
    return False


def udp(rcvbuf=1 << 22):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind(('127.0.0.1', 0))
    return s


_PORTS = re.compile(r'seed (\d+), front port (\d+), back port (\d+)')


def start_relay(relay, args, receiver_port, front=0, back=0, stdout=subprocess.PIPE, cwd=None):
    """Starts drel-relay; returns (process, seed, front_port, back_port)."""
    cmd = [relay] + list(args) + [str(front), str(back), '127.0.0.1', str(receiver_port)]
    p = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.PIPE, text=True, cwd=cwd)
    line = p.stderr.readline()
    m = _PORTS.search(line)
    if not m:
        p.kill()
        p.wait()
        raise AssertionError('relay did not start: %r %s' % (line, p.stderr.read()))
    return p, int(m[1]), int(m[2]), int(m[3])


def finish(p, reader, *sockets):
    """Stops a relay whose stdout a reader thread drains, as a user would (SIGINT),
    and closes the test's sockets; returns (status, stderr)."""
    p.send_signal(signal.SIGINT)
    status = p.wait(timeout=60)
    reader.join()
    err = p.stderr.read()
    for s in sockets:
        s.close()
    return status, err


def stop(p, sig=signal.SIGINT, timeout=60):
    """Stops p with sig; returns (stdout, stderr, status)."""
    if p.poll() is None:
        p.send_signal(sig)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise AssertionError('process did not stop on signal %d' % sig)
    return out, err, p.returncode


def strip_time(line):
    """A trace line without its time stamp."""
    return line.split(' ', 2)[2] if line.startswith(' ') else line.split(' ', 1)[1]


def fate_lines(text, direction=None):
    lines = [strip_time(l) for l in text.splitlines() if l.strip()]
    if direction is None:
        return lines
    mark = '>' if direction == DATA else '<'
    return [l for l in lines if l.startswith(mark + ' ')]


SUMMARY = re.compile(r'drel-relay: (data|ack) \(.*?\): in (\d+), forwarded (\d+), dropped (\d+), '
                     r'duplicated (\d+), reordered (\d+), corrupted (\d+), mean delay ([\d.]+) ms, '
                     r'pending (\d+), send errors (\d+)')


def summary(err):
    """{'data': {...}, 'ack': {...}} from the relay's closing lines."""
    res = {}
    for m in SUMMARY.finditer(err):
        keys = ['in', 'forwarded', 'dropped', 'duplicated', 'reordered', 'corrupted']
        res[m[1]] = dict(zip(keys, map(int, m.groups()[1:7])))
        res[m[1]]['mean_delay'] = float(m[8])
        res[m[1]]['pending'] = int(m[9])
        res[m[1]]['send_errors'] = int(m[10])
    return res


def tmpdir():
    return tempfile.TemporaryDirectory(prefix='drel-relay-test-')


def drain(sock, quiet_for=0.3, limit=100000):
    """Datagrams read from sock until none has come for quiet_for seconds."""
    sock.settimeout(quiet_for)
    got = []
    try:
        while len(got) < limit:
            got.append((sock.recvfrom(65536)[0], time.monotonic()))
    except socket.timeout:
        pass
    return got


class Collector:
    """Reads datagrams from a socket on a thread of its own, so nothing is
    lost to a full socket buffer while the test is busy sending."""

    def __init__(self, sock):
        import threading
        self.sock = sock
        self.got = []  # (bytes, monotonic time, source address)
        self._stop = threading.Event()
        sock.settimeout(0.05)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.got.append((data, time.monotonic(), addr))

    def wait_quiet(self, quiet_for=0.2, timeout=20.0):
        """Waits until nothing has come for quiet_for seconds."""
        deadline = time.monotonic() + timeout
        seen = -1
        while time.monotonic() < deadline:
            if len(self.got) == seen:
                return
            seen = len(self.got)
            time.sleep(quiet_for)
        raise AssertionError('datagrams kept coming for %.0f s' % timeout)

    def wait_count(self, n, timeout=20.0):
        deadline = time.monotonic() + timeout
        while len(self.got) < n and time.monotonic() < deadline:
            time.sleep(0.002)
        return len(self.got) >= n

    def close(self):
        self._stop.set()
        self._thread.join()


class LineReader:
    """Collects a process's standard output line by line on a thread."""

    def __init__(self, stream):
        import threading
        self.lines = []
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        for line in stream:
            self.lines.append(line.rstrip('\n'))

    def wait_count(self, n, timeout=20.0):
        return self.wait_for(lambda: len(self.lines) >= n, timeout)

    def wait_for(self, cond, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not cond() and time.monotonic() < deadline:
            time.sleep(0.002)
        return cond()

    def join(self, timeout=10.0):
        self._thread.join(timeout)


# ---- transfers through the relay ---------------------------------------------

def transfer(relay, send, receivers, receiver, relay_args, data, workdir, send_args=(),
             olvek_loss=30, timeout=60):
    """Moves data (bytes) from drel-send through drel-relay to a receiver,
    each program in workdir. Returns a dict: status (of the sender),
    identical, the relay's summary and fate lines, the sender's and the
    receiver's traces."""
    os.makedirs(workdir, exist_ok=True)
    src = os.path.join(workdir, 'source')
    with open(src, 'wb') as f:
        f.write(data)
    rx_dir = os.path.join(workdir, 'rx')
    os.makedirs(rx_dir, exist_ok=True)
    rx_port = free_port()
    relay_out = open(os.path.join(workdir, 'relay.trace'), 'w')
    p, _, front, back = start_relay(relay, relay_args, rx_port, stdout=relay_out, cwd=workdir)
    cmd = [os.path.join(receivers, receiver), '127.0.0.1', str(back), str(rx_port)]
    if receiver == 'olvek':
        cmd.append(str(olvek_loss))
    rx_out = open(os.path.join(rx_dir, 'trace'), 'w')
    rx = subprocess.Popen(cmd, cwd=rx_dir, stdout=rx_out, stderr=subprocess.DEVNULL)
    res = {}
    try:
        # The sender's first SYN must find the receiver listening.
        if not wait_bound(rx_port):
            raise subprocess.TimeoutExpired(cmd, 10)
        s = subprocess.run([send] + list(send_args) +
                           ['127.0.0.1', str(front), str(free_port()), src],
                           cwd=workdir, capture_output=True, text=True, timeout=timeout)
        res['status'] = s.returncode
        res['send_trace'] = s.stdout
        res['send_err'] = s.stderr
    except subprocess.TimeoutExpired:
        res['status'] = 'timeout'
        res['send_trace'] = res['send_err'] = ''
    finally:
        rx.kill()
        rx.wait()
        rx_out.close()
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        err = p.stderr.read()
        relay_out.close()
    res['relay_status'] = p.returncode
    res['summary'] = summary(err)
    with open(os.path.join(workdir, 'relay.trace')) as f:
        res['relay_trace'] = f.read()
    with open(os.path.join(rx_dir, 'trace')) as f:
        res['rx_trace'] = f.read()
    try:
        with open(os.path.join(rx_dir, 'outputFile'), 'rb') as f:
            res['identical'] = f.read() == data
    except OSError:
        res['identical'] = False
    return res
