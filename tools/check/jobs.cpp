// SPDX-License-Identifier: MIT
// drel-check: the runs side by side, each in a process of its own that
// passes its result back in a file, and the signals that stop them.
#include "check.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool.h"

namespace {

// The running jobs, for the signal handler to pass the signal on.
volatile pid_t check_workers[CHECK_MAX_JOBS];
volatile sig_atomic_t check_signalled = 0;

void check_on_signal(int)
{
    check_signalled = 1;
    check_request_stop();
    for (int i = 0; i < CHECK_MAX_JOBS; i++)
        if (check_workers[i] > 0)
            kill(check_workers[i], SIGTERM);
}

void check_job_signal(int)
{
    check_request_stop();
}

void check_handle(void (*handler)(int))
{
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait is to end on a signal
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// A result travels from its job back as lines of "key value" in a file.
int check_save_result(const char *path, const check_result &r)
{
    std::FILE *f = std::fopen(path, "w");
    if (!f)
        return -1;
    auto clean = [](std::string s) {
        std::replace(s.begin(), s.end(), '\n', ' ');
        return s;
    };
    std::fprintf(f, "pass %d\nseconds %.9g\ngoodput %.9g\n", r.pass ? 1 : 0, r.seconds, r.goodput);
    std::fprintf(f, "datagrams %lld\nretransmissions %lld\nunanswered %lld\nacks_lost %lld\n",
                 static_cast<long long>(r.datagrams), static_cast<long long>(r.retransmissions),
                 static_cast<long long>(r.unanswered), static_cast<long long>(r.acks_lost));
    if (r.have_syn)
        std::fprintf(f, "syn_seq %u\n", r.syn_seq);
    if (r.window_violations > 0)
        std::fprintf(f, "window %lld %u %d %u\n", static_cast<long long>(r.window_violations), r.violation_seq,
                     r.violation_had_edge ? 1 : 0, r.violation_edge);
    if (r.stuck)
        std::fprintf(f, "wanted %u\n", r.wanted);
    std::fprintf(f, "clock %lld\ncpu %.9g\nsize %llu\n", static_cast<long long>(r.clock), r.cpu_s,
                 static_cast<unsigned long long>(r.size));
    for (const std::string &s : r.reasons)
        std::fprintf(f, "reason %s\n", clean(s).c_str());
    if (r.setup != CHECK_SETUP_OK)
        std::fprintf(f, "setup %d %s\n", r.setup, clean(r.setup_error).c_str());
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    return std::fclose(f) == 0 && ok ? 0 : -1;
}

int check_load_result(const char *path, check_result *r)
{
    std::FILE *f = std::fopen(path, "r");
    if (!f)
        return -1;
    char line[4096];
    bool complete = false;
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = '\0';
        char *value = std::strchr(line, ' ');
        if (!value)
            continue;
        *value++ = '\0';
        std::string key = line;
        long long n = 0;
        unsigned a = 0, b = 0;
        int had = 0, used = 0, setup = 0;
        if (key == "pass")
            r->pass = std::strcmp(value, "1") == 0, complete = true;
        else if (key == "seconds")
            r->seconds = std::strtod(value, nullptr);
        else if (key == "goodput")
            r->goodput = std::strtod(value, nullptr);
        else if (key == "datagrams")
            r->datagrams = std::strtoll(value, nullptr, 10);
        else if (key == "retransmissions")
            r->retransmissions = std::strtoll(value, nullptr, 10);
        else if (key == "unanswered")
            r->unanswered = std::strtoll(value, nullptr, 10);
        else if (key == "acks_lost")
            r->acks_lost = std::strtoll(value, nullptr, 10);
        else if (key == "syn_seq" && std::sscanf(value, "%u", &r->syn_seq) == 1)
            r->have_syn = true;
        else if (key == "window" && std::sscanf(value, "%lld %u %d %u", &n, &a, &had, &b) == 4)
            r->window_violations = n, r->violation_seq = a, r->violation_had_edge = had != 0, r->violation_edge = b;
        else if (key == "wanted" && std::sscanf(value, "%u", &r->wanted) == 1)
            r->stuck = true;
        else if (key == "clock")
            r->clock = std::strtoll(value, nullptr, 10);
        else if (key == "cpu")
            r->cpu_s = std::strtod(value, nullptr);
        else if (key == "size")
            r->size = std::strtoull(value, nullptr, 10);
        else if (key == "reason")
            r->reasons.push_back(value);
        else if (key == "setup" && std::sscanf(value, "%d %n", &setup, &used) == 1)
            r->setup = static_cast<check_setup>(setup), r->setup_error = value + used;
    }
    std::fclose(f);
    return complete ? 0 : -1;
}

std::string check_read_text(const std::string &path)
{
    std::string text;
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (!f)
        return text;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

int check_write_text(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return -1;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok ? 0 : -1;
}

// Where a job leaves its result and diagram: run/NAME.result and run/NAME.svg,
// NAME that of its own directory (a scenario's name, or NAME.ref for the
// reference's run of it).
std::string check_job_base(const std::string &run, const check_job &job)
{
    return run + job.dir.substr(job.dir.rfind('/'));
}

// One scenario in a process of its own; its result and diagram go to
// check_job_base.
pid_t check_start_job(const check_job &job, const std::string &run, volatile pid_t *slot)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Signals wait until the job is known as such on both sides of the fork.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0)
            *slot = pid;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return pid;
    }
    check_handle(check_job_signal);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        check_request_stop();
    check_result r;
    check_run(job, &r);
    std::string base = check_job_base(run, job);
    if (!r.svg.empty())
        check_write_text(base + ".svg", r.svg);
    _exit(check_save_result((base + ".result").c_str(), r) == 0 ? 0 : 1);
}

