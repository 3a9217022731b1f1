#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Start-up of one receiver, as tables: the command lines that must fail
(message, exit status, what becomes of a pre-existing outputFile), the
port arguments that must work (atoi arithmetic, port modulo 65536) and the
first datagrams that must reset.

    test_startup.py --quelmo PATH --brisko PATH --olvek PATH PROGRAM [GROUP] [CASE...]

GROUP is failures, ports or first (the first datagram); all three without it.
"""

import os
import re
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drel_harness as h  # noqa: E402

USAGE = {
    "quelmo": b"uso: quelmo dir_ip_emisor puerto_emisor puerto_quelmo\n",
    "brisko": b"uso: brisko dir_ip puerto_envio puerto_recepcion\n",
    "olvek": b"uso: olvek dir_ip puerto_envio puerto_recepcion porcentaje_p\xe9rdidas\n",
}
EXTRA = {"quelmo": [], "brisko": [], "olvek": ["0"]}
OLD = b"left by an earlier run\n"

# Failing start-ups. args: what follows the program name ({bound} is a UDP
# port another socket holds). before/after: outputFile before the start and
# at the end (None: absent; bytes: a file holding them; "dir": a directory).
# stderr: exact bytes, or a compiled pattern where the text is the system's.


def failing_cases(program):
    full = ["127.0.0.1", "9", "0", *EXTRA[program]]
    usage = USAGE[program]
    return [
        ("no arguments", [], None, usage, None),
        ("one argument short", full[:-1], OLD, usage, OLD),
        ("one argument more", full + ["7"], None, usage, None),
        ("count checked before the address", ["no-such-host.invalid"], OLD, usage, OLD),
        ("host name that does not resolve", ["no-such-host.invalid", *full[1:]], OLD,
         b"bad address: no-such-host.invalid\n", OLD),
        ("malformed host name", ["bad..name", *full[1:]], None, b"bad address: bad..name\n", None),
        ("outputFile is a directory", full, "dir", b"outputFile: Is a directory\n", "dir"),
        # udp_open fails: the file was created (truncated) first and stays empty.
        ("local port already bound", [full[0], full[1], "{bound}", *full[3:]], OLD,
         b"bind: Address already in use\n", b""),
        # 1.2.3.999 is no address: inet_addr gives all ones, a broadcast
        # address that an ordinary UDP socket may not connect to.
        ("all-ones address: connect fails", ["1.2.3.999", *full[1:]], OLD,
         re.compile(rb"connect: [^\n]+\n"), b""),
    ]


def run_failing(program, path, case):
    name, args, before, stderr, after = case
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 0))
    try:
        args = [a.replace("{bound}", str(holder.getsockname()[1])) for a in args]
        result = h.run_once(path, args, existing_output=before)
    finally:
        holder.close()
    if isinstance(stderr, re.Pattern):
        if not stderr.fullmatch(result.stderr):
            raise h.ScenarioError(f"standard error {result.stderr!r} does not match {stderr.pattern!r}")
        stderr = result.stderr
    want_output = "absent" if after is None else after
    h.check_result(result, trace=[], status=1, stderr=stderr, output=want_output)


# Port arguments that work: (name, how the sender's port is written, the
# local port argument or a function of a free port, the port that must be
# bound or None for any).
def port_cases(program):
    cases = [
        ("sender port plus 65536", lambda p: str(p + 65536), "0", None),
        ("sender port with blanks and a sign", lambda p: f"  +{p}", "0", None),
        ("sender port with trailing letters", lambda p: f"{p}xyz", "0", None),
        ("local port plus 65536", str, lambda free: str(free + 65536), "free"),
        ("local port of letters: 0, any port", str, "abc", None),
    ]
    if program == "quelmo":  # only one test may hold port 65535 at a time
        cases.append(("local port -1 is 65535", str, "-1", 65535))
    return cases


def run_port_case(program, path, case):
    name, sender_arg, local, want = case
    free = h.free_port()
    if callable(local):
        local = local(free)
    if want == "free":
        want = free
    clock = h.BASE_EPOCH
    win = 128
    if program == "brisko":
        win = h.brisko_window(h.rand_values(clock, 1)[0])
    syn = h.packet("syn", 4242)
    steps = [h.Step(syn, [h.recv_line(syn), h.ack_line(4242, win)])]
    result, expected = h.run_steps(path, steps, want_port=want, local_port=local,
                                   sender_port_arg=sender_arg, extra_args=EXTRA[program],
                                   clock=clock if program != "quelmo" else None)
    h.check_result(result, trace=expected, status=None, output=b"")


# The first datagram of 12 bytes or more must be a SYN; any other type code
# resets, with outputFile left empty (olvek at lost_rate 100: the RST is
# never withheld).
FIRST_TYPES = [("dat", 1), ("ack", 2), ("fin", 4), ("rst", 5), ("???", 0), ("???", 9),
               ("???", 0x01000000)]


def run_first_datagram(program, path, ptype):
    dgram = h.packet(ptype, 6, win=3, data=b"payload")
    extra = ["100"] if program == "olvek" else []
    steps = [h.Step(dgram, [h.recv_line(dgram), h.rst_line()])]
    result, expected = h.run_steps(path, steps, expect_exit=0, extra_args=extra,
                                   existing_output=OLD)
    h.check_result(result, trace=expected, status=0, stderr=h.RESET_STDERR, output=b"")


def main(argv):
    progs, rest = h.programs_from_argv(argv[1:])
    program, selected = rest[0], rest[1:]
    path = progs[program]
    groups = {
        "failures": [(c[0], (lambda c=c: run_failing(program, path, c)))
                     for c in failing_cases(program)],
        "ports": [(c[0], (lambda c=c: run_port_case(program, path, c)))
                  for c in port_cases(program)],
        "first": [(f"first datagram of type {code}: reset",
                   (lambda code=code: run_first_datagram(program, path, code)))
                  for _, code in FIRST_TYPES],
    }
    if selected and selected[0] in groups:
        return h.run_cases(groups[selected[0]], selected[1:])
    return h.run_cases([c for g in groups.values() for c in g], selected)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
