// SPDX-License-Identifier: MIT
#include "internal/drel.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// ==== wire format =======================================================

std::uint32_t drel_get32(const void *buf, int off)
{
    std::uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(buf) + off, sizeof v);
    return ntohl(v);
}

void drel_put32(void *buf, int off, std::uint32_t v)
{
    v = htonl(v);
    std::memcpy(static_cast<unsigned char *>(buf) + off, &v, sizeof v);
}

const char *drel_type_name(std::uint32_t type)
{
    static const char *const names[] = {"???", "dat", "ack", "syn", "fin", "rst"};
    return type <= DREL_RST ? names[type] : names[0];
}

// ==== trace log =========================================================

struct timeval drel_clock_origin;
int drel_tracing = 1;
int drel_trace_error = 0;

double drel_now()
{
    struct timeval t;
    if (drel_clock_origin.tv_sec == 0) {
        gettimeofday(&drel_clock_origin, nullptr);
        t = drel_clock_origin;
    } else {
        gettimeofday(&t, nullptr);
    }
    long sec = static_cast<long>(t.tv_sec - drel_clock_origin.tv_sec);
    long usec = static_cast<long>(t.tv_usec - drel_clock_origin.tv_usec);
    return static_cast<double>(sec) + static_cast<double>(usec) * 0.000001;
}

// The one place that knows the trace line's format.
int drel_format_trace(char *buf, size_t size, double t, int dir, const void *pkt, int len)
{
    return std::snprintf(buf, size, "% 3.04f %c %s seq %u win %u len %d", t, dir,
                         drel_type_name(drel_get32(pkt, 0)), drel_get32(pkt, 8),
                         drel_get32(pkt, 4), len);
}

void drel_dump(int dir, const void *pkt, int len)
{
    if (!drel_tracing)
        return;
    // The header is decoded before the clock is read: the first line starts it.
    unsigned char head[DREL_HEADER];
    std::memcpy(head, pkt, sizeof head);
    double t = drel_now();
    // Room for any double the clock can give, so no line is ever cut.
    char line[512];
    drel_format_trace(line, sizeof line, t, dir, head, len);
    std::printf("%s\n", line);
    if (std::fflush(stdout) != 0 && drel_trace_error == 0)
        drel_trace_error = errno != 0 ? errno : EIO;
}

// ==== reading a trace line ==============================================

// A cursor over one line; every reader moves it on success only.
struct drel_cursor {
    const char *p;
    const char *end;
};

static bool drel_take(drel_cursor *c, const char *word)
{
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(c->end - c->p) < n || std::memcmp(c->p, word, n) != 0)
        return false;
    c->p += n;
    return true;
}

static bool drel_is_digit(char ch)
{
    return ch >= '0' && ch <= '9';
}

// Decimal digits as printf writes them: "0", or no leading zero; at most
// max_digits of them, so that the value cannot overflow.
static bool drel_take_digits(drel_cursor *c, int max_digits, std::uint64_t *value)
{
    const char *q = c->p;
    std::uint64_t v = 0;
    int n = 0;
    while (q < c->end && drel_is_digit(*q)) {
        if (++n > max_digits)
            return false;
        v = v * 10 + static_cast<std::uint64_t>(*q - '0');
        ++q;
    }
    if (n == 0 || (n > 1 && *c->p == '0'))
        return false;
    c->p = q;
    *value = v;
    return true;
}

// %u of a 32-bit word.
static bool drel_take_u32(drel_cursor *c, std::uint32_t *value)
{
    std::uint64_t v = 0;
    if (!drel_take_digits(c, 10, &v) || v > 0xffffffffULL)
        return false;
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// %d of a 32-bit int; printf never writes "-0".
static bool drel_take_i32(drel_cursor *c, std::int32_t *value)
{
    drel_cursor t = *c;
    bool negative = drel_take(&t, "-");
    std::uint64_t v = 0;
    if (!drel_take_digits(&t, 10, &v))
        return false;
    if (negative ? (v == 0 || v > 2147483648ULL) : v > 2147483647ULL)
        return false;
    *value = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(v)
                                                : static_cast<std::int64_t>(v));
    *c = t;
    return true;
}

// "% 3.04f": a blank or a minus sign, the whole seconds, a point and exactly
// four decimals. A time that rounds to zero may carry a minus sign ("-0.0000"),
// printf's way with a clock a moment before the first line: it reads as 0.
static bool drel_take_time(drel_cursor *c, std::int64_t *ticks)
{
    drel_cursor t = *c;
    bool negative = drel_take(&t, "-");
    if (!negative && !drel_take(&t, " "))
        return false;
    std::uint64_t whole = 0;
    if (!drel_take_digits(&t, 14, &whole) || !drel_take(&t, ".") || t.end - t.p < 4)
        return false;
    std::int64_t v = static_cast<std::int64_t>(whole);
    for (int i = 0; i < 4; ++i) {
        if (!drel_is_digit(t.p[i]))
            return false;
        v = v * 10 + (t.p[i] - '0');
    }
    t.p += 4;
    *ticks = negative ? -v : v;
    *c = t;
    return true;
}

