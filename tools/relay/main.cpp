// SPDX-License-Identifier: MIT
// drel-relay: entry point, sockets and the event loop.
//
// The relay itself lives in relay_core; this is the loop around it: it
// waits for either socket, the core's next timer or the moment the trace is
// due, hands what happened to the core, prints the fate lines it leaves and
// sends the datagrams it leaves, to the side each is for.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <drel/drel.h>
#include "relay.h"
#include "relay_core.h"
#include "tool.h"

namespace {

// What the loop keeps beside the core: the sockets and the trace's state.
struct relay_io {
    int front;            // hears and answers the sender
    int back;             // connected to the receiver
    int sig;              // signalfd for SIGINT and SIGTERM
    sockaddr_in sender;   // where the sender last sent from
    bool trace;
    bool unflushed;          // trace lines wait in the stdout buffer
    std::int64_t flushed_us; // when they last went out
    bool stamped;            // a trace line has been printed
    std::int64_t origin_us;  // the time of the first one: the trace's 0
};

constexpr int RELAY_OUT = 256;   // datagrams sent per system call, at most

// Fixed at start: the core with its waiting room, and the loop's buffers.
relay_core relay_c;
relay_io relay_st;
unsigned char relay_buf[RELAY_BATCH][RELAY_MAX_DATAGRAM];
char relay_stdout_buf[1 << 16];

constexpr int RELAY_SOCKBUF = 1 << 20;
// Trace lines go out in one write at most this long after the previous one:
// a stream of datagrams costs a write per many lines, not one per wake-up,
// and a lone datagram's line still goes out at once.
constexpr std::int64_t RELAY_FLUSH_US = 10000;

int relay_fd(int side)
{
    return side == RELAY_FRONT ? relay_st.front : relay_st.back;
}

// ==== trace =====================================================================

// The first write to standard output that fails is kept where the packet
// layer keeps its own, for tool_finish_stdout to report when the relay ends;
// relaying goes on regardless.
void relay_stdout_result(int rc)
{
    if (rc < 0 && drel_trace_error == 0)
        drel_trace_error = errno != 0 ? errno : EIO;
}

// The receivers' trace line, stamped with the time the core was handed
// with its event, then the fate.
void relay_print(const relay_line *l)
{
    if (!relay_st.stamped) {
        relay_st.stamped = true;
        relay_st.origin_us = l->at_us;
    }
    char line[512];
    char fate[128];
    drel_format_trace(line, sizeof line, relay_line_seconds(l->at_us, relay_st.origin_us),
                      l->dir == RELAY_DATA ? '>' : '<', l->head, l->len);
    relay_line_text(l, fate, sizeof fate);
    errno = 0;
    relay_stdout_result(std::printf("%s %s\n", line, fate));
    relay_st.unflushed = true;
}

void relay_trace_flush()
{
    errno = 0;
    relay_stdout_result(std::fflush(stdout) == 0 ? 0 : -1);
}

// ==== sending ===================================================================

// The core's datagrams for one side, in order, RELAY_OUT to a sendmmsg.
// One that fails is marked so and passed over.
void relay_send_side(relay_core *c, int side)
{
    static mmsghdr msg[RELAY_OUT];
    static iovec iov[RELAY_OUT];
    static int which[RELAY_OUT];  // index in c->out
    int k = 0;
    while (k < c->nout) {
        int n = 0;
        for (; k < c->nout && n < RELAY_OUT; k++) {
            relay_send &o = c->out[k];
            if (o.side != side)
                continue;
            iov[n].iov_base = const_cast<unsigned char *>(o.data);
            iov[n].iov_len = static_cast<std::size_t>(o.len);
            std::memset(&msg[n], 0, sizeof msg[n]);
            msg[n].msg_hdr.msg_iov = &iov[n];
            msg[n].msg_hdr.msg_iovlen = 1;
            if (side == RELAY_FRONT) {
                // To wherever the sender last sent from.
                msg[n].msg_hdr.msg_name = &relay_st.sender;
                msg[n].msg_hdr.msg_namelen = sizeof relay_st.sender;
            }
            which[n++] = k;
        }
        int done = 0;
        bool retried = false;
        while (done < n) {
            int sent = sendmmsg(relay_fd(side), msg + done, static_cast<unsigned>(n - done), 0);
            if (sent > 0) {
                done += sent;
                retried = false;
                continue;
            }
            // A refusal left over from an earlier datagram (the receiver was not
            // up yet) fails one send; the next attempt goes out.
            if (!retried && (errno == ECONNREFUSED || errno == EINTR)) {
                retried = true;
                continue;
            }
            c->out[which[done]].failed = true;
            done++;
            retried = false;
        }
    }
}

// What the last events left: the fate lines are printed, the datagrams
// sent (those to the receiver first), and the core told.
void relay_deliver(relay_core *c)
{
    if (relay_st.trace)
        for (int k = 0; k < c->nlines; k++)
            relay_print(&c->lines[k]);
    relay_send_side(c, RELAY_BACK);
    relay_send_side(c, RELAY_FRONT);
    relay_core_sent(c);
}

// ==== reading ===================================================================

// A batch of datagrams from one side, handed to the core in order; what
// they send goes out together at the end.
void relay_read(relay_core *c, int side)
{
    static mmsghdr msg[RELAY_BATCH];
    static iovec iov[RELAY_BATCH];
    static sockaddr_in from[RELAY_BATCH];
    std::memset(msg, 0, sizeof msg);
    for (int k = 0; k < RELAY_BATCH; k++) {
        iov[k].iov_base = relay_buf[k];
        iov[k].iov_len = sizeof relay_buf[k];
        msg[k].msg_hdr.msg_iov = &iov[k];
        msg[k].msg_hdr.msg_iovlen = 1;
        msg[k].msg_hdr.msg_name = &from[k];
        msg[k].msg_hdr.msg_namelen = sizeof from[k];
    }
    int n = -1;
    // A refusal reported late (ICMP for an earlier datagram) or an
    // interruption fails the call once; the datagrams are still there.
    for (int attempt = 0; attempt < 3 && n < 0; attempt++) {
        // MSG_TRUNC: each length is the datagram's own, even past the buffer.
        n = recvmmsg(relay_fd(side), msg, RELAY_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n < 0 && errno != ECONNREFUSED && errno != EINTR)
            break;
    }
    // A batch is RELAY_BATCH at most, and the core was emptied before it:
    // it takes them all.
    for (int k = 0; k < n; k++) {
        if (side == RELAY_FRONT)
            relay_st.sender = from[k];
        relay_core_datagram(c, side, relay_buf[k], static_cast<int>(msg[k].msg_len),
                            tool_clock_us());
    }
    // The datagrams that go at once point into relay_buf: out before it is reused.
    relay_deliver(c);
}

// Whatever is due by now.
void relay_run_timers(relay_core *c)
{
    relay_core_time(c, tool_clock_us());
    relay_deliver(c);
}

// A refusal (ICMP port unreachable: the receiver is not up yet, or no more)
// stays pending on the connected back socket, and poll reports POLLERR for
// it on every call until it is taken. Taking it is all there is to do: the
// datagram it was for is gone, and the next one may find the receiver up.
void relay_take_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

// ==== set-up ==========================================================================

int relay_socket(int port, int *bound_port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    int size = RELAY_SOCKBUF;
    // Larger buffers ride out bursts; a refusal only leaves the default.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        std::perror("bind");
        return -1;
    }
    socklen_t alen = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen);
    *bound_port = ntohs(a.sin_port);
    return fd;
}

