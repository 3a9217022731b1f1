// SPDX-License-Identifier: MIT
// Preloaded into drel-relay (LD_PRELOAD), it runs the real program against a
// script of arrivals on a clock of its own, so that a run gives the same
// output to the byte every time: the fate lines, the summary and every
// datagram sent, each with the moment it went.
//
// DREL_REPLAY_IN=FILE replays FILE, one event a line, times in microseconds
// from the start, in order ('#' starts a comment):
//   T front PORT HEX[/LEN]  the sender, from 127.0.0.1:PORT, sends HEX to the front
//   T back HEX[/LEN]        the receiver sends HEX to the back
//   T fail SIDE N           the next N sends to SIDE fail with ECONNREFUSED
//   T end                   SIGTERM at T (without it: once the relay waits
//                           with nothing left to come and no timer set)
// /LEN pads the datagram with zero bytes to LEN bytes. Arrivals are read in
// script order: the relay sees a socket readable only when the next event is
// due and is an arrival on it, and reads the run of due arrivals on it.
// DREL_REPLAY_OUT=FILE gets one line per datagram sent:
//   T SIDE [to PORT] TYPE seq S win W len L FNV
// where FNV is the 64-bit FNV-1a hash of the bytes sent.
// Both sockets are bound to port 0 whatever the command line asks, and
// report the port it asked for: runs in parallel never meet.
//
// DREL_REPLAY_RECORD=FILE instead leaves the relay as it is and writes every
// datagram it reads to FILE as a script line, with the time since the first.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int SIDE_FRONT = 0;
constexpr int SIDE_BACK = 1;
constexpr const char *side_name[2] = {"front", "back"};
constexpr int MAX_DATAGRAM = 65536;
// The virtual clocks: the monotonic one starts well above 0, as a real one
// does, and the wall clock at a whole second.
constexpr std::int64_t MONO_BASE_US = 1000LL * 1000000;
constexpr std::int64_t REAL_BASE_US = 1700000000LL * 1000000;
// A run that goes on this long after its last event is stopped.
constexpr std::int64_t IDLE_LIMIT_US = 3600LL * 1000000;

enum event_kind { EV_ARRIVAL, EV_FAIL, EV_END };

struct event {
    int kind;
    std::int64_t t_us;
    int side;
    int port;            // the sender's, for an arrival at the front
    int count;           // failures, for EV_FAIL
    unsigned char *data;
    int len;
};

struct shim_state {
    bool ready;
    bool replay;
    std::FILE *out;       // sends (replay) or arrivals (record)
    event *events;
    int nevents;
    int next;             // first event not yet delivered
    std::int64_t now_us;  // virtual, from the start of the script
    int fd[2];            // the sockets, by side; -1 until known
    int dgram[2];         // AF_INET datagram sockets in the order made
    int ndgram;
    int asked_port[2];    // by order made
    int fail[2];
    bool ended;
    bool recording_started;
    std::int64_t record_t0;
};

shim_state S;

using ppoll_fn = int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *);
using recvmmsg_fn = int (*)(int, mmsghdr *, unsigned, int, timespec *);
using clock_fn = int (*)(clockid_t, timespec *);
using bind_fn = int (*)(int, const sockaddr *, socklen_t);
using getsockname_fn = int (*)(int, sockaddr *, socklen_t *);
using connect_fn = int (*)(int, const sockaddr *, socklen_t);
using socket_fn = int (*)(int, int, int);

