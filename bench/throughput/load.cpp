// SPDX-License-Identifier: MIT
// drel-bench-load: plays the sender against one receiver on 127.0.0.1 and
// measures how many in-order data segments per second it absorbs.
//
// It starts the receiver itself (so it knows its pid, working directory and
// ports), sends a SYN, streams N in-order segments paced by the receiver's
// acknowledgements, sends the FIN, then reads the receiver's peak memory,
// stops it and checks that the run was clean: one ACK per segment, in order,
// no datagram dropped by either socket, outputFile byte for byte as sent and
// the trace as long as the rules make it. A run that fails any check prints
// "invalid" and exits with status 1; its figures must not be used.
//
// The generator itself stays cheap: no trace, segments sent in batches with
// sendmmsg from prebuilt frames, acknowledgements read in batches with
// recvmmsg, and a send only once half the in-flight budget is free, so that
// each wake-up moves many datagrams.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <drel/drel.h>

// ==== settings ==========================================================

struct load_opts {
    long segments = 100000;          // data segments to send
    int payload = 1012;              // bytes per segment: 1024-byte datagrams
    // Never more than this many unacknowledged. The receiver's queue holds
    // 71 datagrams of 1024 bytes when idle (81920 asked, doubled by the
    // kernel), but the kernel credits back the room of datagrams read in
    // batches, and 56 in flight overflowed it while it was being read; 32
    // keeps a wide margin and still never lets the queue run dry.
    int cap = 32;
    std::uint32_t first_seq = 4294962296u;  // 5000 below 2^32: every run wraps
    bool ignore_window = false;      // exploration only: pace by cap alone
    bool verify = true;              // compare outputFile with what was sent
    bool sink = false;               // the receiver writes neither trace nor file
    bool pace = true;                // sleep through ACKs rather than wake for each
    int pin = -1;                    // >= 0: us on this CPU, the receiver on the next
    const char *dir = nullptr;       // receiver's working directory (must exist)
    const char *trace = nullptr;     // receiver's stdout; default dir/trace
    const char *label = nullptr;     // name printed in the result line
    std::vector<char *> program;     // receiver and its extra arguments
};

constexpr int LOAD_BATCH = 64;       // most datagrams per sendmmsg/recvmmsg
constexpr int LOAD_STALL_MS = 3000;  // no acknowledgement for this long: invalid
constexpr int LOAD_VARIANTS = 256;   // distinct payloads, chosen by seq index

static void load_usage()
{
    std::fprintf(stderr,
                 "usage: drel-bench-load [-n segments] [-s payload] [-w cap] [-i first_seq]\n"
                 "                       [-W] [-V] [-S] [-P] [-a cpu] [-l label] [-t trace]\n"
                 "                       -d dir -- program [args...]\n"
                 "  runs: program 127.0.0.1 <our port> <its port> [args...] in dir\n"
                 "  -n  data segments (default 100000)   -s  payload bytes (default 1012)\n"
                 "  -w  most segments in flight (default 32)\n"
                 "  -i  first sequence number (default 4294962296, so every run wraps)\n"
                 "  -W  ignore the advertised window (exploration; not a protocol sender)\n"
                 "  -V  skip the comparison of outputFile\n"
                 "  -S  the receiver is a sink: expect no trace and an empty outputFile\n"
                 "  -P  wake for every ACK instead of sleeping through most of them\n"
                 "  -a  CPU: pin us to it and the receiver to the next one\n"
                 "  -t  file for the receiver's stdout (default dir/trace)\n");
}

static int load_parse(int argc, char **argv, load_opts *o)
{
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        bool takes = a == "-a" || a == "-n" || a == "-s" || a == "-w" || a == "-i" || a == "-d" ||
                     a == "-t" || a == "-l";
        if (takes && i + 1 >= argc)
            return -1;
        if (a == "-a")
            o->pin = std::atoi(argv[++i]);
        else if (a == "-n")
            o->segments = std::atol(argv[++i]);
        else if (a == "-s")
            o->payload = std::atoi(argv[++i]);
        else if (a == "-w")
            o->cap = std::atoi(argv[++i]);
        else if (a == "-i")
            o->first_seq = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "-d")
            o->dir = argv[++i];
        else if (a == "-t")
            o->trace = argv[++i];
        else if (a == "-l")
            o->label = argv[++i];
        else if (a == "-W")
            o->ignore_window = true;
        else if (a == "-P")
            o->pace = false;
        else if (a == "-V")
            o->verify = false;
        else if (a == "-S")
            o->sink = true;
        else
            return -1;
    }
    for (; i < argc; i++)
        o->program.push_back(argv[i]);
    if (o->program.empty() || o->dir == nullptr || o->segments < 1 || o->payload < 0 ||
        o->payload > DREL_MAX_DATA || o->cap < 1 || o->cap > 4 * LOAD_BATCH)
        return -1;
    return 0;
}