int drel_parse_trace(const char *text, size_t n, drel_trace_line *out)
{
    std::memset(out, 0, sizeof *out);
    drel_cursor c{text, text + n};
    drel_trace_line r;
    std::memset(&r, 0, sizeof r);
    if (drel_take(&c, "consume: ")) {
        if (!drel_take_i32(&c, &r.len) || !drel_take(&c, " bytes") || c.p != c.end)
            return DREL_TRACE_NONE;
        *out = r;
        return DREL_TRACE_CONSUME;
    }
    if (!drel_take_time(&c, &r.ticks) || !drel_take(&c, " "))
        return DREL_TRACE_NONE;
    if (c.p == c.end || (*c.p != 's' && *c.p != 'r' && *c.p != 'l'))
        return DREL_TRACE_NONE;
    r.dir = *c.p++;
    if (!drel_take(&c, " "))
        return DREL_TRACE_NONE;
    bool named = false;
    for (std::uint32_t t = 0; t <= DREL_RST && !named; ++t) {
        named = drel_take(&c, drel_type_name(t));
        r.type = t;
    }
    if (!named || !drel_take(&c, " seq ") || !drel_take_u32(&c, &r.seq) || !drel_take(&c, " win ") ||
        !drel_take_u32(&c, &r.win) || !drel_take(&c, " len ") || !drel_take_i32(&c, &r.len) ||
        c.p != c.end)
        return DREL_TRACE_NONE;
    *out = r;
    return DREL_TRACE_PACKET;
}

// ==== endpoint ==========================================================

// A descriptor among 0, 1 and 2 that the process was started without would
// go to the next file opened: outputFile or a socket would then take the
// trace or the diagnostics. /dev/null fills each gap, open in the other
// direction, so that using it still fails as on a closed descriptor (EBADF):
// output with nowhere to go is lost, and a tool that checks its output can
// still say so.
int drel_fill_std_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: fd itself, as those below it are open.
        if (open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
            return -1;
    }
    return 0;
}

std::uint32_t drel_hostname_to_ipaddr(const char *name)
{
    if (std::isdigit(static_cast<unsigned char>(name[0])))
        return inet_addr(name);
    struct hostent *h = gethostbyname(name);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr)
        return 0;
    std::uint32_t addr;
    std::memcpy(&addr, h->h_addr_list[0], sizeof addr);
    return addr;
}

static sockaddr_in drel_sockaddr(std::uint32_t addr, int port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port & 0xffff));
    sa.sin_addr.s_addr = addr;
    return sa;
}

// Ask for a socket buffer, falling back to a smaller size; only reported
// when both are refused, since the platform's own size still works.
static void drel_bufsize(int fd, int opt, int want, int fallback, const char *label)
{
    if (setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want) == 0)
        return;
    if (setsockopt(fd, SOL_SOCKET, opt, &fallback, sizeof fallback) == 0)
        return;
    std::perror(label);
}

int drel_udp_open(std::uint32_t addr, int port, int local_port, int nonblocking)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    if (nonblocking)
        drel_nonblock(fd);
    sockaddr_in local = drel_sockaddr(INADDR_ANY, local_port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        std::perror("bind");
        return -1;
    }
    sockaddr_in peer = drel_sockaddr(addr, port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0) {
        std::perror("connect");
        return -1;
    }
    drel_bufsize(fd, SO_SNDBUF, 81920, 49152, "SO_SNDBUF");
    drel_bufsize(fd, SO_RCVBUF, 81920, 32768, "SO_RCVBUF");
    return fd;
}

void drel_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        std::perror("fcntl: F_SETFL");
        std::exit(1);
    }
}

// ==== packet exchange ===================================================

int drel_sendpkt(int fd, std::uint32_t type, std::uint32_t win, std::uint32_t seq,
                 const void *data, int len)
{
    // A payload the format cannot carry is refused whole, never cut.
    if (len < 0 || len > DREL_MAX_DATA || (len > 0 && data == nullptr))
        return -1;
    drel_packet frame;
    drel_put32(&frame, 0, type);
    drel_put32(&frame, 4, win);
    drel_put32(&frame, 8, seq);
    if (len > 0)
        std::memcpy(frame.data, data, static_cast<std::size_t>(len));
    drel_dump('s', &frame, len + DREL_HEADER);
    ssize_t n = send(fd, &frame, static_cast<std::size_t>(len + DREL_HEADER), 0);
    if (n < 0) {
        std::perror("write");
        std::exit(1);
    }
    return static_cast<int>(n);
}

int drel_readpkt(int fd, void *buf, int size)
{
    // MSG_TRUNC makes the result the datagram's real length, so a caller can
    // tell a datagram that did not fit from one that did.
    ssize_t n = recv(fd, buf, static_cast<std::size_t>(size), MSG_TRUNC);
    if (n > 0)
        drel_dump('r', buf, static_cast<int>(n));
    return static_cast<int>(n);
}

int drel_read_with_timer(int fd, void *buf, int ms)
{
    // A negative limit is refused like select refuses it, not waited on forever.
    if (ms < 0)
        return -1;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return -1;
    return drel_readpkt(fd, buf, DREL_MAX_PACKET);
}

void drel_reset(int fd)
{
    std::fprintf(stderr, "protocol error encountered... resetting connection\n");
    drel_sendpkt(fd, DREL_RST, 0, 0, nullptr, 0);
    std::exit(0);
}

void drel_adios(const char *msg)
{
    std::fprintf(stderr, "%s... aborting\n", msg);
    std::abort();
}