void check_progress(bool on, std::size_t done, std::size_t total, const std::vector<check_result> &rs,
                    const std::vector<int> &running)
{
    if (!on)
        return;
    std::string names;
    for (int i : running)
        if (i >= 0)
            names += (names.empty() ? "" : ", ") + rs[static_cast<std::size_t>(i)].name;
    // One line that \r can take back: kept within a narrow terminal's width.
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on a literal
    // put in front of a temporary string.
    std::string line = "[";
    line += std::to_string(done);
    line += "/";
    line += std::to_string(total);
    line += "] ";
    if (!names.empty())
        line += "running " + names;
    if (line.size() > 76)
        line = line.substr(0, 73) + "...";
    std::printf("\r\033[K%s", line.c_str());
    std::fflush(stdout);
}

}  // namespace

void check_catch_signals()
{
    check_handle(check_on_signal);
}

bool check_interrupted()
{
    return check_signalled != 0;
}

check_result check_not_run(const check_scenario &sc)
{
    check_result r;
    r.name = sc.name;
    r.tier = sc.tier;
    r.setup = CHECK_SETUP_NOT_RUN;
    r.setup_error = "not run";
    return r;
}

void check_run_jobs(std::vector<check_job> *jobs, std::vector<check_result> *results, const std::string &run,
                    const check_jobs_options &o)
{
    int max_jobs = o.jobs;
    bool progress = o.progress;
    std::vector<int> slot_job(static_cast<std::size_t>(max_jobs), -1);
    std::size_t next = 0, done = 0;
    int running = 0;
    while (next < jobs->size() || running > 0) {
        while (!check_signalled && running < max_jobs && next < jobs->size() &&
               (o.stop_starting_us == 0 || tool_clock_us() < o.stop_starting_us)) {
            std::size_t slot = 0;
            while (slot_job[slot] >= 0)
                slot++;
            // Ports are taken just before the run that uses them: the less
            // time between, the less chance that another program takes one.
            std::string why;
            pid_t pid = -1;
            if (check_take_ports(&(*jobs)[next].ports, &why) == 0) {
                pid = check_start_job((*jobs)[next], run, &check_workers[slot]);
                if (pid < 0)
                    why = std::string("fork: ") + std::strerror(errno);
            }
            if (pid < 0) {
                check_release_ports(&(*jobs)[next].ports);
                (*results)[next].setup = CHECK_SETUP_FAILED;
                (*results)[next].setup_error = why;
                next++;
                done++;
                continue;
            }
            slot_job[slot] = static_cast<int>(next++);
            running++;
        }
        if (running == 0)
            break;
        check_progress(progress, done, jobs->size(), *results, slot_job);
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        std::size_t slot = 0;
        while (slot < slot_job.size() && check_workers[slot] != pid)
            slot++;
        if (slot == slot_job.size())
            continue;
        check_workers[slot] = 0;
        std::size_t k = static_cast<std::size_t>(slot_job[slot]);
        slot_job[slot] = -1;
        check_release_ports(&(*jobs)[k].ports);
        running--;
        done++;
        std::string base = check_job_base(run, (*jobs)[k]);
        (*results)[k].setup = CHECK_SETUP_OK;
        (*results)[k].setup_error.clear();
        if (check_load_result((base + ".result").c_str(), &(*results)[k]) != 0) {
            (*results)[k].setup = CHECK_SETUP_FAILED;
            (*results)[k].setup_error = "the run of the scenario ended without a result";
        }
        (*results)[k].name = (*jobs)[k].sc->name;
        (*results)[k].tier = (*jobs)[k].sc->tier;
        (*results)[k].limit_s = (*jobs)[k].sc->limit_s * (*jobs)[k].time_scale;
        if (o.svg)
            (*results)[k].svg = check_read_text(base + ".svg");
    }
    if (progress) {
        std::printf("\r\033[K");
        std::fflush(stdout);
    }
}

