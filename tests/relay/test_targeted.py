#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Targeted drops make exact scenarios: dropping the first K copies of data
segment N makes the sender send N K + 1 times (K + 3 at most, should a
stalled process make a timer fire early), nothing else is lost,
and the file still arrives whole. Dropping acknowledgements by position, or
the first K after the FIN, loses exactly the receiver's acknowledgements at
those positions: the sender reads every other one, and repeats its SYN or
its FIN once for each that answered it and was lost. (With olvek, the first
answers after the FIN went on may be to copies it read before the FIN; those
are the ones lost then, and the FIN's answers all come.)

usage: test_targeted.py RELAY DREL_SEND RECEIVERS_DIR"""

import os
import re
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaylib as rl  # noqa: E402

ISN = 4000
SEGMENTS = 20
SEG = 500

# segment (offset from the first), copies dropped, receiver. Not brisko:
# its window draws may refuse any segment, which then comes again. The
# sender's data starts one past the SYN's number, which it sends empty.
CASES = [
    (5, 1, 'quelmo'),
    (0, 1, 'quelmo'),              # the very first data segment
    (SEGMENTS - 1, 1, 'quelmo'),   # the last one, before the FIN
    (9, 2, 'quelmo'),              # its retransmission is dropped as well
    (3, 1, 'olvek'),
]


# options, receiver, what the sender sends once more for each loss. A
# repeated SYN carries the next number, so quelmo answers it too: it lies
# at or above quelmo's expected number, never below.
ACK_CASES = [
    (['--drop-ack', '1'], 'olvek', 'syn'),
    (['--drop-ack', '1'], 'quelmo', 'syn'),
    (['--drop-ack', '3', '--drop-ack', '5', '--drop-ack', '6'], 'quelmo', None),
    (['--drop-final-acks', '2'], 'quelmo', 'fin'),
    (['--drop-ack', '2', '--drop-final-acks', '1'], 'olvek', 'fin'),
]

TRACE = re.compile(r'^ *[\d.]+ ([rs<>]) (\w+|\?\?\?) seq (\d+) win (\d+) len \d+ ?(.*)$')


def packets(trace, direction):
    """(type, seq, win, rest) of the trace lines of one direction."""
    out = []
    for line in trace.splitlines():
        m = TRACE.match(line)
        if m and m[1] == direction:
            out.append((m[2], m[3], m[4], m[5]))
    return out


def answers_to(kind, rx_trace):
    """Positions, among what the receiver sent, of its answers to kind."""
    out, last_read, n = [], None, 0
    for line in rx_trace.splitlines():
        m = TRACE.match(line)
        if not m:
            continue
        if m[1] == 'r':
            last_read = m[2]
        else:
            n += 1
            if last_read == kind:
                out.append(n)
            last_read = None
    return out


def wanted_ack_drops(args, relay_trace):
    """The positions of the datagrams toward the sender that args drop, as
    counted in the relay's trace: the positions given, and the first K after
    the first FIN that went on to the receiver (those apart)."""
    given = {int(args[i + 1]) for i, a in enumerate(args) if a == '--drop-ack'}
    final = [int(args[i + 1]) for i, a in enumerate(args) if a == '--drop-final-acks']
    after_fin = set()
    if final:
        lines = [l for l in relay_trace.splitlines() if TRACE.match(l)]
        fin = next(i for i, l in enumerate(lines) if ' > fin ' in l and 'dropped' not in l)
        before = sum(1 for l in lines[:fin] if ' < ' in l)
        after_fin = set(range(before + 1, before + 1 + final[0]))
    return given | after_fin, after_fin


def check_ack_case(args, again, r):
    """What the relay, the receiver and the sender traced agree with args."""
    sent = [p[:3] for p in packets(r['rx_trace'], 's')]
    relayed = packets(r['relay_trace'], '<')
    dropped = {i + 1 for i, p in enumerate(relayed) if p[3].startswith('dropped')}
    want, after_fin = wanted_ack_drops(args, r['relay_trace'])
    read = [p[:3] for p in packets(r['send_trace'], 'r')]
    problems = []
    if r['status'] != 0 or not r['identical']:
        problems.append('sender %s, identical %s' % (r['status'], r['identical']))
    if [p[:3] for p in relayed] != sent:
        problems.append('the relay did not see every ACK the receiver sent')
    if dropped != want:
        problems.append('dropped positions %s, want %s' % (sorted(dropped), sorted(want)))
    # The sender ends on the FIN's answers; a repeated FIN still on its way
    # then is answered after it has gone, and those answers go unread.
    kept = [p for i, p in enumerate(sent) if i + 1 not in want]
    unread = kept[len(read):]
    if read != kept[:len(read)] or not read or any(p[1] != read[-1][1] for p in unread):
        problems.append('the sender did not read exactly the ACKs that were not dropped')
    if any(p[3].startswith('dropped') for p in packets(r['relay_trace'], '>')):
        problems.append('a datagram toward the receiver was dropped')
    if again is not None:
        # The answers to the SYN (or FIN) that were lost made the sender send
        # it again, until one got through; each one it sent was answered.
        answered = answers_to(again, r['rx_trace'])
        times = sum(1 for p in packets(r['send_trace'], 's') if p[0] == again)
        lost = set(answered) & want
        # The first answers after the FIN went on may still be olvek's to
        # copies it read before the FIN (sent again in vain, then passed by
        # the sender's flush of FINs): the relay drops those, as it cannot
        # tell them from the FIN's, and no answer to the FIN is lost.
        late = {p for p in after_fin if answered and p < answered[0]}
        if (not lost and not (after_fin and late == after_fin)) or not answered or \
                answered[-1] in want or times != len(answered):
            problems.append('%s sent %d times, its answers at %s, lost %s' % (
                again, times, answered, sorted(lost)))
        elif not lost:
            print('note: %s: the final drops %s fell on answers to what went before the FIN'
                  % (' '.join(args), sorted(late)))
    return problems


def main():
    relay, send, receivers = sys.argv[1:4]
    data = bytes((i * 13 + (i >> 8)) & 0xff for i in range(SEGMENTS * SEG))
    results, ack_results = {}, {}
    # -g: give up only after a minute without progress, which a stalled
    # machine never reaches and a sender gone wrong still does.
    send_args = ['-i', str(ISN), '-s', str(SEG), '-t', '50', '-g', '60']
    # A repeated SYN takes the next number, and the data starts after it: a
    # drop aimed at data would then hit one of the sender's own empty
    # segments. So the data cases wait for the handshake's answer as long as
    # no loaded machine takes; the timer still follows the round trips
    # measured from then on.
    data_send_args = ['-i', str(ISN), '-s', str(SEG), '-t', '5000', '-g', '60']
    with rl.tmpdir() as d:
        jobs = []
        for k, (off, copies, receiver) in enumerate(CASES):
            def job(k=k, off=off, copies=copies, receiver=receiver):
                results[k] = rl.transfer(
                    relay, send, receivers, receiver,
                    ['--seed', '1', '--drop-dat', '%d:%d' % (ISN + 1 + off, copies)], data,
                    os.path.join(d, str(k)), send_args=data_send_args, olvek_loss=0, timeout=150)
            jobs.append(threading.Thread(target=job))
        for k, (args, receiver, _) in enumerate(ACK_CASES):
            def ack_job(k=k, args=args, receiver=receiver):
                ack_results[k] = rl.transfer(
                    relay, send, receivers, receiver, ['--seed', '1'] + args, data,
                    os.path.join(d, 'ack%d' % k), send_args=send_args, olvek_loss=0, timeout=150)
            jobs.append(threading.Thread(target=ack_job))
        for j in jobs:
            j.start()
        for j in jobs:
            j.join()
    bad = []
    for k, (args, receiver, again) in enumerate(ACK_CASES):
        problems = check_ack_case(args, again, ack_results[k])
        line = '%s  %s (%s): %s' % ('ok ' if not problems else 'BAD', ' '.join(args), receiver,
                                    '; '.join(problems) or 'exactly those ACKs lost')
        print(line)
        if problems:
            bad.append(line + ' ' + ack_results[k]['send_err'])
    for k, (off, copies, receiver) in enumerate(CASES):
        r = results[k]
        n = ISN + 1 + off
        syns = len(re.findall(r'^ *[\d.]+ s syn ', r['send_trace'], re.M))
        sent = len(re.findall(r'^ *[\d.]+ s dat seq %d win ' % n, r['send_trace'], re.M))
        dropped = re.findall(r'^ *[\d.]+ > (\w+) seq (\d+) .* dropped \((\w+)\)$',
                             r['relay_trace'], re.M)
        # Two more at most: the timers follow measured round trips,
        # and a machine that stalls a process for longer makes one fire early.
        ok = (r['status'] == 0 and r['identical'] and syns == 1 and copies + 1 <= sent <= copies + 3 and
              dropped == [('dat', str(n), 'target')] * copies)
        line = '%s  drop %d copies of segment %d (%s): sent %d times, dropped %s, %d SYN' % (
            'ok ' if ok else 'BAD', copies, n, receiver, sent, dropped, syns)
        print(line)
        if not ok:
            bad.append(line + ' ' + r['send_err'])
    if bad:
        sys.exit('targeted drops failed:\n' + '\n'.join(bad))
    print('every targeted drop made exactly its retransmissions')


if __name__ == '__main__':
    main()
