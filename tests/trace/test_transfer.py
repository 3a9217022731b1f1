# SPDX-License-Identifier: MIT
"""Real transfers through quelmo, brisko and olvek over loopback, and
drel-trace's figures of their traces against what the transfer did: the
bytes delivered are the file, the receiver read what the sender sent, the
windows are the receiver's, and olvek withheld exactly the acknowledgements
its pinned seed withholds.

usage: test_transfer.py DREL_TRACE RECEIVERS_DIR [DREL_SEND]

With DREL_SEND, each receiver serves drel-send; without it, a small
stop-and-wait sender of this script's own. quelmo always serves that one
too.
"""

import ctypes
import math
import os
import random
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import udp_table  # noqa: E402

import tracelib

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
EPOCH = 1700000000  # olvek's clock at start, so its seed is known
LOST_RATE = 30
SEGMENT = 1012      # drel-send's default payload
PY_SEGMENT = 1000

_libc = ctypes.CDLL("libc.so.6")
_libc.srandom.argtypes = [ctypes.c_uint]
_libc.rand.restype = ctypes.c_int


def rand_values(seed, n):
    _libc.srandom(seed)
    return [_libc.rand() for _ in range(n)]


def receiver_port(proc, sender_port, deadline):
    """The local port of the receiver's socket, the one connected to the
    sender's port, from the kernel's table."""
    while time.monotonic() < deadline:
        assert proc.poll() is None, f"receiver exited with {proc.returncode}"
        port = udp_table.port_connected_to(sender_port)
        if port:
            return port
        time.sleep(0.01)
    raise AssertionError("receiver did not open its socket")


