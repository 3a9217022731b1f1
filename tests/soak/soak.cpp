// SPDX-License-Identifier: MIT
// Soak run of the real quelmo over loopback UDP: a long stream of random
// datagrams (every kind, length and sequence number in and around the
// window, in random order), every answer and every trace line compared with
// the reference model, "outputFile" compared with the model's deliveries as
// it grows, and the receiver's resident memory sampled from /proc.
//
// Flow control: datagrams go out in bursts, and a burst is done only when
// every answer and every trace line the model predicts for it has arrived.
// Each datagram of one byte or more has its "r" line, so none can be lost
// unnoticed; a lost empty datagram changes nothing the model tracks. A burst
// is small enough for the receiver's socket buffer, so nothing is dropped.
//
// Usage: drel_soak QUELMO [DATAGRAMS [SEED]]
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "drel_model.h"

constexpr int soak_max_burst = 32;
constexpr int soak_burst_ms = 10000;  // a burst that takes longer is a failure

// ==== the run ===========================================================

struct soak_run {
    pid_t pid = -1;
    int sock = -1;          // the sender's socket, connected to quelmo
    int trace = -1;         // read end of quelmo's standard output
    int out = -1;           // "outputFile", read as it grows
    std::string dir;
    std::string pending;    // bytes the model delivered that were not yet compared
    off_t out_off = 0;
    std::string partial;    // an unfinished trace line
    std::deque<std::string> want_lines;
    std::deque<std::string> want_answers;
    long long sent = 0;
    std::string last;       // the last datagram sent, for reports
};

static double soak_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] static void soak_fail(soak_run &r, const std::string &what)
{
    std::fprintf(stderr, "soak: FAILED after %lld datagrams (last: %s): %s\n", r.sent, r.last.c_str(),
                 what.c_str());
    if (r.pid > 0) {
        kill(r.pid, SIGKILL);
        waitpid(r.pid, nullptr, 0);
    }
    std::fprintf(stderr, "soak: working directory kept: %s\n", r.dir.c_str());
    std::exit(1);
}

// ==== starting quelmo ===================================================

// The local port of the socket connected to 127.0.0.1:peer_port, from the
// kernel's table of UDP sockets; 0 while there is none.
static int soak_connected_port(int peer_port)
{
    std::ifstream f("/proc/net/udp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", peer_port);
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote;
        in >> slot >> local >> remote;
        if (remote == want)
            return static_cast<int>(std::strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
    }
    return 0;
}

