#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs one scenario file against a real receiver.

    run_scenario.py --quelmo PATH --brisko PATH --olvek PATH FILE.drel

The format, one directive a line ("#" starts a comment line):

    program NAME [ARGS...]    receiver to run; ARGS follow the three usual ones
    address NAME              sender's address as given to the receiver (127.0.0.1)
    port fixed                name a free local port instead of 0
    existing outputFile BYTES...         outputFile holds this before the start
    existing outputFile directory        ... is a directory
    existing outputFile -> PATH          ... is a symbolic link
    send TYPE seq=N [win=N] [data=BYTES] [from=other]
    send raw BYTES... [from=other]       the exact bytes of the datagram
        r ... | s ... | l ... | consume: N bytes
                              the trace lines this datagram produces, without the
                              time stamp; every "s" line is also the answer the
                              sender must get, and no "s" line means no answer
    repeat VAR FIRST LAST     the lines up to "end" once for each VAR from FIRST
    end                       to LAST; {VAR}, {VAR+N}, {VAR-N} are substituted
    output BYTES...           outputFile's content at the end ("" for empty)
    output absent | link | directory     ... or what it is instead of a file
    stderr TEXT               one line of standard error (lines accumulate;
                              none means standard error stays empty)
    exit N | exit running     the receiver ends by itself with N, or is still
                              running at the end (the default)

TYPE is dat, ack, syn, fin, rst or a number. BYTES is hex:HEX, pat:N:K (N bytes
counting up from K modulo 256) or literal text; several of them are
concatenated. A "*" word in a trace line matches any word.
"""

import os
import re
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drel_harness as h  # noqa: E402

MASK = 0xFFFFFFFF


def parse_bytes(tokens):
    out = b""
    for t in tokens:
        if t.startswith("hex:"):
            out += bytes.fromhex(t[4:])
        elif t.startswith("pat:"):
            _, n, k = t.split(":")
            out += h.pattern(int(n), int(k))
        else:
            out += t.encode("latin-1")
    return out


def substitute(line, env):
    def value(m):
        name, op, num = m.group(1), m.group(2), m.group(3)
        if name not in env:
            raise h.ScenarioError(f"unknown variable {name} in {line!r}")
        v = env[name]
        if op == "+":
            v += int(num)
        elif op == "-":
            v -= int(num)
        return str(v & MASK)
    return re.sub(r"\{(\w+)(?:([+-])(\d+))?\}", value, line)


def expand(lines, env=None):
    """Unroll repeat blocks; yields (line number, text)."""
    env = env or {}
    i = 0
    while i < len(lines):
        num, text = lines[i]
        words = text.split()
        if words and words[0] == "repeat":
            depth, j = 1, i + 1
            while j < len(lines):
                w = lines[j][1].split()
                if w and w[0] == "repeat":
                    depth += 1
                elif w and w[0] == "end":
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            if j == len(lines):
                raise h.ScenarioError(f"line {num}: repeat without end")
            var = words[1]
            first, last = int(substitute(words[2], env)), int(substitute(words[3], env))
            for v in range(first, last + 1):
                yield from expand(lines[i + 1:j], {**env, var: v})
            i = j + 1
            continue
        yield num, substitute(text, env)
        i += 1


def parse(path):
    raw = []
    with open(path, encoding="utf-8") as f:
        for num, text in enumerate(f, 1):
            text = text.rstrip("\n").strip()
            if text and not text.startswith("#"):
                raw.append((num, text))
    sc = {"program": None, "args": [], "address": "127.0.0.1", "port_fixed": False,
          "existing": None, "steps": [], "output": None, "stderr": b"", "exit": None}
    for num, text in expand(raw):
        where = f"{os.path.basename(path)}:{num}"
        if re.match(r"(r|s|l) |consume:", text):
            if not sc["steps"]:
                raise h.ScenarioError(f"{where}: trace line before any send")
            sc["steps"][-1].trace.append(text)
            continue
        words = shlex.split(text)
        cmd, rest = words[0], words[1:]
        if cmd == "program":
            sc["program"], sc["args"] = rest[0], rest[1:]
        elif cmd == "address":
            sc["address"] = rest[0]
        elif cmd == "port" and rest == ["fixed"]:
            sc["port_fixed"] = True
        elif cmd == "existing" and rest[:1] == ["outputFile"]:
            if rest[1:] == ["directory"]:
                sc["existing"] = "dir"
            elif rest[1:2] == ["->"]:
                sc["existing"] = ("link", rest[2])
            else:
                sc["existing"] = parse_bytes(rest[1:])
        elif cmd == "send":
            sc["steps"].append(parse_send(rest, where))
        elif cmd == "output":
            kinds = {"absent": "absent", "link": "link", "directory": "dir"}
            sc["output"] = kinds[rest[0]] if len(rest) == 1 and rest[0] in kinds else parse_bytes(rest)
        elif cmd == "stderr":
            sc["stderr"] += text[len("stderr"):].lstrip(" ").encode("latin-1") + b"\n"
        elif cmd == "exit":
            sc["exit"] = None if rest == ["running"] else int(rest[0])
        else:
            raise h.ScenarioError(f"{where}: unknown directive {cmd!r}")
    if sc["program"] is None or sc["output"] is None:
        raise h.ScenarioError("a scenario names its program and its expected output")
    return sc


def parse_send(words, where):
    opts = dict(w.split("=", 1) for w in words[1:] if "=" in w)
    bare = [w for w in words[1:] if "=" not in w]
    other = opts.pop("from", None) == "other"
    if words[0] == "raw":
        return h.Step(parse_bytes(bare), from_other=other, note=where)
    ptype = h.TYPES[words[0]] if words[0] in h.TYPES else int(words[0], 0)
    if "seq" not in opts:
        raise h.ScenarioError(f"{where}: send needs seq=")
    data = parse_bytes([opts["data"]]) if "data" in opts else b""
    dgram = h.packet(ptype, int(opts["seq"], 0), int(opts.get("win", "0"), 0), data)
    return h.Step(dgram, from_other=other, note=where)


def main(argv):
    progs, rest = h.programs_from_argv(argv[1:])
    if len(rest) != 1:
        print(__doc__)
        return 2
    sc = parse(rest[0])
    program = progs.get(sc["program"])
    if program is None:
        raise SystemExit(f"no path given for {sc['program']}")
    local = h.free_port() if sc["port_fixed"] else 0
    result, expected = h.run_steps(program, sc["steps"], expect_exit=sc["exit"],
                                   extra_args=sc["args"], address=sc["address"],
                                   local_port=str(local), existing_output=sc["existing"],
                                   want_port=local or None)
    h.check_result(result, trace=expected, status=sc["exit"], stderr=sc["stderr"],
                   output=sc["output"])
    print(f"ok {os.path.basename(rest[0])}: {len(sc['steps'])} datagrams, {len(expected)} trace lines")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except h.ScenarioError as e:
        print(f"FAIL {sys.argv[-1]}\n{e}")
        sys.exit(1)