template <class F> F real(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        std::fprintf(stderr, "replay shim: no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

[[noreturn]] void die(const char *what, int line)
{
    std::fprintf(stderr, "replay shim: %s, script line %d\n", what, line);
    std::exit(99);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// HEX[/LEN] into a new buffer.
void parse_datagram(const char *text, event *e, int line)
{
    const char *slash = std::strchr(text, '/');
    std::size_t nhex = slash != nullptr ? static_cast<std::size_t>(slash - text) : std::strlen(text);
    if (nhex % 2 != 0)
        die("odd number of hex digits", line);
    int len = static_cast<int>(nhex / 2);
    int total = len;
    if (slash != nullptr)
        total = std::atoi(slash + 1);
    if (total < len || total > MAX_DATAGRAM)
        die("bad length", line);
    e->data = static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(total) + 1, 1));
    for (int k = 0; k < len; k++) {
        int hi = hex_value(text[2 * k]), lo = hex_value(text[2 * k + 1]);
        if (hi < 0 || lo < 0)
            die("not hex", line);
        e->data[k] = static_cast<unsigned char>(hi * 16 + lo);
    }
    e->len = total;
}

void load_script(const char *path)
{
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        std::perror(path);
        std::exit(99);
    }
    int cap = 1024;
    S.events = static_cast<event *>(std::malloc(sizeof(event) * static_cast<std::size_t>(cap)));
    static char buf[4 * MAX_DATAGRAM];
    int line = 0;
    std::int64_t last = 0;
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        line++;
        char *hash = std::strchr(buf, '#');
        if (hash != nullptr)
            *hash = '\0';
        char *words[5];
        int n = 0;
        for (char *w = std::strtok(buf, " \t\r\n"); w != nullptr && n < 5;
             w = std::strtok(nullptr, " \t\r\n"))
            words[n++] = w;
        if (n == 0)
            continue;
        if (S.nevents == cap) {
            cap *= 2;
            S.events = static_cast<event *>(
                std::realloc(S.events, sizeof(event) * static_cast<std::size_t>(cap)));
        }
        event e{};
        e.t_us = std::strtoll(words[0], nullptr, 10);
        if (e.t_us < last)
            die("time goes back", line);
        last = e.t_us;
        if (n == 4 && std::strcmp(words[1], "front") == 0) {
            e.kind = EV_ARRIVAL;
            e.side = SIDE_FRONT;
            e.port = std::atoi(words[2]);
            parse_datagram(words[3], &e, line);
        } else if (n == 3 && std::strcmp(words[1], "back") == 0) {
            e.kind = EV_ARRIVAL;
            e.side = SIDE_BACK;
            parse_datagram(words[2], &e, line);
        } else if (n == 4 && std::strcmp(words[1], "fail") == 0) {
            e.kind = EV_FAIL;
            e.side = std::strcmp(words[2], "front") == 0 ? SIDE_FRONT : SIDE_BACK;
            e.count = std::atoi(words[3]);
        } else if (n == 2 && std::strcmp(words[1], "end") == 0) {
            e.kind = EV_END;
        } else {
            die("not an event", line);
        }
        S.events[S.nevents++] = e;
    }
    std::fclose(f);
}

void setup()
{
    if (S.ready)
        return;
    S.ready = true;
    S.fd[0] = S.fd[1] = -1;
    const char *in = std::getenv("DREL_REPLAY_IN");
    const char *rec = std::getenv("DREL_REPLAY_RECORD");
    if (in != nullptr) {
        S.replay = true;
        load_script(in);
        const char *out = std::getenv("DREL_REPLAY_OUT");
        S.out = std::fopen(out != nullptr ? out : "/dev/null", "w");
    } else if (rec != nullptr) {
        S.out = std::fopen(rec, "w");
    }
    if ((in != nullptr || rec != nullptr) && S.out == nullptr) {
        std::perror("replay shim");
        std::exit(99);
    }
}

int side_of(int fd)
{
    if (fd < 0)
        return -1;
    for (int s = 0; s < 2; s++)
        if (S.fd[s] == fd)
            return s;
    return -1;
}

// The connected socket faces the receiver; the other one made faces the sender.
void learn_sides(int back_fd)
{
    S.fd[SIDE_BACK] = back_fd;
    for (int k = 0; k < S.ndgram; k++)
        if (S.dgram[k] != back_fd)
            S.fd[SIDE_FRONT] = S.dgram[k];
}

std::int64_t mono_now() { return MONO_BASE_US + S.now_us; }

void to_timespec(std::int64_t us, timespec *ts)
{
    ts->tv_sec = static_cast<time_t>(us / 1000000);
    ts->tv_nsec = static_cast<long>(us % 1000000) * 1000;
}

// Events that need no reading happen as soon as they are due.
void run_due_controls()
{
    while (S.next < S.nevents && S.events[S.next].t_us <= S.now_us &&
           S.events[S.next].kind != EV_ARRIVAL) {
        const event &e = S.events[S.next++];
        if (e.kind == EV_FAIL) {
            S.fail[e.side] += e.count;
        } else if (!S.ended) {
            S.ended = true;
            kill(getpid(), SIGTERM);
        }
    }
}