def start_receiver(program, work, sender_port, extra=(), env=None):
    out = open(os.path.join(work, "recv.trace"), "wb")
    err = open(os.path.join(work, "recv.err"), "wb")
    proc = subprocess.Popen([program, "127.0.0.1", str(sender_port), "0", *extra], cwd=work,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
    out.close()
    err.close()
    return proc


def olvek_env():
    assert os.path.exists(FAKETIME_LIB), f"{FAKETIME_LIB} missing: install the faketime package"
    env = dict(os.environ)
    env["LD_PRELOAD"] = FAKETIME_LIB
    env["FAKETIME"] = "@%d" % EPOCH
    env["FAKETIME_FMT"] = "%s"
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


def check_receiver_trace(tool, work, name, size, segments):
    rs = tracelib.summary_json(tool, "recv.trace", cwd=work)
    records = tracelib.read_trace(os.path.join(work, "recv.trace"))
    with open(os.path.join(work, "outputFile"), "rb") as f:
        delivered = f.read()
    with open(os.path.join(work, "file"), "rb") as f:
        assert delivered == f.read(), f"{name}: outputFile differs from the file"
    assert rs["role"] == "receiver", rs
    assert rs["lines_not_understood"] == 0
    assert rs["bytes_delivered"] == size == len(delivered), (name, rs["bytes_delivered"], size)
    assert rs["segments_delivered"] == segments, (name, rs["segments_delivered"], segments)
    assert rs["resets_sent"] == 0 and rs["datagrams_read_by_type"]["syn"] >= 1
    assert rs["datagrams_read_by_type"]["fin"] >= 1
    assert rs["acks_sent"] == sum(r["dir"] == "s" and r["type"] == "ack" for r in records)
    assert rs["acks_withheld"] == sum(r["dir"] == "l" for r in records)
    assert rs["data_segments_read"] == rs["in_order"] + rs["repeats"] + rs["early"]
    # Each segment delivered was read at the acknowledged number or, held
    # in the reorder buffer, above it; each read at that number delivers.
    # A SYN read after the first is a segment too, delivered or held empty.
    later_syns = rs["datagrams_read_by_type"]["syn"] - 1
    assert rs["in_order"] <= segments <= rs["in_order"] + rs["early"] + later_syns, rs
    wins = [r["win"] for r in records if r["dir"] == "s" and r["type"] == "ack"]
    if name == "brisko":
        assert 1 <= rs["window_min"] <= rs["window_max"] <= 128
        assert (rs["window_min"], rs["window_max"]) == (min(wins), max(wins))
    else:
        assert rs["window_min"] == rs["window_max"] == 128, rs
    if name == "quelmo":
        # quelmo answers nothing outside its window of 128: every repeat,
        # and whatever lies beyond the acknowledged number + 128.
        ack, beyond = None, 0
        for r in records:
            if r["dir"] == "s" and r["type"] == "ack":
                ack = r["useq"]
            elif r["dir"] == "r" and r["type"] == "dat" and ack is not None and r["useq"] > ack + 128:
                beyond += 1
        assert rs["no_answer"] == rs["repeats"] + beyond, (rs, beyond)
    if name == "olvek":
        attempts = [r for r in records if r["dir"] in ("s", "l") and r["type"] == "ack"]
        matched = None
        for seed in range(EPOCH, EPOCH + 4):
            withheld = [(v * 100 >> 31) + 1 <= LOST_RATE for v in rand_values(seed, len(attempts))]
            if withheld == [r["dir"] == "l" for r in attempts]:
                matched = withheld
                break
        assert matched is not None, "olvek's withheld acknowledgements follow no seed near its clock"
        assert rs["acks_withheld"] == sum(matched) > 0, (rs["acks_withheld"], sum(matched))
        assert rs["no_answer"] == 0, rs  # olvek answers everything in the open state
    return rs, records


def transfer_drel_send(tool, send, program, name, work, size):
    with open(os.path.join(work, "file"), "wb") as f:
        f.write(random.Random(name).randbytes(size))
    sport = tracelib.free_port()
    extra = (str(LOST_RATE),) if name == "olvek" else ()
    proc = start_receiver(program, work, sport, extra, olvek_env() if name == "olvek" else None)
    try:
        rport = receiver_port(proc, sport, time.monotonic() + 10)
        with open(os.path.join(work, "send.trace"), "wb") as out:
            p = subprocess.run([send, "127.0.0.1", str(rport), str(sport), "file"], cwd=work,
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, timeout=60)
        assert p.returncode == 0, (name, p.returncode, p.stderr)
        time.sleep(0.2)
    finally:
        tracelib.stop(proc)
    # drel-send's own account: "drel-send: N bytes, S segments, R retransmissions, ..."
    words = p.stderr.decode().split()
    sent_bytes, segments, retrans = int(words[1]), int(words[3]), int(words[5])
    assert sent_bytes == size and segments == math.ceil(size / SEGMENT), words
    # Beside the file's segments, drel-send spends numbers on empty ones (the
    # SYN's own, probes), which the receiver delivers too, writing nothing;
    # its summary counts neither them nor their repeats.
    empty = [r["useq"] for r in tracelib.read_trace(os.path.join(work, "send.trace"))
             if r["dir"] == "s" and r["type"] == "dat" and r["len"] == 12]
    numbers = segments + len(set(empty))
    empty_repeats = len(empty) - len(set(empty))

    rs, _ = check_receiver_trace(tool, work, name, size, numbers)
    ss = tracelib.summary_json(tool, "send.trace", cwd=work)
    assert ss["role"] == "sender", ss
    assert ss["bytes_acknowledged"] == size and ss["segments_acknowledged"] == numbers, ss
    assert ss["segments_sent"] == numbers + retrans + empty_repeats, (ss, retrans)
    assert ss["retransmitted"] == retrans + empty_repeats, (ss, retrans)
    assert ss["resets_read"] == 0
    # Loopback neither invents nor duplicates datagrams, but drops some
    # when a burst overflows a socket's buffer: each side read at most what
    # the other sent, and every segment at least once.
    for kind, n in rs["datagrams_read_by_type"].items():
        assert n <= ss["datagrams_sent_by_type"][kind], (kind, rs, ss)
    assert rs["datagrams_read_by_type"]["dat"] >= segments
    assert ss["datagrams_read"] <= rs["acks_sent"], (ss, rs)
    assert (ss["window_min"], ss["window_max"]) == (rs["window_min"], rs["window_max"]) or name == "brisko"
    return f"{name}: {size} bytes, {segments} segments, {retrans} retransmitted"


def transfer_python(tool, program, name, work, size):
    with open(os.path.join(work, "file"), "wb") as f:
        data = random.Random(name + "py").randbytes(size)
        f.write(data)
    payloads = [data[i:i + PY_SEGMENT] for i in range(0, size, PY_SEGMENT)]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sport = sock.getsockname()[1]
    extra = (str(LOST_RATE),) if name == "olvek" else ()
    proc = start_receiver(program, work, sport, extra, olvek_env() if name == "olvek" else None)
    try:
        rport = receiver_port(proc, sport, time.monotonic() + 10)
        sock.connect(("127.0.0.1", rport))
        sent = tracelib.py_send(sock, payloads, 4294967290, time.monotonic() + 60)
        time.sleep(0.2)
    finally:
        tracelib.stop(proc)
        sock.close()
    rs, records = check_receiver_trace(tool, work, name, size, len(payloads))
    assert rs["datagrams_read"] == sent, (rs["datagrams_read"], sent)
    # The stop-and-wait sender starts 6 below the wrap: the trace climbs past it.
    useqs = [r["useq"] for r in records if r["dir"] == "r" and r["type"] == "dat"]
    assert max(useqs) >= 1 << 32 and useqs == sorted(useqs)
    return f"{name} (stop and wait): {size} bytes, {len(payloads)} segments"


def main():
    tool, receivers = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    send = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    results = []
    for name in ("quelmo", "brisko", "olvek"):
        program = os.path.join(receivers, name)
        work = tracelib.workdir(f"drel-trace-{name}-")
        try:
            if send:
                results.append(transfer_drel_send(tool, send, program, name, work, 150 * 1024 + 77))
            else:
                results.append(transfer_python(tool, program, name, work, 20 * 1000 + 33))
        finally:
            tracelib.cleanup(work)
    work = tracelib.workdir("drel-trace-quelmo-py-")
    try:
        results.append(transfer_python(tool, os.path.join(receivers, "quelmo"), "quelmo", work, 12 * 1000 + 5))
    finally:
        tracelib.cleanup(work)
    for line in results:
        print(line)
    print(f"{len(results)} passed, 0 failed")


if __name__ == "__main__":
    main()