// ==== clocks and small helpers ==========================================

static double load_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

static double load_cpu_self()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

static void load_sleep_s(double s)
{
    timespec t = {0, static_cast<long>(s * 1e9)};
    nanosleep(&t, nullptr);
}

static void load_sleep_ms(int ms)
{
    timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// The payload of segment index i: one of 256 fixed patterns, so that a
// segment written twice, skipped or out of order shows in outputFile.
static unsigned char load_byte(long i, int k)
{
    return static_cast<unsigned char>((i % LOAD_VARIANTS) * 31 + k * 7 + 1);
}

// ==== sockets and the kernel's view of them =============================

static int load_port_of(int fd)
{
    sockaddr_in sa;
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &n);
    return ntohs(sa.sin_port);
}

// A port that is free now; the receiver binds it a moment later.
static int load_free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    int port = load_port_of(fd);
    close(fd);
    return port;
}

// The row of /proc/net/udp for a socket bound to local_port and connected
// to remote_port: its drop counter, or -1 when there is no such socket yet.
static long load_udp_drops(int local_port, int remote_port)
{
    FILE *f = std::fopen("/proc/net/udp", "r");
    if (f == nullptr)
        return -1;
    char line[512];
    long drops = -1;
    if (std::fgets(line, sizeof line, f) == nullptr) {  // header
        std::fclose(f);
        return -1;
    }
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned laddr, lport, raddr, rport;
        if (std::sscanf(line, " %*d: %x:%x %x:%x", &laddr, &lport, &raddr, &rport) != 4)
            continue;
        if (static_cast<int>(lport) != local_port || static_cast<int>(rport) != remote_port)
            continue;
        // drops is the last field of the row
        char *end = line + std::strlen(line);
        while (end > line && (end[-1] == '\n' || end[-1] == ' '))
            --end;
        char *p = end;
        while (p > line && p[-1] != ' ')
            --p;
        drops = std::atol(p);
        break;
    }
    std::fclose(f);
    return drops;
}

static long load_status_kb(int pid, const char *field)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = std::atol(line + n + 1);
            break;
        }
    }
    std::fclose(f);
    return kb;
}

// ==== the receiver process ==============================================

static void load_pin(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % CPU_SETSIZE, &set);
    sched_setaffinity(0, sizeof set, &set);
}

struct load_child {
    int pid = -1;
    int port = 0;
};

static int load_spawn(const load_opts &o, int our_port, load_child *c)
{
    c->port = load_free_port();
    std::string trace = o.trace ? o.trace : std::string(o.dir) + "/trace";
    std::string err = std::string(o.dir) + "/stderr";
    std::string us = std::to_string(our_port), them = std::to_string(c->port);
    std::vector<char *> args;
    args.push_back(o.program[0]);
    args.push_back(const_cast<char *>("127.0.0.1"));
    args.push_back(us.data());
    args.push_back(them.data());
    for (std::size_t i = 1; i < o.program.size(); i++)
        args.push_back(o.program[i]);
    args.push_back(nullptr);

    int pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (o.pin >= 0)
            load_pin(o.pin + 1);
        int out = open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || e < 0 || chdir(o.dir) != 0)
            _exit(127);
        dup2(out, 1);
        dup2(e, 2);
        close(out);
        close(e);
        execv(args[0], args.data());
        _exit(127);
    }
    c->pid = pid;
    return 0;
}

// SIGTERM, as a user would stop it; SIGKILL if it is still there 2 s later
// (a wrapper such as a profiler may outlive the signal).
static void load_stop(int pid, int *st, rusage *ru)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 1000; i++) {
        if (wait4(pid, st, WNOHANG, ru) == pid)
            return;
        load_sleep_ms(2);
    }
    kill(pid, SIGKILL);
    wait4(pid, st, 0, ru);
}