[[noreturn]] void relay_finish(relay_core *c)
{
    relay_trace_flush();
    const int pending[2] = {relay_core_pending(c, RELAY_DATA), relay_core_pending(c, RELAY_ACK)};
    relay_summary(stderr, c->stats, pending);
    std::exit(tool_finish_stdout(relay_cli.name));
}

}  // namespace

int main(int argc, char **argv)
{
    tool_start(relay_cli.name);
    relay_options o;
    relay_parse_error err;
    int parsed = relay_parse(&o, argc, argv, &err);
    if (parsed == RELAY_PARSE_BAD)
        tool_usage_error(&relay_cli, "%s", err.text);
    if (parsed != RELAY_PARSED) {
        // -h or --version: answered as every tool answers them.
        optind = 0;
        while (tool_getopt(&relay_cli, argc, argv) != -1) {
        }
        return TOOL_EXIT_USAGE;  // not reached: tool_getopt has answered
    }
    std::uint32_t addr = drel_hostname_to_ipaddr(o.receiver);
    if (addr == 0 || addr == INADDR_NONE)
        tool_usage_error(&relay_cli, "receiver_address: bad address: %s", o.receiver);
    if (!o.seeded) {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        o.seed = static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL +
                 static_cast<std::uint64_t>(t.tv_nsec) +
                 (static_cast<std::uint64_t>(getpid()) << 40);
    }
    relay_core *c = &relay_c;
    relay_core_start(c, &o);
    relay_st.trace = !o.quiet;

    // The signals arrive as readable data in the loop, never in a handler.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    relay_st.sig = signalfd(-1, &mask, SFD_CLOEXEC);
    if (relay_st.sig < 0) {
        std::perror("signalfd");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    int front_port, back_port;
    relay_st.front = relay_socket(o.front_port, &front_port);
    if (relay_st.front < 0)
        return 1;
    relay_st.back = relay_socket(o.back_port, &back_port);
    if (relay_st.back < 0)
        return 1;
    sockaddr_in rx;
    std::memset(&rx, 0, sizeof rx);
    rx.sin_family = AF_INET;
    rx.sin_port = htons(static_cast<std::uint16_t>(o.receiver_port));
    rx.sin_addr.s_addr = addr;
    // Connected: the back socket hears the receiver only.
    if (connect(relay_st.back, reinterpret_cast<sockaddr *>(&rx), sizeof rx) < 0) {
        std::perror("connect");
        return 1;
    }

    std::setvbuf(stdout, relay_stdout_buf, _IOFBF, sizeof relay_stdout_buf);
    std::fprintf(stderr, "drel-relay: seed %llu, front port %d, back port %d, receiver %s:%d\n",
                 static_cast<unsigned long long>(o.seed), front_port, back_port,
                 inet_ntoa(rx.sin_addr), o.receiver_port);

    pollfd fds[3];
    fds[0] = {relay_st.front, POLLIN, 0};
    fds[1] = {relay_st.back, POLLIN, 0};
    fds[2] = {relay_st.sig, POLLIN, 0};
    for (;;) {
        // Wait for a datagram, the next timer, or the moment the trace is due.
        std::int64_t now_us = tool_clock_us();
        std::int64_t left = -1;  // no limit
        if (relay_st.unflushed) {
            if (now_us - relay_st.flushed_us >= RELAY_FLUSH_US) {
                relay_trace_flush();
                relay_st.unflushed = false;
                relay_st.flushed_us = now_us;
            } else {
                left = relay_st.flushed_us + RELAY_FLUSH_US - now_us;
            }
        }
        std::int64_t wake = relay_core_wake(c);
        if (wake >= 0) {
            std::int64_t due = wake > now_us ? wake - now_us : 0;
            if (left < 0 || due < left)
                left = due;
        }
        timespec wait;
        timespec *timeout = nullptr;
        if (left >= 0) {
            wait.tv_sec = static_cast<time_t>(left / 1000000);
            wait.tv_nsec = static_cast<long>(left % 1000000) * 1000;
            timeout = &wait;
        }
        int n = ppoll(fds, 3, timeout, nullptr);
        if (n < 0 && errno != EINTR) {
            std::perror("poll");
            return 1;
        }
        if (n < 0)
            continue;  // revents were not filled in
        if (fds[2].revents & POLLIN)
            relay_finish(c);
        for (int k = 0; k < 2; k++)
            if (fds[k].revents & POLLERR)
                relay_take_error(fds[k].fd);
        relay_run_timers(c);
        // The receiver's side first: what it sent had come before anything
        // read from the sender now goes on, a FIN included, and must not
        // count as arriving after it.
        if (fds[1].revents & POLLIN)
            relay_read(c, RELAY_BACK);
        if (fds[0].revents & POLLIN)
            relay_read(c, RELAY_FRONT);
        relay_run_timers(c);
    }
}
