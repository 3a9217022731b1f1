// SPDX-License-Identifier: MIT
// The drel packet layer: wire format, trace log, UDP endpoint and packet
// exchange. The receivers are built on it, and so can a sender be: it then
// sends, reads and traces packets exactly as they do.
//
// The header is C11 and C++: every declaration here reads the same in both
// languages and has C linkage. Every name it declares, and every symbol
// libdrel exports, begins with drel_ or DREL_: the program that includes it
// keeps every other name for itself.
#ifndef DREL_DREL_H
#define DREL_DREL_H

#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#endif

/* What the shared library exports: it is built with every other symbol
 * hidden, so each declaration below carries DREL_API. */
#define DREL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define DREL_NORETURN [[noreturn]]
#define DREL_STATIC_ASSERT(e, m) static_assert(e, m)
#define DREL_CONSTEXPR constexpr
extern "C" {
#else
#define DREL_NORETURN _Noreturn
#define DREL_STATIC_ASSERT(e, m) _Static_assert(e, m)
#define DREL_CONSTEXPR
#endif

/* ---- wire format ------------------------------------------------------- */

/* Packet type codes, the header's first word. */
enum drel_type { DREL_DAT = 1, DREL_ACK = 2, DREL_SYN = 3, DREL_FIN = 4, DREL_RST = 5 };

enum drel_size {
    DREL_HEADER = 12,       /* type, win, seq: three 32-bit words */
    DREL_MAX_DATA = 1024,   /* largest payload the format allows */
    DREL_MAX_PACKET = 1036  /* header and largest payload */
};

/* One datagram. Header words are kept in network byte order, exactly as they
 * travel; use drel_get32/drel_put32 rather than the fields when decoding a
 * byte buffer that may not be aligned. */
typedef struct drel_packet {
    uint32_t type;
    uint32_t win;
    uint32_t seq;
    unsigned char data[DREL_MAX_DATA];
} drel_packet;
DREL_STATIC_ASSERT(offsetof(drel_packet, type) == 0, "type is the first word");
DREL_STATIC_ASSERT(offsetof(drel_packet, win) == 4, "win is the second word");
DREL_STATIC_ASSERT(offsetof(drel_packet, seq) == 8, "seq is the third word");
DREL_STATIC_ASSERT(offsetof(drel_packet, data) == DREL_HEADER, "the payload follows the header");
DREL_STATIC_ASSERT(sizeof(drel_packet) == DREL_MAX_PACKET, "no padding anywhere");

/* The header word at byte offset off of buf, converted to host order. */
DREL_API uint32_t drel_get32(const void *buf, int off);
/* Stores v at byte offset off of buf, in network order. */
DREL_API void drel_put32(void *buf, int off, uint32_t v);
/* "dat", "ack", "syn", "fin", "rst", or "???" for any other code. */
DREL_API const char *drel_type_name(uint32_t type);

/* Signed distance from b to a, modulo 2^32: sequence numbers wrap, and this
 * is their one order (a comes after b when it is above 0). */
static DREL_CONSTEXPR inline int32_t drel_seq_diff(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b);
}

/* ---- trace log --------------------------------------------------------- */

/* 1 when the program starts. Set it to 0 and drel_dump writes nothing, so
 * that drel_sendpkt, drel_readpkt and drel_read_with_timer send and read
 * without a trace line. */
extern DREL_API int drel_tracing;
/* 0 while every trace line reached standard output; otherwise the errno of
 * the first one that did not. A trace that cannot be written never stops the
 * program: this is for a caller that wants to say so when it ends. */
extern DREL_API int drel_trace_error;

/* Seconds since the first call; the first call returns exactly 0. The first
 * trace line makes that call, so the trace's times count from that line. */
DREL_API double drel_now(void);
/* Formats the trace line of the packet whose header is at pkt, without its
 * newline, into buf (size bytes): "% 3.04f %c %s seq %u win %u len %d" with
 * the time t, the direction dir, the type's name, seq, win and len as given.
 * Returns what snprintf returns: the line's length, which is size or more
 * when it was cut. */
DREL_API int drel_format_trace(char *buf, size_t size, double t, int dir, const void *pkt, int len);
/* What drel_parse_trace made of one line of a trace. */
enum drel_trace_kind {
    DREL_TRACE_NONE = 0,    /* neither kind of line */
    DREL_TRACE_PACKET = 1,  /* a trace line, as drel_format_trace writes it */
    DREL_TRACE_CONSUME = 2  /* "consume: %d bytes", a segment written to outputFile */
};

