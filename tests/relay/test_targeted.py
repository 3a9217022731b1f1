#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Targeted drops make exact scenarios: dropping the first K copies of data
segment N makes the sender send N exactly K + 1 times, nothing else is lost,
and the file still arrives whole.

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
# its window draws may refuse any segment, which then comes again.
CASES = [
    (5, 1, 'quelmo'),
    (0, 1, 'quelmo'),              # the very first data segment
    (SEGMENTS - 1, 1, 'quelmo'),   # the last one, before the FIN
    (9, 2, 'quelmo'),              # its retransmission is dropped as well
    (3, 1, 'olvek'),
]


def main():
    relay, send, receivers = sys.argv[1:4]
    data = bytes((i * 13 + (i >> 8)) & 0xff for i in range(SEGMENTS * SEG))
    results = {}
    with rl.tmpdir() as d:
        jobs = []
        for k, (off, copies, receiver) in enumerate(CASES):
            def job(k=k, off=off, copies=copies, receiver=receiver):
                results[k] = rl.transfer(
                    relay, send, receivers, receiver,
                    ['--seed', '1', '--drop-dat', '%d:%d' % (ISN + off, copies)], data,
                    os.path.join(d, str(k)),
                    send_args=['-i', str(ISN), '-s', str(SEG), '-t', '50', '-g', '10'],
                    olvek_loss=0)
            jobs.append(threading.Thread(target=job))
        for j in jobs:
            j.start()
        for j in jobs:
            j.join()
    bad = []
    for k, (off, copies, receiver) in enumerate(CASES):
        r = results[k]
        n = ISN + off
        sent = len(re.findall(r'^ *[\d.]+ s dat seq %d win ' % n, r['send_trace'], re.M))
        dropped = re.findall(r'^ *[\d.]+ > (\w+) seq (\d+) .* dropped \((\w+)\)$',
                             r['relay_trace'], re.M)
        ok = (r['status'] == 0 and r['identical'] and sent == copies + 1 and
              dropped == [('dat', str(n), 'target')] * copies)
        line = '%s  drop %d copies of segment %d (%s): sent %d times, dropped %s' % (
            'ok ' if ok else 'BAD', copies, n, receiver, sent, dropped)
        print(line)
        if not ok:
            bad.append(line + ' ' + r['send_err'])
    if bad:
        sys.exit('targeted drops failed:\n' + '\n'.join(bad))
    print('every targeted drop made exactly its retransmissions')


if __name__ == '__main__':
    main()
