# SPDX-License-Identifier: MIT
"""Shared pieces of the drel-trace tests: a reader of traces of our own
(regular expressions, kept apart from the program's parser), the count of
each kind of mark a trace must give in the diagram, a PNG decoder, running
the programs, and a tiny stop-and-wait sender."""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import png  # noqa: E402
from ports import free_port  # noqa: E402,F401

TRACE_RE = re.compile(r"^[ -](0|[1-9]\d*)\.\d{4} ([srl]) (dat|ack|syn|fin|rst|\?\?\?) seq (\d+) win (\d+) len (-?\d+)$")
CONSUME_RE = re.compile(r"^consume: (-?\d+) bytes$")
SVG_NS = "{http://www.w3.org/2000/svg}"
TYPES = {"dat": 1, "ack": 2, "syn": 3, "fin": 4, "rst": 5}


def read_trace(path):
    """Records of a trace: dicts with line, text, dir, type, seq, win, len
    and useq (the sequence number unwrapped by the signed 32-bit
    difference from the last DAT/ACK/SYN/FIN seen); consume lines have dir 'c'."""
    out = []
    ref = None
    with open(path, "rb") as f:
        for n, raw in enumerate(f.read().split(b"\n"), start=1):
            text = raw.decode("latin-1")
            m = TRACE_RE.match(text)
            if m:
                d, typ, seq, win, ln = m.group(2), m.group(3), int(m.group(4)), int(m.group(5)), int(m.group(6))
                if ref is None:
                    useq = seq
                else:
                    diff = (seq - ref) & 0xFFFFFFFF
                    useq = ref + (diff - (1 << 32) if diff >= 1 << 31 else diff)
                if typ in ("dat", "ack", "syn", "fin") and (d != "r" or ln >= 12):
                    ref = useq
                out.append(dict(line=n, text=text.strip(), dir=d, type=typ, seq=seq, win=win, len=ln, useq=useq))
                continue
            m = CONSUME_RE.match(text)
            if m:
                out.append(dict(line=n, text=text, dir="c", len=int(m.group(1))))
    return out


def is_sender(records):
    sent = [r for r in records if r["dir"] == "s"]
    return sum(r["type"] in ("dat", "syn", "fin") for r in sent) > sum(r["type"] in ("ack", "rst") for r in sent)


def expected_marks(records):
    """Mark kind -> number of trace lines it stands for, worked out from
    the trace by the rules of the diagram's legend; also the kind of
    each record, by line number."""
    counts = {}
    kinds = {}
    sender = is_sender(records)
    seen = set()

    def add(kind, r):
        counts[kind] = counts.get(kind, 0) + 1
        kinds[r["line"]] = kind

    for i, r in enumerate(records):
        d = r["dir"]
        if d == "c":
            continue
        if sender:
            if d == "s":
                if r["type"] == "dat":
                    add("retransmit" if r["useq"] in seen else "data", r)
                    seen.add(r["useq"])
                else:
                    add({"syn": "syn", "fin": "fin", "rst": "reset"}.get(r["type"], "other"), r)
            elif d == "r":
                if r["len"] < 12:
                    continue
                add({"ack": "ack", "rst": "reset"}.get(r["type"], "other"), r)
            else:
                add("other", r)
            continue
        if d == "r":
            if r["len"] < 12:
                continue
            if r["type"] == "dat":
                answered = False
                for nxt in records[i + 1:]:
                    if nxt["dir"] in ("s", "l"):
                        answered = True
                        break
                    if nxt["dir"] == "r":
                        break
                add("data" if answered else "dropped", r)
            else:
                add({"syn": "syn", "fin": "fin", "rst": "reset"}.get(r["type"], "other"), r)
        elif d == "s":
            add({"ack": "ack", "rst": "reset"}.get(r["type"], "other"), r)
        else:
            add("withheld" if r["type"] == "ack" else "other", r)
    return counts, kinds


# ---- the diagram ---------------------------------------------------------------

def svg_marks(svg_path):
    """The parsed SVG root and its marks: (kind, element) for every element
    that carries data-n, its first class naming the kind."""
    root = ET.parse(svg_path).getroot()
    marks = []
    for el in root.iter():
        if "data-n" in el.attrib:
            marks.append((el.attrib["class"].split()[0], el))
    return root, marks


