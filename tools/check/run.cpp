// SPDX-License-Identifier: MIT
// drel-check: one scenario's run: its directory and file, the receiver, the
// relay and the sender started in their order, the sender timed, the
// receiver's trace followed, and what they left behind.
#include "check.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool.h"
#include "trace.h"

namespace {

// How often the receiver's trace is read while the sender runs.
constexpr int CHECK_FOLLOW_MS = 50;

// ---- the start order -------------------------------------------------------------

enum check_step {
    CHECK_HOLD_PORT,       // the tool binds the receiver's port itself
    CHECK_START_RECEIVER,
    CHECK_START_RELAY,
    CHECK_START_SENDER,    // the sender's time starts
    CHECK_AWAIT_FIRST,     // until a datagram comes to the held port
};

// The order in which a run starts its programs, the one place that knows
// it. The receiver and the relay are up before the sender, unless the
// receiver starts late: then the tool holds its port until the first
// datagram of the sender, or of the relay on its behalf, has come there.
std::vector<check_step> check_start_order(const check_scenario &sc)
{
    std::vector<check_step> steps;
    steps.push_back(sc.start == CHECK_LATE ? CHECK_HOLD_PORT : CHECK_START_RECEIVER);
    if (!sc.relay.empty())
        steps.push_back(CHECK_START_RELAY);
    steps.push_back(CHECK_START_SENDER);
    if (sc.start == CHECK_LATE) {
        steps.push_back(CHECK_AWAIT_FIRST);
        steps.push_back(CHECK_START_RECEIVER);
    }
    return steps;
}

// ---- the programs ------------------------------------------------------------------

int check_receiver_index(const std::string &name)
{
    return name == "quelmo" ? 0 : name == "brisko" ? 1 : 2;
}

struct check_procs {
    check_proc receiver, relay, sender;
    bool group_gone = false;  // the sender's group was killed
    int held = -1;            // the receiver's port, while the tool holds it
};

void check_stop_all(check_procs *ps)
{
    check_stop_proc(&ps->sender);
    // Whatever the sender left running in its group goes with it.
    if (ps->sender.pid > 0 && !ps->group_gone)
        kill(-ps->sender.pid, SIGKILL);
    ps->group_gone = true;
    check_stop_proc(&ps->relay);
    check_stop_proc(&ps->receiver);
    if (ps->held >= 0)
        close(ps->held);
    ps->held = -1;
}

// Notes a program's command line, its environment's additions first, in
// the run's file "commands": what --keep leaves shows what ran.
void check_note(const check_job &job, const char *what, const check_spawn_args &a)
{
    std::FILE *f = std::fopen((job.dir + "/commands").c_str(), "ae");
    if (!f)
        return;
    std::fprintf(f, "%s:", what);
    for (const auto &[name, value] : a.env)
        std::fprintf(f, " %s=%s", name.c_str(), check_shell_word(value).c_str());
    for (const std::string &w : a.argv)
        std::fprintf(f, " %s", check_shell_word(w).c_str());
    std::fputc('\n', f);
    std::fclose(f);
}

// Where the sender sends to, and whom the receiver hears from.
int check_target(const check_job &job)
{
    return job.sc->relay.empty() ? job.ports.receiver : job.ports.front;
}

int check_peer(const check_job &job)
{
    return job.sc->relay.empty() ? job.ports.sender : job.ports.back;
}

int check_start_receiver(const check_job &job, check_procs *ps, std::string *error)
{
    const check_scenario &sc = *job.sc;
    int k = check_receiver_index(sc.receiver);
    check_spawn_args a;
    a.argv = {job.programs->receiver[k], "127.0.0.1", std::to_string(check_peer(job)),
              std::to_string(job.ports.receiver)};
    if (sc.percent >= 0)
        a.argv.push_back(std::to_string(sc.percent));
    a.dir = job.dir;
    a.out = "receiver.trace";
    a.err = "receiver.stderr";
    // brisko and olvek seed their generator from the clock: pinned, their
    // draws follow from the seed.
    if (k != 0 && !job.programs->faketime.empty())
        a.env = check_clock_env(job.programs->faketime, job.clock);
    check_note(job, "receiver", a);
    std::string why;
    if (check_spawn(a, &ps->receiver, &why) != 0) {
        *error = "cannot run " + a.argv[0] + ": " + why;
        return -1;
    }
    return check_wait_bound(&ps->receiver, sc.receiver.c_str(), {job.ports.receiver}, error);
}

int check_start_relay(const check_job &job, check_procs *ps, std::string *error)
{
    check_spawn_args a;
    a.argv = {job.programs->relay, "--seed", std::to_string(job.relay_seed)};
    for (const std::string &w : check_split(job.sc->relay))
        a.argv.push_back(w);
    for (int port : {job.ports.front, job.ports.back})
        a.argv.push_back(std::to_string(port));
    a.argv.push_back("127.0.0.1");
    a.argv.push_back(std::to_string(job.ports.receiver));
    a.dir = job.dir;
    a.out = "relay.trace";
    a.err = "relay.stderr";
    check_note(job, "relay", a);
    std::string why;
    if (check_spawn(a, &ps->relay, &why) != 0) {
        *error = "cannot run " + job.programs->relay + ": " + why;
        return -1;
    }
    return check_wait_bound(&ps->relay, "drel-relay", {job.ports.front, job.ports.back}, error);
}

int check_start_sender(const check_job &job, check_procs *ps, std::string *error)
{
    check_places pl;
    pl.host = "127.0.0.1";
    pl.port = std::to_string(check_target(job));
    pl.lport = std::to_string(job.ports.sender);
    pl.file = job.dir + "/file";
    check_spawn_args a;
    for (const std::string &w : *job.sender)
        a.argv.push_back(check_substitute(w, pl));
    a.dir = job.dir;
    a.out = "sender.stdout";
    a.err = "sender.stderr";
    a.group = true;
    check_note(job, "sender", a);
    std::string why;
    if (check_spawn(a, &ps->sender, &why) != 0) {
        *error = std::string("cannot run ") + job.sender_name + ": " + why;
        return -1;
    }
    return 0;
}

// Until the first datagram comes to the held port, the sender ends, or the
// deadline passes. 0, or -1 with *error set when interrupted.
int check_await_first(const check_procs &ps, std::int64_t deadline, std::string *error)
{
    for (;;) {
        pollfd pfd = {ps.held, POLLIN, 0};
        if (poll(&pfd, 1, 1) > 0) {
            unsigned char buf[2048];
            if (recv(ps.held, buf, sizeof buf, 0) >= 0)
                return 0;
        }
        if (check_stop_requested()) {
            *error = "interrupted";
            return -1;
        }
        if (tool_clock_us() >= deadline || check_has_ended(ps.sender))
            return 0;
    }
}

// Starts the programs in their order. The sender's start and deadline in
// *start and *deadline. 0, or -1 with r's set-up error.
int check_start(const check_job &job, check_procs *ps, std::int64_t *start, std::int64_t *deadline,
                check_result *r)
{
    std::string error;
    int rc = 0;
    int kind = CHECK_SETUP_FAILED;
    for (check_step step : check_start_order(*job.sc)) {
        switch (step) {
        case CHECK_HOLD_PORT:
            ps->held = check_bind_port(SOCK_DGRAM, job.ports.receiver);
            if (ps->held < 0) {
                error = "port ";  // appended: GCC 12 -O3 warns on a literal + a temporary
                error += std::to_string(job.ports.receiver);
                error += ": ";
                error += std::strerror(errno);
                rc = -1;
            }
            break;
        case CHECK_START_RECEIVER:
            if (ps->held >= 0)
                close(ps->held);  // for the receiver to take
            ps->held = -1;
            rc = check_start_receiver(job, ps, &error);
            break;
        case CHECK_START_RELAY:
            rc = check_start_relay(job, ps, &error);
            break;
        case CHECK_START_SENDER:
            *start = tool_clock_us();
            *deadline = *start + static_cast<std::int64_t>(job.sc->limit_s * job.time_scale * 1e6);
            rc = check_start_sender(job, ps, &error);
            if (rc != 0)
                kind = CHECK_SETUP_SENDER;
            break;
        case CHECK_AWAIT_FIRST:
            rc = check_await_first(*ps, *deadline, &error);
            break;
        }
        if (rc != 0) {
            r->setup = check_stop_requested() ? CHECK_SETUP_INTERRUPTED : kind;
            r->setup_error = error;
            return -1;
        }
    }
    return 0;
}

std::string check_svg(const trace_log &log, const check_trace &t, const std::string &title)
{
    trace_summary s;
    std::vector<std::uint8_t> marks;
    trace_summarize(log, &s, &marks);
    trace_svg_options o;
    o.title = title;
    o.width = 900;
    o.height = 420;
    o.have_origin = t.have_syn;
    o.origin = t.syn_seq;
    char *buf = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&buf, &size);
    if (!out)
        return "";
    int w = trace_write_svg(out, log, s, marks, o);
    bool ok = std::fclose(out) == 0 && w == 0;
    std::string svg = ok && buf ? std::string(buf, size) : "";
    std::free(buf);
    // Inline in a page, it needs no XML declaration of its own.
    if (svg.compare(0, 5, "<?xml") == 0) {
        std::size_t end = svg.find("?>");
        svg.erase(0, end == std::string::npos ? 0 : svg.find_first_not_of("\n", end + 2));
    }
    return svg;
}

