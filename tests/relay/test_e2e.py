#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Files move through drel-relay, byte for byte: to each receiver under 20 %
data loss with 10 % reordering and 5 % duplication, and to olvek (itself
withholding 30 % of its ACKs) under 30 % bursty loss in both directions.

Lost ACKs are for olvek only: quelmo and brisko answer nothing below their
window, so once the ACK that covers everything a sender has in flight is
lost, that sender's retransmissions can never draw another answer.

usage: test_e2e.py RELAY DREL_SEND RECEIVERS_DIR"""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relaylib as rl  # noqa: E402

SIZE = 120000  # about 120 segments: enough for every impairment to strike often

SCENARIOS = [
    ('20% loss, 10% reordering, 5% duplication',
     ['--data-loss', '20', '--data-reorder', '10', '--data-dup', '5'], ['data'],
     ['quelmo', 'brisko', 'olvek']),
    # 15 in, 35 out: the chain spends 30 % of its time in the bad state.
    ('30% bursty loss both ways',
     ['--data-burst-enter', '15', '--data-burst-leave', '35',
      '--ack-burst-enter', '15', '--ack-burst-leave', '35'], ['data', 'ack'], ['olvek']),
]


def main():
    relay, send, receivers = sys.argv[1:4]
    data = bytes((i * 7919 + (i >> 9)) & 0xff for i in range(SIZE))
    results = {}
    with rl.tmpdir() as d:
        jobs = []
        for si, (name, args, lossy, receivers_of) in enumerate(SCENARIOS):
            for receiver in receivers_of:
                def job(si=si, args=args, receiver=receiver):
                    results[(si, receiver)] = rl.transfer(
                        relay, send, receivers, receiver, ['--seed', str(100 + si)] + args,
                        data, os.path.join(d, '%d-%s' % (si, receiver)),
                        send_args=['-q', '-t', '30', '-g', '20'], olvek_loss=30)
                jobs.append(threading.Thread(target=job))
        for j in jobs:
            j.start()
        for j in jobs:
            j.join()
    bad = []
    for si, (name, _, lossy, receivers_of) in enumerate(SCENARIOS):
        for receiver in receivers_of:
            r = results[(si, receiver)]
            s = r['summary']
            ok = r['status'] == 0 and r['identical'] and r['relay_status'] == 0
            # The impairments really struck, in the directions asked for.
            ok = ok and all(s[k]['dropped'] > 0 for k in lossy)
            if si == 0:
                ok = ok and s['data']['reordered'] > 0 and s['data']['duplicated'] > 0
            line = '%s  %-44s %-7s sender %s, data dropped %s, ack dropped %s' % (
                'ok ' if ok else 'BAD', name, receiver, r['status'],
                s.get('data', {}).get('dropped'), s.get('ack', {}).get('dropped'))
            print(line)
            if not ok:
                bad.append(line + '\n' + r['send_err'])
    if bad:
        sys.exit('transfers failed:\n' + '\n'.join(bad))
    print('all transfers through the relay byte-identical')


if __name__ == '__main__':
    main()
