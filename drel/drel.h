// SPDX-License-Identifier: MIT
// The drel packet layer: wire format, trace log, UDP endpoint and packet exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

// ---- wire format -------------------------------------------------------

constexpr std::uint32_t DAT = 1;
constexpr std::uint32_t ACK = 2;
constexpr std::uint32_t SYN = 3;
constexpr std::uint32_t FIN = 4;
constexpr std::uint32_t RST = 5;

constexpr int DREL_HEADER = 12;        // type, win, seq: three 32-bit words
constexpr int DREL_MAX_DATA = 1024;    // largest payload the format allows
constexpr int DREL_MAX_PACKET = DREL_HEADER + DREL_MAX_DATA;

// One datagram. Header words are kept in network byte order, exactly as they
// travel; use drel_get32/drel_put32 rather than the fields when decoding a
// byte buffer that may not be aligned.
struct drel_packet {
    std::uint32_t type;
    std::uint32_t win;
    std::uint32_t seq;
    unsigned char data[DREL_MAX_DATA];
};
static_assert(offsetof(drel_packet, type) == 0);
static_assert(offsetof(drel_packet, win) == 4);
static_assert(offsetof(drel_packet, seq) == 8);
static_assert(offsetof(drel_packet, data) == DREL_HEADER);
static_assert(sizeof(drel_packet) == DREL_MAX_PACKET);

// Header word at byte offset off of buf, in host order.
std::uint32_t drel_get32(const void *buf, int off);
// Store a host-order word at byte offset off of buf, in network order.
void drel_put32(void *buf, int off, std::uint32_t v);
// "dat", "ack", "syn", "fin", "rst", or "???" for any other code.
const char *drel_type_name(std::uint32_t type);

// ---- trace log ---------------------------------------------------------

// Origin of the trace clock: zero until the first trace line sets it.
extern struct timeval start;

// Seconds since the first call; the first call returns exactly 0.
double now();
// One trace line for a packet: dir is 's', 'r' or 'l'; len is printed as given.
void dump(int dir, const void *pkt, int len);

// ---- endpoint and packet exchange --------------------------------------

// Dotted quad or host name to an IPv4 address in network order; 0 when a
// name does not resolve. Text that starts with a digit goes to inet_addr.
std::uint32_t hostname_to_ipaddr(const char *name);
// A UDP socket bound to local_port and connected to addr:port; -1 when
// binding or connecting fails (already reported).
int udp_open(std::uint32_t addr, int port, int local_port, int nonblocking);
void nonblock(int fd);
// Build, trace and send one packet; returns the bytes sent, or -1 (nothing
// sent or traced) for a payload the format cannot carry.
int sendpkt(int fd, std::uint32_t type, std::uint32_t win, std::uint32_t seq,
            const void *data, int len);
// Read one datagram into buf (size bytes). Returns its real length, which
// exceeds size when the datagram was cut; 0 for an empty one; -1 on error.
int readpkt(int fd, void *buf, int size);
// readpkt with a time limit; buf holds DREL_MAX_PACKET bytes. -1 when the
// limit runs out or the wait fails.
int readWithTimer(int fd, void *buf, int ms);
// Report a protocol error, send an RST and exit with status 0.
[[noreturn]] void reset(int fd);
[[noreturn]] void adios(const char *msg);
