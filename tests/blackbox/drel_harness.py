# SPDX-License-Identifier: MIT
"""Plays the sender against one real receiver process over loopback UDP.

A run is: a fresh working directory, a sender socket on 127.0.0.1 (port
picked by the OS), the receiver started with that port as its peer, then a
list of steps. A step is one datagram sent plus the trace lines it must
produce; every "s" line of a step is also a datagram the sender must receive,
byte for byte, before the next step goes out. A step with no "s" line expects
no answer: the answer of a later step (or the final trace check, which sees
every packet the receiver sends, since it traces before sending) proves it.

Environment:
  DREL_WRAP           command prefix for the receiver, e.g. valgrind
  DREL_TIMEOUT_SCALE  multiplies every time limit (default 10 with DREL_WRAP)
  DREL_KEEP           keep the working directories, for a look after a failure
"""

import ctypes
import difflib
import os
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import udp_table  # noqa: E402
from ports import free_port  # noqa: E402,F401

TYPES = {"dat": 1, "ack": 2, "syn": 3, "fin": 4, "rst": 5}
NAMES = {v: k for k, v in TYPES.items()}
MASK = 0xFFFFFFFF

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
BASE_EPOCH = 1700000000  # the fixed clock's first candidate second


class ScenarioError(AssertionError):
    pass


# ---- time limits ---------------------------------------------------------

def scale():
    if "DREL_TIMEOUT_SCALE" in os.environ:
        return float(os.environ["DREL_TIMEOUT_SCALE"])
    return 10.0 if os.environ.get("DREL_WRAP") else 1.0


# Time limits, in seconds before scaling. They cost time only when something
# is wrong, so they are generous: a loaded machine must not fail a run.
START_WAIT = 10.0   # until the receiver's socket is bound and connected
ANSWER_WAIT = 5.0   # for each expected answer
TRACE_WAIT = 10.0   # until the trace holds every expected line
EXIT_WAIT = 5.0     # for a receiver that must end by itself


def limit(seconds):
    return seconds * scale()


def settle_time():
    # Long enough for a stray line after the last expected one to show; a
    # receiver under memcheck takes longer between read and answer.
    return 0.3 if os.environ.get("DREL_WRAP") else 0.1


# ---- packets ---------------------------------------------------------------

def packet(ptype, seq, win=0, data=b""):
    if isinstance(ptype, str):
        ptype = TYPES[ptype]
    return struct.pack("!III", ptype & MASK, win & MASK, seq & MASK) + bytes(data)


def pattern(n, k=0):
    """n bytes counting up from k, modulo 256: a payload whose cuts and
    shifts show in the output."""
    return bytes((k + i) % 256 for i in range(n))


def ack_line(seq, win=128, direction="s"):
    return f"{direction} ack seq {seq & MASK} win {win} len 12"


def rst_line():
    return "s rst seq 0 win 0 len 12"


def recv_line(datagram):
    """The "r" line the receiver writes for a datagram of 12 bytes or more."""
    ptype, win, seq = struct.unpack("!III", datagram[:12])
    name = NAMES.get(ptype, "???")
    return f"r {name} seq {seq} win {win} len {len(datagram)}"


RESET_STDERR = b"protocol error encountered... resetting connection\n"


# ---- the C library's generator ----------------------------------------------

