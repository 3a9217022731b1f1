#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A receiver started with standard input, output or error closed (as a
careless script or a service manager may start it) must not let outputFile
take one of those descriptors: the trace or a diagnostic would then land
among the payloads. Each case closes some of them, sends a SYN and five
segments, checks every answer, that the closed descriptors are /dev/null
and outputFile lies above them while the receiver runs, and that
outputFile holds exactly the five payloads. Where standard error is closed
the run ends on a bad FIN, so that the reset line has to go somewhere.

    test_closed_std.py --quelmo PATH --brisko PATH --olvek PATH [--shim LIB] PROGRAM [CASE...]

LIB is failnull.c built: with it, one more case where /dev/null cannot be opened.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drel_harness as h  # noqa: E402

EXTRA = {"quelmo": [], "brisko": [], "olvek": ["0"]}
ISN = 4294967293  # the five segments cross the wrap
PAYLOADS = [h.pattern(1012, 1), h.pattern(300, 50), b"x", h.pattern(1012, 7), h.pattern(77, 200)]

# (name, descriptors closed at start, whether the run ends on a bad FIN)
CASES = [
    ("standard output closed", (1,), False),
    ("standard input closed", (0,), False),
    ("standard error closed: the reset line is lost", (2,), True),
    ("all three closed", (0, 1, 2), True),
]


def steps_for(program, reset, seed):
    """The SYN, five segments in order and, with reset, a FIN above
    expected; brisko's windows drawn from seed."""
    dgrams = [h.packet("syn", ISN)]
    dgrams += [h.packet("dat", ISN + k, data=p) for k, p in enumerate(PAYLOADS)]
    if reset:
        dgrams.append(h.packet("fin", ISN + len(PAYLOADS) + 1))
    draws = h.rand_values(seed, len(dgrams))
    steps = []
    for k, d in enumerate(dgrams):
        win = h.brisko_window(draws[k]) if program == "brisko" else 128
        if k == 0:
            trace = [h.recv_line(d), h.ack_line(ISN, win)]
        elif reset and k == len(dgrams) - 1:
            trace = [h.recv_line(d), h.rst_line()]
        else:
            trace = [h.recv_line(d), f"consume: {len(PAYLOADS[k - 1])} bytes",
                     h.ack_line(ISN + k, win)]
        steps.append(h.Step(d, trace, note=f"datagram {k + 1}"))
    return steps


def start_opened(program, path, closed, reset):
    """Start the receiver, send its SYN and return it with the steps of the
    run, the SYN's done. brisko and olvek seed with the second they start
    in: of the seconds around start to listening, the one whose first window
    is the SYN's answer is brisko's seed; should two fit, start over. (No
    frozen clock here: libfaketime opens a descriptor of its own before main,
    and would take the closed one.)"""
    for _ in range(5):
        first = int(time.time())
        rx = h.start(path, extra_args=EXTRA[program], existing_output=b"old\n", closed=closed)
        try:
            h.wait_listening(rx)
            # time() reads a coarse clock, up to a tick behind time.time().
            seeds = range(first - 1, int(time.time()) + 1)
            rx.sender.sendto(h.packet("syn", ISN), ("127.0.0.1", rx.port))
            got = h.recv_datagram(rx.sender, h.limit(h.ANSWER_WAIT))
            if got is None:
                raise h.ScenarioError("no answer to the SYN\n" + h.describe(rx))
            runs = [steps_for(program, reset, seed) for seed in seeds]
            fits = [steps for steps in runs if h.expected_answers(steps[0].trace) == [got[0]]]
            if not fits:
                raise h.ScenarioError(f"the SYN's answer {got[0].hex()} fits no seed of "
                                      f"{list(seeds)}\n" + h.describe(rx))
        except BaseException:
            h.stop(rx)
            h.cleanup(rx)
            raise
        if len(fits) == 1 or program != "brisko":
            return rx, fits[0]
        h.stop(rx)
        h.cleanup(rx)
    raise h.ScenarioError("five starts, and each time two seeds fit the SYN's answer")


def check_descriptors(rx, closed):
    """What is wrong while the receiver runs: each closed descriptor must be
    /dev/null, and outputFile open on a descriptor above the standard three."""
    fd_dir = f"/proc/{rx.proc.pid}/fd"
    targets = {}
    for name in os.listdir(fd_dir):
        try:
            targets[int(name)] = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            pass  # closed meanwhile
    problems = [f"descriptor {fd} is {targets.get(fd, 'closed')!r}, wanted /dev/null"
                for fd in closed if targets.get(fd) != "/dev/null"]
    output = os.path.join(os.path.realpath(rx.workdir), "outputFile")
    on = sorted(fd for fd, t in targets.items() if t == output)
    if not on or on[0] <= 2:
        problems.append(f"outputFile is open on descriptors {on}, wanted one above 2")
    return problems


def run_case(program, path, closed, reset):
    if 2 in closed and os.environ.get("DREL_WRAP"):
        return "skip"  # a memory checker needs standard error for its own reports
    rx, steps = start_opened(program, path, closed, reset)
    try:
        for i, step in enumerate(steps[1:1 + len(PAYLOADS)], 1):
            h.do_step(rx, step, i)
        problems = check_descriptors(rx, closed)
        for i, step in enumerate(steps[1 + len(PAYLOADS):], 1 + len(PAYLOADS)):
            h.do_step(rx, step, i)
    except BaseException:
        h.stop(rx)
        h.cleanup(rx)
        raise
    expected = [line for s in steps for line in s.trace]
    traced = 1 not in closed
    result = h.finish(rx, len(expected) if traced else 0, 0 if reset else None)
    # A closed standard error leaves its file empty: the reset line went to /dev/null.
    try:
        h.check_result(result, trace=expected if traced else None, status=0 if reset else None,
                       stderr=h.RESET_STDERR if reset and 2 not in closed else b"",
                       output=b"".join(PAYLOADS))
    except h.ScenarioError as e:
        problems.append(str(e))
    if problems:
        raise h.ScenarioError("\n".join(problems))


def run_without_null(program, path, shim):
    """No /dev/null to fill the gap (a preloaded open refuses it): the
    receiver says so and exits with status 1 before it touches outputFile."""
    if shim is None or os.environ.get("DREL_WRAP"):
        return "skip"  # the plain build's shim, and no memory checker in front
    rx = h.start(path, extra_args=EXTRA[program], existing_output=b"old\n", closed=(1,),
                 env={"LD_PRELOAD": shim})
    result = h.finish(rx, 0, 1)
    h.check_result(result, trace=[], status=1, stderr=b"/dev/null: Permission denied\n",
                   output=b"old\n")


def main(argv):
    progs, rest = h.programs_from_argv(argv[1:])
    shim = None
    if "--shim" in rest:
        i = rest.index("--shim")
        shim = os.path.abspath(rest[i + 1])
        del rest[i:i + 2]
    program, selected = rest[0], rest[1:]
    path = progs[program]
    cases = [(name, (lambda c=closed, r=reset: run_case(program, path, c, r)))
             for name, closed, reset in CASES]
    cases.append(("standard output closed, no /dev/null: exit 1",
                  lambda: run_without_null(program, path, shim)))
    return h.run_cases(cases, selected)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
