#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of the receiver fuzz targets: short, meaningful
datagram sequences (opening, reordering, window edges, wrap, FIN, resets,
short and oversized datagrams) in the targets' input format.

Usage: make_corpus.py [DIR]   (default: the corpus folder beside this script)
"""
import os
import struct
import sys

TYPES = {"DAT": 0, "SYN": 1, "FIN": 2, "ACK": 3, "RST": 4, "RAW": 6}
LENS = {"none": 0, "small": 1, "byte": 2, "wide": 3, "short": 4, "fail": 5, "full": 6, "one": 7}


def head(rate=0, seed=1):
    """Byte 0: olvek's lost_rate + 20; bytes 1..4: the srandom seed."""
    return bytes([rate + 20]) + struct.pack("<I", seed)


def rec(kind="DAT", at=0, size=("none",), fill=0, code=0):
    """One datagram. at: an int is expected + at (-64..191); ("wide", v) is
    expected + v (16 bits signed); ("abs", v) is v itself."""
    if isinstance(at, int):
        mode, extra = 0, bytes([at + 64])
    elif at[0] == "wide":
        mode, extra = 1, struct.pack("<h", at[1])
    else:
        mode, extra = 2, struct.pack("<I", at[1])
    op = TYPES[kind] | (mode << 3) | (LENS[size[0]] << 5)
    out = bytes([op])
    if kind == "RAW":
        out += struct.pack("<I", code)
    out += extra
    if size[0] in ("small", "byte", "short"):
        out += bytes([size[1]])
    elif size[0] == "wide":
        out += struct.pack("<H", size[1])
    return out + bytes([fill])


def syn(v):
    return rec("SYN", ("abs", v))


def dat(at, n=5, fill=1):
    return rec("DAT", at, ("small", n), fill)


SEEDS = {
    "open-data-fin": head() + syn(100) + dat(0) + dat(0, 0) + rec("FIN") + rec("FIN") + dat(0)
    + rec("FIN", 1),
    "reorder-and-edges": head() + syn(1000) + dat(2, fill=3) + dat(1, fill=2) + dat(0)
    + dat(128) + dat(129) + dat(-1) + dat(0) + dat(("wide", 200)),
    "wrap": head() + syn(4294967280) + dat(16) + dat(112) + dat(113) + b"".join(dat(0) for _ in range(16))
    + dat(0) + rec("FIN"),
    "all-ones-stops": head() + syn(4294967294) + dat(0) + dat(0) + dat(0),
    "first-not-syn": head() + dat(0),
    "first-fin": head() + rec("FIN"),
    "fin-above-expected": head() + syn(5) + dat(1) + rec("FIN", 1),
    "fin-with-stored": head() + syn(5) + dat(2) + rec("FIN") + dat(0) + rec("FIN") + rec("FIN", -1),
    "short-empty-failed": head() + rec(size=("short", 5)) + rec(size=("short", 0)) + rec(size=("fail",))
    + syn(7) + rec(size=("short", 11)) + rec(size=("fail",)) + dat(0) + rec("FIN")
    + rec(size=("short", 3)) + rec(size=("fail",)) + rec("FIN"),
    "sizes": head() + syn(1) + rec("DAT", 0, ("full",), 9) + rec("DAT", 0, ("wide", 1013))
    + rec("DAT", 0, ("wide", 1025)) + rec("DAT", 1, ("full",), 4) + rec("DAT", 0, ("wide", 1024)),
    "repeated-syn-and-other-types": head() + syn(50) + rec("SYN", 0, ("one",)) + rec("SYN", 0)
    + rec("RST", 0, ("one",)) + rec("ACK", 0, ("one",)) + rec("RAW", 0, ("one",), code=9)
    + rec("SYN", 1) + rec("DAT", 0),
    "slot-shared": head() + syn(0) + dat(1, fill=5) + dat(1, fill=6) + dat(0)
    + b"".join(dat(0) for _ in range(60)) + dat(("wide", 128)) + dat(("wide", 129)),
    "olvek-half": head(50, 12345) + syn(9) + rec("SYN", 0) + dat(0) + dat(-1) + dat(130)
    + rec("FIN") + rec("FIN") + rec("FIN"),
    "olvek-all": head(100, 7) + syn(9) + dat(0) + dat(0) + dat(1) + rec("FIN"),
    "olvek-never": head(-20, 7) + syn(9) + dat(0) + dat(-5) + rec("FIN"),
    "olvek-over": head(235, 99) + syn(9) + dat(0) + rec("FIN"),
    "brisko-draws": head(0, 424242) + syn(3) + b"".join(dat(k % 100) for k in range(40)),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds in {out}")


if __name__ == "__main__":
    main()