_libc = ctypes.CDLL("libc.so.6")
_libc.srandom.argtypes = [ctypes.c_uint]
_libc.srandom.restype = None
_libc.rand.argtypes = []
_libc.rand.restype = ctypes.c_int
_libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong]
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child before exec: should the test itself be killed (a
    # ctest time-out), the receiver goes with it instead of lingering.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def rand_values(seed, n):
    """The first n values of rand() after srandom(seed), from libc itself."""
    _libc.srandom(seed & MASK)
    return [_libc.rand() for _ in range(n)]


def brisko_window(r):
    return int(r * 128.0 / 2147483648.0) + 1


def olvek_draw(r):
    return int(r * 100.0 / 2147483648.0) + 1


def find_seed(predicate, values_needed, tries=300000):
    """The first second from BASE_EPOCH on whose rand() sequence satisfies
    predicate; a scenario that needs a particular run of draws picks its
    clock this way instead of hard-coding one."""
    for seed in range(BASE_EPOCH, BASE_EPOCH + tries):
        if predicate(rand_values(seed, values_needed)):
            return seed
    raise ScenarioError("no seed found for the wanted draws")


# ---- steps and expectations ---------------------------------------------------

@dataclass
class Step:
    datagram: bytes
    trace: list = field(default_factory=list)  # expected lines, see line_matches
    from_other: bool = False                   # sent from a second, foreign socket
    note: str = ""                              # where the step comes from, for messages


TIME_RE = r" -?\d+\.\d{4} "


def line_regex(expected):
    """Trace lines of r/s/l carry a time stamp, matched by pattern; a "*"
    word matches any one word (only for header bytes nobody defines).
    Everything else must match exactly."""
    if expected.startswith("consume:"):
        return re.escape(expected)
    words = [r"\S+" if w == "*" else re.escape(w) for w in expected.split(" ")]
    return TIME_RE + " ".join(words)


def expected_answers(trace):
    """Every "s" line is a packet the sender must receive: a bare header."""
    out = []
    for line in trace:
        m = re.fullmatch(r"s (\w+|\?\?\?) seq (\d+) win (\d+) len (\d+)", line)
        if not m:
            continue
        if m.group(4) != "12" or m.group(1) not in TYPES:
            raise ScenarioError(f"cannot build the answer for trace line {line!r}")
        out.append(packet(m.group(1), int(m.group(2)), int(m.group(3))))
    return out


# ---- one receiver process --------------------------------------------------------

@dataclass
class Receiver:
    proc: subprocess.Popen
    workdir: str
    sender: socket.socket
    other: socket.socket
    port: int = 0            # the receiver's own port, once it is listening
    stdout_path: str = ""
    stderr_path: str = ""


@dataclass
class Result:
    status: int              # exit status; negative: the signal that ended it
    exited_alone: bool       # ended before the harness stopped it
    stdout: bytes
    stderr: bytes
    output: bytes            # outputFile content; None when it does not exist
    output_kind: str         # "file", "absent", "dir", "link"


def _udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind(("127.0.0.1", 0))
    return s


def prepare_output(workdir, existing):
    """existing: None (no outputFile), bytes (a file with that content),
    "dir" (a directory of that name) or ("link", target)."""
    path = os.path.join(workdir, "outputFile")
    if existing is None:
        return
    if existing == "dir":
        os.mkdir(path)
    elif isinstance(existing, tuple) and existing[0] == "link":
        os.symlink(existing[1], path)
    else:
        with open(path, "wb") as f:
            f.write(existing)


def start(program, args=None, *, extra_args=(), address="127.0.0.1", local_port="0",
          existing_output=None, clock=None, env=None, sender_port_arg=str, closed=()):
    """Start program in a fresh directory. args replaces the whole argument
    list when given; otherwise it is address, the sender's port as
    sender_port_arg writes it, local_port and extra_args. clock pins time()
    to that second (libfaketime, frozen). closed: standard descriptors that
    the program starts without (its stdout and stderr files stay empty)."""
    workdir = tempfile.mkdtemp(prefix="drel-bb-")
    prepare_output(workdir, existing_output)
    sender = _udp_socket()
    other = _udp_socket()
    sport = sender.getsockname()[1]
    if args is None:
        args = [address, sender_port_arg(sport), str(local_port), *extra_args]
    child_env = dict(os.environ)
    child_env.pop("DREL_WRAP", None)
    if clock is not None:
        if not os.path.exists(FAKETIME_LIB):
            raise ScenarioError(f"{FAKETIME_LIB} missing: install the faketime package")
        child_env["LD_PRELOAD"] = FAKETIME_LIB
        child_env["FAKETIME_FMT"] = "%s"
        child_env["FAKETIME"] = str(clock)
        asan = child_env.get("ASAN_OPTIONS", "")
        child_env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    if env:
        child_env.update(env)
    wrap = shlex.split(os.environ.get("DREL_WRAP", ""))
    out_path = os.path.join(workdir, ".stdout")
    err_path = os.path.join(workdir, ".stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        def child_setup():
            _die_with_parent()
            for fd in closed:
                os.close(fd)
        proc = subprocess.Popen(wrap + [os.path.abspath(program), *args], cwd=workdir, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, env=child_env,
                                preexec_fn=child_setup)
    return Receiver(proc, workdir, sender, other, 0, out_path, err_path)


def wait_listening(rx, timeout=None):
    """Wait until the receiver's socket is bound and connected to the sender
    (no datagram is sent to find out: that would change the trace)."""
    deadline = time.monotonic() + limit(timeout or START_WAIT)
    sport = rx.sender.getsockname()[1]
    while time.monotonic() < deadline:
        port = udp_table.port_connected_to(sport)
        if port:
            rx.port = port
            return port
        if rx.proc.poll() is not None:
            raise ScenarioError(f"receiver ended before listening, status {rx.proc.returncode}\n"
                                + describe(rx))
        time.sleep(0.003)
    raise ScenarioError("receiver not listening in time\n" + describe(rx))


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def describe(rx):
    return ("--- stdout so far:\n" + read_file(rx.stdout_path).decode("latin-1")
            + "--- stderr so far:\n" + read_file(rx.stderr_path).decode("latin-1"))


def recv_datagram(sock, timeout):
    r, _, _ = select.select([sock], [], [], max(timeout, 0))
    if not r:
        return None
    return sock.recvfrom(65536)


def do_step(rx, step, index):
    sock = rx.other if step.from_other else rx.sender
    sock.sendto(step.datagram, ("127.0.0.1", rx.port))
    where = f"step {index + 1}{' (' + step.note + ')' if step.note else ''}"
    for want in expected_answers(step.trace):
        got = recv_datagram(rx.sender, limit(ANSWER_WAIT))
        if got is None:
            raise ScenarioError(f"{where}: no answer, wanted {want.hex()}\n" + describe(rx))
        data, src = got
        if src != ("127.0.0.1", rx.port):
            raise ScenarioError(f"{where}: answer from {src}, not from the receiver's port {rx.port}")
        if data != want:
            raise ScenarioError(f"{where}: answer {data.hex()}, wanted {want.hex()}\n" + describe(rx))


def _line_count(rx):
    return read_file(rx.stdout_path).count(b"\n")


def finish(rx, expected_lines, expect_exit):
    """Let the receiver reach the end of the expected trace, check that no
    datagram is left unexpected, then stop it (or wait for its own end when
    expect_exit is a status) and collect what it left."""
    exited_alone = False
    try:
        deadline = time.monotonic() + limit(TRACE_WAIT)
        while time.monotonic() < deadline:
            if rx.proc.poll() is not None or _line_count(rx) >= expected_lines:
                break
            time.sleep(0.005)
        if expect_exit is not None:
            try:
                rx.proc.wait(timeout=limit(EXIT_WAIT))
            except subprocess.TimeoutExpired:
                pass
        else:
            time.sleep(settle_time())
        exited_alone = rx.proc.poll() is not None
        for name, sock in (("sender", rx.sender), ("foreign socket", rx.other)):
            got = recv_datagram(sock, 0)
            if got is not None:
                raise ScenarioError(f"unexpected datagram to the {name}: {got[0].hex()}\n"
                                    + describe(rx))
    finally:
        stop(rx)
    path = os.path.join(rx.workdir, "outputFile")
    if os.path.islink(path):
        kind, output = "link", None
    elif os.path.isdir(path):
        kind, output = "dir", None
    elif os.path.exists(path):
        kind, output = "file", read_file(path)
    else:
        kind, output = "absent", None
    result = Result(rx.proc.returncode, exited_alone, read_file(rx.stdout_path),
                    read_file(rx.stderr_path), output, kind)
    cleanup(rx)
    return result


def stop(rx):
    if rx.proc.poll() is None:
        rx.proc.send_signal(signal.SIGTERM)
        try:
            rx.proc.wait(timeout=limit(2.0))
        except subprocess.TimeoutExpired:
            rx.proc.kill()
            rx.proc.wait()


def cleanup(rx):
    rx.sender.close()
    rx.other.close()
    if not os.environ.get("DREL_KEEP"):
        shutil.rmtree(rx.workdir, ignore_errors=True)


def run_once(program, args, existing_output=None, env=None, clock=None):
    """Start a receiver that must end by itself at start-up."""
    rx = start(program, args, existing_output=existing_output, env=env, clock=clock)
    try:
        rx.proc.wait(timeout=limit(EXIT_WAIT))
    except subprocess.TimeoutExpired:
        pass
    return finish(rx, 0, 1)


# ---- checks ------------------------------------------------------------------------

def check_trace(stdout, expected):
    got = stdout.decode("latin-1").split("\n")
    if got and got[-1] == "":
        got.pop()
    else:
        raise ScenarioError("standard output does not end with a newline:\n" + stdout.decode("latin-1"))
    ok = len(got) == len(expected) and all(
        re.fullmatch(line_regex(e), g) for e, g in zip(expected, got))
    if not ok:
        shown = [re.sub("^" + TIME_RE, " <time> ", g) for g in got]
        diff = difflib.unified_diff([" <time> " + e if not e.startswith("consume:") else e
                                     for e in expected], shown, "expected", "got", lineterm="", n=3)
        raise ScenarioError("trace differs:\n" + "\n".join(diff))
    times = [float(g.split(" ")[1]) for g in got if not g.startswith("consume:")]
    if times and not got[0].startswith(" 0.0000 "):
        raise ScenarioError(f"first trace line does not start at  0.0000: {got[0]!r}")
    if any(b < a for a, b in zip(times, times[1:])):
        raise ScenarioError("trace times go backwards")


def check_result(result, *, trace=None, status=None, stderr=b"", output=None):
    """status None: the receiver must still have been running at the end.
    output: bytes for the file's content, or "absent", "dir", "link"."""
    problems = []
    if status is None:
        if result.exited_alone:
            problems.append(f"receiver ended by itself with status {result.status}")
    elif not result.exited_alone or result.status != status:
        problems.append(f"exit status {result.status if result.exited_alone else 'none (still running)'}, "
                        f"wanted {status}")
    if result.stderr != stderr:
        problems.append(f"standard error {result.stderr!r}, wanted {stderr!r}")
    if isinstance(output, str):
        if result.output_kind != output:
            problems.append(f"outputFile is {result.output_kind}, wanted {output}")
    elif output is not None:
        if result.output_kind != "file":
            problems.append(f"outputFile is {result.output_kind}, wanted a file")
        elif result.output != output:
            problems.append(f"outputFile holds {len(result.output)} bytes {result.output[:64]!r}..., "
                            f"wanted {len(output)} bytes {output[:64]!r}...")
    if trace is not None:
        try:
            check_trace(result.stdout, trace)
        except ScenarioError as e:
            problems.append(str(e))
    if problems:
        raise ScenarioError("\n".join(problems))


def run_steps(program, steps, *, expect_exit=None, want_port=None, **start_args):
    """Start, play every step, finish; returns the Result and the trace that
    the steps expect. want_port: the local port the receiver must bind."""
    rx = start(program, **start_args)
    expected = [line for s in steps for line in s.trace]
    try:
        wait_listening(rx)
        if want_port is not None and rx.port != want_port:
            raise ScenarioError(f"receiver bound port {rx.port}, not {want_port}")
        for i, step in enumerate(steps):
            do_step(rx, step, i)
    except BaseException:
        stop(rx)
        cleanup(rx)
        raise
    return finish(rx, len(expected), expect_exit), expected


# ---- test files --------------------------------------------------------------------

def programs_from_argv(argv):
    """--quelmo PATH --brisko PATH --olvek PATH, then the rest."""
    progs, rest, i = {}, [], 0
    while i < len(argv):
        if argv[i] in ("--quelmo", "--brisko", "--olvek") and i + 1 < len(argv):
            progs[argv[i][2:]] = argv[i + 1]
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    return progs, rest


def run_cases(cases, selected=None):
    """Run named cases (functions of no arguments); report each; exit status
    0 when all pass, 77 when every selected case skipped itself."""
    failed, ran = [], 0
    for name, fn in cases:
        if selected and name not in selected:
            continue
        t0 = time.monotonic()
        try:
            outcome = fn()
        except Exception as e:  # one case's failure must not hide the others
            failed.append(name)
            print(f"FAIL {name} ({time.monotonic() - t0:.2f}s)\n{e}\n", flush=True)
            continue
        if outcome == "skip":
            print(f"skip {name}", flush=True)
            continue
        ran += 1
        print(f"ok   {name} ({time.monotonic() - t0:.2f}s)", flush=True)
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    return 0 if ran else 77
