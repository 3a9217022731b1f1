# SPDX-License-Identifier: MIT
"""drel-trace on the hand-written traces: the table and the JSON object,
byte for byte as expected, from a file and from standard input, and the two
forms telling the same figures.

usage: test_fixtures.py DREL_TRACE FIXTURES_DIR
"""

import json
import os
import shutil
import sys

import tracelib

FIXTURES = ["open-one", "reorder", "withheld", "reset", "wrap", "sender-wrap"]

# Table label -> JSON key, for the figures both forms carry.
TABLE_TO_JSON = {
    "trace lines": "trace_lines",
    "consume lines": "consume_lines",
    "lines not understood": "lines_not_understood",
    "datagrams read": "datagrams_read",
    "short datagrams": "short_datagrams",
    "datagrams sent": "datagrams_sent",
    "acknowledgements sent": "acks_sent",
    "acknowledgements withheld": "acks_withheld",
    "resets sent": "resets_sent",
    "resets read": "resets_read",
    "segments delivered": "segments_delivered",
    "bytes delivered": "bytes_delivered",
    "data segments read": "data_segments_read",
    "in order": "in_order",
    "repeats": "repeats",
    "early": "early",
    "no answer": "no_answer",
    "segments sent": "segments_sent",
    "retransmitted": "retransmitted",
    "acknowledgements read": "acks_read",
    "segments acknowledged": "segments_acknowledged",
    "bytes acknowledged": "bytes_acknowledged",
    "goodput": "goodput_bytes_per_s",
}


def table_figures(text):
    """label -> value of the table, from its fixed columns."""
    lines = text.splitlines()[1:]
    figures = {}
    for line in lines:
        label, _, rest = line.strip().partition("  ")
        figures[label.strip()] = rest.split()[0]
    return figures


def check_fixture(tool, fixtures, name, work):
    shutil.copy(os.path.join(fixtures, name + ".trace"), work)
    trace = name + ".trace"
    with open(os.path.join(fixtures, name + ".txt"), "rb") as f:
        want_text = f.read()
    with open(os.path.join(fixtures, name + ".json"), "rb") as f:
        want_json = f.read()

    p = tracelib.run([tool, trace], cwd=work)
    assert p.returncode == 0 and p.stderr == b"", (p.returncode, p.stderr)
    assert p.stdout == want_text, f"{name}: table differs:\n{p.stdout.decode()}\nwanted:\n{want_text.decode()}"

    p = tracelib.run([tool, "--json", trace], cwd=work)
    assert p.returncode == 0, p.stderr
    assert p.stdout == want_json, f"{name}: JSON differs:\n{p.stdout.decode()}"
    obj = json.loads(p.stdout)

    # Standard input: the same figures under another name.
    with open(os.path.join(work, trace), "rb") as f:
        data = f.read()
    for args in ([tool], [tool, "-"]):
        p = tracelib.run(args, cwd=work, stdin=data)
        assert p.returncode == 0
        assert p.stdout == want_text.replace(trace.encode(), b"standard input", 1), f"{name}: from stdin"

    # The table and the JSON object carry the same figures.
    figures = table_figures(want_text.decode())
    shared = 0
    for label, key in TABLE_TO_JSON.items():
        if label in figures:
            assert key in obj, f"{name}: {key} missing from the JSON"
            value = figures[label]
            assert str(obj[key]) == value or (value == "-" and obj[key] is None), (name, label, value, obj[key])
            shared += 1
    assert shared >= 12, f"{name}: only {shared} figures compared"
    assert obj["duration_s"] == float(figures["duration"])
    whose = "a sender's trace" if obj["role"] == "sender" else "a receiver's trace"
    assert want_text.decode().splitlines()[0] == f"{trace}: {whose}"


def main():
    tool, fixtures = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tracelib.workdir("drel-trace-fix-")
    try:
        for name in FIXTURES:
            check_fixture(tool, fixtures, name, work)
    finally:
        tracelib.cleanup(work)
    print(f"{len(FIXTURES)} passed, 0 failed")


if __name__ == "__main__":
    main()