def svg_scales(root, near_useq):
    """The diagram's scales, read back from its tick labels: seconds -> x
    and unwrapped sequence number -> y. The y labels print sequence numbers
    as the trace does; they are unwrapped from the bottom up, the lowest
    taken in the 2^32 era nearest to near_useq."""
    xt, yt = [], []
    unit = 1.0
    for t in root.iter(SVG_NS + "text"):
        cls = t.attrib.get("class")
        if cls == "tick-x":
            xt.append((float(t.text), float(t.attrib["x"])))
        elif cls == "tick-y":
            yt.append((int(t.text), float(t.attrib["y"]) - 4))
        elif cls == "axis-title" and (t.text or "").startswith("time since"):
            unit = 1000.0 if t.text.endswith("(ms)") else 1.0
    yt.sort(key=lambda v: -v[1])
    label, _ = yt[0]
    era = round((near_useq - label) / (1 << 32))
    prev = label + era * (1 << 32)
    unwrapped = [(prev, yt[0][1])]
    for label, y in yt[1:]:
        diff = (label - prev) & 0xFFFFFFFF
        prev += diff - (1 << 32) if diff >= 1 << 31 else diff
        unwrapped.append((prev, y))
    (v0, x0), (v1, x1) = min(xt), max(xt)
    (u0, y0), (u1, y1) = unwrapped[0], unwrapped[-1]
    return (lambda sec: x0 + (sec * unit - v0) * (x1 - x0) / (v1 - v0),
            lambda useq: y0 + (useq - u0) * (y1 - y0) / (u1 - u0))


def svg_counts(marks):
    counts = {}
    for kind, el in marks:
        if kind == "window":
            continue
        counts[kind] = counts.get(kind, 0) + int(el.attrib["data-n"])
    return counts


# ---- PNG -----------------------------------------------------------------------------

def png_pixels(path):
    """Width, height and rows of (r, g, b) tuples of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        return png.pixels(f.read())


# ---- programs ------------------------------------------------------------------------

def run(cmd, cwd=None, stdin=None, timeout=60):
    return subprocess.run(cmd, cwd=cwd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)


def run_bounded(cmd, cwd=None, seconds=30, max_rss_mb=512):
    """run(), watching the program: it must end within `seconds` and its
    resident memory stay below max_rss_mb (read from /proc, so that it
    holds under AddressSanitizer too); otherwise it is killed and the run
    fails, saying which."""
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out = []
    readers = [threading.Thread(target=lambda f=f: out.append((f, f.read()))) for f in (proc.stdout, proc.stderr)]
    for t in readers:
        t.start()
    deadline = time.monotonic() + seconds
    peak = 0
    try:
        while proc.poll() is None:
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            peak = max(peak, int(line.split()[1]) // 1024)
            except (FileNotFoundError, ProcessLookupError):
                pass
            assert peak < max_rss_mb, f"{cmd}: resident memory past {max_rss_mb} MB"
            assert time.monotonic() < deadline, f"{cmd}: still running after {seconds} s"
            time.sleep(0.02)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for t in readers:
            t.join()
    got = dict(out)
    return subprocess.CompletedProcess(cmd, proc.returncode, got[proc.stdout], got[proc.stderr])


def summary_json(tool, path, cwd=None):
    p = run([tool, "--json", path], cwd=cwd)
    assert p.returncode == 0, p.stderr.decode()
    return json.loads(p.stdout)


def workdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=10)


def py_send(sock, payloads, isn, deadline):
    """Stop and wait over sock (connected to the receiver): SYN, each
    payload as a DAT once the previous one is acknowledged, FIN. Returns
    the number of datagrams sent."""
    sent = 0

    def exchange(kind, seq, payload, want):
        nonlocal sent
        while time.monotonic() < deadline:
            sock.send(struct.pack(">III", kind, 0, seq) + payload)
            sent += 1
            end = time.monotonic() + 0.2
            while time.monotonic() < end:
                sock.settimeout(max(0.001, end - time.monotonic()))
                try:
                    data = sock.recv(2048)
                except socket.timeout:
                    break
                typ, _, ack = struct.unpack(">III", data[:12])
                assert typ == TYPES["ack"], f"answer of type {typ}"
                if ack == want:
                    return
        raise AssertionError("receiver stopped answering")

    exchange(TYPES["syn"], isn, b"", isn)
    seq = isn
    for p in payloads:
        exchange(TYPES["dat"], seq, p, (seq + 1) & 0xFFFFFFFF)
        seq = (seq + 1) & 0xFFFFFFFF
    exchange(TYPES["fin"], seq, b"", seq)
    return sent


def cleanup(path):
    if not os.environ.get("DREL_KEEP"):
        shutil.rmtree(path, ignore_errors=True)
