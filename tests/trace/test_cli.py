# SPDX-License-Identifier: MIT
"""drel-trace's command line: help and version, bad options, unreadable input,
lines of neither kind with and without --strict, the output files, outputs
that cannot be written, and file names that are not UTF-8.

usage: test_cli.py DREL_TRACE
"""

import errno
import json
import os
import subprocess
import sys

import tracelib

GOOD = b" 0.0000 r syn seq 7 win 0 len 12\n 0.0001 s ack seq 7 win 128 len 12\n"

USAGE_CASES = [
    # arguments, wanted status
    (["--bogus"], 64),
    (["-x"], 64),
    (["--svg"], 64),
    (["--svg="], 64),
    (["--title"], 64),
    (["a.trace", "b.trace"], 64),
    (["--json=yes", "a.trace"], 64),
    (["--svgfile", "x"], 64),
    (["--from"], 64),
    (["--to"], 64),
    (["--from", "abc", "a.trace"], 64),
    (["--from", "1e-3", "a.trace"], 64),
    (["--from", ".", "a.trace"], 64),
    (["--to=", "a.trace"], 64),
    (["--from", "2", "--to", "1", "a.trace"], 64),
    (["--from", "1", "--to", "1", "a.trace"], 64),
    (["--fromage", "a.trace"], 64),
    # Beyond any time a trace can hold (14 whole digits): refused at once.
    (["--from", "10000000000000000", "--to", "10000000000000010", "--svg", "x.svg", "a.trace"], 64),
    (["--to", "-100000000000000.5", "a.trace"], 64),
]


def check_help(tool):
    for flag in ("-h", "--help"):
        p = tracelib.run([tool, flag])
        assert p.returncode == 0 and p.stderr == b"", flag
        text = p.stdout.decode()
        assert text.startswith("usage: drel-trace [options] [trace]\n")
        for option in ("--json", "--svg FILE", "--title TEXT", "--from S", "--to S", "--strict", "-h, --help",
                       "--version", "64"):
            assert option in text, option
    # Help wins over the rest of the line, as long as the line is well formed.
    p = tracelib.run([tool, "--json", "-h", "nonexistent.trace"])
    assert p.returncode == 0 and p.stdout.startswith(b"usage:")
    p = tracelib.run([tool, "--version"])
    assert p.returncode == 0 and p.stderr == b"" and p.stdout == b"drel-trace (drel) 0.2.0\n", p.stdout


def check_usage(tool, work):
    with open(os.path.join(work, "a.trace"), "wb") as f:
        f.write(GOOD)
    with open(os.path.join(work, "b.trace"), "wb") as f:
        f.write(GOOD)
    for args, status in USAGE_CASES:
        p = tracelib.run_bounded([tool, *args], cwd=work)
        assert p.returncode == status, (args, p.returncode, p.stderr)
        assert p.stdout == b"", args
        assert p.stderr.startswith(b"drel-trace: ") and b"-h" in p.stderr, (args, p.stderr)
    # "--" ends the options: a file named like one is read.
    with open(os.path.join(work, "--json"), "wb") as f:
        f.write(GOOD)
    p = tracelib.run([tool, "--", "--json"], cwd=work)
    assert p.returncode == 0 and p.stdout.startswith(b"--json: a receiver's trace\n"), p.stdout


def check_unreadable(tool, work):
    for path in ("no-such.trace", work):  # missing, and a directory
        p = tracelib.run([tool, path], cwd=work)
        assert p.returncode == 1, (path, p.returncode)
        assert p.stdout == b"" and p.stderr.startswith(b"drel-trace: "), (path, p.stderr)
    # An SVG that cannot be written is a failure too.
    p = tracelib.run([tool, "--svg", os.path.join(work, "no-dir", "x.svg"), "a.trace"], cwd=work)
    assert p.returncode == 1 and b"x.svg" in p.stderr, p.stderr


# Lines that are neither a trace line nor a consume line, each placed
# between two good ones: it must be counted, never taken for a packet.
BAD_LINES = [
    b"",
    b"protocol error encountered... resetting connection",
    b"0.0002 r dat seq 7 win 0 len 12",           # no blank before the time
    b" 0.002 r dat seq 7 win 0 len 12",           # three decimals
    b" 0.00020 r dat seq 7 win 0 len 12",         # five decimals
    b" 00.0002 r dat seq 7 win 0 len 12",         # leading zero
    b" 0.0002 x dat seq 7 win 0 len 12",          # direction
    b" 0.0002 r DAT seq 7 win 0 len 12",          # type in capitals
    b" 0.0002 r dat seq 4294967296 win 0 len 12",  # seq beyond 32 bits
    b" 0.0002 r dat seq -1 win 0 len 12",
    b" 0.0002 r dat seq 7 win 0 len 2147483648",
    b" 0.0002 r dat seq 7 win 0 len -0",
    b" 0.0002 r dat seq 7 win 0 len 12 ",          # trailing blank
    b" 0.0002 r dat seq 7 win 0 len 12\r",         # carriage return
    b" 0.0002 r dat seq 7  win 0 len 12",
    b" 0.0002 r dat seq 7 win 0",
    b"consume: 12 bytes ",
    b"consume:12 bytes",
    b"consume: 012 bytes",
    b"consume: 12 byte",
    b"x" * 70000,                                  # longer than any read buffer
]


