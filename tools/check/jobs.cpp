// SPDX-License-Identifier: MIT
// drel-check: the runs side by side, each in a process of its own that
// passes its result back in a file, and the signals that stop them.
#include "check_jobs.h"
#include "check_json.h"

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

// A result travels from its job back as its JSON object, every field it
// carries, in a file.
int check_save_result(const char *path, const check_result &r)
{
    std::FILE *f = std::fopen(path, "w");
    if (!f)
        return -1;
    // Each reason and set-up error on one line, as the reports show them.
    check_result one = r;
    auto line = [](std::string *s) { std::replace(s->begin(), s->end(), '\n', ' '); };
    for (check_reason &reason : one.reasons)
        line(&reason.text);
    line(&one.setup_error);
    std::string text = check_result_json(one, CHECK_CODEC_JOB);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 && !std::ferror(f);
    return std::fclose(f) == 0 && ok ? 0 : -1;
}

std::string check_read_text(const std::string &path);

int check_load_result(const char *path, check_result *r)
{
    check_json doc;
    std::string error;
    if (check_json_parse(check_read_text(path), &doc, &error) != 0)
        return -1;
    return check_result_of_json(doc, r, CHECK_CODEC_JOB);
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


namespace {

// The jobs running, by slot, and where the next to start is.
struct check_pool {
    std::vector<int> slot_job;  // the job in each slot, -1 for none
    std::size_t next = 0, done = 0;
    int running = 0;
};

// Starts jobs while there are slots free, and time: each takes its ports
// just before it starts, so that the less time lies between, the less
// chance another program takes one. A job that cannot start is done, its
// set-up failed.
void check_start_more(std::vector<check_job> *jobs, std::vector<check_result> *results, const std::string &run,
                      const check_jobs_options &o, check_pool *pool)
{
    while (!check_signalled && pool->running < o.jobs && pool->next < jobs->size() &&
           (o.stop_starting_us == 0 || tool_clock_us() < o.stop_starting_us)) {
        std::size_t slot = 0;
        while (pool->slot_job[slot] >= 0)
            slot++;
        std::size_t k = pool->next++;
        std::string why;
        pid_t pid = -1;
        check_job &job = (*jobs)[k];
        bool have_ports = true;
        switch (job.timebase) {
        case CHECK_REAL_TIME: have_ports = check_take_ports(&job.ports, &why) == 0; break;
        case CHECK_VIRTUAL_TIME: job.ports = check_fixed_ports(); break;  // a network of its own
        }
        if (have_ports) {
            pid = check_start_job((*jobs)[k], run, &check_workers[slot]);
            if (pid < 0)
                why = std::string("fork: ") + std::strerror(errno);
        }
        if (pid < 0) {
            check_release_ports(&(*jobs)[k].ports);
            (*results)[k].setup = CHECK_SETUP_FAILED;
            (*results)[k].setup_error = why;
            pool->done++;
            continue;
        }
        pool->slot_job[slot] = static_cast<int>(k);
        pool->running++;
    }
}

// Job k has ended: its result, read back from its file.
void check_take_result(const check_job &job, const std::string &run, const check_jobs_options &o, check_result *r)
{
    std::string base = check_job_base(run, job);
    r->setup = CHECK_SETUP_OK;
    r->setup_error.clear();
    if (check_load_result((base + ".result").c_str(), r) != 0) {
        r->setup = CHECK_SETUP_FAILED;
        r->setup_error = "the run of the scenario ended without a result";
    }
    r->name = job.sc->name;
    r->tier = job.sc->tier;
    r->limit_s = job.sc->limit_s * job.time_scale;
    if (o.svg)
        r->svg = check_read_text(base + ".svg");
}

}  // namespace

void check_run_jobs(std::vector<check_job> *jobs, std::vector<check_result> *results, const std::string &run,
                    const check_jobs_options &o)
{
    check_pool pool;
    pool.slot_job.assign(static_cast<std::size_t>(o.jobs), -1);
    while (pool.next < jobs->size() || pool.running > 0) {
        check_start_more(jobs, results, run, o, &pool);
        if (pool.running == 0)
            break;
        check_progress(o.progress, pool.done, jobs->size(), *results, pool.slot_job);
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        std::size_t slot = 0;
        while (slot < pool.slot_job.size() && check_workers[slot] != pid)
            slot++;
        if (slot == pool.slot_job.size())
            continue;
        check_workers[slot] = 0;
        std::size_t k = static_cast<std::size_t>(pool.slot_job[slot]);
        pool.slot_job[slot] = -1;
        check_release_ports(&(*jobs)[k].ports);
        pool.running--;
        pool.done++;
        check_take_result((*jobs)[k], run, o, &(*results)[k]);
    }
    if (o.progress) {
        std::printf("\r\033[K");
        std::fflush(stdout);
    }
}

