// SPDX-License-Identifier: MIT
#include "vtime_run.h"
#include "tool.h"

#include <elf.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// vr_spawn copies each child's environment from this array, leaving out the variables it sets
// itself.
extern char **environ;

namespace {

// Where every process finds its channel: high, out of the way of the
// descriptors programs open themselves.
constexpr int VT_CHAN_FD = 1000;

// Microseconds on the monotonic clock, which setting the system clock does not move. Watchdog and
// grace deadlines and the run's wall_s come from it; for example 2 s and 500000 ns give 2000500.
std::int64_t vr_wall_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A name with a slash is made absolute through realpath and kept as given when that fails.
// Otherwise each PATH entry is tried in order for an executable file. With no match the bare name
// comes back, so the later execve fails and reports why.
std::string vr_find(const std::string &name)
{
    if (name.find('/') != std::string::npos) {
        // Absolute: the program starts in its own directory.
        char full[PATH_MAX];
        return realpath(name.c_str(), full) != nullptr ? std::string(full) : name;
    }
    const char *path = std::getenv("PATH");
    // With PATH unset the search tries /usr/bin, then /bin.
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    for (;;) {
        std::size_t colon = p.find(':', at);
        std::string dir = p.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // An empty entry stands for the current directory: with PATH ":/bin" and name "ls" the
        // tries are "./ls", then "/bin/ls".
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
        if (colon == std::string::npos)
            return name;
        at = colon + 1;
    }
}

// ---- one process's channel ------------------------------------------------

struct vr_proc {
    int chan = -1;        // the runner's end
    pid_t pid = -1;       // set for the runner's own children
    bool hello = false;   // an image has spoken on it
    bool direct = false;  // the runner's child: its status comes from waitpid
    // Index into vtime_result::procs. vr_start sets it for case processes; entries the core adds
    // for forked processes keep -1 and get no status.
    int case_index = -1;
};

// A message from fd into *rq. 1, 0 at the end of the channel, -1 after
// wall_ms of silence (or any wall time when wall_ms < 0).
int vr_read(int fd, int wall_ms, vt_request *rq)
{
    // The buffer is static, so each message is copied out into *rq before vr_read returns.
    static unsigned char buf[VT_MAX_MESSAGE];
    pollfd p = {fd, POLLIN, 0};
    for (;;) {
        // A negative wall_ms makes poll wait without limit. After EINTR the wait restarts with the
        // full timeout.
        int n = poll(&p, 1, wall_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return -1;
        break;
    }
    ssize_t got;
    do
        got = recv(fd, buf, sizeof buf, 0);
    while (got < 0 && errno == EINTR);
    // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole message. A result
    // shorter than the header counts as the channel's end; that covers 0 at the peer's close and a
    // recv error.
    if (got < static_cast<ssize_t>(sizeof(vt_wire)))
        return 0;
    vt_wire w;
    std::memcpy(&w, buf, sizeof w);
    rq->op = static_cast<vt_op>(w.op);
    rq->t = w.t;
    rq->sock = w.sock;
    rq->port = w.port;
    rq->flags = w.flags;
    rq->deadline = w.deadline;
    rq->rc = w.rc;
    rq->data.clear();
    rq->polls.clear();
    // For a poll request the payload is an array of vt_pollent. A trailing partial entry is
    // dropped by the division, so two and a half entries' worth of bytes yields two.
    std::size_t len = static_cast<std::size_t>(got) - sizeof w;
    const unsigned char *p0 = buf + sizeof w;
    if (rq->op == VT_OP_POLL) {
        rq->polls.resize(len / sizeof(vt_pollent));
        std::memcpy(rq->polls.data(), p0, rq->polls.size() * sizeof(vt_pollent));
    } else {
        rq->data.assign(p0, p0 + len);
    }
    return 1;
}

// One answer goes out as one message: the header, then the payload. A pass_fd that is not negative
// rides along as SCM_RIGHTS, so the receiver gets its own descriptor for it. MSG_NOSIGNAL turns a
// write to a closed peer into an EPIPE error instead of SIGPIPE in the runner.
void vr_write(int fd, const vt_answer &a, int pass_fd)
{
    vt_wire w;
    std::memset(&w, 0, sizeof w);
    w.op = a.op;
    w.t = a.t;
    w.rc = a.rc;
    w.err = a.err;
    w.port = a.port;
    w.flags = a.flags;
    // Answers carry no deadline.
    w.deadline = -1;
    const void *payload = a.data.data();
    std::size_t len = a.data.size();
    // A poll answer's payload is its revents, one int32 per polled entry, in place of data.
    if (a.op == VT_OP_POLL) {
        payload = a.revents.data();
        len = a.revents.size() * sizeof(std::int32_t);
    }
    w.len = static_cast<std::int32_t>(len);
    iovec iov[2] = {{&w, sizeof w}, {const_cast<void *>(payload), len}};
    msghdr m;
    std::memset(&m, 0, sizeof m);
    m.msg_iov = iov;
    // An empty payload gets no second iovec.
    m.msg_iovlen = len > 0 ? 2 : 1;
    // The control buffer holds exactly one descriptor and is attached only when pass_fd is given.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (pass_fd >= 0) {
        std::memset(control, 0, sizeof control);
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    // A process gone meanwhile is seen at its next read.
    while (sendmsg(fd, &m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// ---- starting a process ---------------------------------------------------

std::string vr_join_env(const char *name, const std::string &add, char sep)
{
    // Puts add before the variable's current value, with sep between; an unset or empty variable
    // gives add alone. For example, LD_PRELOAD="/a.so" with add "/v.so" gives "/v.so:/a.so".
    const char *old = std::getenv(name);
    if (old == nullptr || *old == '\0')
        return add;
    return add + sep + old;
}

// Forks and execs p with the library preloaded and the channel at
// VT_CHAN_FD. Its pid, or -1 with *why.
pid_t vr_spawn(const vtime_case &c, const vtime_process &p, int child_end, std::string *why)
{
    // The pipe is close-on-exec. A successful execve closes the child's write end with nothing
    // written, so the parent's read sees end of file. Any failure before that writes a message and
    // exits with 127.
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string kv = *e;
        // Names the runner sets itself (the preload, the ASan options, anything starting with
        // DREL_VTIME_) are dropped, and so are names p.env overrides, so each name appears once.
        std::string k = kv.substr(0, kv.find('='));
        if (k == "LD_PRELOAD" || k == "ASAN_OPTIONS" || k.rfind("DREL_VTIME_", 0) == 0)
            continue;
        bool overridden = false;
        for (const auto &[name, value] : p.env)
            overridden = overridden || name == k;
        if (!overridden)
            env.push_back(kv);
    }
    for (const auto &[name, value] : p.env)
        env.push_back(name + "=" + value);
    // The library comes first; any preload the runner itself inherited follows it.
    env.push_back("LD_PRELOAD=" + vr_join_env("LD_PRELOAD", c.library, ':'));
    // A program built with ASan wants its runtime first; the library is
    // plain, so the order does not matter to it.
    env.push_back("ASAN_OPTIONS=" + vr_join_env("ASAN_OPTIONS", "verify_asan_link_order=0", ':'));
    // The library finds its channel number, the cost of a call and the epoch in these variables.
    env.push_back(std::string(DREL_VTIME_ENV_FD) + "=" + std::to_string(VT_CHAN_FD));
    env.push_back(std::string(DREL_VTIME_ENV_COST) + "=" + std::to_string(c.cost_ns));
    env.push_back(std::string(DREL_VTIME_ENV_EPOCH) + "=" + std::to_string(c.epoch_s));
    // The program path is resolved before fork, so the child only has to exec.
    std::string prog = vr_find(p.argv[0]);
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        // A process group of its own lets kill(-pid) in vr_signal_all reach this process and what
        // it starts in the group, without the runner.
        setpgid(0, 0);
        std::vector<char *> envp, argv;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // execve wants char* arrays, so the arguments are copied into strings that can be written
        // to.
        std::vector<std::string> args = p.argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        auto fail = [&](const char *what) {
            int err = errno;
            char msg[256];
            int n = std::snprintf(msg, sizeof msg, "%s: %s", what, std::strerror(err));
            if (write(pipefd[1], msg, static_cast<std::size_t>(n)) < 0) {
            }
            _exit(127);
        };
        if (!p.dir.empty() && chdir(p.dir.c_str()) < 0)
            fail(p.dir.c_str());
        // Standard input is always /dev/null. Output and error are truncated files, or /dev/null
        // when none is named.
        int in = open("/dev/null", O_RDONLY);
        int out = open(p.out.empty() ? "/dev/null" : p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0)
            fail(p.out.c_str());
        int err = open(p.err.empty() ? "/dev/null" : p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0)
            fail(p.err.c_str());
        // dup2 leaves the new descriptor without close-on-exec, so of the SOCK_CLOEXEC pair only
        // the copy at VT_CHAN_FD survives the exec.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            dup2(child_end, VT_CHAN_FD) < 0)
            fail("dup2");
        // The originals are closed once duplicated, except the standard three and one already
        // sitting at VT_CHAN_FD.
        for (int fd : {in, out, err, child_end})
            if (fd > 2 && fd != VT_CHAN_FD)
                close(fd);
        // Ignored signals and the blocked mask carry across execve, so both are reset to defaults
        // for the program.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(prog.c_str(), argv.data(), envp.data());
        fail(prog.c_str());
    }
    // The parent closes its write end, so its read ends when the child execs or exits.
    close(pipefd[1]);
    char msg[256];
    ssize_t n;
    do
        n = read(pipefd[0], msg, sizeof msg - 1);
    while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    // A message means the child failed and is exiting with 127; waitpid reaps it. Zero bytes means
    // the exec succeeded.
    if (n > 0) {
        msg[n] = '\0';
        *why = msg;
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// ---- the run ---------------------------------------------------------------

struct vr_run {
    const vtime_case *c;
    vtime_result *r;
    vt_core core;
    std::vector<vr_proc> ps;  // by core process number
    // Wall time in microseconds at which the grace after the end runs out; -1 until the run ends.
    std::int64_t grace_until = -1;
};

// Grows ps on demand, so any process number the core hands out, including a forked child's, has an
// entry. Growth moves the entries, so a reference taken earlier is no longer valid after it.
vr_proc &vr_at(vr_run *run, int k)
{
    if (static_cast<std::size_t>(k) >= run->ps.size())
        run->ps.resize(static_cast<std::size_t>(k) + 1);
    return run->ps[static_cast<std::size_t>(k)];
}

// Only the first failure is kept; later calls leave rc and error as they are.
void vr_fail(vr_run *run, int rc, const std::string &why)
{
    if (run->r->rc == 0) {
        run->r->rc = rc;
        run->r->error = why;
    }
}

// proc's image has gone from its channel: its status, when the runner is
// its parent, and its end in the core.
void vr_gone(vr_run *run, int k)
{
    vr_proc &p = vr_at(run, k);
    if (p.chan >= 0)
        close(p.chan);
    p.chan = -1;
    // Only the runner's own children can be waited for. Other processes end only in the core.
    if (p.direct && p.pid > 0 && p.case_index >= 0) {
        vtime_proc_result &res = run->r->procs[static_cast<std::size_t>(p.case_index)];
        int st = 0;
        pid_t got;
        // It closed its channel on the way out; the exit follows at once,
        // unless something it started keeps the channel: then a bounded wait.
        std::int64_t until = vr_wall_us() + 10 * 1000000;
        // Polls every 200 µs, for at most 10 s of wall time.
        while ((got = waitpid(p.pid, &st, WNOHANG)) == 0 && vr_wall_us() < until)
            usleep(200);
        // If the child is still running after that, its result keeps the defaults (exited false,
        // code -1). Its pid stays set, so the final cleanup kills and reaps it.
        if (got == p.pid) {
            res.exited = WIFEXITED(st);
            res.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            res.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
            p.pid = -1;
        }
    }
    // The core learns of the end whether or not a status was collected.
    vt_exited(&run->core, k);
}

// The negative pid signals each direct child's whole process group, which also reaches the
// processes it forked there.
void vr_signal_all(vr_run *run, int sig)
{
    for (vr_proc &p : run->ps)
        if (p.direct && p.pid > 0)
            kill(-p.pid, sig);
}

// Handles one message of proc k; false when the channel ended.
bool vr_take(vr_run *run, int k, const vt_request &rq)
{
    // In a hello, rc carries the sending image's pid.
    vr_proc &p = vr_at(run, k);
    if (rq.op == VT_OP_HELLO) {
        vt_proc &cp = run->core.procs[static_cast<std::size_t>(k)];
        // The channel belongs to one process: a program started by
        // posix_spawn, system or clone (not through fork) finds its parent's.
        if (cp.pid > 0 && rq.rc != cp.pid) {
            vr_fail(run, 2, "cannot run in virtual time: process " + std::to_string(rq.rc) +
                                ", started by " + cp.name +
                                " without fork (posix_spawn, system or clone), shares its channel");
            return false;
        }
        // A second hello on the same channel means the process loaded a new image. The core hears
        // of it through vt_exec before the hello itself is submitted.
        if (p.hello)
            vt_exec(&run->core, k);
        p.hello = true;
        // A forked process's pid is 0 until its first hello fills it in.
        if (cp.pid == 0)
            cp.pid = static_cast<int>(rq.rc);
    }
    // Every message, hello included, goes to the core, which decides what comes next.
    vt_submit(&run->core, k, rq);
    return true;
}

std::string vr_name(const vr_run *run, int k)
{
    return run->core.procs[static_cast<std::size_t>(k)].name;
}

// Waits for proc k's next request, with the watchdog. False when the run
// cannot go on.
bool vr_await(vr_run *run, int k)
{
    // A channel already closed counts as an exit, and the run goes on.
    vr_proc &p = vr_at(run, k);
    if (p.chan < 0) {
        vt_exited(&run->core, k);
        return true;
    }
    // The watchdog in milliseconds, so 30 s gives 30000. With none, the -1 makes poll wait
    // forever.
    int wall_ms = run->c->watchdog_s > 0 ? static_cast<int>(run->c->watchdog_s * 1000) : -1;
    // After the end only the rest of the grace is waited for; once it has passed the timeout is 0
    // and poll returns at once.
    if (run->core.ending) {
        std::int64_t left = (run->grace_until - vr_wall_us()) / 1000;
        wall_ms = static_cast<int>(left > 0 ? left : 0);
    }
    vt_request rq;
    int got = vr_read(p.chan, wall_ms, &rq);
    if (got > 0)
        return vr_take(run, k, rq);
    if (got == 0) {
        vr_gone(run, k);
        return true;
    }
    // Silence at the end of the grace kills every group. The run goes on so that later reads see
    // the channels close.
    if (run->core.ending) {
        vr_signal_all(run, SIGKILL);
        return true;
    }
    vr_fail(run, 2,
            "cannot run in virtual time: " + vr_name(run, k) + " ran " +
                std::to_string(static_cast<int>(run->c->watchdog_s)) +
                " s of wall time without a call on the clock or the network"
                " (it computes, or waits on something outside the run)");
    return false;
}

// Off the schedule only: wait for any of them (or, at the end, any exit).
void vr_idle(vr_run *run)
{
    // Gathers the open channel of each process that has not exited; who[j] is the process number
    // for fds[j].
    std::vector<pollfd> fds;
    std::vector<int> who;
    for (std::size_t k = 0; k < run->ps.size(); k++) {
        vt_state st = run->core.procs[k].state;
        if (run->ps[k].chan >= 0 && st != VT_EXITED) {
            fds.push_back({run->ps[k].chan, POLLIN, 0});
            who.push_back(static_cast<int>(k));
        }
    }
    int wall_ms = run->c->watchdog_s > 0 ? static_cast<int>(run->c->watchdog_s * 1000) : -1;
    if (run->core.ending) {
        std::int64_t left = (run->grace_until - vr_wall_us()) / 1000;
        wall_ms = static_cast<int>(left > 0 ? left : 0);
    }
    if (fds.empty()) {
        // Nothing left to hear from: whatever is left is ended.
        for (std::size_t k = 0; k < run->ps.size(); k++)
            if (run->core.procs[k].state != VT_EXITED && run->core.procs[k].state != VT_UNSTARTED)
                vr_gone(run, static_cast<int>(k));
        return;
    }
    int n = poll(fds.data(), fds.size(), wall_ms);
    // A poll error returns with nothing changed. A timeout kills everything during the ending and
    // fails the run otherwise.
    if (n <= 0) {
        if (n == 0 && run->core.ending) {
            vr_signal_all(run, SIGKILL);
            for (std::size_t k = 0; k < who.size(); k++)
                vr_gone(run, who[k]);
        } else if (n == 0) {
            vr_fail(run, 2, "cannot run in virtual time: every process waits on something"
                            " outside the run");
        }
        return;
    }
    // Only the first ready channel is handled.
    for (std::size_t j = 0; j < fds.size(); j++) {
        if (fds[j].revents == 0)
            continue;
        vt_request rq;
        int got = vr_read(fds[j].fd, 0, &rq);
        if (got > 0)
            vr_take(run, who[j], rq);
        else if (got == 0)
            vr_gone(run, who[j]);
        return;  // one at a time; the core decides what follows
    }
}

void vr_start(vr_run *run, int k, const vtime_process &p)
{
    // Each case process gets a fresh pair. sv[1] becomes the child's VT_CHAN_FD and is closed here
    // after the spawn, so the channel's end is seen once the child's copies close.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
        vr_fail(run, 1, std::string("socketpair: ") + std::strerror(errno));
        vt_exited(&run->core, k);
        return;
    }
    std::string why;
    pid_t pid = vr_spawn(*run->c, p, sv[1], &why);
    close(sv[1]);
    vr_proc &rp = vr_at(run, k);
    rp.case_index = k;
    if (pid < 0) {
        close(sv[0]);
        vr_fail(run, 2, "cannot run " + p.name + ": " + why);
        // A failed start is reported to the core as an exit, so nothing waits for it.
        vt_exited(&run->core, k);
        return;
    }
    rp.chan = sv[0];
    rp.pid = pid;
    rp.direct = true;
    run->r->procs[static_cast<std::size_t>(k)].started = true;
    // The core gets the pid, so vr_take can check the first hello's pid against it.
    run->core.procs[static_cast<std::size_t>(k)].pid = pid;
}

void vr_resume(vr_run *run, const vt_decision &d)
{
    vr_proc &p = vr_at(run, d.proc);
    int pass = -1;
    // A fork answer with rc >= 0 names the new process's number in the core. Its channel's runner
    // end is stored under that number, and the other end is sent with the answer to the forking
    // process.
    if (d.answer.op == VT_OP_FORK && d.answer.rc >= 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
            vr_at(run, static_cast<int>(d.answer.rc)).chan = sv[0];
            pass = sv[1];
        }
    }
    // The answer to a process whose channel is closed is dropped.
    if (p.chan >= 0)
        vr_write(vr_at(run, d.proc).chan, d.answer, pass);
    // The runner's copy of the passed end is closed once it has been sent.
    if (pass >= 0)
        close(pass);
}

}  // namespace

// A value outside these cases gives "none".
const char *vtime_end_name(vt_end e)
{
    switch (e) {
    case VT_END_NONE:
        return "none";
    case VT_END_DONE:
        return "done";
    case VT_END_STALL:
        return "stall";
    case VT_END_LIMIT:
        return "limit";
    case VT_END_REFUSED:
        return "refused";
    }
    return "none";
}

// The first readable candidate is resolved through realpath; each candidate is tried in order.
std::string vtime_find_library(const std::string &given)
{
    if (!given.empty())
        return given;
    if (const char *e = std::getenv("DREL_VTIME_LIB"); e != nullptr && *e != '\0')
        return e;
    if (std::string dir = tool_self_dir(); !dir.empty()) {
        // Beside the program, the build tree's tools/vtime/ beside
        // tools/check/, or the private directory under the same prefix.
        for (const std::string &p : {dir + "/libdrel-vtime.so", dir + "/../vtime/libdrel-vtime.so",
                                     dir + "/../" DREL_VTIME_LIBDIR "/libdrel-vtime.so"})
            if (access(p.c_str(), R_OK) == 0) {
                char full[PATH_MAX];
                return realpath(p.c_str(), full) != nullptr ? std::string(full) : p;
            }
    }
    // Returned even when not present; vtime_run checks that the library can be read.
    return DREL_VTIME_INSTALLED;
}

namespace {

// Only lowercase hex digits count; any other character gives -1 and ends a datagram.
int vr_hex(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

int vtime_read_inputs(const std::string &path, std::vector<vt_input> *out, std::string *why)
{
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        *why = path + ": " + std::strerror(errno);
        return -1;
    }
    // The buffer is static, sized for a full datagram in hex plus the three numbers.
    static char line[2 * VT_MAX_DATAGRAM + 128];
    int no = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        no++;
        // Lines starting with '#' and empty lines are skipped.
        if (line[0] == '#' || line[0] == '\n')
            continue;
        long long t;
        int from, to, at = 0;
        // %n stores the offset just past the three numbers and the whitespace after them, and does
        // not count in the return, so 3 means all three parsed. "5000 9 53 0aff" gives t 5000,
        // from 9, to 53, data {0x0a, 0xff}.
        if (std::sscanf(line, "%lld %d %d %n", &t, &from, &to, &at) != 3) {
            *why = path + ":" + std::to_string(no) + ": not a datagram line";
            std::fclose(f);
            return -1;
        }
        vt_input in{t, from, to, {}};
        // Hex pairs are taken up to the first character that is not one; an odd trailing digit is
        // ignored, and no hex at all gives an empty datagram.
        for (const char *p = line + at; vr_hex(p[0]) >= 0 && vr_hex(p[1]) >= 0; p += 2)
            in.data.push_back(static_cast<unsigned char>(vr_hex(p[0]) * 16 + vr_hex(p[1])));
        // Appends to *out without clearing it first.
        out->push_back(in);
    }
    std::fclose(f);
    return 0;
}

int vtime_write_inputs(const std::string &path, const std::vector<vt_input> &in, std::string *why)
{
    // The "e" in the mode opens the file close-on-exec.
    std::FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr) {
        *why = path + ": " + std::strerror(errno);
        return -1;
    }
    // The header starts with '#', so vtime_read_inputs skips it.
    std::fprintf(f, "# virtual ns, from port, to port, datagram\n");
    for (const vt_input &d : in) {
        std::fprintf(f, "%lld %d %d ", static_cast<long long>(d.t), d.src_port, d.dst_port);
        for (unsigned char b : d.data)
            std::fprintf(f, "%02x", b);
        std::fputc('\n', f);
    }
    // A write error still in stdio's buffer shows up at fclose.
    if (std::fclose(f) != 0) {
        *why = path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

int vtime_check_program(const std::string &argv0, std::string *why)
{
    // Up to four levels of #! scripts are followed to the interpreter that finally runs.
    std::string path = vr_find(argv0);
    for (int depth = 0; depth < 4; depth++) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;  // the start says why
        struct stat st;
        std::vector<unsigned char> img;
        // The file is read whole only when its size is above 0 and below 2 GiB. Otherwise img
        // stays empty and the checks below return 0.
        if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < (1LL << 31)) {
            img.resize(static_cast<std::size_t>(st.st_size));
            std::size_t done = 0;
            while (done < img.size()) {
                ssize_t n = read(fd, img.data() + done, img.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            img.resize(done);
        }
        close(fd);
        // The interpreter is the word after "#!" and any blanks, up to a blank or newline; its
        // arguments are ignored. "#!/usr/bin/env python3" gives /usr/bin/env.
        if (img.size() > 2 && img[0] == '#' && img[1] == '!') {
            // A script: its interpreter is the program.
            std::size_t at = 2;
            while (at < img.size() && (img[at] == ' ' || img[at] == '\t'))
                at++;
            std::size_t end = at;
            while (end < img.size() && img[end] != ' ' && img[end] != '\t' && img[end] != '\n')
                end++;
            path.assign(img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(end));
            continue;
        }
        // Anything that is not 64-bit ELF is let through.
        if (img.size() < sizeof(Elf64_Ehdr) || std::memcmp(img.data(), ELFMAG, SELFMAG) != 0 ||
            img[EI_CLASS] != ELFCLASS64)
            return 0;
        Elf64_Ehdr eh;
        std::memcpy(&eh, img.data(), sizeof eh);
        bool interp = false, go = false;
        // A PT_INTERP header marks a dynamically linked program, one a library can be preloaded
        // into.
        for (int k = 0; k < eh.e_phnum; k++) {
            std::size_t off = eh.e_phoff + static_cast<std::size_t>(k) * eh.e_phentsize;
            // Headers and notes reaching past the bytes read are skipped.
            if (off + sizeof(Elf64_Phdr) > img.size())
                break;
            Elf64_Phdr ph;
            std::memcpy(&ph, img.data() + off, sizeof ph);
            if (ph.p_type == PT_INTERP)
                interp = true;
            if (ph.p_type != PT_NOTE || ph.p_offset + ph.p_filesz > img.size())
                continue;
            // Go marks its binaries with a note named "Go" of type 4 (its build id).
            std::size_t n = ph.p_offset, e = ph.p_offset + ph.p_filesz;
            while (n + sizeof(Elf64_Nhdr) <= e) {
                Elf64_Nhdr nh;
                std::memcpy(&nh, img.data() + n, sizeof nh);
                std::size_t name = n + sizeof nh;
                if (nh.n_namesz == 3 && name + 3 <= e && std::memcmp(img.data() + name, "Go", 3) == 0 &&
                    nh.n_type == 4)
                    go = true;
                // Each note's name and description are padded to 4 bytes. A note with name size 3
                // and descriptor size 20 advances 12 + 4 + 20 = 36 bytes.
                n = name + ((nh.n_namesz + 3) & ~3u) + ((nh.n_descsz + 3) & ~3u);
            }
        }
        // The Go check comes first, so a dynamically linked Go program is refused too.
        if (go) {
            *why = path + " is a Go program: it makes its system calls itself, past the library";
            return -1;
        }
        if (!interp) {
            *why = path + " is a static binary: nothing can be preloaded into it";
            return -1;
        }
        return 0;
    }
    // A chain of more than four scripts is let through.
    return 0;
}

int vtime_run(const vtime_case &c, vtime_result *r)
{
    *r = vtime_result{};
    // Results keep the case's order, one per process.
    r->procs.resize(c.procs.size());
    std::int64_t wall0 = vr_wall_us();
    for (const vtime_process &p : c.procs) {
        std::string why;
        // Every program is checked before any starts; the first failure ends the run.
        if (p.argv.empty()) {
            r->rc = 1;
            r->error = p.name + ": no command";
            return r->rc;
        }
        if (vtime_check_program(p.argv[0], &why) != 0) {
            r->rc = 2;
            r->error = "cannot run in virtual time: " + why;
            return r->rc;
        }
    }
    if (access(c.library.c_str(), R_OK) != 0) {
        r->rc = 1;
        r->error = "cannot read the library " + c.library;
        return r->rc;
    }
    vr_run run;
    run.c = &c;
    run.r = r;
    vt_core_start(&run.core, c.net);
    for (const vtime_process &p : c.procs) {
        // The number the core returns is used as the case index from here on.
        int k = vt_add_proc(&run.core, p.name, p.role, p.start_ns, p.start_port);
        run.core.procs[static_cast<std::size_t>(k)].record = p.record;
        vr_at(&run, k).case_index = k;
    }
    for (const vt_input &in : c.inject)
        vt_inject(&run.core, in.t, in.src_port, in.dst_port, in.data);

    // Each turn carries out the core's decision, then asks it for the next.
    for (;;) {
        vt_decision d = vt_step(&run.core);
        bool ok = true;
        switch (d.kind) {
        case VT_D_AWAIT:
            ok = vr_await(&run, d.proc);
            break;
        case VT_D_RESUME:
            vr_resume(&run, d);
            break;
        case VT_D_START:
            vr_start(&run, d.proc, c.procs[static_cast<std::size_t>(d.proc)]);
            // Starts and idle waits stop the run once a failure is recorded.
            ok = r->rc == 0;
            break;
        case VT_D_IDLE:
            vr_idle(&run);
            ok = r->rc == 0;
            break;
        case VT_D_END:
            break;
        }
        // At the first end or failure the outcome is recorded, the core is stopped and the
        // processes are signalled. The loop then keeps going, draining exits, until the core, now
        // ending, reports its end.
        if (d.kind == VT_D_END || !ok) {
            if (run.core.ending && d.kind == VT_D_END)
                break;
            if (!run.core.ending) {
                // A halt with no reason given counts as a refusal.
                if (run.core.end == VT_END_NONE)
                    run.core.end = VT_END_REFUSED;
                if (run.core.end == VT_END_REFUSED && r->rc == 0)
                    vr_fail(&run, 2, "cannot run in virtual time: " + run.core.refusal);
                r->end = run.core.end;
                r->end_ns = run.core.end_ns;
                for (const vt_proc &p : run.core.procs)
                    if (p.state == VT_WAITING || p.state == VT_READY || p.state == VT_OUTSIDE)
                        r->waiting += (r->waiting.empty() ? "" : ", ") + p.name;
                for (std::size_t k = 0; k < c.procs.size(); k++) {
                    vt_state st = run.core.procs[k].state;
                    r->procs[k].killed_at_end = st != VT_EXITED && st != VT_UNSTARTED;
                }
                vt_stop(&run.core);
                run.grace_until = vr_wall_us() + static_cast<std::int64_t>(c.grace_s * 1e6);
                // SIGTERM on a clean end gives the programs the grace to exit; after a failure
                // they get SIGKILL at once.
                vr_signal_all(&run, r->rc == 0 ? SIGTERM : SIGKILL);
            }
        }
    }
    // start_ns is copied only for started processes and otherwise stays -1.
    for (std::size_t k = 0; k < c.procs.size(); k++) {
        r->procs[k].end_ns = run.core.procs[k].exit_ns;
        if (r->procs[k].started)
            r->procs[k].start_ns = run.core.procs[k].start_ns;
    }
    // Any direct child still here has its group killed and is reaped, so none outlives the run.
    for (vr_proc &p : run.ps) {
        if (p.chan >= 0)
            close(p.chan);
        if (p.direct && p.pid > 0) {
            kill(-p.pid, SIGKILL);
            waitpid(p.pid, nullptr, 0);
        }
    }
    r->inputs = run.core.inputs;
    r->delivered = run.core.delivered;
    r->dropped = run.core.dropped;
    // Wall seconds for the whole run, checks included.
    r->wall_s = static_cast<double>(vr_wall_us() - wall0) / 1e6;
    return r->rc;
}
