# SPDX-License-Identifier: MIT
"""drel-trace --svg: the diagram parsed as XML, its marks of each kind
counted against the trace, each mark at its line's time and sequence
number, the climb across a wrap, and a bounded file for a long trace.

usage: test_svg.py DREL_TRACE FIXTURES_DIR
"""

import decimal
import math
import os
import random
import re
import shutil
import sys
import time

import tracelib

FIXTURES = ["open-one", "reorder", "withheld", "reset", "wrap", "sender-wrap"]
NS = tracelib.SVG_NS
MAX_SIZE = 3 * 1024 * 1024
RUNS_PER_COLUMN = 24


def texts(root):
    return [t.text or "" for t in root.iter(NS + "text")]


def mark_position(el):
    """(x, y) of a mark's reference point."""
    if el.tag == NS + "rect":
        return float(el.attrib["x"]) + float(el.attrib["width"]) / 2, float(el.attrib["y"])
    if el.tag == NS + "line":
        return float(el.attrib["x1"]), float(el.attrib["y1"])
    m = re.match(r"M(-?[\d.]+) (-?[\d.]+)", el.attrib["d"])
    return float(m.group(1)), float(m.group(2))


def check_fixture(tool, fixtures, name, work):
    shutil.copy(os.path.join(fixtures, name + ".trace"), work)
    p = tracelib.run([tool, "--svg", name + ".svg", name + ".trace"], cwd=work)
    assert p.returncode == 0, p.stderr
    records = tracelib.read_trace(os.path.join(work, name + ".trace"))
    want, kinds = tracelib.expected_marks(records)
    root, marks = tracelib.svg_marks(os.path.join(work, name + ".svg"))
    got = tracelib.svg_counts(marks)
    assert got == want, f"{name}: marks {got}, trace says {want}"

    by_line = {r["line"]: r for r in records}
    sender = tracelib.is_sender(records)
    placed = []
    for kind, el in marks:
        if kind in ("ack", "window"):
            # One step per acknowledgement after the first.
            n = int(el.attrib["data-n"])
            assert el.attrib["d"].count("V") == n - 1, (name, kind, el.attrib["d"])
            continue
        # Every mark names its trace line, which is of its kind.
        title = el.find(NS + "title").text
        m = re.match(r"line (\d+): (.*?)( - .*)?$", title)
        assert m, title
        line = int(m.group(1))
        assert m.group(2) == by_line[line]["text"], (title, by_line[line]["text"])
        assert kinds[line] == kind, (name, title, kind)
        placed.append((by_line[line], kind, mark_position(el)))

    # Each mark where its line puts it, by the scales of the axes: a data
    # segment is a bar from its number to the next, a point mark at its
    # number, a reset across the plot, and the step line of the
    # acknowledgements at their numbers.
    xof, yof = tracelib.svg_scales(root, records[0]["useq"])
    for r, kind, (x, y) in placed:
        assert abs(x - xof(int(r["text"].split()[0].replace(".", "")) / 10000)) < 0.2, (name, r["text"], x)
        if kind in ("data", "dropped", "retransmit"):
            el_h = None
            for k, el in marks:
                if el.find(NS + "title") is not None and el.find(NS + "title").text.startswith(f"line {r['line']}:"):
                    el_h = float(el.attrib["height"])
            top, bottom = yof(r["useq"] + 1), yof(r["useq"])
            if el_h > 3.01:
                assert abs(y - top) < 0.2 and abs(y + el_h - bottom) < 0.2, (name, r["text"], y, el_h, top, bottom)
            else:
                assert abs(y + el_h / 2 - (top + bottom) / 2) < 0.2, (name, r["text"])
        elif kind in ("syn", "fin", "withheld"):
            assert abs(y - yof(r["useq"])) < 0.2, (name, r["text"], y, yof(r["useq"]))
    acks = [r for r in records if r["line"] in kinds and kinds[r["line"]] == "ack"]
    for kind, el in marks:
        if kind == "ack":
            ys = [float(v) for v in re.findall(r"(?:M-?[\d.]+ |V)(-?[\d.]+)", el.attrib["d"])]
            assert len(ys) == len(acks), (name, ys)
            for r, y in zip(acks, ys):
                assert abs(y - yof(r["useq"])) < 0.2, (name, r["text"], y)

    # Later lines lie to the right; higher sequence numbers higher up, past
    # a wrap too (the diagram climbs on from 4294967295 to 0).
    placed.sort(key=lambda item: item[0]["line"])
    xs = [pos[0] for _, _, pos in placed]
    assert xs == sorted(xs), (name, xs)
    bars = [(r["useq"], pos[1]) for r, kind, pos in placed if kind in ("data", "dropped", "retransmit")]
    for (s1, y1), (s2, y2) in zip(sorted(bars), sorted(bars)[1:]):
        assert s1 == s2 or y1 > y2, (name, s1, y1, s2, y2)

    all_text = texts(root)
    title = [t.text for t in root.iter(NS + "text") if t.attrib.get("class") == "title"]
    whose = "sender's" if sender else "receiver's"
    assert title == [f"drel-trace: {name}.trace ({whose} trace)"], title
    assert "sequence number (segments)" in all_text
    assert any(t.startswith("time since the first trace line (") for t in all_text)
    # One legend entry per kind of mark present, and the window's edge.
    legend = [t.text for t in root.iter(NS + "text") if t.attrib.get("class") == "legend"]
    labels = {"data": "data segment sent" if sender else "data segment read", "retransmit": "data segment sent again",
              "dropped": "data segment with no answer (outside the window)", "withheld": "ACK withheld",
              "ack": "ACK %s (next segment expected)" % ("read" if sender else "sent"), "reset": "RST", "syn": "SYN",
              "fin": "FIN", "other": "other datagram"}
    expected_legend = sorted([labels[k] for k in want] + ["window edge (ACK + win: last segment accepted)"])
    assert sorted(legend) == expected_legend, (name, legend)
    wraps = [t for t in all_text if t.startswith("sequence numbers wrap here")]
    assert bool(wraps) == (name in ("wrap", "sender-wrap")), (name, wraps)
    return len(marks)


