# SPDX-License-Identifier: MIT
"""UDP ports for programs that must be told their port before they start.

A port the kernel hands out for a bind to port 0 and takes back is free
only until the next bind to port 0 anywhere on the machine: with tests in
parallel, another test's socket took such a port from under a sender about
to bind it. So the ports come from below the kernel's ephemeral range, which
bind(0) never touches, and a registry shared by every test process (locked
while it is read and written) hands each out once until its program has had
time to bind it.
"""

import fcntl
import os
import random
import tempfile
import time

import udp_table

# How long a port stays promised to the test that took it: the program it
# names binds within seconds; after that, the kernel's table guards it.
HOLD_S = 120.0
# The tests hand out this many ports: those just below the span of the same
# size that drel-check keeps for itself, right under the ephemeral range.
SPAN = 8192


def _range():
    """[low, high) of the ports the tests hand out."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    high = max(1024 + SPAN, ephemeral - SPAN)
    return high - SPAN, high


def _registry():
    folder = os.path.join(tempfile.gettempdir(), "drel-test-ports-%d" % os.getuid())
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return os.path.join(folder, "taken")


def free_ports(n):
    """n distinct UDP ports, free now and promised to no other test."""
    low, high = _range()
    path = _registry()
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        now = time.time()
        f.seek(0)
        taken = {}
        for line in f:
            port, _, when = line.partition(" ")
            try:
                if now - float(when) < HOLD_S:
                    taken[int(port)] = float(when)
            except ValueError:
                pass  # a line cut short by a killed test
        out = []
        candidates = list(range(low, high))
        random.shuffle(candidates)
        for port in candidates:
            if len(out) == n:
                break
            if port not in taken and not udp_table.port_bound(port):
                out.append(port)
        if len(out) < n:
            raise RuntimeError("no %d free UDP ports in %d-%d" % (n, low, high - 1))
        for port in out:
            taken[port] = now
        f.seek(0)
        f.truncate()
        f.writelines("%d %.3f\n" % kv for kv in taken.items())
        f.flush()
    return out


def free_port():
    return free_ports(1)[0]