def check_unknown_lines(tool, work):
    # All of them between two good lines: each counted, none taken for a
    # packet or a consume line, and only the first one named.
    first, second = GOOD.splitlines(keepends=True)
    with open(os.path.join(work, "bad.trace"), "wb") as f:
        f.write(first + b"\n".join(BAD_LINES) + b"\n" + second)
    p = tracelib.run([tool, "--json", "bad.trace"], cwd=work)
    assert p.returncode == 0, p.returncode
    obj = json.loads(p.stdout)
    assert obj["lines_not_understood"] == len(BAD_LINES) and obj["first_line_not_understood"] == 2, obj
    assert obj["trace_lines"] == 2 and obj["consume_lines"] == 0 and obj["datagrams_read"] == 1, obj
    err = p.stderr.decode("latin-1")
    assert err.count("\n") == 1 and "line 2 " in err and f"({len(BAD_LINES)} such lines in all)" in err, err
    p = tracelib.run([tool, "--strict", "bad.trace"], cwd=work)
    assert p.returncode == 1 and p.stdout == b"" and b"line 2 " in p.stderr, p.returncode
    # Each one alone, named with its own text.
    for bad in BAD_LINES[1:3]:
        with open(os.path.join(work, "one.trace"), "wb") as f:
            f.write(first + bad + b"\n" + second)
        p = tracelib.run([tool, "one.trace"], cwd=work)
        assert ("'" + bad.decode() + "'") in p.stderr.decode(), p.stderr

    # Several: reported once, with the first line's number and the count.
    with open(os.path.join(work, "many.trace"), "wb") as f:
        f.write(GOOD + b"hello\n" + GOOD + b"hello again\n\n" + b" 0.0003 r dat seq 7 win 0 len 12")
    p = tracelib.run([tool, "many.trace"], cwd=work)
    err = p.stderr.decode()
    assert p.returncode == 0 and err.count("\n") == 1, err
    assert "line 3 " in err and "'hello'" in err and "3 such lines" in err, err
    figures = {}
    for line in p.stdout.decode().splitlines()[1:]:
        label, _, rest = line.strip().partition("  ")
        figures[label] = rest.split()
    assert figures["lines not understood"][:5] == ["3", "first", "at", "line", "3"], figures
    # The last line, without its newline, still counts.
    assert figures["trace lines"] == ["5"] and figures["datagrams read"][0] == "3", figures
    p = tracelib.run([tool, "--strict", "--json", "many.trace"], cwd=work)
    assert p.returncode == 1 and p.stdout == b""

    # --strict on a clean trace changes nothing.
    with open(os.path.join(work, "a.trace"), "wb") as f:
        f.write(GOOD)
    a = tracelib.run([tool, "a.trace"], cwd=work)
    b = tracelib.run([tool, "--strict", "a.trace"], cwd=work)
    assert a.returncode == b.returncode == 0 and a.stdout == b.stdout and b.stderr == b""


def check_outputs(tool, work):
    # --svg writes the diagram and still prints the table; --title names it.
    p = tracelib.run([tool, "--svg", "out.svg", "--title", "Run <7> & co", "a.trace"], cwd=work)
    assert p.returncode == 0 and p.stdout.startswith(b"a.trace: a receiver's trace\n")
    root, _ = tracelib.svg_marks(os.path.join(work, "out.svg"))
    titles = [t.text for t in root.iter(tracelib.SVG_NS + "text") if t.attrib.get("class") == "title"]
    assert titles == ["Run <7> & co"], titles
    p = tracelib.run([tool, "--svg=out2.svg", "--json"], cwd=work, stdin=GOOD)
    assert p.returncode == 0 and json.loads(p.stdout)["trace"] == "standard input"
    root, _ = tracelib.svg_marks(os.path.join(work, "out2.svg"))
    titles = [t.text for t in root.iter(tracelib.SVG_NS + "text") if t.attrib.get("class") == "title"]
    assert titles == ["drel-trace: standard input (receiver's trace)"], titles

    # An empty trace: figures of nothing, a diagram that says so.
    p = tracelib.run([tool, "--json", "--svg", "empty.svg"], cwd=work, stdin=b"")
    obj = json.loads(p.stdout)
    assert p.returncode == 0 and obj["role"] == "none" and obj["trace_lines"] == 0
    assert obj["goodput_bytes_per_s"] is None and obj["window_min"] is None
    root, marks = tracelib.svg_marks(os.path.join(work, "empty.svg"))
    assert marks == [] and any(t.text == "no packets in this trace" for t in root.iter(tracelib.SVG_NS + "text"))