static void soak_start(soak_run &r, const char *quelmo)
{
    char tmpl[] = "/tmp/drel-soak-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    r.dir = tmpl;
    r.sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (r.sock < 0 || bind(r.sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(r.sock, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
        soak_fail(r, std::string("sender socket: ") + std::strerror(errno));
    const int sport = ntohs(a.sin_port);

    int p[2];
    if (pipe(p) != 0)
        soak_fail(r, "pipe");
    std::string sport_text = std::to_string(sport);
    std::string err_path = r.dir + "/stderr";
    char *program = realpath(quelmo, nullptr);  // it runs in the working directory
    if (program == nullptr)
        soak_fail(r, std::string(quelmo) + ": " + std::strerror(errno));
    r.pid = fork();
    if (r.pid == 0) {
        dup2(p[1], 1);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        close(p[0]);
        close(p[1]);
        close(r.sock);
        if (chdir(r.dir.c_str()) != 0)
            _exit(127);
        execl(program, program, "127.0.0.1", sport_text.c_str(), "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::free(program);
    close(p[1]);
    r.trace = p[0];

    int qport = 0;
    for (int i = 0; i < 500 && qport == 0; i++) {
        qport = soak_connected_port(sport);
        int status;
        if (qport == 0 && waitpid(r.pid, &status, WNOHANG) == r.pid) {
            r.pid = -1;
            soak_fail(r, "quelmo ended at start, status " + std::to_string(status));
        }
        if (qport == 0)
            usleep(10000);
    }
    if (qport == 0)
        soak_fail(r, "quelmo's socket did not appear");
    a.sin_port = htons(static_cast<std::uint16_t>(qport));
    if (connect(r.sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        soak_fail(r, "connect");
    r.out = open((r.dir + "/outputFile").c_str(), O_RDONLY);
    if (r.out < 0)
        soak_fail(r, "outputFile was not created");
}

static long soak_rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long kb = -1;
    while (f >> key) {
        if (key == "VmRSS:") {
            f >> kb;
            break;
        }
        f.ignore(4096, '\n');
    }
    return kb;
}

// ==== checking what comes back ==========================================

// A trace line without its time stamp; consume lines and malformed stamps
// stay as they are.
static std::string soak_untimed(const std::string &line)
{
    std::size_t i = 1;
    if (line.empty() || (line[0] != ' ' && line[0] != '-'))
        return line;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        i++;
    if (i == 1 || i + 5 >= line.size() || line[i] != '.' || line[i + 5] != ' ')
        return line;
    for (std::size_t k = i + 1; k < i + 5; k++)
        if (line[k] < '0' || line[k] > '9')
            return line;
    return line.substr(i + 6);
}

static void soak_take_trace(soak_run &r, const char *buf, std::size_t n)
{
    r.partial.append(buf, n);
    std::size_t pos = 0, nl;
    while ((nl = r.partial.find('\n', pos)) != std::string::npos) {
        std::string got = soak_untimed(r.partial.substr(pos, nl - pos));
        pos = nl + 1;
        if (r.want_lines.empty())
            soak_fail(r, "unexpected trace line: " + got);
        if (got != r.want_lines.front())
            soak_fail(r, "trace line: want \"" + r.want_lines.front() + "\", got \"" + got + "\"");
        r.want_lines.pop_front();
    }
    r.partial.erase(0, pos);
}

static std::string soak_describe(const std::string &d)
{
    if (d.size() < MODEL_HEADER)
        return std::to_string(d.size()) + " bytes";
    const unsigned char *b = reinterpret_cast<const unsigned char *>(d.data());
    return model_trace_line('-', model_word(b, 0), model_word(b, 8), model_word(b, 4),
                            static_cast<int>(d.size()));
}

static void soak_take_answers(soak_run &r)
{
    char b[2048];
    for (;;) {
        ssize_t n = recv(r.sock, b, sizeof b, MSG_DONTWAIT);
        if (n < 0)
            return;
        std::string got(b, static_cast<std::size_t>(n));
        if (r.want_answers.empty())
            soak_fail(r, "an answer where the model has none: " + soak_describe(got));
        if (got != r.want_answers.front())
            soak_fail(r, "answer: want " + soak_describe(r.want_answers.front()) + ", got " +
                             soak_describe(got));
        r.want_answers.pop_front();
    }
}

// Waits until everything the model predicts has come back, then compares
// what "outputFile" gained.
static void soak_settle(soak_run &r)
{
    double deadline = soak_now() + soak_burst_ms / 1000.0;
    while (!r.want_lines.empty() || !r.want_answers.empty()) {
        int left = static_cast<int>((deadline - soak_now()) * 1000);
        if (left <= 0)
            soak_fail(r, std::to_string(r.want_lines.size()) + " trace lines and " +
                             std::to_string(r.want_answers.size()) + " answers still missing" +
                             (r.want_lines.empty() ? "" : "; next line: " + r.want_lines.front()));
        pollfd fds[2] = {{r.sock, POLLIN, 0}, {r.trace, POLLIN, 0}};
        poll(fds, 2, left);
        if (fds[0].revents & POLLIN)
            soak_take_answers(r);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char b[65536];
            ssize_t n = read(r.trace, b, sizeof b);
            if (n <= 0)
                soak_fail(r, "quelmo's standard output closed");
            soak_take_trace(r, b, static_cast<std::size_t>(n));
        }
    }
    soak_take_answers(r);
    if (!r.pending.empty()) {
        std::string got(r.pending.size() + 1, '\0');
        ssize_t n = pread(r.out, got.data(), got.size(), r.out_off);
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (got != r.pending)
            soak_fail(r, "outputFile at offset " + std::to_string(r.out_off) + ": " +
                             std::to_string(got.size()) + " new bytes, the model delivered " +
                             std::to_string(r.pending.size()));
        r.out_off += static_cast<off_t>(got.size());
        r.pending.clear();
    }
}

// ==== sending ===========================================================

struct soak_gen {
    std::mt19937_64 rng;
    unsigned char shadow[MODEL_HEADER] = {};  // the header bytes of quelmo's receive buffer
};

static std::string soak_header(std::uint32_t type, std::uint32_t win, std::uint32_t seq)
{
    std::string h(12, '\0');
    const std::uint32_t w[3] = {type, win, seq};
    for (int i = 0; i < 3; i++)
        for (int b = 0; b < 4; b++)
            h[static_cast<std::size_t>(4 * i + b)] = static_cast<char>(w[i] >> (24 - 8 * b));
    return h;
}

// Sends one datagram and records what the model says comes of it.
static void soak_send(soak_run &r, soak_gen &g, model_conn &m, const std::string &d)
{
    const int len = static_cast<int>(d.size());
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(d.data());
    if (len > 0) {
        std::memcpy(g.shadow, bytes, static_cast<std::size_t>(len < MODEL_HEADER ? len : MODEL_HEADER));
        r.want_lines.push_back(model_trace_line('r', model_word(g.shadow, 0), model_word(g.shadow, 8),
                                                model_word(g.shadow, 4), len));
    }
    model_step s = model_recv(m, bytes, len);
    for (const std::string &line : model_step_lines(s))
        r.want_lines.push_back(line);
    for (const std::string &p : s.delivered)
        r.pending += p;
    if (s.answer == MODEL_SENT)
        r.want_answers.push_back(soak_header(2, static_cast<std::uint32_t>(s.ack_win), s.ack_seq));
    else if (s.answer == MODEL_RST)
        r.want_answers.push_back(soak_header(5, 0, 0));
    r.last = len >= MODEL_HEADER ? model_trace_line('r', model_word(bytes, 0), model_word(bytes, 8),
                                                   model_word(bytes, 4), len)
                                 : "short datagram of " + std::to_string(len) + " bytes";
    if (send(r.sock, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size()))
        soak_fail(r, std::string("send: ") + std::strerror(errno));
    r.sent++;
}

// A random datagram for the connection's present expected: a data segment of
// any type but FIN, mostly in the window, else at its edges, below it or
// anywhere; of any length, short and oversized ones included.
static std::string soak_random(soak_gen &g, std::uint32_t expected)
{
    auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(g.rng() % n); };
    static const std::uint32_t types[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 5, 9};
    static const std::uint32_t odd[] = {0, 6, 9, 0xffffffffu};
    std::uint32_t type = types[pick(20)];
    if (type == 9)
        type = odd[pick(4)];

    std::uint32_t seq;
    std::uint32_t k = pick(100);
    if (k < 12)
        seq = expected;
    else if (k < 70)
        seq = expected + 1 + pick(128);
    else if (k < 80)
        seq = expected + 129 + pick(8);
    else if (k < 90)
        seq = expected - 1 - pick(8);
    else if (k < 95)
        seq = expected - pick(100000);
    else
        seq = static_cast<std::uint32_t>(g.rng());

    std::string d = soak_header(type, static_cast<std::uint32_t>(g.rng()), seq);
    std::uint32_t l = pick(100);
    std::size_t payload;
    if (l < 5)
        return d.substr(0, pick(12));  // shorter than a header, empty included
    else if (l < 10)
        payload = 0;
    else if (l < 60)
        payload = 1 + pick(64);
    else if (l < 85)
        payload = 65 + pick(959);
    else if (l < 93)
        payload = 1024;
    else
        payload = 1025 + pick(400);  // longer than any drel packet
    d.resize(12 + payload);
    for (std::size_t i = 12; i < d.size(); i += 8) {
        std::uint64_t v = g.rng();
        std::memcpy(&d[i], &v, d.size() - i < 8 ? d.size() - i : 8);
    }
    return d;
}

// ==== main ==============================================================

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: drel_soak QUELMO [DATAGRAMS [SEED]]\n");
        return 2;
    }
    const long long total = argc > 2 ? std::atoll(argv[2]) : 1000000;
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 0) : 20240601;
    std::signal(SIGPIPE, SIG_IGN);

    soak_run r;
    soak_gen g;
    g.rng.seed(seed);
    model_conn m = model_open(MODEL_QUELMO, 0, nullptr, nullptr);
    const double t0 = soak_now();
    soak_start(r, argv[1]);

    soak_send(r, g, m, soak_header(3, 0, static_cast<std::uint32_t>(g.rng())));  // SYN anywhere
    soak_settle(r);
    const long rss_first = soak_rss_kb(r.pid);
    const long long warmup = total / 20;  // every slot has been written by then
    long rss_warm = -1, rss_max = -1, rss_last = -1;
    long long next_sample = 10000;

    while (r.sent < total - 4) {
        long long burst = 1 + g.rng() % soak_max_burst;
        for (long long i = 0; i < burst && r.sent < total - 4; i++)
            soak_send(r, g, m, soak_random(g, m.expected));
        soak_settle(r);
        if (r.sent >= next_sample) {
            next_sample += 10000;
            rss_last = soak_rss_kb(r.pid);
            if (r.sent >= warmup && rss_warm < 0)
                rss_warm = rss_last;
            if (rss_warm >= 0 && rss_last > rss_max)
                rss_max = rss_last;
        }
    }
    // The close: FIN at expected, its repetition, data after it (ignored),
    // then a FIN with another number, which resets.
    soak_send(r, g, m, soak_header(4, 0, m.expected));
    soak_send(r, g, m, soak_header(4, 0, m.expected));
    soak_send(r, g, m, soak_header(1, 0, m.expected) + "after the FIN");
    soak_settle(r);
    rss_last = soak_rss_kb(r.pid);
    soak_send(r, g, m, soak_header(4, 0, m.expected + 1));
    soak_settle(r);

    int status = 0;
    double wait_until = soak_now() + 10;
    while (waitpid(r.pid, &status, WNOHANG) == 0) {
        if (soak_now() > wait_until)
            soak_fail(r, "quelmo did not exit after the reset");
        usleep(10000);
    }
    r.pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        soak_fail(r, "quelmo's exit status after the reset is not 0");
    std::ifstream ef(r.dir + "/stderr");
    std::string err((std::istreambuf_iterator<char>(ef)), std::istreambuf_iterator<char>());
    if (err != "protocol error encountered... resetting connection\n")
        soak_fail(r, "standard error: " + err);
    struct stat st;
    fstat(r.out, &st);
    if (st.st_size != r.out_off)
        soak_fail(r, "outputFile holds " + std::to_string(st.st_size) + " bytes, the model delivered " +
                         std::to_string(r.out_off));
    const double secs = soak_now() - t0;

    std::printf("soak: %lld datagrams in %.1f s (%.0f a second); %lld bytes delivered, checked\n", r.sent,
                secs, static_cast<double>(r.sent) / secs, static_cast<long long>(r.out_off));
    std::printf("soak: VmRSS of quelmo: %ld kB after the SYN, %ld kB after %lld datagrams, "
                "at most %ld kB from then on, %ld kB at the end\n",
                rss_first, rss_warm, warmup, rss_max, rss_last);
    unlink((r.dir + "/outputFile").c_str());
    unlink((r.dir + "/stderr").c_str());
    rmdir(r.dir.c_str());
    // Flat: once every slot has been used, the process does not grow.
    if (rss_warm < 0 || rss_max > rss_warm + 64 || rss_last > rss_warm + 64) {
        std::printf("soak: FAILED: resident memory grew\n");
        return 1;
    }
    std::printf("soak: passed\n");
    return 0;
}
