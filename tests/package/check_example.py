# SPDX-License-Identifier: MIT
"""The example sender, built from the installed library as its reader would
build it, moving files through the real receivers on 127.0.0.1.

The build is installed under a scratch prefix; examples/sender is built from
there twice: by its own CMakeLists.txt (find_package(drel)), and by a plain
compiler command line from pkg-config. Files go through quelmo, brisko and
olvek withholding 0 and 30 % of its acknowledgements: one of 300000 bytes,
an empty one, and exact multiples of 1012 and of 1024 bytes with the CMake
build; the first with the other. Each transfer must leave outputFile equal
to the file byte for byte, the sender exiting 0 with its summary line and a
well-formed trace, and the receiver's trace must show the FIN read, no RST
sent and no data segment above the highest right edge (seq + win) of the
acknowledgements it had sent before.
"""

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

import pkgtest
from pkgtest import check, run

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import udp_table  # noqa: E402

STRICT = ["-pedantic", "-Wall", "-Wextra", "-Werror"]
TRACE = re.compile(r" *\d+\.\d{4} ([srl]) (dat|ack|syn|fin|rst|\?\?\?) seq (\d+) win (\d+) len (\d+)")
SUMMARY = re.compile(rb"sent (\d+) bytes in \d+\.\d{3} s, \d+ segments sent again\n")
# What runs behind the two builds: each receiver directly, and with the CMake
# build also through drel-relay and a receiver started late.
RECEIVERS = [("quelmo", []), ("brisko", []), ("olvek", ["0"]), ("olvek", ["30"])]


def files(work):
    """The files to send, by name: the first one random with a pinned seed."""
    rng = random.Random(14)
    made = {"random": bytes(rng.getrandbits(8) for _ in range(300000)), "empty": b"",
            "x1012": bytes(rng.getrandbits(8) for _ in range(1012 * 64)),
            "x1024": bytes(rng.getrandbits(8) for _ in range(1024 * 50))}
    paths = {}
    for name, data in made.items():
        paths[name] = os.path.join(work, name)
        with open(paths[name], "wb") as f:
            f.write(data)
    return made, paths


def diff32(a, b):
    """a - b between sequence numbers, which wrap at 2^32."""
    d = (a - b) % (1 << 32)
    return d - (1 << 32) if d >= 1 << 31 else d


def check_window(label, trace):
    """No data segment the receiver read lay above the highest right edge of
    the acknowledgements it had sent until then."""
    edge = None
    for line in trace.splitlines():
        m = TRACE.fullmatch(line)
        if not m:
            continue
        direction, kind, seq, win = m.group(1), m.group(2), int(m.group(3)), int(m.group(4))
        if direction == "s" and kind == "ack":
            right = (seq + win) % (1 << 32)
            if edge is None or diff32(right, edge) > 0:
                edge = right
        elif direction == "r" and kind == "dat":
            if not check("%s: %s above the right edge %s" % (label, line, edge),
                         edge is not None and diff32(seq, edge) <= 0):
                return


def wait_bound(port, proc, what):
    """Waits until proc has bound port; false when it ended first."""
    deadline = time.monotonic() + 10
    while not udp_table.port_bound(port):
        if proc.poll() is not None:
            return False
        if time.monotonic() > deadline:
            raise SystemExit("%s never bound port %d" % (what, port))
        time.sleep(0.005)
    return True


def stop(proc, sig=signal.SIGTERM):
    if proc is not None and proc.poll() is None:
        proc.send_signal(sig)
    if proc is not None:
        proc.wait(10)