def long_trace(path, lines):
    """A receiver's trace of `lines` lines across the wrap: in-order data,
    now and then a repeat (no answer), a segment ahead of a gap, a withheld
    acknowledgement. Returns the marks it must give."""
    rng = random.Random(7)
    seq = 4294967295 - 150000
    want = {"syn": 1, "ack": 1, "data": 0, "dropped": 0, "withheld": 0, "fin": 0}
    out = [" 0.0000 r syn seq %d win 0 len 12" % seq, " 0.0001 s ack seq %d win 128 len 12" % seq]
    tick = 1
    while len(out) < lines - 2:
        tick += rng.randint(0, 2)
        stamp = " %d.%04d" % (tick // 10000, tick % 10000)
        r = rng.random()
        if r < 0.03:
            out.append("%s r dat seq %d win 0 len 1024" % (stamp, (seq - 5) & 0xFFFFFFFF))
            want["dropped"] += 1
            continue
        if r < 0.05:
            out.append("%s r dat seq %d win 0 len 1024" % (stamp, (seq + 3) & 0xFFFFFFFF))
        else:
            out.append("%s r dat seq %d win 0 len 1024" % (stamp, seq))
            out.append("consume: 1012 bytes")
            seq = (seq + 1) & 0xFFFFFFFF
        want["data"] += 1
        kind = "withheld" if r > 0.98 else "ack"
        out.append("%s %s ack seq %d win %d len 12" % (stamp, "l" if kind == "withheld" else "s", seq,
                                                        rng.randint(1, 128)))
        want[kind] += 1
    out.append(" %d.%04d r fin seq %d win 0 len 12" % (tick // 10000, tick % 10000, seq))
    want["fin"] += 1
    out.append(" %d.%04d s ack seq %d win 128 len 12" % (tick // 10000, tick % 10000, seq))
    want["ack"] += 1
    with open(path, "w") as f:
        want_last = (4294967295 - 150000) + sum(1 for l in out if l.startswith("consume"))
        f.write("\n".join(out) + "\n")
    return want, want_last


def check_bounded(root, marks, path, label):
    size = os.path.getsize(path)
    assert size < MAX_SIZE, f"{label}: {size} bytes"
    columns = {}
    for kind, el in marks:
        if el.tag == NS + "rect":
            key = (kind, el.attrib["x"])
            columns[key] = columns.get(key, 0) + 1
    worst = max(columns.values()) if columns else 0
    assert worst <= RUNS_PER_COLUMN, f"{label}: {worst} marks of one kind in one pixel column"
    assert any("per pixel column" in t for t in texts(root)), label
    return size


def check_long(tool, work, lines):
    path = os.path.join(work, "long.trace")
    want, last_ack = long_trace(path, lines)
    started = time.monotonic()
    p = tracelib.run([tool, "--svg", "long.svg", "long.trace"], cwd=work, timeout=120)
    took = time.monotonic() - started
    assert p.returncode == 0, p.stderr
    root, marks = tracelib.svg_marks(os.path.join(work, "long.svg"))
    got = tracelib.svg_counts(marks)
    assert got == want, (got, want)
    size = check_bounded(root, marks, os.path.join(work, "long.svg"), "long trace")
    assert any(t.startswith("sequence numbers wrap here") for t in texts(root))
    # The step line of the acknowledgements keeps climbing across the wrap:
    # its last point is its highest.
    # its last point is its highest, where the last acknowledgement stands.
    ack = [el for kind, el in marks if kind == "ack"][0]
    ys = [float(v) for v in re.findall(r"V(-?[\d.]+)", ack.attrib["d"])]
    assert min(ys) == ys[-1], "ACK line falls back"
    _, yof = tracelib.svg_scales(root, 4294967295 - 150000)
    assert abs(ys[-1] - yof(last_ack)) < 0.2, (ys[-1], yof(last_ack))
    # Between neighbouring pixel columns the line moves on by little.
    steps = re.findall(r"H(-?[\d.]+)V(-?[\d.]+)((?:V-?[\d.]+)*)", ack.attrib["d"])
    for (x, first, rest), (_, nxt, _) in zip(steps, steps[1:]):
        last = float(rest.split("V")[-1]) if rest else float(first)
        assert abs(last - float(nxt)) < 3, ("ACK line jumps at", x, last, nxt)
    print(f"long trace: {lines} lines, {took:.2f} s, {size} bytes of SVG")


def check_one_column(tool, work):
    # Every mark in one pixel column, on 100 sequence numbers far apart
    # (more rows apart than merging closes): the column's marks are merged
    # into a bounded number of runs, not listed one by one.
    rng = random.Random(3)
    out = [" 0.0000 r syn seq 1000 win 0 len 12", " 0.0000 s ack seq 1000 win 128 len 12"]
    for _ in range(60000):
        out.append(" 0.0000 r dat seq %d win 0 len 1024" % (rng.randrange(100) * 20000))
        out.append(" 0.0000 s ack seq 1000 win 128 len 12")
    path = os.path.join(work, "column.trace")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    p = tracelib.run([tool, "--svg", "column.svg", "column.trace"], cwd=work, timeout=120)
    assert p.returncode == 0
    root, marks = tracelib.svg_marks(os.path.join(work, "column.svg"))
    got = tracelib.svg_counts(marks)
    assert got == {"syn": 1, "data": 60000, "ack": 60001}, got
    check_bounded(root, marks, os.path.join(work, "column.svg"), "one column")


def check_steps_aggregated(tool, work):
    # 6000 acknowledgements at 10 moments, climbing by 600 at each: drawn
    # per pixel column, the step line still reaches each moment's first
    # and last acknowledgement, and the data bars span what arrived.
    out = [" 0.0000 r syn seq 0 win 0 len 12", " 0.0000 s ack seq 0 win 128 len 12"]
    seq = 0
    groups = []
    for t in range(1, 11):
        first = seq + 1
        for _ in range(600):
            out.append(" 0.%04d r dat seq %d win 0 len 1024" % (t * 10, seq))
            out.append("consume: 1012 bytes")
            seq += 1
            out.append(" 0.%04d s ack seq %d win 128 len 12" % (t * 10, seq))
        groups.append((first, seq))
    with open(os.path.join(work, "steps.trace"), "w") as f:
        f.write("\n".join(out) + "\n")
    p = tracelib.run([tool, "--svg", "steps.svg", "steps.trace"], cwd=work, timeout=120)
    assert p.returncode == 0
    root, marks = tracelib.svg_marks(os.path.join(work, "steps.svg"))
    assert tracelib.svg_counts(marks) == {"syn": 1, "data": 6000, "ack": 6001}
    _, yof = tracelib.svg_scales(root, 0)
    ack = [el for kind, el in marks if kind == "ack"][0]
    ys = [float(v) for v in re.findall(r"(?:M-?[\d.]+ |V)(-?[\d.]+)", ack.attrib["d"])]
    for first, last in groups:
        for value in (first, last):
            assert any(abs(y - yof(value)) < 0.2 for y in ys), ("ACK line misses", value, ys)
    bars = [el for kind, el in marks if kind == "data"]
    assert len(bars) == 10, len(bars)
    for el, (first, last) in zip(sorted(bars, key=lambda e: float(e.attrib["x"])), groups):
        top = float(el.attrib["y"])
        bottom = top + float(el.attrib["height"])
        assert abs(bottom - yof(first - 1)) <= 1.0 and abs(top - yof(last)) <= 1.0, (first, last, top, bottom)


def check_time_range(tool, fixtures, work):
    # --from/--to: only the marks of lines in the range, the acknowledged
    # number carried in from the left edge, an axis spanning the range.
    shutil.copy(os.path.join(fixtures, "reorder.trace"), work)
    for lo, hi in ((0.0011, 0.0025), (0.0016, 0.0029), (0.0031, 0.0034)):
        p = tracelib.run([tool, "--svg", "zoom.svg", "--from", str(lo), f"--to={hi}", "reorder.trace"], cwd=work)
        assert p.returncode == 0, p.stderr
        records = tracelib.read_trace(os.path.join(work, "reorder.trace"))
        _, kinds = tracelib.expected_marks(records)
        times = {r["line"]: float(r["text"].split()[0]) for r in records if r["dir"] != "c"}
        want = {}
        for line, kind in kinds.items():
            if lo <= times[line] <= hi:
                want[kind] = want.get(kind, 0) + 1
        root, marks = tracelib.svg_marks(os.path.join(work, "zoom.svg"))
        got = {k: v for k, v in tracelib.svg_counts(marks).items() if v}
        assert got == want, (lo, hi, got, want)
        xof, yof = tracelib.svg_scales(root, 7)
        frame = [el for el in root.iter(NS + "rect") if el.attrib.get("class") == "frame"][0]
        left = float(frame.attrib["x"])
        right = left + float(frame.attrib["width"])
        assert abs(xof(lo) - left) < 0.5 and abs(xof(hi) - right) < 0.5, (lo, hi, xof(lo), xof(hi), left, right)
        # The step line starts at the left edge, at the last number acknowledged before the range.
        before = [r for r in records if r["dir"] == "s" and r["type"] == "ack" and times[r["line"]] < lo]
        ack = [el for kind, el in marks if kind == "ack"][0]
        m = re.match(r"M(-?[\d.]+) (-?[\d.]+)", ack.attrib["d"])
        assert abs(float(m.group(1)) - left) <= 1.5 and abs(float(m.group(2)) - yof(before[-1]["useq"])) < 0.2
        assert any(t.startswith("time %.4f s to %.4f s of the trace" % (lo, hi)) for t in texts(root))
    # A range with nothing in it says so.
    p = tracelib.run([tool, "--svg", "zoom.svg", "--from", "5", "--to", "6", "reorder.trace"], cwd=work)
    root, marks = tracelib.svg_marks(os.path.join(work, "zoom.svg"))
    assert p.returncode == 0 and "no packets in this time range" in texts(root)
    assert {k: v for k, v in tracelib.svg_counts(marks).items() if v} == {}


# Time stamps far from zero, a first and last time that are equal, and the
# widest spread a trace can hold: each gives its picture at once, of a
# bounded size, every coordinate a finite number and each mark at its time
# by the labels of the axis (read exactly, as decimals).
FAR_TRACES = {
    "far": " 99999999999999.0000 r syn seq 1 win 0 len 12\n 99999999999999.0100 s ack seq 1 win 128 len 12\n",
    "equal": " 99999999999999.0000 r syn seq 1 win 0 len 12\n 99999999999999.0000 s ack seq 1 win 128 len 12\n",
    "spread": "-99999999999999.9999 r syn seq 1 win 0 len 12\n 99999999999999.9999 s ack seq 1 win 128 len 12\n",
}
COORDINATES = ("x", "y", "x1", "y1", "x2", "y2", "width", "height")


def check_far_times(tool, work):
    for name, text in FAR_TRACES.items():
        with open(os.path.join(work, name + ".trace"), "w") as f:
            f.write(text)
        p = tracelib.run_bounded([tool, "--json", "--svg", name + ".svg", name + ".trace"], cwd=work)
        assert p.returncode == 0 and p.stderr == b"", (name, p.returncode, p.stderr)
        assert os.path.getsize(os.path.join(work, name + ".svg")) < 20000, name
        root, marks = tracelib.svg_marks(os.path.join(work, name + ".svg"))
        assert tracelib.svg_counts(marks) == {"syn": 1, "ack": 1}, (name, tracelib.svg_counts(marks))
        for el in root.iter():
            for key in COORDINATES:
                if key in el.attrib:
                    assert math.isfinite(float(el.attrib[key])), (name, el.tag, key, el.attrib[key])
            if "d" in el.attrib:
                assert not re.search(r"nan|inf", el.attrib["d"]), (name, el.attrib["d"])
        unit = 1000 if any(t.startswith("time since") and t.endswith("(ms)") for t in texts(root)) else 1
        ticks = sorted((decimal.Decimal(t.text), float(t.attrib["x"]))
                       for t in root.iter(NS + "text") if t.attrib.get("class") == "tick-x")
        assert 2 <= len(ticks) <= 25, (name, ticks)
        (v0, x0), (v1, x1) = ticks[0], ticks[-1]
        times = [decimal.Decimal(line.split()[0]) * unit for line in text.splitlines()]
        syn = [el for kind, el in marks if kind == "syn"][0]
        ack = [el for kind, el in marks if kind == "ack"][0]
        for el, t in ((syn, times[0]), (ack, times[1])):
            x, _ = mark_position(el)
            want = x0 + float((t - v0) / (v1 - v0)) * (x1 - x0)
            assert abs(x - want) < 0.2, (name, t, x, want)


def main():
    tool, fixtures = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    lines = int(os.environ.get("DREL_TRACE_LONG_LINES", "1000000"))
    work = tracelib.workdir("drel-trace-svg-")
    try:
        for name in FIXTURES:
            check_fixture(tool, fixtures, name, work)
        check_long(tool, work, lines)
        check_one_column(tool, work)
        check_steps_aggregated(tool, work)
        check_time_range(tool, fixtures, work)
        check_far_times(tool, work)
    finally:
        tracelib.cleanup(work)
    print(f"{len(FIXTURES) + 5} passed, 0 failed")


if __name__ == "__main__":
    main()