def check_unwritable(tool, work):
    # Each output that cannot be written is said once on standard error,
    # with the system's text for the error, after the rest is done; exit 1.
    full = os.strerror(errno.ENOSPC)
    with open("/dev/full", "wb") as devfull:
        for args in (["a.trace"], ["--json", "a.trace"]):
            p = subprocess.run([tool, *args], cwd=work, stdout=devfull, stderr=subprocess.PIPE, timeout=60)
            assert p.returncode == 1, (args, p.returncode)
            assert p.stderr == f"drel-trace: standard output: {full}\n".encode(), (args, p.stderr)
        for args in (["--help"], ["--version"]):
            p = subprocess.run([tool, *args], stdout=devfull, stderr=subprocess.PIPE, timeout=60)
            assert p.returncode == 1 and p.stderr == f"drel-trace: standard output: {full}\n".encode(), p.stderr
        # The diagram's file and standard output, each said once.
        p = subprocess.run([tool, "--svg", "/dev/full", "a.trace"], cwd=work, stdout=devfull,
                           stderr=subprocess.PIPE, timeout=60)
        assert p.returncode == 1
        assert p.stderr == f"drel-trace: /dev/full: {full}\ndrel-trace: standard output: {full}\n".encode(), p.stderr
    # A diagram that cannot be written still leaves the figures.
    p = tracelib.run([tool, "--json", "--svg", "/dev/full", "a.trace"], cwd=work)
    assert p.returncode == 1 and p.stderr == f"drel-trace: /dev/full: {full}\n".encode(), p.stderr
    assert json.loads(p.stdout)["trace_lines"] == 2
    p = tracelib.run([tool, "--svg", work, "a.trace"], cwd=work)
    assert p.returncode == 1 and p.stderr == f"drel-trace: {work}: {os.strerror(errno.EISDIR)}\n".encode(), p.stderr
    # Standard output closed.
    p = subprocess.run([tool, "a.trace"], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       preexec_fn=lambda: os.close(1), timeout=60)
    assert p.returncode == 1, p.returncode
    assert p.stderr == f"drel-trace: standard output: {os.strerror(errno.EBADF)}\n".encode(), p.stderr


# File names are bytes; the JSON and the diagram's title must still be
# valid UTF-8: each byte that is not part of well-formed UTF-8 becomes U+FFFD.
NAMES = [
    (b"caf\xe9.trace", "caf\ufffd.trace"),              # Latin-1
    (b"\xff\xfe\x80.trace", "\ufffd\ufffd\ufffd.trace"),
    (b"cut\xe2\x82.trace", "cut\ufffd\ufffd.trace"),     # a sequence cut short
    (b"\xed\xa0\x80.trace", "\ufffd\ufffd\ufffd.trace"),  # a surrogate
    ("caf\u00e9 \u20ac.trace".encode(), "caf\u00e9 \u20ac.trace"),  # UTF-8, kept
]


def check_names(tool, work):
    wb = os.fsencode(work)
    for raw, shown in NAMES:
        with open(os.path.join(wb, raw), "wb") as f:
            f.write(GOOD)
        p = tracelib.run([os.fsencode(tool), "--json", "--svg", b"names.svg", raw], cwd=work)
        assert p.returncode == 0, (raw, p.stderr)
        obj = json.loads(p.stdout.decode("utf-8"))
        assert obj["trace"] == shown, (raw, obj["trace"])
        root, _ = tracelib.svg_marks(os.path.join(work, "names.svg"))
        titles = [t.text for t in root.iter(tracelib.SVG_NS + "text") if t.attrib.get("class") == "title"]
        assert titles == [f"drel-trace: {shown} (receiver's trace)"], (raw, titles)
        # The table keeps the name as it is.
        p = tracelib.run([os.fsencode(tool), raw], cwd=work)
        assert p.stdout.startswith(raw + b": a receiver's trace\n"), p.stdout[:40]


def main():
    tool = os.path.abspath(sys.argv[1])
    work = tracelib.workdir("drel-trace-cli-")
    try:
        check_help(tool)
        check_usage(tool, work)
        check_unreadable(tool, work)
        check_unknown_lines(tool, work)
        check_outputs(tool, work)
        check_unwritable(tool, work)
        check_names(tool, work)
    finally:
        tracelib.cleanup(work)
    print("7 passed, 0 failed")


if __name__ == "__main__":
    main()
