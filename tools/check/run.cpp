// SPDX-License-Identifier: MIT
// drel-check: one scenario's run: its directory and file, the receiver, the
// relay and the sender started in their order, the sender timed, the
// receiver's trace followed, and what they left behind.
#include "check_run.h"
#include "check_files.h"
#include "check_rng.h"
#include "check_text.h"

#include <algorithm>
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


// Starts one described program in the case's directory, and waits until it
// has bound its ports. 0, or -1 with *error set.
int check_start_program(const check_case_desc &d, const check_program_desc &pd, bool group, check_proc *p,
                        std::string *error)
{
    check_spawn_args a;
    a.argv = pd.argv;
    a.env = pd.env;
    a.dir = d.dir;
    a.out = pd.out;
    a.err = pd.err;
    a.group = group;
    check_note(d, pd.role, a);
    std::string why;
    if (check_spawn(a, p, &why) != 0) {
        *error = "cannot run " + pd.shown + ": " + why;
        return -1;
    }
    if (pd.binds.empty())
        return 0;
    if (pd.binds.size() == 1)
        return check_wait_bound(p, pd.what.c_str(), {pd.binds[0]}, error);
    return check_wait_bound(p, pd.what.c_str(), {pd.binds[0], pd.binds[1]}, error);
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

// The tool binds the receiver's port itself until the receiver starts.
int check_hold_port(const check_case_desc &d, check_procs *ps, std::string *error)
{
    ps->held = check_bind_port(SOCK_DGRAM, d.held_port);
    if (ps->held >= 0)
        return 0;
    *error = "port ";  // appended: GCC 12 -O3 warns on a literal + a temporary
    *error += std::to_string(d.held_port);
    *error += ": ";
    *error += std::strerror(errno);
    return -1;
}

// The sender has ended: how, and what the receiver had traced by then (its
// answer to the FIN is traced before it is sent).
void check_sender_ended(const check_procs &ps, std::int64_t start, check_trace_reader *rd, check_run_output *out)
{
    out->seconds = static_cast<double>(tool_clock_us() - start) / 1e6;
    check_follow(rd, &out->trace, false);
    check_exit *ex = &out->exit;
    ex->exited = true;
    ex->fin_answered = out->trace.fin_accepted;
    int st = ps.sender.status;
    ex->signaled = WIFSIGNALED(st);
    ex->code = ex->signaled ? WTERMSIG(st) : WEXITSTATUS(st);
}

// Waits for the sender to end, or stops it at the deadline, reading the
// receiver's trace as it grows; fills out's exit. false when interrupted.
bool check_wait_sender(check_procs *ps, std::int64_t start, std::int64_t deadline, check_trace_reader *rd,
                       check_run_output *out)
{
    // Woken the moment the sender ends, so that its time is exact; without
    // a pidfd, a look every millisecond.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, ps->sender.pid, 0));
    std::int64_t next_read = 0;
    bool done = false;
    while (!done) {
        if (check_reaped(&ps->sender)) {
            check_sender_ended(*ps, start, rd, out);
            done = true;
        } else if (check_stop_requested()) {
            break;
        } else if (tool_clock_us() >= deadline) {
            out->seconds = static_cast<double>(tool_clock_us() - start) / 1e6;
            check_follow(rd, &out->trace, false);
            std::int64_t moved = check_trace_time_us(*rd, out->trace.progress_ticks);
            out->exit.quiet_s = moved < 0 ? -1 : std::max(0.0, static_cast<double>(deadline - moved) / 1e6);
            check_stop_proc(&ps->sender);
            done = true;
        } else {
            std::int64_t now = tool_clock_us();
            if (now >= next_read) {
                check_follow(rd, &out->trace, false);
                next_read = now + CHECK_FOLLOW_MS * 1000;
            }
            if (pidfd >= 0) {
                pollfd pfd = {pidfd, POLLIN, 0};
                // The deadline may pass between its test and here: a
                // negative timeout would wait for ever on a sender that
                // never exits.
                std::int64_t left_ms = (std::min(deadline, next_read) - tool_clock_us()) / 1000 + 1;
                left_ms = std::clamp<std::int64_t>(left_ms, 0, CHECK_FOLLOW_MS);
                poll(&pfd, 1, static_cast<int>(left_ms));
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
void check_run_procs(const check_case_desc &d, check_procs *ps, check_run_output *out)
{
    std::int64_t start = 0, deadline = 0;
    if (check_start_case(d, ps, &start, &deadline, out) != 0)
        return;
    trace_log log;
    check_trace_reader rd;
    rd.path = d.dir + "/receiver.trace";
    rd.log = d.svg ? &log : nullptr;
    out->exit.limit_s = d.limit_s;
    out->exit.size = d.size;
    if (!check_wait_sender(ps, start, deadline, &rd, out)) {
        out->setup = CHECK_SETUP_INTERRUPTED;
        out->setup_error = "interrupted";
        return;
    }
    check_stop_all(ps);
    out->cpu_s = ps->sender.cpu_s;
    check_follow(&rd, &out->trace, true);
    out->output = check_compare_files((d.dir + "/file").c_str(), (d.dir + "/outputFile").c_str());
    if (!d.relay.argv.empty())
        out->acks_dropped = check_relay_acks_dropped((d.dir + "/relay.trace").c_str());
    if (d.svg && !rd.log_dropped && !rd.failed)
        out->svg = check_run_svg(log, out->trace, d.name + ": the receiver's trace");
}

// The receiver's program: its address, whom it hears from, its port, and
// olvek's percentage; brisko and olvek under their pinned clock.
check_program_desc check_receiver_desc(const check_job &job, int peer)
{
    const check_scenario &sc = *job.sc;
    check_program_desc p;
    p.role = "receiver";
    p.argv = {job.programs->receiver[sc.receiver], "127.0.0.1", std::to_string(peer),
              std::to_string(job.ports.receiver)};
    if (sc.percent >= 0)
        p.argv.push_back(std::to_string(sc.percent));
    p.shown = p.argv[0];
    p.what = check_receiver_name(sc.receiver);
    p.out = "receiver.trace";
    p.err = "receiver.stderr";
    p.binds = {job.ports.receiver};
    // brisko and olvek seed their generator from the clock: pinned, their
    // draws follow from the seed.
    if (check_clock_pinned(job))
        p.env = check_clock_env(job.programs->faketime, job.clock);
    return p;
}

check_program_desc check_relay_desc(const check_job &job)
{
    check_program_desc p;
    p.role = "relay";
    if (job.sc->relay.empty())
        return p;
    p.argv = {job.programs->relay, "--seed", std::to_string(job.relay_seed)};
    for (const std::string &w : check_split(job.sc->relay))
        p.argv.push_back(w);
    for (int port : {job.ports.front, job.ports.back})
        p.argv.push_back(std::to_string(port));
    p.argv.push_back("127.0.0.1");
    p.argv.push_back(std::to_string(job.ports.receiver));
    p.shown = job.programs->relay;
    p.what = "drel-relay";
    p.out = "relay.trace";
    p.err = "relay.stderr";
    p.binds = {job.ports.front, job.ports.back};
    return p;
}

check_program_desc check_sender_desc(const check_job &job, int target, const std::string &file)
{
    check_places pl;
    pl.host = "127.0.0.1";
    pl.port = std::to_string(target);
    pl.lport = std::to_string(job.ports.sender);
    pl.file = file;
    check_program_desc p;
    p.role = "sender";
    for (const std::string &w : *job.sender)
        p.argv.push_back(check_substitute(w, pl));
    p.shown = job.sender_name;
    p.out = "sender.stdout";
    p.err = "sender.stderr";
    return p;
}

}  // namespace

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

bool check_clock_pinned(const check_job &job)
{
    // In virtual time the clock is the run's own: nothing to pin.
    return job.timebase == CHECK_REAL_TIME && check_receiver_has_clock(job.sc->receiver) &&
           !job.programs->faketime.empty();
}

std::string check_run_svg(const trace_log &log, const check_trace &t, const std::string &title)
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

void check_note(const check_case_desc &d, const char *what, const check_spawn_args &a)
{
    std::FILE *f = std::fopen((d.dir + "/commands").c_str(), "ae");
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

check_ports check_fixed_ports()
{
    return check_ports{9000, 9003, 9001, 9002};
}

check_case_desc check_describe(const check_job &job)
{
    const check_scenario &sc = *job.sc;
    bool relay = !sc.relay.empty();
    check_case_desc d;
    d.name = sc.name;
    d.dir = job.dir;
    d.keep = job.keep;
    d.svg = job.svg;
    d.size = sc.size;
    d.file_seed = job.file_seed;
    d.limit_s = sc.limit_s * job.time_scale;
    d.order = check_start_order(sc);
    d.receiver = check_receiver_desc(job, relay ? job.ports.back : job.ports.sender);
    d.relay = check_relay_desc(job);
    // A run's file lies in its directory; by hand (no directory), in the
    // directory the commands run in.
    d.sender = check_sender_desc(job, relay ? job.ports.front : job.ports.receiver,
                                 job.dir.empty() ? "file" : job.dir + "/file");
    d.held_port = job.ports.receiver;
    d.faketime = check_clock_pinned(job) ? job.programs->faketime : "";
    d.clock = check_clock_pinned(job) ? job.clock : 0;
    d.timebase = job.timebase;
    d.epoch = job.clock;
    d.vtime = job.programs->vtime;
    d.watchdog_s = job.watchdog_s;
    return d;
}

int check_start_case(const check_case_desc &d, check_procs *ps, std::int64_t *start, std::int64_t *deadline,
                     check_run_output *out)
{
    std::string error;
    int rc = 0;
    check_setup kind = CHECK_SETUP_FAILED;
    for (check_step step : d.order) {
        switch (step) {
        case CHECK_HOLD_PORT: rc = check_hold_port(d, ps, &error); break;
        case CHECK_START_RECEIVER:
            if (ps->held >= 0)
                close(ps->held);  // for the receiver to take
            ps->held = -1;
            rc = check_start_program(d, d.receiver, false, &ps->receiver, &error);
            break;
        case CHECK_START_RELAY: rc = check_start_program(d, d.relay, false, &ps->relay, &error); break;
        case CHECK_START_SENDER:
            *start = tool_clock_us();
            *deadline = *start + static_cast<std::int64_t>(d.limit_s * 1e6);
            rc = check_start_program(d, d.sender, true, &ps->sender, &error);
            if (rc != 0)
                kind = CHECK_SETUP_SENDER;
            break;
        case CHECK_AWAIT_FIRST: rc = check_await_first(*ps, *deadline, &error); break;
        }
        if (rc != 0) {
            out->setup = check_stop_requested() ? CHECK_SETUP_INTERRUPTED : kind;
            out->setup_error = error;
            return -1;
        }
    }
    return 0;
}

int check_run_case(const check_case_desc &d, check_run_output *out)
{
    *out = check_run_output();
    if (check_remove_tree(d.dir.c_str()) != 0 || mkdir(d.dir.c_str(), 0755) != 0) {
        out->setup = CHECK_SETUP_FAILED;
        out->setup_error = d.dir + ": " + std::strerror(errno);
        return -1;
    }
    std::string file = d.dir + "/file";
    if (check_write_file(file.c_str(), d.size, d.file_seed) != 0) {
        out->setup = CHECK_SETUP_FAILED;
        out->setup_error = file + ": " + std::strerror(errno);
    } else {
        switch (d.timebase) {
        case CHECK_REAL_TIME: {
            check_procs ps;
            check_run_procs(d, &ps, out);
            check_stop_all(&ps);
            break;
        }
        case CHECK_VIRTUAL_TIME: check_run_virtual(d, out); break;
        }
    }
    if (!d.keep)
        check_remove_tree(d.dir.c_str());
    return out->setup == CHECK_SETUP_OK ? 0 : -1;
}

namespace {

// One drel-vtime line: the receiver, the relay and the sender on the clock
// the run had, in a directory run/ of their own.
std::string check_vtime_line(const check_case_desc &d)
{
    std::string line = "drel-vtime -o run --epoch " + std::to_string(d.epoch);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", d.limit_s);
    line += std::string(" --limit ") + limit;
    for (check_step step : d.order)
        if (step == CHECK_AWAIT_FIRST)
            line += " --late " + std::to_string(d.held_port);
    line += " -- " + check_shell_line(d.receiver.argv);
    if (!d.relay.argv.empty())
        line += " -- " + check_shell_line(d.relay.argv);
    return line + " -- " + check_shell_line(d.sender.argv);
}

}  // namespace

std::vector<std::string> check_by_hand(const check_case_desc &d)
{
    if (d.timebase == CHECK_VIRTUAL_TIME)
        return {check_vtime_line(d)};
    std::vector<std::string> lines;
    std::size_t last = 0;
    for (std::size_t i = 0; i < d.order.size(); i++)
        if (d.order[i] == CHECK_START_RECEIVER || d.order[i] == CHECK_START_RELAY || d.order[i] == CHECK_START_SENDER)
            last = i;
    for (std::size_t i = 0; i < d.order.size(); i++) {
        const check_program_desc *p = nullptr;
        switch (d.order[i]) {
        case CHECK_HOLD_PORT:
        case CHECK_AWAIT_FIRST: continue;
        case CHECK_START_RECEIVER: p = &d.receiver; break;
        case CHECK_START_RELAY: p = &d.relay; break;
        case CHECK_START_SENDER: p = &d.sender; break;
        }
        // The clock as one pins it by hand: libfaketime alone, without what
        // this run's own environment preloads or asks of AddressSanitizer.
        std::string line;
        for (const auto &[name, value] : p->env) {
            if (name == "LD_PRELOAD")
                line += name + "=" + check_shell_word(d.faketime) + " ";
            else if (name != "ASAN_OPTIONS")
                line += name + "=" + check_shell_word(value) + " ";
        }
        line += check_shell_line(p->argv);
        if (p != &d.sender)
            line += std::string(" > ") + p->out;
        lines.push_back(line + (i == last ? "" : " &"));
    }
    return lines;
}

std::int64_t check_clock_of(std::uint64_t seed)
{
    // From 2026-01-01 00:00:00 UTC, within ten years: a plain date to read.
    constexpr std::int64_t from = 1767225600, span = 10LL * 365 * 86400;
    std::uint64_t state = seed;
    std::uint64_t z = check_splitmix64(&state);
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
    check_case_desc d = check_describe(job);
    r->clock = d.clock;
    r->timebase = job.timebase;
    if (job.timebase == CHECK_VIRTUAL_TIME && check_receiver_has_clock(sc.receiver))
        r->clock = d.epoch;
    check_run_output out;
    if (check_run_case(d, &out) != 0) {
        r->setup = out.setup;
        r->setup_error = out.setup_error;
        r->seconds = out.seconds;
        r->pass = false;
        return;
    }
    r->seconds = out.seconds;
    r->cpu_s = out.cpu_s;
    if (out.acks_dropped > 0)
        r->acks_lost = out.acks_dropped;
    check_judge(out.exit, out.output, out.trace, r);
    r->size = sc.size;
    r->goodput = r->seconds > 0 ? static_cast<double>(sc.size) / r->seconds : 0;
    r->svg = out.svg;
}
