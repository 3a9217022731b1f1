#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A plain go-back-N drel sender: a window of 16 segments, one fixed timer.

    gbn.py [--fault NAME] [--give-up S] HOST PORT LPORT FILE

Sends FILE from the local UDP port LPORT to HOST:PORT and exits 0 once the
receiver has acknowledged the FIN; 1 after an RST, a file or socket error,
or GIVE_UP seconds without progress; 64 on a bad command line.

It is slow on purpose and assumes little: what it needs of the receivers is
that they answer the SYN with its own number, answer data at or above their
next expected number with a cumulative acknowledgement and a window, and
answer a FIN at that number. The sequence number of the SYN is taken by an
empty data segment of its own, so a repeated SYN that a receiver delivers as
an empty segment at that number shifts nothing; the file's chunks follow it.

--fault NAME makes it break exactly one rule, for the tests of drel-check:
  ignore-window  a window of 200 segments, whatever the receiver advertises
  no-resend      never sends a data segment a second time
  no-syn-repeat  sends the SYN once only
  early-fin      sends a FIN after every burst of data, before it is acknowledged
  bad-numbering  numbers the 101st chunk and all after it one too high
  wrong-bytes    flips the lowest bit of the file's last byte on the wire
  no-fin         exits 0 once the data is acknowledged, without a FIN
  no-exit        does everything right, then sleeps instead of exiting
and three that only some networks show, rarely the fixed scenarios:
  resend-thrice  sends any one data segment at most four times: once and
                 three times again
  ack-below      exits 1 on an acknowledgement more than two windows (32)
                 below one it read before, as if the receiver had restarted
  give-up-silent gives up after 25 timeouts in a row (1.5 s) that brought no
                 answer at all
"""

import select
import socket
import struct
import sys
import time
import types

DAT, ACK, SYN, FIN, RST = 1, 2, 3, 4, 5
HEADER = struct.Struct("!III")  # type, win, seq
PAYLOAD = 1012                  # 1024 bytes read by a receiver, less the header
WINDOW = 16
TIMER = 0.06                    # seconds without an answer before resending
QUIET = 0.2                     # silence after the last data ack before the FIN
ISN = 4294967000                # close below 2^32: the numbers wrap in every big file
WRAP = 1 << 32
SKIP_AT = 100
SENDS = 4                       # resend-thrice: the most copies of one segment
BELOW = 2 * WINDOW              # ack-below: how far an acknowledgement may go back
SILENT = 25                     # give-up-silent: timeouts without an answer

FAULTS = ("ignore-window", "no-resend", "no-syn-repeat", "early-fin",
          "bad-numbering", "wrong-bytes", "no-fin", "no-exit",
          "resend-thrice", "ack-below", "give-up-silent")
USAGE = "usage: gbn.py [--fault NAME] [--give-up S] HOST PORT LPORT FILE\n"


def diff(a, b):
    """a - b between sequence numbers, as a signed 32-bit value."""
    d = (a - b) % WRAP
    return d - WRAP if d >= WRAP // 2 else d


def fail(message):
    sys.stderr.write("gbn.py: %s\n" % message)
    sys.exit(1)


def parse(argv):
    """(fault, give_up, host, port, lport, path), or exit 64."""
    fault, give_up, rest = None, 10.0, []
    args = iter(argv)
    for a in args:
        if a in ("--fault", "--give-up"):
            value = next(args, None)
            if value is None:
                break
            if a == "--fault":
                fault = value
            else:
                try:
                    give_up = float(value)
                except ValueError:
                    give_up = -1.0
        else:
            rest.append(a)
    ok = len(rest) == 4 and (fault is None or fault in FAULTS) and give_up > 0
    if ok:
        try:
            port, lport = int(rest[1]), int(rest[2])
            ok = 0 < port < 65536 and 0 < lport < 65536
        except ValueError:
            ok = False
    if not ok:
        sys.stderr.write(USAGE)
        sys.exit(64)
    return fault, give_up, rest[0], port, lport, rest[3]


def chunks(data, fault):
    """The segments to send as (seq, payload): the SYN's own number first,
    with no payload, then the file's chunks."""
    if fault == "wrong-bytes" and data:
        data = data[:-1] + bytes([data[-1] ^ 1])
    pieces = [b""] + [data[i:i + PAYLOAD] for i in range(0, len(data), PAYLOAD)]
    segs = []
    for i, piece in enumerate(pieces):
        skip = 1 if fault == "bad-numbering" and i > SKIP_AT else 0
        segs.append(((ISN + i + skip) % WRAP, piece))
    return segs