/* A trace line's time stamp has four decimals: ticks of 1/10000 s hold it
 * exactly. A plain number, so that it mixes with floating point in C++ too. */
#define DREL_TICKS_PER_SECOND 10000

/* One line of a trace, as drel_parse_trace reads it. */
typedef struct drel_trace_line {
    int64_t ticks;  /* the time stamp in ticks (a packet line) */
    uint32_t type;  /* DREL_DAT to DREL_RST, or 0 for "???" (the code itself is not traced) */
    uint32_t seq;
    uint32_t win;
    int32_t len;    /* the length printed, or the consume line's byte count */
    int dir;        /* 's', 'r' or 'l'; 0 for a consume line */
} drel_trace_line;

/* Reads one line of a trace, the n bytes at text without their newline:
 * a packet line exactly as drel_format_trace writes it, or a consume line
 * exactly as the receivers write it. Anything else, a trailing blank or
 * carriage return, a NUL byte, a direction other than s, r and l, or a time
 * of more than 14 whole digits included, is neither. The limit keeps every
 * difference of two time stamps within 64 bits; no clock of a real run comes
 * near it. Returns the line's drel_trace_kind and fills *out (all zero for
 * DREL_TRACE_NONE). */
DREL_API int drel_parse_trace(const char *text, size_t n, drel_trace_line *out);
/* Writes one trace line on standard output and flushes it: dir is 's'
 * (sent), 'r' (read) or 'l' (withheld); len is printed as given. Writes
 * nothing while drel_tracing is 0. */
DREL_API void drel_dump(int dir, const void *pkt, int len);

/* ---- endpoint and packet exchange --------------------------------------- */

/* Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
 * the next file or socket opened cannot take the place of standard output
 * or standard error (a trace written into it would corrupt it). Each is
 * opened in the other direction (0 for writing, 1 and 2 for reading), so
 * that using it fails with EBADF as before. Call it before opening
 * anything. Returns 0, or -1 when a gap cannot be filled. */
DREL_API int drel_fill_std_descriptors(void);

/* A dotted quad or a host name to an IPv4 address in network order. Text
 * that starts with a digit goes to inet_addr (INADDR_NONE when it is not an
 * address); a name that does not resolve to IPv4 gives 0. */
DREL_API uint32_t drel_hostname_to_ipaddr(const char *name);
/* A UDP socket bound to local_port on every local address and connected to
 * addr:port (ports modulo 65536), non-blocking when nonblocking is not 0. It
 * asks for socket buffers of 81920 bytes, then 49152 to send and 32768 to
 * receive; when both are refused it reports that and goes on. Returns the
 * descriptor, or -1 when binding or connecting fails (reported with perror).
 * Exits with status 1 when no socket can be created. */
DREL_API int drel_udp_open(uint32_t addr, int port, int local_port, int nonblocking);
/* Puts fd in non-blocking mode; exits with status 1 when that fails. */
DREL_API void drel_nonblock(int fd);
/* Builds the packet (type, win, seq, len bytes of data), traces it with 's'
 * and sends it on fd. Returns the bytes sent; -1, with nothing sent or
 * traced, for a payload the format cannot carry (len below 0 or above
 * DREL_MAX_DATA, or data NULL with len above 0). Exits with status 1 when
 * the send fails. */
DREL_API int drel_sendpkt(int fd, uint32_t type, uint32_t win, uint32_t seq, const void *data,
                          int len);
/* Reads one datagram from fd into buf (size bytes) and traces it with 'r'.
 * Returns its real length, which exceeds size when the datagram was cut; 0
 * for an empty one (not traced); -1 on error. */
DREL_API int drel_readpkt(int fd, void *buf, int size);
/* drel_readpkt after waiting at most ms milliseconds for a datagram; buf
 * holds DREL_MAX_PACKET bytes. Returns -1 when the limit runs out, ms is
 * below 0 or the wait fails. */
DREL_API int drel_read_with_timer(int fd, void *buf, int ms);
/* Reports a protocol error on standard error, sends an RST on fd and exits
 * with status 0. */
DREL_NORETURN DREL_API void drel_reset(int fd);
/* Writes msg and "... aborting" on standard error and aborts the process. */
DREL_NORETURN DREL_API void drel_adios(const char *msg);

#ifdef __cplusplus
}
#endif

#endif
