# SPDX-License-Identifier: MIT
"""Local UDP sockets as the kernel's table shows them.

Tests wait on this table for a program to bind its port, instead of probing
it: a datagram of their own would change a receiver's trace, and a bind of
their own could take the port from under the program about to bind it.
"""

TABLE = "/proc/net/udp"


def _rows():
    """(local, remote) of every IPv4 UDP socket, as 'HEXADDR:HEXPORT'."""
    try:
        with open(TABLE) as f:
            next(f, None)
            for line in f:
                fields = line.split()
                if len(fields) > 2:
                    yield fields[1], fields[2]
    except OSError:
        return


def port_bound(port):
    """True when some socket is bound to this local UDP port."""
    want = ":%04X" % port
    return any(local.endswith(want) for local, _ in _rows())


def port_connected_to(peer_port):
    """The local port of the socket connected to 127.0.0.1:peer_port, or 0."""
    want = "0100007F:%04X" % peer_port
    for local, remote in _rows():
        if remote == want:
            return int(local.split(":")[1], 16)
    return 0
