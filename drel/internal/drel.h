// SPDX-License-Identifier: MIT
// The packet layer under the names the receivers' code and its tests use:
// sendpkt, readpkt, readWithTimer, DAT to RST, the clock origin start and
// the rest. Never installed: the installed <drel/drel.h> names everything
// drel_ or DREL_, so that a program including it keeps names like start,
// reset and ACK for itself. Each name here is the library's own function or
// value under another name: nothing behaves differently.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include <drel/drel.h>

// The origin of the trace clock: zero until the first trace line sets it.
// Hidden from programs that load libdrel.so, and from any shared library
// that libdrel.a goes into: only the library reads or sets it, and the tests
// that restart the clock.
extern __attribute__((visibility("hidden"))) struct timeval drel_clock_origin;
inline struct timeval &start = drel_clock_origin;

constexpr drel_type DAT = DREL_DAT;
constexpr drel_type ACK = DREL_ACK;
constexpr drel_type SYN = DREL_SYN;
constexpr drel_type FIN = DREL_FIN;
constexpr drel_type RST = DREL_RST;

inline double now()
{
    return drel_now();
}

inline void dump(int dir, const void *pkt, int len)
{
    drel_dump(dir, pkt, len);
}

inline std::uint32_t hostname_to_ipaddr(const char *name)
{
    return drel_hostname_to_ipaddr(name);
}

inline int udp_open(std::uint32_t addr, int port, int local_port, int nonblocking)
{
    return drel_udp_open(addr, port, local_port, nonblocking);
}

inline void nonblock(int fd)
{
    drel_nonblock(fd);
}

inline int sendpkt(int fd, std::uint32_t type, std::uint32_t win, std::uint32_t seq,
                   const void *data, int len)
{
    return drel_sendpkt(fd, type, win, seq, data, len);
}

inline int readpkt(int fd, void *buf, int size)
{
    return drel_readpkt(fd, buf, size);
}

inline int readWithTimer(int fd, void *buf, int ms)
{
    return drel_read_with_timer(fd, buf, ms);
}

[[noreturn]] inline void reset(int fd)
{
    drel_reset(fd);
}

[[noreturn]] inline void adios(const char *msg)
{
    drel_adios(msg);
}
