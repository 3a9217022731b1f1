// SPDX-License-Identifier: MIT
// drel-send: moves one file through a drel receiver (quelmo, brisko, olvek).
//
// The sender's side of the protocol: a SYN until it is acknowledged, the
// file's data segments in order within the receiver's advertised window, a
// FIN once everything is acknowledged. Every packet goes through the same
// packet layer as the receivers, so both ends trace in one format.
#include "drel.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// ==== limits and exit statuses ==========================================

constexpr int SEND_EXIT_FAILURE = 1;  // file or system error
constexpr int SEND_EXIT_RESET = 2;    // the receiver sent an RST
constexpr int SEND_EXIT_GAVE_UP = 3;  // no progress for the give-up time
constexpr int SEND_EXIT_USAGE = 64;   // bad command line; nothing was sent

// The file is read into a ring of this many segments; it bounds the largest
// window, and 256 is also the receivers' reorder buffer, so segments in flight
// never share a receiver slot.
constexpr int SEND_RING = 256;
static_assert(SEND_RING * DREL_MAX_DATA <= 256 * 1024, "the ring is a static buffer");

// Congestion window, in segments. Loopback does not lose datagrams by itself,
// but a receiver's socket buffer holds fewer full-size datagrams (about 70)
// than its window admits (129), so a sender that keeps a whole window out
// overflows it again and again. The congestion window starts below that,
// halves at each overflow, and stays under a ceiling of 3/4 of the flight
// that overflowed, which rises slowly again in case the overflow was a
// passing stall of the receiver.
constexpr std::uint32_t SEND_INITIAL_CWND = 32;
constexpr std::uint32_t SEND_INITIAL_SSTHRESH = 64;
constexpr std::uint32_t SEND_MIN_CWND = 8;
constexpr std::uint32_t SEND_CEILING_WINDOWS = 8;  // windows acknowledged per ceiling step
constexpr int SEND_DUPACKS = 3;  // repeated acknowledgements that mean a hole

constexpr std::uint64_t SEND_UNKNOWN = UINT64_MAX;  // segment count before EOF

// ==== command line ======================================================

struct send_options {
    const char *address;
    std::uint32_t addr;     // network order
    int port;               // receiver's port
    int local_port;         // ours: the port the receiver was told
    const char *path;
    int size = 1012;        // payload bytes per segment
    int window = 128;       // most segments in flight
    int timer_ms = 100;     // retransmission timer
    std::uint32_t isn = 0;  // first SYN's sequence number
    bool isn_given = false;
    int giveup_s = 10;
    bool quiet = false;
};

static const char send_usage[] =
    "usage: drel-send [options] receiver_address receiver_port local_port file\n"
    "\n"
    "Sends file through a drel receiver (quelmo, brisko or olvek) listening on\n"
    "receiver_address:receiver_port. The receiver must have been started with this\n"
    "machine's address and local_port as its sender's address and port: it answers\n"
    "nothing else.\n"
    "\n"
    "options:\n"
    "  -s SIZE     payload bytes per data segment, 1 to 1024 (default 1012)\n"
    "  -w WINDOW   most data segments in flight, 1 to 256 (default 128)\n"
    "  -t MS       retransmission timer in milliseconds, 1 to 60000 (default 100)\n"
    "  -i SEQ      initial sequence number, 0 to 4294967295 (default random); a\n"
    "              repeated SYN carries one less each time, and the data starts at\n"
    "              the number the receiver acknowledges\n"
    "  -g SECONDS  give up after this long without progress, 1 to 86400 (default 10)\n"
    "  -q          quiet: no trace lines on standard output\n"
    "  -h          print this text and exit\n"
    "\n"
    "Every packet sent (s) and read (r) is traced on standard output in the\n"
    "receivers' format. On success one summary line goes to standard error:\n"
    "bytes, data segments, retransmitted data segments, seconds and goodput.\n"
    "\n"
    "exit status: 0 delivered and closed, 1 file or system error, 2 reset by the\n"
    "receiver, 3 gave up without progress, 64 bad command line\n";