// Waits for the sender to end, or stops it at the deadline, reading the
// receiver's trace as it grows; fills ex. false when interrupted.
bool check_wait_sender(check_procs *ps, std::int64_t start, std::int64_t deadline, check_trace_reader *rd,
                       check_trace *t, check_exit *ex, check_result *r)
{
    // Woken the moment the sender ends, so that its time is exact; without
    // a pidfd, a look every millisecond.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, ps->sender.pid, 0));
    std::int64_t next_read = 0;
    bool done = false;
    while (!done) {
        if (check_reaped(&ps->sender)) {
            // What the receiver had traced by then: its answer to the FIN
            // is traced before it is sent.
            r->seconds = static_cast<double>(tool_clock_us() - start) / 1e6;
            check_follow(rd, t, false);
            ex->exited = true;
            ex->fin_answered = t->fin_accepted;
            int st = ps->sender.status;
            ex->signaled = WIFSIGNALED(st);
            ex->code = ex->signaled ? WTERMSIG(st) : WEXITSTATUS(st);
            done = true;
        } else if (check_stop_requested()) {
            break;
        } else if (tool_clock_us() >= deadline) {
            r->seconds = static_cast<double>(tool_clock_us() - start) / 1e6;
            check_follow(rd, t, false);
            std::int64_t moved = check_trace_time_us(*rd, t->progress_ticks);
            ex->quiet_s = moved < 0 ? -1 : std::max(0.0, static_cast<double>(deadline - moved) / 1e6);
            check_stop_proc(&ps->sender);
            done = true;
        } else {
            std::int64_t now = tool_clock_us();
            if (now >= next_read) {
                check_follow(rd, t, false);
                next_read = now + CHECK_FOLLOW_MS * 1000;
            }
            if (pidfd >= 0) {
                pollfd pfd = {pidfd, POLLIN, 0};
                std::int64_t left_ms = (std::min(deadline, next_read) - tool_clock_us()) / 1000 + 1;
                poll(&pfd, 1, static_cast<int>(left_ms < CHECK_FOLLOW_MS ? left_ms : CHECK_FOLLOW_MS));
            } else {
                check_nap();
            }
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    return done;
}

// The run proper, once the directory and the file are there. Everything it
// starts is in *ps, for the caller to stop.
void check_run_procs(const check_job &job, check_procs *ps, check_result *r)
{
    const check_scenario &sc = *job.sc;
    std::int64_t start = 0, deadline = 0;
    if (check_start(job, ps, &start, &deadline, r) != 0)
        return;

    check_trace t;
    trace_log log;
    check_trace_reader rd;
    rd.path = job.dir + "/receiver.trace";
    rd.log = job.svg ? &log : nullptr;
    check_exit ex;
    ex.limit_s = sc.limit_s * job.time_scale;
    ex.size = sc.size;
    if (!check_wait_sender(ps, start, deadline, &rd, &t, &ex, r)) {
        r->setup = CHECK_SETUP_INTERRUPTED;
        r->setup_error = "interrupted";
        return;
    }
    check_stop_all(ps);
    r->cpu_s = ps->sender.cpu_s;
    check_follow(&rd, &t, true);

    std::string output = check_compare_files((job.dir + "/file").c_str(), (job.dir + "/outputFile").c_str());
    if (!sc.relay.empty()) {
        std::int64_t dropped = check_relay_acks_dropped((job.dir + "/relay.trace").c_str());
        if (dropped > 0)
            r->acks_lost = dropped;
    }
    check_judge(ex, output, t, r);
    r->size = sc.size;
    r->goodput = r->seconds > 0 ? static_cast<double>(sc.size) / r->seconds : 0;
    if (job.svg && !rd.log_dropped && !rd.failed)
        r->svg = check_svg(log, t, sc.name + ": the receiver's trace");
}

}  // namespace

std::int64_t check_clock_of(std::uint64_t seed)
{
    // From 2026-01-01 00:00:00 UTC, within ten years: a plain date to read.
    constexpr std::int64_t from = 1767225600, span = 10LL * 365 * 86400;
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return from + static_cast<std::int64_t>(z % static_cast<std::uint64_t>(span));
}

std::vector<std::pair<std::string, std::string>> check_clock_env(const std::string &faketime, std::int64_t clock)
{
    time_t t = static_cast<time_t>(clock);
    tm utc{};
    gmtime_r(&t, &utc);
    char at[64];
    std::strftime(at, sizeof at, "@%Y-%m-%d %H:%M:%S", &utc);
    const char *preload = std::getenv("LD_PRELOAD");
    const char *asan = std::getenv("ASAN_OPTIONS");
    return {
        {"LD_PRELOAD", preload && *preload ? faketime + ':' + preload : faketime},
        // A start time, read in UTC, and the clock runs on from it; the
        // monotonic clock, which times the trace, is left alone.
        {"FAKETIME", at},
        {"TZ", "UTC0"},
        {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
        // A receiver built with AddressSanitizer otherwise refuses a library
        // loaded ahead of its run-time.
        {"ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"},
    };
}

void check_run(const check_job &job, check_result *r)
{
    const check_scenario &sc = *job.sc;
    r->name = sc.name;
    r->tier = sc.tier;
    r->limit_s = sc.limit_s * job.time_scale;
    bool pinned = check_receiver_index(sc.receiver) != 0 && !job.programs->faketime.empty();
    r->clock = pinned ? job.clock : 0;
    if (check_remove_tree(job.dir.c_str()) != 0 || mkdir(job.dir.c_str(), 0755) != 0) {
        r->setup = CHECK_SETUP_FAILED;
        r->setup_error = job.dir + ": " + std::strerror(errno);
        return;
    }
    std::string file = job.dir + "/file";
    if (check_write_file(file.c_str(), sc.size, job.file_seed) != 0) {
        r->setup = CHECK_SETUP_FAILED;
        r->setup_error = file + ": " + std::strerror(errno);
    } else {
        check_procs ps;
        check_run_procs(job, &ps, r);
        check_stop_all(&ps);
    }
    if (r->setup != CHECK_SETUP_OK)
        r->pass = false;
    if (!job.keep)
        check_remove_tree(job.dir.c_str());
}
