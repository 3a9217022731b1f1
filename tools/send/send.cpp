// SPDX-License-Identifier: MIT
// drel-send: moves one file through a drel receiver (quelmo, brisko, olvek).
//
// The rules live in send_core; this is the loop around them: it waits for
// the socket, the file or the core's next timer, hands what happened to the
// core, and sends what the core leaves behind through the packet layer, so
// the sender traces in the receivers' own format.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <drel/drel.h>
#include "send_core.h"
#include "tool.h"

namespace {

constexpr int SEND_EXIT_RESET = 2;    // the receiver sent an RST
constexpr int SEND_EXIT_GAVE_UP = 3;  // no progress for the give-up time

// The exit statuses named here are the ones main returns: SEND_EXIT_RESET, SEND_EXIT_GAVE_UP and
// TOOL_EXIT_FAILURE, with 0 from a finished close.
const char send_help[] =
    "usage: drel-send [options] receiver_address receiver_port local_port file\n"
    "\n"
    "Sends file through a drel receiver (quelmo, brisko or olvek) listening on\n"
    "receiver_address:receiver_port. The receiver must have been started with this\n"
    "machine's address and local_port as its sender's address and port: it answers\n"
    "nothing else.\n"
    "\n"
    "options:\n"
    "  -s SIZE, --size SIZE           payload bytes per data segment, 1 to 1024\n"
    "                                 (default 1012)\n"
    "  -w WINDOW, --window WINDOW     most segments outstanding, 1 to 256 (default 128)\n"
    "  -t MS, --timer MS              retransmission timeout until a round trip is\n"
    "                                 measured, 1 to 60000 (default 10); also the most\n"
    "                                 that backoff in a long silence doubles it to;\n"
    "                                 measured round trips set it in between, never\n"
    "                                 below twice the round trip or 0.2 ms\n"
    "  -i SEQ, --isn SEQ              the first SYN's sequence number, 0 to 4294967295\n"
    "                                 (default random); a repeated SYN carries the next\n"
    "  -g SECONDS, --give-up SECONDS  give up after this long without progress, 1 to\n"
    "                                 86400 (default 10)\n"
    "  -q, --quiet                    no trace lines on standard output\n"
    "  -h, --help                     print this text and exit\n"
    "  --version                      print the version and exit\n"
    "\n"
    "Every packet sent (s) and read (r) is traced on standard output in the\n"
    "receivers' format. On success one summary line goes to standard error:\n"
    "bytes, data segments, retransmitted data segments, seconds and goodput.\n"
    "\n"
    "exit status: 0 delivered and closed, 1 file or system error, 2 reset by the\n"
    "receiver, 3 gave up without progress, 64 bad command line\n";

// Each long option maps to the same letter as its short form in send_cli, so the switch in
// send_parse handles both spellings alike; the all-null entry ends the table, as getopt_long
// requires.
const option send_longopts[] = {
    {"size", required_argument, nullptr, 's'},
    {"window", required_argument, nullptr, 'w'},
    {"timer", required_argument, nullptr, 't'},
    {"isn", required_argument, nullptr, 'i'},
    {"give-up", required_argument, nullptr, 'g'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

// In the short option string, a colon after a letter marks an option that takes an argument; q
// takes none.
const tool_cli send_cli = {"drel-send", send_help, "s:w:t:i:g:q", send_longopts};

// The defaults match the help text. addr, port, local_port and path have no defaults and are set
// from the four arguments after the options.
struct send_options {
    std::uint32_t addr;  // network order
    int port;            // the receiver's
    int local_port;      // ours: the port the receiver was told
    const char *path;
    int size = 1012;
    int window = 128;
    int timer_ms = 10;
    std::uint32_t isn = 0;
    // Zero is a valid first sequence number, so a separate flag, not a sentinel value, tells main
    // whether to draw a random one.
    bool isn_given = false;
    int giveup_s = 10;
    bool quiet = false;
};

// Parses text as an integer from lo to hi inclusive; a bad value is reported with the option's
// name and the allowed range.
std::uint64_t send_value(const char *opt, const char *text, std::uint64_t lo, std::uint64_t hi)
{
    std::uint64_t v = 0;
    if (tool_parse_u64(text, lo, hi, &v) < 0)
        tool_usage_error(&send_cli, "%s: '%s' is not a number from %llu to %llu", opt, text,
                         static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
    return v;
}

send_options send_parse(int argc, char **argv)
{
    send_options o;
    int opt;
    while ((opt = tool_getopt(&send_cli, argc, argv)) != -1) {
        switch (opt) {
        case 's':
            o.size = static_cast<int>(send_value("-s/--size", optarg, 1, DREL_MAX_DATA));
            break;
        case 'w':
            // The window cannot exceed SEND_RING, the number of slots the core has for outstanding
            // segments and read-ahead chunks.
            o.window = static_cast<int>(send_value("-w/--window", optarg, 1, SEND_RING));
            break;
        case 't':
            o.timer_ms = static_cast<int>(send_value("-t/--timer", optarg, 1, 60000));
            break;
        case 'i':
            // The range covers the whole 32-bit sequence space, so the cast loses nothing.
            o.isn = static_cast<std::uint32_t>(send_value("-i/--isn", optarg, 0, UINT32_MAX));
            o.isn_given = true;
            break;
        case 'g':
            o.giveup_s = static_cast<int>(send_value("-g/--give-up", optarg, 1, 86400));
            break;
        case 'q':
            o.quiet = true;
            break;
        default:
            break;
        }
    }
    // Exactly four arguments must follow the options. For example, one left over reports "got 1
    // argument" and two report "got 2 arguments".
    if (argc - optind != 4)
        tool_usage_error(&send_cli,
                         "expected receiver_address receiver_port local_port file, got %d "
                         "argument%s",
                         argc - optind, argc - optind == 1 ? "" : "s");
    const char *address = argv[optind];
    o.addr = drel_hostname_to_ipaddr(address);
    // The address is in network order; both 0 and INADDR_NONE are rejected as failed lookups.
    if (o.addr == 0 || o.addr == INADDR_NONE)
        tool_usage_error(&send_cli, "receiver_address: bad address: %s", address);
    o.port = static_cast<int>(send_value("receiver_port", argv[optind + 1], 1, 65535));
    o.local_port = static_cast<int>(send_value("local_port", argv[optind + 2], 1, 65535));
    o.path = argv[optind + 3];
    return o;
}

// getrandom fills the four bytes. If it fails or returns fewer, time xor pid still gives a value
// that differs between runs.
std::uint32_t send_random_isn()
{
    std::uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
        v = static_cast<std::uint32_t>(time(nullptr)) ^ static_cast<std::uint32_t>(getpid());
    return v;
}

// The record holds the read-ahead: fixed at start, never on the stack.
send_core send_state;

// Reads once into the core's room. False when the file cannot be read.
bool send_read(send_core *c, int fd, std::int64_t now_us)
{
    // With no room (end of file seen, or every read-ahead slot full), nothing is read and true is
    // returned. A read of at most cfg.size bytes that returns 0 passes 0 to the core, which marks
    // end of file.
    int room = 0;
    unsigned char *to = send_core_room(c, &room);
    if (to == nullptr)
        return true;
    ssize_t n = read(fd, to, static_cast<std::size_t>(room));
    // EINTR and EAGAIN pass nothing to the core and keep the loop going; ppoll reports the file
    // again later. Any other error is a file failure.
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    send_core_input(c, static_cast<int>(n), now_us);
    return true;
}

// A refusal left on the socket by an earlier datagram (the receiver was
// not listening yet) would fail the next send: it is taken first.
void send_clear_error(int sock)
{
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it; the value itself is not needed.
    getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
}

// Sends the core's list in order with a zero window field, then empties it, so the next event
// starts a fresh list.
void send_flush(send_core *c, int sock)
{
    for (int k = 0; k < c->nout; k++) {
        const send_packet &p = c->out[static_cast<std::size_t>(k)];
        if (p.type == DREL_SYN)
            send_clear_error(sock);
        drel_sendpkt(sock, p.type, 0, p.seq, p.data, p.len);
    }
    send_core_sent(c);
}

}  // namespace

// The loop hands each event to the core and sends whatever packets the core leaves behind: socket
// answers, file reads and expired timers. The core decides everything else, and this function only
// turns its final phase into an exit status and a message.
int main(int argc, char **argv)
{
    tool_start(send_cli.name);
    send_options o = send_parse(argc, argv);
    // drel_tracing switches the packet layer's trace lines, which go to standard output.
    drel_tracing = o.quiet ? 0 : 1;

    // The file is opened and its start read before anything is sent, so an
    // unreadable one fails with nothing on the wire.
    int fd = open(o.path, O_RDONLY);
    send_core *c = &send_state;
    // Both times are converted to microseconds, with the cast coming before the multiply so it is
    // done in 64 bits. For example, -t 10 gives 10000 and -g 86400 gives 86,400,000,000, which
    // would overflow an int.
    send_config cfg = {o.isn_given ? o.isn : send_random_isn(), o.size, o.window,
                       static_cast<std::int64_t>(o.timer_ms) * 1000,
                       static_cast<std::int64_t>(o.giveup_s) * 1000000};
    const std::int64_t started = tool_clock_us();
    // Starting the core queues the first SYN on the out list without sending it. Nothing leaves
    // until the loop's first flush, after the socket is open.
    send_core_start(c, &cfg, started);
    // One perror covers both an open failure and a read failure, since each leaves errno set.
    if (fd < 0 || !send_read(c, fd, started)) {
        std::perror(o.path);
        return TOOL_EXIT_FAILURE;
    }
    int sock = drel_udp_open(o.addr, o.port, o.local_port, 0);
    if (sock < 0)
        return TOOL_EXIT_FAILURE;  // bind or connect, already reported

    // The buffer is aligned for drel_packet so the packet layer can read it as one.
    alignas(drel_packet) unsigned char buf[DREL_MAX_PACKET];
    while (!send_core_over(c)) {
        send_flush(c, sock);
        int room = 0;
        // The file is polled only while the core has room. Once the ring is full or end of file is
        // seen, only the socket is passed to ppoll (nfds 1), so a regular file, which is always
        // readable, does not spin the loop.
        bool want_file = send_core_room(c, &room) != nullptr;
        std::int64_t now = tool_clock_us();
        // With no timer set, send_core_wake returns INT64_MAX and the difference stays huge until
        // the clamp below. A negative wait means a timer is already due, so ppoll returns at once.
        std::int64_t wait = send_core_wake(c) - now;
        if (wait < 0)
            wait = 0;
        // No deadline at all while the sender waits on its input: poll
        // in hours all the same, far below any overflow.
        wait = std::min<std::int64_t>(wait, 3600LL * 1000000);
        pollfd p[2] = {{sock, POLLIN, 0}, {fd, POLLIN, 0}};
        // The microseconds are split for timespec. For example, 2,500,000 becomes 2 s and
        // 500,000,000 ns.
        timespec ts = {static_cast<time_t>(wait / 1000000),
                       static_cast<long>(wait % 1000000) * 1000};
        int ready = ppoll(p, want_file ? 2 : 1, &ts, nullptr);
        now = tool_clock_us();
        // At most one datagram is read per turn. A read that yields nothing (n ≤ 0) is dropped,
        // and a nonzero revents such as POLLERR also leads to a read.
        if (ready > 0 && p[0].revents != 0) {
            int n = drel_readpkt(sock, buf, DREL_MAX_PACKET);
            if (n > 0)
                send_core_datagram(c, buf, n, now);
        }
        if (ready > 0 && want_file && p[1].revents != 0 && !send_read(c, fd, now)) {
            std::perror(o.path);
            return TOOL_EXIT_FAILURE;
        }
        // This runs every turn, due or not: it fires expired timers and, through settle, moves the
        // give-up deadline.
        send_core_time(c, now);
    }
    // Packets left by the event that ended the run still go out.
    send_flush(c, sock);

    if (c->phase == SEND_RESET) {
        std::fprintf(stderr, "drel-send: connection reset by receiver\n");
        tool_finish_stdout(send_cli.name);
        return SEND_EXIT_RESET;
    }
    if (c->phase == SEND_GAVE_UP) {
        // assigned stays 0 until an answer to a SYN is accepted, which sets it to the number of
        // SYNs sent, at least one.
        if (c->assigned == 0)
            std::fprintf(stderr, "drel-send: gave up after %d s without progress; "
                                 "the SYN was never acknowledged\n", o.giveup_s);
        else
            std::fprintf(stderr, "drel-send: gave up after %d s without progress; "
                                 "last acknowledged seq %u\n",
                         o.giveup_s, send_core_seq(c, c->base));
        tool_finish_stdout(send_cli.name);
        return SEND_EXIT_GAVE_UP;
    }
    // The time runs from before the opening to after the close. For example, 10,000,000 bytes in 2
    // s reports 5.00 MB/s; the secs > 0 test avoids a division by zero.
    double secs = static_cast<double>(tool_clock_us() - started) / 1e6;
    double goodput = secs > 0 ? static_cast<double>(c->count.bytes) / secs / 1e6 : 0.0;
    std::fprintf(stderr,
                 "drel-send: %llu bytes, %llu segments, %llu retransmissions, %.3f s, "
                 "%.2f MB/s\n",
                 static_cast<unsigned long long>(c->count.bytes),
                 static_cast<unsigned long long>(c->count.data_segments),
                 static_cast<unsigned long long>(c->count.retransmissions), secs, goodput);
    // The result of tool_finish_stdout becomes the exit status.
    return tool_finish_stdout(send_cli.name);
}