// Waits until the receiver's socket is bound and connected to us, so the
// SYN is sent once and never repeated: a repeated SYN at the expected number
// is a data segment to the plain receiver.
static int load_wait_ready(const load_child &c, int our_port)
{
    for (int i = 0; i < 2500; i++) {
        if (load_udp_drops(c.port, our_port) >= 0)
            return 0;
        int st;
        if (waitpid(c.pid, &st, WNOHANG) == c.pid)
            return -1;
        load_sleep_ms(2);
    }
    return -1;
}

// ==== the transfer ======================================================

struct load_result {
    double secs = 0;
    double gen_cpu = 0;
    long acks = 0;
    long min_win = 1 << 30;
    const char *invalid = nullptr;
    char why[160] = "";
};

static void load_fail(load_result *r, const char *fmt, long a, long b)
{
    std::snprintf(r->why, sizeof r->why, fmt, a, b);
    r->invalid = r->why;
}

static int load_send_ctl(int fd, std::uint32_t type, std::uint32_t seq)
{
    unsigned char h[DREL_HEADER];
    drel_put32(h, 0, type);
    drel_put32(h, 4, 0);
    drel_put32(h, 8, seq);
    return static_cast<int>(send(fd, h, sizeof h, 0));
}

// One ACK, waiting at most ms; its seq and win, or -1.
static int load_read_ack(int fd, int ms, std::uint32_t *seq, std::uint32_t *win)
{
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char b[64];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n != DREL_HEADER || drel_get32(b, 0) != DREL_ACK)
        return -1;
    *seq = drel_get32(b, 8);
    *win = drel_get32(b, 4);
    return 0;
}

