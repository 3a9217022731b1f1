# SPDX-License-Identifier: MIT
"""The dissector against a real transfer's capture.

tshark captures on the loopback interface while this script, acting as the
sender, opens a connection to a real quelmo, sends segments (one of them
1036 bytes long, one arriving early, one with an unknown type), a short and
an oversized datagram, and closes with a FIN. The capture is then decoded
with the dissector and every frame is compared with the bytes that were
really sent and received, and with the line quelmo traced for it.
"""

import os
import tempfile

import drel_ws as ws
from drel_ws import ACK, DAT, FIN, SYN, packet


def pay(n, seed):
    return bytes((seed + 13 * i) & 0xFF for i in range(n))


S = 4294967294  # the transfer wraps past 2^32 - 1
A, B, C = pay(1012, 1), pay(1024, 2), pay(100, 3)

# What the sender sends, and the answer it must get (None: none at all).
EXCHANGE = [
    (packet(SYN, 0, S), packet(ACK, 128, S)),
    (packet(DAT, 0, S, A), packet(ACK, 128, S + 1)),
    (packet(DAT, 0, 0, B), packet(ACK, 128, S + 1)),          # early: stored; 1036 bytes
    (b"\x00\x00\x00\x01\x07", None),                           # short: ignored
    (packet(DAT, 0, S + 1, pay(1025, 4)), None),              # 1037 bytes: ignored
    (packet(9, 0, S + 1, C), packet(ACK, 128, 1)),            # unknown type: a data segment
    (packet(FIN, 0, 1), packet(ACK, 128, 1)),
]

INFO = [
    "SYN seq=4294967294", "ACK seq=4294967294 win=128",
    "DAT seq=4294967294 len=1012", "ACK seq=4294967295 win=128",
    # S + 1 was skipped (it comes later, as the unknown type): not captured before 0.
    "[Previous segment not captured] DAT seq=0 len=1024", "[Dup ACK 4#1] ACK seq=4294967295 win=128",
    "Short datagram, 5 bytes",
    "DAT seq=4294967295 len=1025 [too long: 1037 bytes]",
    "UNKNOWN(9) seq=4294967295 win=0 len=100", "ACK seq=1 win=128",
    "FIN seq=1", "[Dup ACK 10#1] ACK seq=1 win=128",
]

def main():
    args = ws.arguments("quelmo")
    c = ws.Checker()

    with tempfile.TemporaryDirectory(prefix="drel-cap-") as tmp:
        tshark, env, dissector = ws.prepare(args, tmp)
        os.chdir(tmp)
        cap, recv_port, wire, trace = ws.lockstep_capture(tshark, env, tmp, args.quelmo,
                                                          EXCHANGE)

        # The capture, decoded, against the bytes on the wire.
        rows = ws.decode(tshark, env, dissector, cap,
                         ws.RAW_SEQ + ["-o", "drel.ports:%d" % recv_port])
        c.eq("frame count", len(rows), len(wire))
        for i, (row, (from_sender, dgram), info) in enumerate(zip(rows, wire, INFO)):
            what = "frame %d" % (i + 1)
            c.eq(what + ": from the sender", int(row["udp.dstport"]) == recv_port, from_sender)
            c.eq(what + ": udp length", int(row["udp.length"]), 8 + len(dgram))
            c.eq(what + ": protocol", row["_ws.col.Protocol"], "DREL")
            c.eq(what + ": Info", row["_ws.col.Info"], info)
            if len(dgram) >= 12:
                c.eq(what + ": type", row["drel.type"], str(int.from_bytes(dgram[0:4], "big")))
                c.eq(what + ": win", row["drel.win"], str(int.from_bytes(dgram[4:8], "big")))
                c.eq(what + ": seq", row["drel.seq"], str(int.from_bytes(dgram[8:12], "big")))
                c.eq(what + ": raw seq", row["drel.seq_raw"], row["drel.seq"])
                c.eq(what + ": len", row["drel.len"], str(len(dgram) - 12))
                c.eq(what + ": data", row["drel.data"].replace(":", ""), dgram[12:].hex())
            else:
                c.eq(what + ": type of a short datagram", row["drel.type"], "")
                c.true(what + ": short datagram note",
                       "shorter than the 12-byte header" in row["_ws.expert.message"])
        c.true("1037-byte datagram note",
               len(rows) > 7 and "longer than the largest packet" in rows[7]["_ws.expert.message"])
        c.true("unknown type note",
               len(rows) > 8 and "Unknown packet type 9" in rows[8]["_ws.expert.message"])

        # The capture, decoded, against quelmo's own trace of the same packets.
        lines = ws.trace_lines(trace)
        c.eq("trace line count", len(lines), len(rows))
        for i, (row, (direction, name, seq, win, length)) in enumerate(zip(rows, lines)):
            what = "trace line %d" % (i + 1)
            to_receiver = int(row["udp.dstport"]) == recv_port
            c.eq(what + ": direction", direction, "r" if to_receiver else "s")
            c.eq(what + ": len", length, int(row["udp.length"]) - 8)
            if row["drel.type"] == "":
                continue  # a short datagram's header words are not its own
            c.eq(what + ": type", name, ws.NAMES.get(int(row["drel.type"]), "???"))
            c.eq(what + ": seq", str(seq), row["drel.seq"])
            c.eq(what + ": win", str(win), row["drel.win"])

        with open(os.path.join(tmp, "outputFile"), "rb") as f:
            c.eq("outputFile", f.read() == A + C + B, True)

    c.finish("wireshark_capture")


if __name__ == "__main__":
    main()