class Run:
    """One transfer on fresh ports, each program in a folder of its own:
    the receiver, drel-relay in between when relay holds its options, and
    the sender, started before the receiver when late is true."""

    def __init__(self, tmp, sender, env, receiver, extra, path, relay=None, late=False):
        self.work = tempfile.mkdtemp(dir=tmp)
        for _ in range(5):
            if self.attempt(sender, env, receiver, extra, path, relay, late):
                return
        raise SystemExit("no free ports for %s" % receiver)

    def file(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def attempt(self, sender, env, receiver, extra, path, relay, late):
        rport, sport, front, back = pkgtest.free_ports(4)
        peer, target = (back, front) if relay else (sport, rport)
        procs = {}
        files = {n: open(os.path.join(self.work, n), "wb")
                 for n in ("trace", "err", "sender.trace", "sender.err", "relay.err")}
        try:
            def start_receiver():
                procs["receiver"] = subprocess.Popen(
                    [receiver, "127.0.0.1", str(peer), str(rport)] + extra, cwd=self.work,
                    stdout=files["trace"], stderr=files["err"])
                return wait_bound(rport, procs["receiver"], receiver)

            if not late and not start_receiver():
                return False
            if relay:
                procs["relay"] = subprocess.Popen(
                    [relay[0], "-q"] + relay[1:] + [str(front), str(back), "127.0.0.1", str(rport)],
                    stdout=subprocess.DEVNULL, stderr=files["relay.err"])
                if not (wait_bound(front, procs["relay"], "drel-relay")
                        and wait_bound(back, procs["relay"], "drel-relay")):
                    return False
            procs["sender"] = subprocess.Popen(
                [sender, "127.0.0.1", str(target), str(sport), path], env=env,
                stdout=files["sender.trace"], stderr=files["sender.err"])
            if late:
                # Once the first SYN is traced it has been sent, to nobody.
                deadline = time.monotonic() + 10
                while not self.file("sender.trace") and procs["sender"].poll() is None:
                    if time.monotonic() > deadline:
                        raise SystemExit("the sender traced no SYN")
                    time.sleep(0.005)
                if not start_receiver():
                    return False
            try:
                self.status = procs["sender"].wait(60)
            except subprocess.TimeoutExpired:
                procs["sender"].kill()
                self.status = procs["sender"].wait()
        finally:
            stop(procs.get("sender"))
            stop(procs.get("receiver"))
            stop(procs.get("relay"), signal.SIGINT)
            for f in files.values():
                f.close()
        self.stderr = self.file("sender.err")
        if self.status == 1 and self.stderr.startswith(b"bind: "):
            return False  # the sender's port was taken meanwhile
        self.trace = self.file("trace").decode("latin-1")
        return True


def check_run(what, run_, data):
    m = SUMMARY.fullmatch(run_.stderr)
    check("%s: exit %d, stderr %r" % (what, run_.status, run_.stderr[-500:]),
          run_.status == 0 and m and int(m.group(1)) == len(data))
    output = run_.file("outputFile")
    check("%s: outputFile of %d bytes, want %d identical" % (what, len(output), len(data)),
          output == data)
    lines = run_.file("sender.trace").decode("latin-1").splitlines()
    check("%s: the sender's trace: %r" % (what, lines[:3]),
          lines and lines[0].startswith(" 0.0000 s syn ") and all(TRACE.fullmatch(l) for l in lines))
    check("%s: the receiver read the FIN" % what, re.search(r"^ *\S+ r fin ", run_.trace, re.M))
    check("%s: the receiver sent no RST" % what, not re.search(r" s rst ", run_.trace))
    check("%s: the receiver's stderr %r" % (what, run_.file("err")), run_.file("err") == b"")
    check_window(what, run_.trace)


def check_transfers(label, sender, env, receivers, names, made, paths, tmp):
    for program, extra in receivers:
        for name in names:
            what = "%s: %s %s, file %s" % (label, os.path.basename(program), " ".join(extra), name)
            check_run(what, Run(tmp, sender, env, program, extra, paths[name]), made[name])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--example", required=True, help="examples/sender")
    ap.add_argument("--cc", required=True)
    ap.add_argument("--flags", default="", help="the build's sanitizer flags")
    for r in ("quelmo", "brisko", "olvek", "relay"):
        ap.add_argument("--" + r, required=True)
    args = ap.parse_args()
    flags = args.flags.split()
    receivers = [(getattr(args, name), extra) for name, extra in RECEIVERS]

    with tempfile.TemporaryDirectory(prefix="drel-example-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        pkgtest.install(os.path.abspath(args.build), prefix)
        lib = pkgtest.libdir(prefix)
        made, paths = files(tmp)

        # As its CMakeLists.txt builds it.
        build = os.path.join(tmp, "cmake")
        strict = " ".join(STRICT + flags)
        run(["cmake", "-S", args.example, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
             "-DCMAKE_C_COMPILER=" + args.cc, "-DCMAKE_C_FLAGS=" + strict])
        run(["cmake", "--build", build])
        sender = os.path.join(build, "sender")
        check_transfers("cmake build", sender, None, receivers, sorted(made), made, paths, tmp)
        # Through drel-relay: segments lost or overtaken arrive ahead of a gap,
        # where the window rule can be broken.
        for what, program, relay in (
                ("brisko via drel-relay losing 10 % of the data", args.brisko,
                 ["--seed", "3", "--data-loss", "10"]),
                ("quelmo via drel-relay reordering and delaying the data", args.quelmo,
                 ["--seed", "4", "--data-reorder", "10", "--data-delay", "2", "--data-jitter", "2"])):
            run_ = Run(tmp, sender, None, program, [], paths["random"], relay=[args.relay] + relay)
            check_run("cmake build: " + what, run_, made["random"])
            check("cmake build: %s: nothing sent again: %r" % (what, run_.stderr),
                  not run_.stderr.endswith(b" 0 segments sent again\n"))
        run_ = Run(tmp, sender, None, args.quelmo, [], paths["random"], late=True)
        check_run("cmake build: quelmo started after the first SYN", run_, made["random"])
        syns = re.findall(r" s syn ", run_.file("sender.trace").decode("latin-1"))
        check("cmake build: quelmo started late: %d SYN sent" % len(syns), len(syns) >= 2)

        # As one command line builds it, from what pkg-config says.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
        env.pop("PKG_CONFIG_LIBDIR", None)
        pc = run(["pkg-config", "--cflags", "--libs", "drel"], env=env).split()
        exe = os.path.join(tmp, "sender-pc")
        run([args.cc, "-std=c11"] + STRICT + flags + [os.path.join(args.example, "sender.c"),
            "-o", exe] + pc)
        check_transfers("pkg-config build", exe, dict(os.environ, LD_LIBRARY_PATH=lib),
                        receivers, ["random"], made, paths, tmp)
    pkgtest.finish("example sender")


if __name__ == "__main__":
    main()