static void load_stream(int fd, const load_opts &o, load_result *r)
{
    const long n_seg = o.segments;
    const std::uint32_t s0 = o.first_seq;

    // Prebuilt frames: one header per slot of the in-flight ring, 256 payloads.
    std::vector<unsigned char> payloads(static_cast<std::size_t>(LOAD_VARIANTS) *
                                        static_cast<std::size_t>(o.payload > 0 ? o.payload : 1));
    for (int v = 0; v < LOAD_VARIANTS; v++)
        for (int k = 0; k < o.payload; k++)
            payloads[static_cast<std::size_t>(v * o.payload + k)] = load_byte(v, k);
    constexpr int RING = 4 * LOAD_BATCH;
    unsigned char hdr[RING][DREL_HEADER];
    iovec iov[RING][2];
    mmsghdr out[RING];
    std::memset(out, 0, sizeof out);

    unsigned char ackbuf[LOAD_BATCH][64];
    iovec ackiov[LOAD_BATCH];
    mmsghdr in[LOAD_BATCH];
    std::memset(in, 0, sizeof in);
    for (int i = 0; i < LOAD_BATCH; i++) {
        ackiov[i] = {ackbuf[i], sizeof ackbuf[i]};
        in[i].msg_hdr.msg_iov = &ackiov[i];
        in[i].msg_hdr.msg_iovlen = 1;
    }
    timeval tv = {LOAD_STALL_MS / 1000, (LOAD_STALL_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    long next = 0;    // index of the next segment to send
    long acked = 0;   // segments acknowledged: the receiver wants s0 + acked
    long adv = 128;   // window of the latest ACK (set by the SYN's ACK below)
    std::uint32_t syn_seq, syn_win;
    if (load_send_ctl(fd, DREL_SYN, s0) != DREL_HEADER || load_read_ack(fd, 2000, &syn_seq, &syn_win) < 0 ||
        syn_seq != s0) {
        load_fail(r, "no ACK for the SYN (%ld, %ld)", 0, 0);
        return;
    }
    adv = syn_win;
    r->min_win = adv;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    double cpu0 = load_cpu_self();
    double t0 = load_now();
    double t_prev = t0, gap = 0;  // gap: seconds per ACK, a moving average
    while (acked < n_seg) {
        // What may go now: the receiver admits acked .. acked + adv inclusive.
        long room_cap = o.cap - (next - acked);
        long room_win = o.ignore_window ? room_cap : acked + adv + 1 - next;
        long room = room_cap < room_win ? room_cap : room_win;
        if (room > n_seg - next)
            room = n_seg - next;
        // Batch when the budget is the limit; when the window is, send what
        // it allows at once, or the pipe would drain.
        bool worth = room >= o.cap / 2 || next == acked || room_win < room_cap;
        if (room > 0 && worth) {
            int k = 0;
            for (long i = next; i < next + room; i++, k++) {
                int slot = static_cast<int>(i % RING);
                drel_put32(hdr[slot], 0, DREL_DAT);
                drel_put32(hdr[slot], 4, 0);
                drel_put32(hdr[slot], 8, s0 + static_cast<std::uint32_t>(i));
                iov[k][0] = {hdr[slot], DREL_HEADER};
                iov[k][1] = {&payloads[static_cast<std::size_t>((i % LOAD_VARIANTS) * o.payload)],
                             static_cast<std::size_t>(o.payload)};
                out[k].msg_hdr.msg_iov = iov[k];
                out[k].msg_hdr.msg_iovlen = 2;
            }
            int done = 0;
            while (done < k) {
                int m = sendmmsg(fd, out + done, static_cast<unsigned>(k - done), 0);
                if (m < 0) {
                    if (errno == EINTR)
                        continue;
                    load_fail(r, "sendmmsg failed, errno %ld (%ld)", errno, 0);
                    return;
                }
                done += m;
            }
            next += room;
        }
        // Rather than wake for every ACK, sleep through most of the ones we
        // must wait for anyway, at the rate the receiver has shown; the 20 %
        // short of it keeps its queue from running dry.
        long need = (next - acked) - (o.cap - o.cap / 2);
        if (o.pace && gap > 0 && need > 1 && room_win >= room_cap) {
            double nap = static_cast<double>(need) * gap * 0.8;
            if (nap > 20e-6)
                load_sleep_s(nap < 0.005 ? nap : 0.005);
        }
        int m = recvmmsg(fd, in, LOAD_BATCH, MSG_WAITFORONE, nullptr);
        double t = load_now();
        if (m > 0) {
            double sample = (t - t_prev) / m;
            gap = gap == 0 ? sample : gap + (sample - gap) / 8;
            t_prev = t;
        }
        if (m < 0) {
            if (errno == EINTR)
                continue;
            load_fail(r, "stalled: no ACK within the limit, %ld of %ld acknowledged", acked, n_seg);
            return;
        }
        for (int j = 0; j < m; j++) {
            const unsigned char *b = ackbuf[j];
            if (in[j].msg_len != DREL_HEADER || drel_get32(b, 0) != DREL_ACK) {
                load_fail(r, "not an ACK (type %ld, len %ld)", drel_get32(b, 0), in[j].msg_len);
                return;
            }
            std::uint32_t want = s0 + static_cast<std::uint32_t>(acked + 1);
            std::uint32_t got = drel_get32(b, 8);
            // In order and lossless, each segment is delivered on arrival and
            // answered by exactly one ACK one past it; anything else is a loss.
            if (got != want) {
                load_fail(r, "ACK out of order: %ld after %ld acknowledged (segment lost?)",
                          static_cast<long>(got - s0), acked);
                return;
            }
            acked++;
            adv = drel_get32(b, 4);
            if (adv < r->min_win)
                r->min_win = adv;
        }
    }
    r->secs = load_now() - t0;
    r->gen_cpu = load_cpu_self() - cpu0;
    r->acks = acked;

    std::uint32_t fin = s0 + static_cast<std::uint32_t>(n_seg), seq, win;
    if (load_send_ctl(fd, DREL_FIN, fin) != DREL_HEADER || load_read_ack(fd, 2000, &seq, &win) < 0 ||
        seq != fin)
        load_fail(r, "no ACK for the FIN (%ld, %ld)", 0, 0);
}

// ==== checks after the run ==============================================

static long load_count_lines(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    static char buf[1 << 16];
    long lines = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; i++)
            lines += buf[i] == '\n';
    close(fd);
    return lines;
}

// 0 when outputFile holds exactly the payloads sent, in order.
static long load_verify_output(const load_opts &o)
{
    std::string path = std::string(o.dir) + "/outputFile";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -2;
    if (st.st_size != static_cast<off_t>(o.segments) * o.payload)
        return -3;
    if (!o.verify || o.payload == 0)
        return 0;
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<unsigned char> seg(static_cast<std::size_t>(o.payload));
    for (long i = 0; i < o.segments; i++) {
        if (read(fd, seg.data(), seg.size()) != static_cast<ssize_t>(seg.size())) {
            close(fd);
            return -4;
        }
        for (int k = 0; k < o.payload; k++)
            if (seg[static_cast<std::size_t>(k)] != load_byte(i, k)) {
                close(fd);
                return i + 1;
            }
    }
    close(fd);
    return 0;
}

static double load_tv(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// ==== main ==============================================================

int main(int argc, char **argv)
{
    load_opts o;
    if (load_parse(argc, argv, &o) < 0) {
        load_usage();
        return 64;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (o.pin >= 0)
        load_pin(o.pin);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // naps of tens of microseconds

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;  // our ACK queue must never be what drops a datagram
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
        std::perror("bind");
        return 1;
    }
    int our_port = load_port_of(fd);

    // The free port can be taken between our look and the receiver's bind;
    // then the receiver exits at once and we try another.
    load_child c;
    int tries = 0;
    for (;;) {
        if (load_spawn(o, our_port, &c) < 0) {
            std::perror("fork");
            return 1;
        }
        if (load_wait_ready(c, our_port) == 0)
            break;
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        if (++tries == 5) {
            std::fprintf(stderr, "receiver did not come up: see %s/stderr\n", o.dir);
            return 1;
        }
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<std::uint16_t>(c.port));
    connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer);

    load_result r;
    load_stream(fd, o, &r);

    // Peak memory is read while the receiver still runs, then it is stopped.
    long hwm = load_status_kb(c.pid, "VmHWM");
    long rss = load_status_kb(c.pid, "VmRSS");
    long anon = load_status_kb(c.pid, "RssAnon");
    long file = load_status_kb(c.pid, "RssFile");
    long vcsw = load_status_kb(c.pid, "voluntary_ctxt_switches");
    long ncsw = load_status_kb(c.pid, "nonvoluntary_ctxt_switches");
    long rcv_drops = load_udp_drops(c.port, our_port);
    long our_drops = load_udp_drops(our_port, c.port);
    int st = 0;
    rusage ru{};
    load_stop(c.pid, &st, &ru);
    double rcv_cpu = load_tv(ru.ru_utime) + load_tv(ru.ru_stime);

    if (r.invalid == nullptr && !(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM))
        load_fail(&r, "receiver ended by itself (status %ld, signal %ld)",
                  WIFEXITED(st) ? WEXITSTATUS(st) : -1, WIFSIGNALED(st) ? WTERMSIG(st) : -1);
    if (r.invalid == nullptr && (rcv_drops != 0 || our_drops != 0))
        load_fail(&r, "socket drops: receiver %ld, generator %ld", rcv_drops, our_drops);
    if (r.invalid == nullptr && !o.sink) {
        long v = load_verify_output(o);
        if (v != 0)
            load_fail(&r, "outputFile differs from what was sent (%ld, %ld)", v, 0);
    }
    // SYN: r and s; each segment: r, consume, s; FIN: r and s.
    std::string trace = o.trace ? o.trace : std::string(o.dir) + "/trace";
    long lines = load_count_lines(trace);
    long want_lines = o.sink ? 0 : 3 * o.segments + 4;
    if (r.invalid == nullptr && lines != want_lines)
        load_fail(&r, "trace has %ld lines, the rules make %ld", lines, want_lines);

    const char *label = o.label ? o.label : o.program[0];
    double dps = r.secs > 0 ? static_cast<double>(o.segments) / r.secs : 0;
    std::printf("%s label=%s segments=%ld secs=%.4f dps=%.0f gen_cpu=%.4f rcv_cpu=%.4f "
                "vmhwm_kb=%ld vmrss_kb=%ld rssanon_kb=%ld rssfile_kb=%ld maxrss_kb=%ld waits=%ld preempted=%ld min_win=%ld trace_lines=%ld",
                r.invalid ? "invalid" : "ok", label, o.segments, r.secs, dps, r.gen_cpu, rcv_cpu,
                hwm, rss, anon, file, ru.ru_maxrss, vcsw, ncsw, r.min_win, lines);
    if (r.invalid)
        std::printf(" why=\"%s\"", r.invalid);
    std::printf("\n");
    return r.invalid ? 1 : 0;
}
