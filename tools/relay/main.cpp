// SPDX-License-Identifier: MIT
// drel-relay: entry point, sockets and the event loop.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <drel/drel.h>
#include "relay.h"
#include "tool.h"

namespace {

struct relay_state {
    relay_options opt;
    relay_chain chain[2];
    relay_link link[2];
    relay_stats stats[2];
    int sock[2];          // [RELAY_DATA]: back socket, sends to the receiver;
                          // [RELAY_ACK]: front socket, sends to the sender
    int sig;              // signalfd for SIGINT and SIGTERM
    sockaddr_in sender;   // where the sender last sent from
    bool have_sender;
    bool trace;
    bool unflushed;          // trace lines wait in the stdout buffer
    std::int64_t flushed_us; // when they last went out
};

constexpr int RELAY_BATCH = 64;  // datagrams read from one socket per system call
constexpr int RELAY_OUT = 256;   // datagrams sent per system call, at most

// Fixed at start: the waiting room and the state of the run.
relay_queue relay_q;
relay_state relay_st;
unsigned char relay_buf[RELAY_BATCH][RELAY_MAX_DATAGRAM];
char relay_stdout_buf[1 << 16];

constexpr int RELAY_SOCKBUF = 1 << 20;
// Trace lines go out in one write at most this long after the previous one:
// a stream of datagrams costs a write per many lines, not one per wake-up,
// and a lone datagram's line still goes out at once.
constexpr std::int64_t RELAY_FLUSH_US = 10000;

// ==== trace =====================================================================

// The first write to standard output that fails is kept where the packet
// layer keeps its own, for tool_finish_stdout to report when the relay ends;
// relaying goes on regardless.
void relay_stdout_result(int rc)
{
    if (rc < 0 && drel_trace_error == 0)
        drel_trace_error = errno != 0 ? errno : EIO;
}

// The receivers' trace line, then the fate.
void relay_trace(int dir, const unsigned char *buf, int len, const char *fate)
{
    if (!relay_st.trace)
        return;
    // A datagram shorter than a header shows the bytes it has, zeros after.
    unsigned char head[DREL_HEADER] = {};
    std::memcpy(head, buf, static_cast<std::size_t>(len < DREL_HEADER ? len : DREL_HEADER));
    char line[512];
    drel_format_trace(line, sizeof line, drel_now(), dir == RELAY_DATA ? '>' : '<', head, len);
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

// Datagrams of one direction that are ready to go, in the order they must
// leave, sent together with one sendmmsg. A slot whose datagram is among
// them is freed only once it has gone.
struct relay_outbox {
    mmsghdr msg[RELAY_OUT];
    iovec iov[RELAY_OUT];
    sockaddr_in to[RELAY_OUT];
    int free_slot[RELAY_OUT];  // -1 for none
    int n;
};

relay_outbox relay_out[2];

void relay_flush(int dir)
{
    relay_outbox &o = relay_out[dir];
    relay_stats &s = relay_st.stats[dir];
    int done = 0;
    bool retried = false;
    while (done < o.n) {
        int k = sendmmsg(relay_st.sock[dir], o.msg + done, static_cast<unsigned>(o.n - done), 0);
        if (k > 0) {
            s.forwarded += static_cast<std::uint64_t>(k);
            done += k;
            retried = false;
            continue;
        }
        // A refusal left over from an earlier datagram (the receiver was not
        // up yet) fails one send; the next attempt goes out.
        if (!retried && (errno == ECONNREFUSED || errno == EINTR)) {
            retried = true;
            continue;
        }
        s.send_errors++;
        done++;
        retried = false;
    }
    for (int k = 0; k < o.n; k++)
        if (o.free_slot[k] >= 0)
            relay_slot_give(&relay_q, o.free_slot[k]);
    o.n = 0;
}

// Queue one datagram to go; buf must stay as it is until the next flush.
void relay_post(int dir, const unsigned char *buf, int len, int free_slot)
{
    relay_outbox &o = relay_out[dir];
    if (o.n == RELAY_OUT)
        relay_flush(dir);
    int k = o.n++;
    o.iov[k].iov_base = const_cast<unsigned char *>(buf);
    o.iov[k].iov_len = static_cast<std::size_t>(len);
    std::memset(&o.msg[k], 0, sizeof o.msg[k]);
    o.msg[k].msg_hdr.msg_iov = &o.iov[k];
    o.msg[k].msg_hdr.msg_iovlen = 1;
    if (dir == RELAY_DATA && len >= DREL_HEADER && drel_get32(buf, 0) == DREL_FIN)
        relay_st.opt.targets.fin_sent = true;
    if (dir == RELAY_ACK) {
        // To wherever the sender last sent from, as of now.
        o.to[k] = relay_st.sender;
        o.msg[k].msg_hdr.msg_name = &o.to[k];
        o.msg[k].msg_hdr.msg_namelen = sizeof o.to[k];
    }
    o.free_slot[k] = free_slot;
}

void relay_send_copies(int dir, const unsigned char *buf, int len, int copies, int free_slot,
                       std::int64_t arrived_us, std::int64_t now_us)
{
    for (int c = 0; c < copies; c++)
        relay_post(dir, buf, len, c == copies - 1 ? free_slot : -1);
    relay_stats &s = relay_st.stats[dir];
    s.delayed_count++;
    s.delay_sum_us += now_us - arrived_us;
}

// A waiting datagram goes out; its slot is free again once it has.
void relay_emit(int i, std::int64_t now_us)
{
    relay_slot &sl = relay_q.slots[i];
    sl.state = RELAY_QUEUED;
    relay_send_copies(sl.dir, relay_q.data[i], sl.len, sl.copies, i, sl.arrived_us, now_us);
}

// ==== holding back ================================================================

void relay_release(int i, std::int64_t now_us, const char *why)
{
    relay_slot &sl = relay_q.slots[i];
    relay_heap_remove(&relay_q, i);
    int *held = relay_q.held[sl.dir];
    int &nheld = relay_q.nheld[sl.dir];
    for (int k = 0; k < nheld; k++) {
        if (held[k] == i) {
            std::memmove(held + k, held + k + 1, sizeof(int) * static_cast<std::size_t>(nheld - k - 1));
            nheld--;
            break;
        }
    }
    relay_trace(sl.dir, relay_q.data[i], sl.len, why);
    // It leaves once it has crossed the link as well, then waits its delay.
    std::int64_t when = (now_us > sl.link_us ? now_us : sl.link_us) + sl.delay_us;
    if (when > now_us) {
        sl.state = RELAY_QUEUED;
        relay_heap_push(&relay_q, i, when);
    } else {
        relay_emit(i, now_us);
    }
}

// One more datagram of dir has arrived: the held ones count it, and those
// that have waited for enough of them leave, oldest first.
void relay_count_arrival(int dir, std::int64_t now_us)
{
    int ready[RELAY_POOL];
    int nready = 0;
    for (int k = 0; k < relay_q.nheld[dir]; k++) {
        relay_slot &sl = relay_q.slots[relay_q.held[dir][k]];
        if (--sl.countdown == 0)
            ready[nready++] = relay_q.held[dir][k];
    }
    for (int k = 0; k < nready; k++)
        relay_release(ready[k], now_us, "released");
}

// ==== arrivals ======================================================================

// Adds ", piece" (or the first piece) to out, cutting at the end of out.
void relay_fate_add(char *out, std::size_t size, std::size_t *n, const char *piece)
{
    if (*n > 0 && *n + 2 < size) {
        std::memcpy(out + *n, ", ", 2);
        *n += 2;
    }
    std::size_t len = std::strlen(piece);
    if (*n + len >= size)
        len = size - *n - 1;
    std::memcpy(out + *n, piece, len);
    *n += len;
    out[*n] = '\0';
}

void relay_fate_text(const relay_fate &f, char *out, std::size_t size)
{
    static const char *const why[] = {"",
                                      "dropped (target)",
                                      "dropped (loss)",
                                      "dropped (burst)",
                                      "dropped (no sender)",
                                      "dropped (too long)",
                                      "dropped (queue full)",
                                      "dropped (final ack)",
                                      "dropped (tail drop)"};
    static_assert(std::size(why) == RELAY_DROP_TAIL + 1);
    std::size_t n = 0;
    out[0] = '\0';
    if (f.drop != RELAY_KEEP) {
        relay_fate_add(out, size, &n, why[f.drop]);
        return;
    }
    char piece[48];
    if (f.corrupt_at >= 0) {
        std::snprintf(piece, sizeof piece, "corrupted at byte %d", f.corrupt_at);
        relay_fate_add(out, size, &n, piece);
    }
    if (f.dup)
        relay_fate_add(out, size, &n, "duplicated");
    if (f.hold)
        relay_fate_add(out, size, &n, "held");
    if (f.link_ahead >= 0) {
        std::snprintf(piece, sizeof piece, "link (%d ahead)", f.link_ahead);
        relay_fate_add(out, size, &n, piece);
    }
    if (f.delay_us > 0) {
        std::snprintf(piece, sizeof piece, "delayed by %.3fms",
                      static_cast<double>(f.delay_us) / 1000.0);
        relay_fate_add(out, size, &n, piece);
    }
    if (n == 0)
        relay_fate_add(out, size, &n, "forwarded");
}

void relay_arrival(int dir, unsigned char *buf, int len, std::int64_t now_us)
{
    relay_stats &s = relay_st.stats[dir];
    const relay_impair &im = relay_st.opt.dir[dir];
    s.in++;
    relay_fate f;
    relay_decide(&relay_st.chain[dir], &im, &relay_st.opt.targets, dir, buf, len, &f);
    if (f.drop == RELAY_KEEP && len > RELAY_MAX_DATAGRAM)
        f.drop = RELAY_DROP_TOO_LONG;
    if (f.drop == RELAY_KEEP && dir == RELAY_ACK && !relay_st.have_sender)
        f.drop = RELAY_DROP_NO_SENDER;
    // The link takes it unless its queue is full: that many waiting behind
    // the one being sent. It is sent on once it has crossed.
    if (f.drop == RELAY_KEEP && im.rate > 0) {
        f.link_ahead = relay_link_busy(&relay_st.link[dir], now_us);
        if (f.link_ahead > im.queue)
            f.drop = RELAY_DROP_TAIL;
    }
    int slot = -1;
    if (f.drop == RELAY_KEEP && (f.hold || f.delay_us > 0 || im.rate > 0)) {
        slot = relay_slot_take(&relay_q);
        if (slot < 0)
            f.drop = RELAY_DROP_QUEUE_FULL;
    }
    std::int64_t link_us = now_us;
    if (slot >= 0 && im.rate > 0)
        link_us = relay_link_enter(&relay_st.link[dir], now_us, len, im.rate);

    char fate[128];
    relay_fate_text(f, fate, sizeof fate);
    relay_trace(dir, buf, len, fate);

    if (f.drop != RELAY_KEEP) {
        s.dropped++;
        relay_count_arrival(dir, now_us);
        return;
    }
    if (f.corrupt_at >= 0) {
        buf[f.corrupt_at] ^= f.corrupt_xor;
        s.corrupted++;
    }
    int copies = f.dup ? 2 : 1;
    if (f.dup)
        s.duplicated++;
    if (slot < 0) {
        relay_send_copies(dir, buf, len, copies, -1, now_us, now_us);
        relay_count_arrival(dir, now_us);
        return;
    }
    relay_slot &sl = relay_q.slots[slot];
    sl.dir = dir;
    sl.len = len;
    sl.copies = copies;
    sl.arrived_us = now_us;
    sl.link_us = link_us;
    sl.delay_us = f.delay_us;
    std::memcpy(relay_q.data[slot], buf, static_cast<std::size_t>(len));
    relay_count_arrival(dir, now_us);
    if (f.hold) {
        s.reordered++;
        sl.state = RELAY_HELD;
        sl.countdown = im.reorder_gap;
        relay_q.held[dir][relay_q.nheld[dir]++] = slot;
        if (im.hold_max_us > 0)
            relay_heap_push(&relay_q, slot, now_us + im.hold_max_us);
    } else {
        sl.state = RELAY_QUEUED;
        relay_heap_push(&relay_q, slot, link_us + f.delay_us);
    }
}

// Every datagram that is due: delayed ones go out, held ones past their
// limit are released.
void relay_run_timers()
{
    for (;;) {
        int i = relay_heap_top(&relay_q);
        std::int64_t now_us = tool_clock_us();
        if (i < 0 || relay_q.slots[i].when_us > now_us)
            break;
        if (relay_q.slots[i].state == RELAY_HELD) {
            relay_release(i, now_us, "released (hold limit)");
        } else {
            relay_heap_remove(&relay_q, i);
            relay_emit(i, now_us);
        }
    }
    relay_flush(RELAY_DATA);
    relay_flush(RELAY_ACK);
}

// A batch of datagrams from one socket, dealt with in order; what they
// send goes out together at the end.
void relay_read(int dir_in)
{
    int fd = relay_st.sock[dir_in == RELAY_DATA ? RELAY_ACK : RELAY_DATA];
    mmsghdr msg[RELAY_BATCH];
    iovec iov[RELAY_BATCH];
    sockaddr_in from[RELAY_BATCH];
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
        n = recvmmsg(fd, msg, RELAY_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n < 0 && errno != ECONNREFUSED && errno != EINTR)
            break;
    }
    for (int k = 0; k < n; k++) {
        if (dir_in == RELAY_DATA) {
            relay_st.sender = from[k];
            relay_st.have_sender = true;
        }
        relay_arrival(dir_in, relay_buf[k], static_cast<int>(msg[k].msg_len), tool_clock_us());
    }
    // The datagrams that go at once point into relay_buf: out before it is reused.
    relay_flush(RELAY_DATA);
    relay_flush(RELAY_ACK);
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

[[noreturn]] void relay_finish()
{
    relay_flush(RELAY_DATA);
    relay_flush(RELAY_ACK);
    relay_trace_flush();
    int pending[2] = {0, 0};
    for (const relay_slot &sl : relay_q.slots)
        if (sl.state != RELAY_FREE)
            pending[sl.dir]++;
    relay_summary(stderr, relay_st.stats, pending);
    std::exit(tool_finish_stdout(relay_cli.name));
}

}  // namespace

int main(int argc, char **argv)
{
    tool_start(relay_cli.name);
    relay_options &o = relay_st.opt;
    relay_parse(&o, argc, argv);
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
    for (int d = 0; d < 2; d++) {
        relay_chain_init(&relay_st.chain[d], o.seed, d);
        relay_link_init(&relay_st.link[d]);
    }
    relay_queue_init(&relay_q);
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
    relay_st.sock[RELAY_ACK] = relay_socket(o.front_port, &front_port);
    if (relay_st.sock[RELAY_ACK] < 0)
        return 1;
    relay_st.sock[RELAY_DATA] = relay_socket(o.back_port, &back_port);
    if (relay_st.sock[RELAY_DATA] < 0)
        return 1;
    sockaddr_in rx;
    std::memset(&rx, 0, sizeof rx);
    rx.sin_family = AF_INET;
    rx.sin_port = htons(static_cast<std::uint16_t>(o.receiver_port));
    rx.sin_addr.s_addr = addr;
    // Connected: the back socket hears the receiver only.
    if (connect(relay_st.sock[RELAY_DATA], reinterpret_cast<sockaddr *>(&rx), sizeof rx) < 0) {
        std::perror("connect");
        return 1;
    }

    std::setvbuf(stdout, relay_stdout_buf, _IOFBF, sizeof relay_stdout_buf);
    std::fprintf(stderr, "drel-relay: seed %llu, front port %d, back port %d, receiver %s:%d\n",
                 static_cast<unsigned long long>(o.seed), front_port, back_port,
                 inet_ntoa(rx.sin_addr), o.receiver_port);

    pollfd fds[3];
    fds[0] = {relay_st.sock[RELAY_ACK], POLLIN, 0};   // from the sender
    fds[1] = {relay_st.sock[RELAY_DATA], POLLIN, 0};  // from the receiver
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
        int top = relay_heap_top(&relay_q);
        if (top >= 0) {
            std::int64_t due = relay_q.slots[top].when_us - now_us;
            if (due < 0)
                due = 0;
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
            relay_finish();
        for (int k = 0; k < 2; k++)
            if (fds[k].revents & POLLERR)
                relay_take_error(fds[k].fd);
        relay_run_timers();
        if (fds[0].revents & POLLIN)
            relay_read(RELAY_DATA);
        if (fds[1].revents & POLLIN)
            relay_read(RELAY_ACK);
        relay_run_timers();
    }
}