std::uint64_t fnv1a(const unsigned char *p, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t k = 0; k < n; k++) {
        h ^= p[k];
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint32_t word(const unsigned char *p, int len, int at)
{
    unsigned char b[4] = {};
    for (int k = 0; k < 4; k++)
        if (at + k < len)
            b[k] = p[at + k];
    return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
           (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
}

const char *type_name(std::uint32_t t)
{
    static const char *const names[] = {"???", "dat", "ack", "syn", "fin", "rst"};
    return t < 6 ? names[t] : "???";
}

void log_sent(int side, const msghdr *h)
{
    static unsigned char buf[MAX_DATAGRAM];
    int len = 0;
    for (std::size_t k = 0; k < h->msg_iovlen; k++) {
        std::size_t n = h->msg_iov[k].iov_len;
        if (len + static_cast<int>(n) > MAX_DATAGRAM)
            n = static_cast<std::size_t>(MAX_DATAGRAM - len);
        std::memcpy(buf + len, h->msg_iov[k].iov_base, n);
        len += static_cast<int>(n);
    }
    std::fprintf(S.out, "%lld %s", static_cast<long long>(S.now_us), side_name[side]);
    if (h->msg_name != nullptr) {
        const auto *to = static_cast<const sockaddr_in *>(h->msg_name);
        std::fprintf(S.out, " to %d", ntohs(to->sin_port));
    }
    std::fprintf(S.out, " %s seq %u win %u len %d %016llx\n", type_name(word(buf, len, 0)),
                 word(buf, len, 8), word(buf, len, 4), len,
                 static_cast<unsigned long long>(fnv1a(buf, static_cast<std::size_t>(len))));
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol)
{
    setup();
    int fd = real<socket_fn>("socket")(domain, type, protocol);
    if (fd >= 0 && domain == AF_INET && (type & 0xff) == SOCK_DGRAM && S.ndgram < 2)
        S.dgram[S.ndgram++] = fd;
    return fd;
}

int bind(int fd, const sockaddr *addr, socklen_t len)
{
    setup();
    if (!S.replay || addr->sa_family != AF_INET || len < sizeof(sockaddr_in))
        return real<bind_fn>("bind")(fd, addr, len);
    sockaddr_in a;
    std::memcpy(&a, addr, sizeof a);
    for (int k = 0; k < S.ndgram; k++)
        if (S.dgram[k] == fd)
            S.asked_port[k] = ntohs(a.sin_port);
    a.sin_port = 0;
    return real<bind_fn>("bind")(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

int getsockname(int fd, sockaddr *addr, socklen_t *len)
{
    setup();
    int rc = real<getsockname_fn>("getsockname")(fd, addr, len);
    if (rc == 0 && S.replay && addr->sa_family == AF_INET) {
        for (int k = 0; k < S.ndgram; k++)
            if (S.dgram[k] == fd)
                reinterpret_cast<sockaddr_in *>(addr)->sin_port =
                    htons(static_cast<std::uint16_t>(S.asked_port[k]));
    }
    return rc;
}

int connect(int fd, const sockaddr *addr, socklen_t len)
{
    setup();
    learn_sides(fd);
    if (S.replay)
        return 0;  // nothing is ever sent on it
    return real<connect_fn>("connect")(fd, addr, len);
}

int clock_gettime(clockid_t id, timespec *ts)
{
    setup();
    if (!S.replay)
        return real<clock_fn>("clock_gettime")(id, ts);
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
        to_timespec(REAL_BASE_US + S.now_us, ts);
        return 0;
    }
    if (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
        id == CLOCK_BOOTTIME) {
        to_timespec(mono_now(), ts);
        return 0;
    }
    return real<clock_fn>("clock_gettime")(id, ts);
}

int gettimeofday(timeval *tv, void *)
{
    setup();
    if (!S.replay) {
        timespec ts;
        real<clock_fn>("clock_gettime")(CLOCK_REALTIME, &ts);
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
        return 0;
    }
    std::int64_t us = REAL_BASE_US + S.now_us;
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
    setup();
    auto real_ppoll = real<ppoll_fn>("ppoll");
    if (!S.replay)
        return real_ppoll(fds, n, timeout, mask);
    run_due_controls();
    // Move the clock on to the next event or the end of the wait, whichever
    // comes first; with nothing left to come and nothing to wait for, end.
    bool due = S.next < S.nevents && S.events[S.next].t_us <= S.now_us;
    if (!due) {
        std::int64_t wait = -1;
        if (timeout != nullptr)
            wait = static_cast<std::int64_t>(timeout->tv_sec) * 1000000 +
                   (timeout->tv_nsec + 999) / 1000;
        if (S.next < S.nevents) {
            std::int64_t to_next = S.events[S.next].t_us - S.now_us;
            if (wait < 0 || to_next < wait)
                wait = to_next;
        }
        if (wait < 0 || S.now_us > (S.nevents > 0 ? S.events[S.nevents - 1].t_us : 0) +
                                       IDLE_LIMIT_US) {
            if (!S.ended) {
                S.ended = true;
                kill(getpid(), SIGTERM);
            }
            wait = 0;
        }
        S.now_us += wait;
        run_due_controls();
    }
    // The sockets are ours; whatever else is polled (the signals), the
    // system answers at once.
    int ready = 0;
    int arriving = -1;
    if (S.next < S.nevents && S.events[S.next].t_us <= S.now_us &&
        S.events[S.next].kind == EV_ARRIVAL)
        arriving = S.events[S.next].side;
    for (nfds_t k = 0; k < n; k++) {
        int side = side_of(fds[k].fd);
        if (side < 0) {
            fds[k].revents = 0;
            timespec zero = {0, 0};
            pollfd one = fds[k];
            if (real_ppoll(&one, 1, &zero, nullptr) > 0)
                fds[k].revents = one.revents;
        } else {
            fds[k].revents = side == arriving ? (fds[k].events & POLLIN) : 0;
        }
        ready += fds[k].revents != 0;
    }
    return ready;
}

int recvmmsg(int fd, mmsghdr *msgs, unsigned vlen, int flags, timespec *timeout)
{
    setup();
    int side = side_of(fd);
    if (!S.replay) {
        int n = real<recvmmsg_fn>("recvmmsg")(fd, msgs, vlen, flags, timeout);
        if (S.out == nullptr || side < 0)
            return n;
        timespec ts;
        real<clock_fn>("clock_gettime")(CLOCK_MONOTONIC, &ts);
        std::int64_t t = static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        if (!S.recording_started) {
            S.recording_started = true;
            S.record_t0 = t;
        }
        for (int k = 0; k < n; k++) {
            std::fprintf(S.out, "%lld %s", static_cast<long long>(t - S.record_t0),
                         side_name[side]);
            if (side == SIDE_FRONT)
                std::fprintf(S.out, " %d",
                             ntohs(static_cast<sockaddr_in *>(msgs[k].msg_hdr.msg_name)->sin_port));
            std::fputc(' ', S.out);
            const auto *p = static_cast<const unsigned char *>(msgs[k].msg_hdr.msg_iov[0].iov_base);
            std::size_t len = msgs[k].msg_len;
            if (len > msgs[k].msg_hdr.msg_iov[0].iov_len)
                len = msgs[k].msg_hdr.msg_iov[0].iov_len;
            for (std::size_t b = 0; b < len; b++)
                std::fprintf(S.out, "%02x", p[b]);
            if (len < msgs[k].msg_len)
                std::fprintf(S.out, "/%u", msgs[k].msg_len);  // cut; the rest was not read
            std::fputc('\n', S.out);
        }
        std::fflush(S.out);
        return n;
    }
    if (side < 0)
        return real<recvmmsg_fn>("recvmmsg")(fd, msgs, vlen, flags, timeout);
    unsigned got = 0;
    while (got < vlen && S.next < S.nevents && S.events[S.next].kind == EV_ARRIVAL &&
           S.events[S.next].t_us <= S.now_us && S.events[S.next].side == side) {
        const event &e = S.events[S.next++];
        msghdr &h = msgs[got].msg_hdr;
        int copied = 0;
        for (std::size_t k = 0; k < h.msg_iovlen && copied < e.len; k++) {
            std::size_t n = h.msg_iov[k].iov_len;
            if (n > static_cast<std::size_t>(e.len - copied))
                n = static_cast<std::size_t>(e.len - copied);
            std::memcpy(h.msg_iov[k].iov_base, e.data + copied, n);
            copied += static_cast<int>(n);
        }
        msgs[got].msg_len = static_cast<unsigned>((flags & MSG_TRUNC) != 0 ? e.len : copied);
        if (h.msg_name != nullptr) {
            sockaddr_in from;
            std::memset(&from, 0, sizeof from);
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            from.sin_port = htons(static_cast<std::uint16_t>(side == SIDE_FRONT ? e.port : 9));
            std::memcpy(h.msg_name, &from,
                        h.msg_namelen < sizeof from ? h.msg_namelen : sizeof from);
            h.msg_namelen = sizeof from;
        }
        got++;
    }
    if (got == 0) {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<int>(got);
}

int sendmmsg(int fd, mmsghdr *msgs, unsigned vlen, int flags)
{
    setup();
    int side = side_of(fd);
    if (!S.replay || side < 0) {
        using sendmmsg_fn = int (*)(int, mmsghdr *, unsigned, int);
        return real<sendmmsg_fn>("sendmmsg")(fd, msgs, vlen, flags);
    }
    if (S.fail[side] > 0) {
        S.fail[side]--;
        std::fprintf(S.out, "%lld %s refused\n", static_cast<long long>(S.now_us),
                     side_name[side]);
        errno = ECONNREFUSED;
        return -1;
    }
    for (unsigned k = 0; k < vlen; k++) {
        log_sent(side, &msgs[k].msg_hdr);
        std::size_t len = 0;
        for (std::size_t i = 0; i < msgs[k].msg_hdr.msg_iovlen; i++)
            len += msgs[k].msg_hdr.msg_iov[i].iov_len;
        msgs[k].msg_len = static_cast<unsigned>(len);
    }
    std::fflush(S.out);
    return static_cast<int>(vlen);
}

}  // extern "C"