[[noreturn]] __attribute__((format(printf, 1, 2))) static void send_usage_error(const char *fmt,
                                                                               ...)
{
    std::fputs("drel-send: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputs(" (drel-send -h for help)\n", stderr);
    std::exit(SEND_EXIT_USAGE);
}

// Plain decimal digits only, within lo..hi: "12x", "-1", " 5" and "" are refused.
static bool send_parse_number(const char *text, std::uint64_t lo, std::uint64_t hi,
                              std::uint64_t *out)
{
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

static std::uint64_t send_option_value(int opt, const char *text, std::uint64_t lo,
                                       std::uint64_t hi)
{
    std::uint64_t v = 0;
    if (!send_parse_number(text, lo, hi, &v))
        send_usage_error("bad value for -%c: '%s' (%llu to %llu)", opt, text,
                         static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
    return v;
}

static int send_port_value(const char *name, const char *text)
{
    std::uint64_t v = 0;
    if (!send_parse_number(text, 1, 65535, &v))
        send_usage_error("bad %s: '%s' (1 to 65535)", name, text);
    return static_cast<int>(v);
}

static send_options send_parse_options(int argc, char **argv)
{
    send_options o;
    opterr = 0;  // our own one-line messages
    int opt;
    while ((opt = getopt(argc, argv, ":hs:w:t:i:g:q")) != -1) {
        switch (opt) {
        case 'h':
            std::fputs(send_usage, stdout);
            std::exit(0);
        case 's':
            o.size = static_cast<int>(send_option_value(opt, optarg, 1, DREL_MAX_DATA));
            break;
        case 'w':
            o.window = static_cast<int>(send_option_value(opt, optarg, 1, SEND_RING));
            break;
        case 't':
            o.timer_ms = static_cast<int>(send_option_value(opt, optarg, 1, 60000));
            break;
        case 'i':
            o.isn = static_cast<std::uint32_t>(send_option_value(opt, optarg, 0, UINT32_MAX));
            o.isn_given = true;
            break;
        case 'g':
            o.giveup_s = static_cast<int>(send_option_value(opt, optarg, 1, 86400));
            break;
        case 'q':
            o.quiet = true;
            break;
        case ':':
            send_usage_error("option -%c needs a value", optopt);
        default:
            if (std::isprint(optopt))
                send_usage_error("unknown option -%c", optopt);
            send_usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (argc - optind != 4)
        send_usage_error("expected receiver_address receiver_port local_port file, got %d "
                         "argument%s",
                         argc - optind, argc - optind == 1 ? "" : "s");
    o.address = argv[optind];
    o.addr = hostname_to_ipaddr(o.address);
    if (o.addr == 0 || o.addr == INADDR_NONE)
        send_usage_error("bad receiver_address: '%s'", o.address);
    o.port = send_port_value("receiver_port", argv[optind + 1]);
    o.local_port = send_port_value("local_port", argv[optind + 2]);
    o.path = argv[optind + 3];
    return o;
}

// ==== clock =============================================================

static std::int64_t send_clock_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Milliseconds to wait for a packet until the earlier deadline, rounded up
// so that the deadline has passed when the wait returns empty-handed.
static int send_wait_ms(std::int64_t now, std::int64_t a, std::int64_t b)
{
    std::int64_t left = std::min(a, b) - now;
    if (left <= 0)
        return 0;
    return static_cast<int>((left + 999) / 1000);
}

// ==== file ring =========================================================

// The file is read ahead into a ring of SEND_RING segments, so memory stays
// the same whatever the file's size, and a retransmission reads no file.
// The ring holds segments from the first unacknowledged one on.
struct send_file {
    const char *path;
    int fd;
    int size;               // payload bytes per segment
    std::uint64_t loaded;   // bytes read so far
    bool eof;
    unsigned char *ring;    // SEND_RING * size bytes
};

static unsigned char send_ring_bytes[SEND_RING * DREL_MAX_DATA];

static void send_file_open(send_file *f, const char *path, int size)
{
    f->path = path;
    f->size = size;
    f->loaded = 0;
    f->eof = false;
    f->ring = send_ring_bytes;
    f->fd = open(path, O_RDONLY);
    if (f->fd < 0) {
        std::perror(path);
        std::exit(SEND_EXIT_FAILURE);
    }
}

// Segment idx into the ring if the file has it; false past the end of the
// file. Reads as far ahead as the ring has room for, keeping base (the first
// unacknowledged segment) and everything after it; idx lies below base + SEND_RING.
static bool send_file_segment(send_file *f, std::uint64_t idx, std::uint64_t base,
                              const unsigned char **data, int *len)
{
    const std::uint64_t size = static_cast<std::uint64_t>(f->size);
    const std::uint64_t ring = SEND_RING * size;
    const std::uint64_t need = (idx + 1) * size;
    const std::uint64_t limit = (base + SEND_RING) * size;
    while (f->loaded < need && !f->eof) {
        std::uint64_t off = f->loaded % ring;
        std::uint64_t want = std::min(limit - f->loaded, ring - off);
        ssize_t n = read(f->fd, f->ring + off, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::perror(f->path);
            std::exit(SEND_EXIT_FAILURE);
        }
        if (n == 0)
            f->eof = true;
        f->loaded += static_cast<std::uint64_t>(n);
    }
    const std::uint64_t first = idx * size;
    if (f->loaded <= first)
        return false;
    *data = f->ring + (idx % SEND_RING) * size;
    *len = static_cast<int>(std::min(size, f->loaded - first));
    return true;
}

// ==== packets ===========================================================

struct send_conn {
    int sock;
    bool trace;
    std::int64_t timer_us;
    std::int64_t giveup_us;
    int giveup_s;

    std::uint32_t seq0;       // sequence number of segment 0: the acknowledged SYN's
    std::uint64_t base;       // first unacknowledged segment
    std::uint64_t next;       // next segment to send
    std::uint64_t high;       // one past the highest segment ever sent
    std::uint64_t end;        // segment count, SEND_UNKNOWN until the file's end is read
    std::uint32_t window;     // -w
    std::uint32_t rwnd;       // the receiver's last advertised window
    std::uint32_t cwnd;       // congestion window
    std::uint32_t cwnd_acked; // segments acknowledged toward the next cwnd step
    std::uint32_t ssthresh;
    std::uint32_t ceiling;    // cwnd's bound, learnt from overflows
    std::uint32_t ceiling_acked; // segments acknowledged toward the next ceiling step
    int dupacks;
    std::uint64_t recover;    // repeated acks start a new recovery only from here on
    bool fast;                // holes are being resent after repeated acks
    std::uint32_t inflate;    // segments beyond cwnd while fast: one per later arrival
    std::uint32_t fast_dupacks; // repeated acks since the hole was last resent
    std::uint32_t resend_after; // ... beyond which the copy was lost: resend
    std::int64_t rto_at;      // retransmission deadline
    std::int64_t progress_at; // last time the receiver moved

    std::uint64_t retransmissions;
};

// One packet out. Traced through sendpkt; quiet mode sends the same datagram
// without its trace line, and fails the same way.
static void send_packet(const send_conn *c, std::uint32_t type, std::uint32_t seq,
                        const unsigned char *data, int len)
{
    if (c->trace) {
        sendpkt(c->sock, type, 0, seq, data, len);
        return;
    }
    unsigned char hdr[DREL_HEADER];
    drel_put32(hdr, 0, type);
    drel_put32(hdr, 4, 0);
    drel_put32(hdr, 8, seq);
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<unsigned char *>(data),
                                        static_cast<std::size_t>(len)}};
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = len > 0 ? 2 : 1;
    if (sendmsg(c->sock, &msg, 0) < 0) {
        std::perror("write");
        std::exit(SEND_EXIT_FAILURE);
    }
}

// One datagram within ms milliseconds, or only one already queued when ms
// is 0. Its length, or -1 when there is none.
static int send_receive(const send_conn *c, unsigned char *buf, int ms)
{
    if (c->trace)
        return readWithTimer(c->sock, buf, ms);
    if (ms > 0) {
        pollfd p = {c->sock, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return -1;
    }
    return static_cast<int>(recv(c->sock, buf, DREL_MAX_PACKET, MSG_TRUNC | MSG_DONTWAIT));
}

// True for an ACK, with its seq and window; an RST ends the transfer.
static bool send_decode_ack(const unsigned char *buf, int n, std::uint32_t *seq,
                            std::uint32_t *win)
{
    if (n < DREL_HEADER)
        return false;
    std::uint32_t type = drel_get32(buf, 0);
    if (type == RST) {
        std::fprintf(stderr, "drel-send: connection reset by receiver\n");
        std::exit(SEND_EXIT_RESET);
    }
    if (type != ACK)
        return false;
    *seq = drel_get32(buf, 8);
    *win = drel_get32(buf, 4);
    return true;
}

// Clears an error that an earlier datagram left on the socket (a receiver
// not yet listening answers with "port unreachable"), so that the next send
// does not fail on it.
static void send_clear_error(int sock)
{
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
}

// ==== progress ==========================================================

static void send_check_progress(const send_conn *c, std::int64_t now, bool opened)
{
    if (now - c->progress_at < c->giveup_us)
        return;
    if (!opened)
        std::fprintf(stderr, "drel-send: gave up after %d s without progress; "
                             "the SYN was never acknowledged\n", c->giveup_s);
    else
        std::fprintf(stderr, "drel-send: gave up after %d s without progress; "
                             "last acknowledged seq %u\n", c->giveup_s,
                     c->seq0 + static_cast<std::uint32_t>(c->base));
    std::exit(SEND_EXIT_GAVE_UP);
}

// ==== opening ===========================================================

// SYNs on the timer until one is acknowledged. Each repetition carries the
// number below the previous one: a late copy of an earlier SYN then lies
// below the receiver's window, where it is never taken for a data segment
// (a SYN at the expected number would be delivered as an empty one). The
// number acknowledged is the one the data starts at.
static void send_open(send_conn *c, std::uint32_t isn)
{
    alignas(drel_packet) unsigned char buf[DREL_MAX_PACKET];
    std::uint32_t sent = 0;
    std::int64_t due = 0;
    for (;;) {
        std::int64_t now = send_clock_us();
        send_check_progress(c, now, false);
        if (now >= due) {
            send_clear_error(c->sock);
            send_packet(c, SYN, isn - sent, nullptr, 0);
            sent++;
            due = now + c->timer_us;
        }
        int n = send_receive(c, buf, send_wait_ms(now, due, c->progress_at + c->giveup_us));
        std::uint32_t seq, win;
        if (n < 0 || !send_decode_ack(buf, n, &seq, &win))
            continue;
        if (isn - seq < sent) {  // the number of one of our SYNs
            c->seq0 = seq;
            c->rwnd = win;
            c->progress_at = send_clock_us();
            return;
        }
    }
}

// ==== data ==============================================================

static std::uint32_t send_seq(const send_conn *c, std::uint64_t idx)
{
    return c->seq0 + static_cast<std::uint32_t>(idx);
}

static void send_segment(send_conn *c, send_file *f, std::uint64_t idx)
{
    const unsigned char *data = nullptr;
    int len = 0;
    send_file_segment(f, idx, c->base, &data, &len);
    send_packet(c, DAT, send_seq(c, idx), data, len);
    if (idx < c->high)
        c->retransmissions++;
    else
        c->high = idx + 1;
}

// Sends what the windows allow: the receiver admits seq from its
// acknowledged number to that number plus its window, inclusive.
static void send_fill(send_conn *c, send_file *f)
{
    const std::uint32_t limit = std::min(c->window, c->cwnd + c->inflate);
    while (c->next < c->end) {
        std::uint64_t flight = c->next - c->base;
        if (flight >= limit || flight > c->rwnd)
            break;
        const unsigned char *data = nullptr;
        int len = 0;
        if (!send_file_segment(f, c->next, c->base, &data, &len)) {
            c->end = c->next;
            break;
        }
        if (c->next == c->base)  // nothing was outstanding: the timer starts now
            c->rto_at = send_clock_us() + c->timer_us;
        send_segment(c, f, c->next);
        c->next++;
    }
}

// ---- loss recovery -----------------------------------------------------
//
// Repeated acknowledgements mean a hole: the receiver holds later segments
// and still wants the same one. The hole is resent at once (the timer would
// cost a whole -t) and the congestion window halves, since on loopback a hole
// means that the receiver's socket buffer overflowed (or that a shrunken
// window dropped the segment, where halving does no harm). While the hole is
// being filled, each further repeated acknowledgement lets one new segment
// out, so answers keep coming even when the one for the resent hole is lost.
// The segments that were out when the copy left answer before it does, so
// only more repeated acknowledgements than those show the copy lost (say, to
// a full receiver buffer); then the hole is resent again. Resending sooner
// would repeat a copy that is still on its way.
// An acknowledgement that moves up to another hole below what was out when
// the first was found has that one resent at once, too.

static void send_resend_first(send_conn *c, send_file *f, std::int64_t now)
{
    send_segment(c, f, c->base);
    c->rto_at = now + c->timer_us;
    c->fast_dupacks = 0;
    c->resend_after = std::max(static_cast<std::uint32_t>(c->next - c->base),
                               static_cast<std::uint32_t>(SEND_DUPACKS));
}

static void send_fast_retransmit(send_conn *c, send_file *f, std::int64_t now)
{
    std::uint32_t flight = static_cast<std::uint32_t>(c->next - c->base);
    c->ssthresh = std::max(flight / 2, SEND_MIN_CWND);
    c->cwnd = c->ssthresh;
    c->ceiling = std::max(flight / 4 * 3, SEND_MIN_CWND);
    c->ceiling_acked = 0;
    c->cwnd_acked = 0;
    c->recover = c->high;
    c->fast = true;
    c->inflate = 0;
    send_resend_first(c, f, now);
}

// The timer ran out: go back to the first unacknowledged segment and send
// everything again from there as the windows allow. This recovers every
// case: lost acknowledgements, segments a shrunken window dropped, and
// segments the receiver's buffer could not hold. The congestion window is
// kept: a timeout is most often acknowledgements lost on the way back, and a
// smaller window would bring fewer answers, hence more timeouts; a buffer
// that overflows shows itself by repeated acknowledgements instead.
static void send_timeout(send_conn *c, std::int64_t now)
{
    c->recover = c->high;  // what is out now is resent: its echoes are no hole
    c->dupacks = 0;
    c->fast = false;
    c->inflate = 0;
    c->next = c->base;
    c->rto_at = now + c->timer_us;
}

static void send_grow(send_conn *c, std::uint32_t acked)
{
    c->ceiling_acked += acked;
    if (c->ceiling < c->window && c->ceiling_acked >= SEND_CEILING_WINDOWS * c->ceiling) {
        c->ceiling++;
        c->ceiling_acked = 0;
    }
    if (c->cwnd < c->ssthresh) {  // slow start: one more per segment acknowledged
        c->cwnd = std::min(c->cwnd + acked, c->ceiling);
        return;
    }
    c->cwnd_acked += acked;  // then one more per window acknowledged
    while (c->cwnd_acked >= c->cwnd) {
        c->cwnd_acked -= c->cwnd;
        c->cwnd = std::min(c->cwnd + 1, c->ceiling);
    }
}

static void send_on_ack(send_conn *c, send_file *f, std::uint32_t seq, std::uint32_t win,
                        std::int64_t now)
{
    std::int32_t d = static_cast<std::int32_t>(seq - send_seq(c, c->base));
    // An older acknowledgement, or one for segments never sent: ignored.
    if (d < 0 || static_cast<std::uint64_t>(d) > c->high - c->base)
        return;
    c->rwnd = win;
    if (d == 0) {
        if (c->high <= c->base)
            return;  // nothing out: only a window update
        if (c->fast) {
            c->inflate++;
            if (++c->fast_dupacks >= c->resend_after)
                send_resend_first(c, f, now);
        } else if (++c->dupacks == SEND_DUPACKS && c->base >= c->recover) {
            send_fast_retransmit(c, f, now);
        }
        return;
    }
    const std::uint32_t acked = static_cast<std::uint32_t>(d);
    c->base += acked;
    c->next = std::max(c->next, c->base);
    c->dupacks = 0;
    c->progress_at = now;
    c->rto_at = now + c->timer_us;
    send_grow(c, acked);
    if (!c->fast)
        return;
    if (c->base >= c->recover) {  // everything out at the hole is acknowledged
        c->inflate = 0;
        c->fast = false;
        return;
    }
    // Acknowledged up to a second hole of the same overflow: resend it.
    send_resend_first(c, f, now);
}

static void send_data(send_conn *c, send_file *f)
{
    alignas(drel_packet) unsigned char buf[DREL_MAX_PACKET];
    for (;;) {
        send_fill(c, f);
        if (c->base == c->end)
            return;
        std::int64_t now = send_clock_us();
        send_check_progress(c, now, true);
        if (now >= c->rto_at) {
            send_timeout(c, now);
            continue;
        }
        int wms = send_wait_ms(now, c->rto_at, c->progress_at + c->giveup_us);
        int n = send_receive(c, buf, wms);
        // Everything already queued is read before sending more, so the
        // window used is the receiver's latest.
        while (n >= 0) {
            std::uint32_t seq, win;
            if (send_decode_ack(buf, n, &seq, &win))
                send_on_ack(c, f, seq, win, send_clock_us());
            n = send_receive(c, buf, 0);
        }
    }
}

// ==== closing ===========================================================

// The FIN carries the next sequence number, which the receiver has
// acknowledged: any other would be a protocol error.
static void send_close(send_conn *c)
{
    alignas(drel_packet) unsigned char buf[DREL_MAX_PACKET];
    const std::uint32_t fin = send_seq(c, c->end);
    std::int64_t due = 0;
    for (;;) {
        std::int64_t now = send_clock_us();
        send_check_progress(c, now, true);
        if (now >= due) {
            send_packet(c, FIN, fin, nullptr, 0);
            due = now + c->timer_us;
        }
        int n = send_receive(c, buf, send_wait_ms(now, due, c->progress_at + c->giveup_us));
        std::uint32_t seq, win;
        if (n >= 0 && send_decode_ack(buf, n, &seq, &win) && seq == fin)
            return;
    }
}

// ==== entry point =======================================================

static std::uint32_t send_random_isn()
{
    std::uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
        v = static_cast<std::uint32_t>(time(nullptr)) ^ static_cast<std::uint32_t>(getpid());
    return v;
}

int main(int argc, char **argv)
{
    send_options o = send_parse_options(argc, argv);

    // The file is opened and its start read before anything is sent, so an
    // unreadable one fails with nothing on the wire.
    send_file f;
    send_file_open(&f, o.path, o.size);
    const unsigned char *first = nullptr;
    int first_len = 0;
    send_file_segment(&f, 0, 0, &first, &first_len);

    send_conn c = {};
    c.sock = udp_open(o.addr, o.port, o.local_port, 0);
    if (c.sock < 0)
        return SEND_EXIT_FAILURE;  // bind or connect, already reported
    c.trace = !o.quiet;
    c.timer_us = static_cast<std::int64_t>(o.timer_ms) * 1000;
    c.giveup_s = o.giveup_s;
    c.giveup_us = static_cast<std::int64_t>(o.giveup_s) * 1000000;
    c.end = SEND_UNKNOWN;
    c.window = static_cast<std::uint32_t>(o.window);
    c.cwnd = std::min(SEND_INITIAL_CWND, c.window);
    c.ssthresh = std::min(SEND_INITIAL_SSTHRESH, c.window);
    c.ceiling = c.window;

    const std::int64_t started = send_clock_us();
    c.progress_at = started;
    send_open(&c, o.isn_given ? o.isn : send_random_isn());
    send_data(&c, &f);
    send_close(&c);

    double secs = static_cast<double>(send_clock_us() - started) / 1e6;
    double goodput = secs > 0 ? static_cast<double>(f.loaded) / secs / 1e6 : 0.0;
    std::fprintf(stderr,
                 "drel-send: %llu bytes, %llu segments, %llu retransmissions, %.3f s, "
                 "%.2f MB/s\n",
                 static_cast<unsigned long long>(f.loaded),
                 static_cast<unsigned long long>(c.end),
                 static_cast<unsigned long long>(c.retransmissions), secs, goodput);
    return 0;
}