def send(link, kind, seq, payload=b""):
    try:
        link.sock.send(HEADER.pack(kind, 0, seq) + payload)
    except ConnectionRefusedError:
        pass  # nobody on the port yet: the timer sends again
    except OSError as e:
        fail("send: %s" % e.strerror)


def answer(link, until):
    """The next (win, seq) acknowledgement read before the time `until`, or
    None at that time. An RST ends the program."""
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([link.sock], [], [], left)
        if not ready:
            return None
        try:
            datagram = link.sock.recv(2048)
        except ConnectionRefusedError:
            continue  # an earlier datagram found no receiver
        except OSError as e:
            fail("recv: %s" % e.strerror)
        if len(datagram) < HEADER.size:
            continue
        kind, win, seq = HEADER.unpack_from(datagram)
        if kind == RST:
            fail("reset by the receiver")
        if kind == ACK:
            link.silent = 0
            if link.fault == "ack-below":
                if link.highest is not None and diff(seq, link.highest) < -BELOW:
                    fail("acknowledgement %d far below %d" % (seq, link.highest))
                if link.highest is None or diff(seq, link.highest) > 0:
                    link.highest = seq
            return win, seq


def progress(link):
    link.moved = time.monotonic()


def stalled(link):
    if time.monotonic() - link.moved > link.give_up:
        fail("no progress for %g s" % link.give_up)


def timed_out(link):
    """A timeout passed; gives up as stalled() says, or after SILENT of
    them in a row without an answer under give-up-silent."""
    link.silent += 1
    if link.fault == "give-up-silent" and link.silent >= SILENT:
        fail("%d timeouts without an answer" % link.silent)
    stalled(link)


def open_connection(link):
    """Send the SYN until an acknowledgement comes; returns its right edge."""
    while True:
        send(link, SYN, ISN)
        while True:
            got = answer(link, time.monotonic() + TIMER)
            if got is not None:
                win, seq = got
                progress(link)
                return (seq + win) % WRAP
            timed_out(link)
            if link.fault != "no-syn-repeat":
                break


def transfer(link, segs, edge):
    """Go-back-N over segs; returns once every segment is acknowledged."""
    window = 200 if link.fault == "ignore-window" else WINDOW
    base = nxt = 0
    end = (segs[-1][0] + 1) % WRAP
    deadline = time.monotonic() + TIMER
    sent = [0] * len(segs)
    most = 1 if link.fault == "no-resend" else SENDS if link.fault == "resend-thrice" else None
    while base < len(segs):
        burst = False
        while nxt < len(segs) and nxt < base + window and \
                (link.fault == "ignore-window" or diff(segs[nxt][0], edge) <= 0):
            if most is None or sent[nxt] < most:
                send(link, DAT, segs[nxt][0], segs[nxt][1])
                sent[nxt] += 1
                burst = True
            nxt += 1
        if burst and link.fault == "early-fin":
            send(link, FIN, end)
        got = answer(link, deadline)
        if got is None:
            timed_out(link)
            nxt = base  # go back: everything from the oldest unacknowledged
            deadline = time.monotonic() + TIMER
            continue
        win, seq = got
        if diff(seq + win, edge) > 0:
            edge = (seq + win) % WRAP
        moved = base
        while base < len(segs) and diff(segs[base][0], seq) < 0:
            base += 1
        if base > moved:
            progress(link)
            nxt = max(nxt, base)
            deadline = time.monotonic() + TIMER
        else:
            stalled(link)
    return end


def close_connection(link, end):
    """Wait for the last acknowledgements to stop, so that the next one with
    the end's number answers the FIN, then send the FIN until it comes."""
    while answer(link, time.monotonic() + QUIET) is not None:
        stalled(link)
    progress(link)
    while True:
        send(link, FIN, end)
        until = time.monotonic() + TIMER
        while True:
            got = answer(link, until)
            if got is None:
                break
            if got[1] == end:
                return
        timed_out(link)


def main(argv):
    fault, give_up, host, port, lport, path = parse(argv)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        fail("%s: %s" % (path, e.strerror))
    # The socket, the fault, and when the transfer last moved forward.
    link = types.SimpleNamespace(fault=fault, give_up=give_up, moved=time.monotonic(), silent=0, highest=None,
                                 sock=socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    try:
        link.sock.bind(("", lport))
        link.sock.connect((host, port))
    except OSError as e:
        fail("%s:%d from port %d: %s" % (host, port, lport, e.strerror))
    edge = open_connection(link)
    end = transfer(link, chunks(data, fault), edge)
    if fault == "no-fin":
        return 0
    close_connection(link, end)
    if fault == "no-exit":
        while True:
            time.sleep(3600)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
