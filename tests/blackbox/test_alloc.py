#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A receiver whose connection record cannot be allocated reports it on
standard error and exits with status 1, serving nothing. The failure comes
from a preloaded malloc that refuses large blocks; the control case loads
the same library with a limit above the record and must serve normally, so
the failure is the allocation's and nothing else's.

    test_alloc.py --quelmo PATH --brisko PATH --olvek PATH --shim LIB PROGRAM
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drel_harness as h  # noqa: E402

EXTRA = {"quelmo": [], "brisko": [], "olvek": ["0"]}
KNOWN = [b"uso:", b"bad address", b"outputFile:", b"bind:", b"connect:", b"socket:",
         b"protocol error"]


def refused(path, shim, program):
    if os.environ.get("DREL_WRAP"):
        return "skip"  # a memory checker brings its own malloc
    rx = h.start(path, extra_args=EXTRA[program], existing_output=b"old\n",
                 env={"LD_PRELOAD": shim})
    result = h.finish(rx, 0, 1)
    h.check_result(result, trace=[], status=1, stderr=result.stderr, output=b"")
    lines = result.stderr.split(b"\n")
    if len(lines) != 2 or not lines[0] or any(lines[0].startswith(k) for k in KNOWN):
        raise h.ScenarioError(f"wanted one line of its own on standard error, got {result.stderr!r}")


def control(path, shim, program):
    if os.environ.get("DREL_WRAP"):
        return "skip"
    syn = h.packet("syn", 1)
    win = 128
    if program == "brisko":
        win = h.brisko_window(h.rand_values(h.BASE_EPOCH, 1)[0])
    steps = [h.Step(syn, [h.recv_line(syn), h.ack_line(1, win)])]
    env = {"LD_PRELOAD": shim, "DREL_FAIL_MALLOC_ABOVE": str(1 << 30)}
    clock = h.BASE_EPOCH if program == "brisko" else None
    if clock:
        env["LD_PRELOAD"] = shim + ":" + h.FAKETIME_LIB
    result, expected = h.run_steps(path, steps, extra_args=EXTRA[program], env=env, clock=clock)
    h.check_result(result, trace=expected, output=b"")


def main(argv):
    progs, rest = h.programs_from_argv(argv[1:])
    shim = os.path.abspath(rest[rest.index("--shim") + 1])
    program = [r for r in rest if r in EXTRA][0]
    path = progs[program]
    return h.run_cases([
        ("record refused", lambda: refused(path, shim, program)),
        ("control: same library, no refusal", lambda: control(path, shim, program)),
    ])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
