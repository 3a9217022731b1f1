// SPDX-License-Identifier: MIT
// drel-check: the processes of a run: started in their directory with their
// output in files, signalled, stopped and reaped.
#include "check_proc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool.h"

namespace {

// How long a process has after SIGTERM before SIGKILL.
constexpr std::int64_t CHECK_TERM_US = 1000000;

volatile sig_atomic_t check_stop = 0;

}  // namespace

void check_request_stop()
{
    check_stop = 1;
}

bool check_stop_requested()
{
    return check_stop != 0;
}

void check_nap()
{
    timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
}

bool check_running(const check_proc &p)
{
    return p.pid > 0 && !p.ended;
}

void check_signal(const check_proc &p, int sig)
{
    if (check_running(p))
        kill(p.group ? -p.pid : p.pid, sig);
}

namespace {

// The CPU time a reaped process used, with the children it waited for.
double check_cpu_of(const rusage &ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

bool check_reaped(check_proc *p)
{
    if (!check_running(*p))
        return true;
    int st = 0;
    rusage ru{};
    pid_t r = wait4(p->pid, &st, WNOHANG, &ru);
    if (r == p->pid || (r < 0 && errno == ECHILD)) {
        p->status = st;
        p->ended = true;
        p->cpu_s = r == p->pid ? check_cpu_of(ru) : -1;
        return true;
    }
    return false;
}

bool check_has_ended(const check_proc &p)
{
    siginfo_t info{};
    return !check_running(p) ||
           (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid);
}

void check_stop_proc(check_proc *p)
{
    if (!check_running(*p))
        return;
    check_signal(*p, SIGTERM);
    std::int64_t until = tool_clock_us() + CHECK_TERM_US;
    while (!check_reaped(p)) {
        if (tool_clock_us() >= until) {
            check_signal(*p, SIGKILL);
            int st = 0;
            rusage ru{};
            pid_t r;
            while ((r = wait4(p->pid, &st, 0, &ru)) < 0 && errno == EINTR) {
            }
            p->status = st;
            p->ended = true;
            p->cpu_s = r == p->pid ? check_cpu_of(ru) : -1;
            return;
        }
        check_nap();
    }
}

namespace {

// In the child: its group, its death with the parent, its environment, its
// files and directory, then the program; why it could not run goes back
// through the pipe's end fd.
[[noreturn]] void check_exec_child(const check_spawn_args &a, std::vector<char *> &args, const std::string &outp,
                                   const std::string &errp, pid_t parent, int fd)
{
    if (a.group)
        setpgid(0, 0);
    // Nothing outlives its run, even when the run itself is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    int e = 0;
    for (const auto &[name, value] : a.env)
        if (e == 0 && setenv(name.c_str(), value.c_str(), 1) != 0)
            e = errno;
    int in = open("/dev/null", O_RDONLY);
    int o = open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int r = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (e == 0 && (in < 0 || o < 0 || r < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(r, 2) < 0 ||
                   chdir(a.dir.c_str()) != 0))
        e = errno;
    if (e == 0) {
        execvp(args[0], args.data());
        e = errno;
    }
    ssize_t ignored = write(fd, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

}  // namespace

int check_spawn(const check_spawn_args &a, check_proc *p, std::string *error)
{
    std::vector<char *> args;
    for (const std::string &w : a.argv)
        args.push_back(const_cast<char *>(w.c_str()));
    args.push_back(nullptr);
    std::string outp = a.dir + "/" + a.out, errp = a.dir + "/" + a.err;

    // The child tells why it could not exec through a pipe that the exec
    // closes: the parent reads either an errno or nothing.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0)
        check_exec_child(a, args, outp, errp, parent, fds[1]);
    if (a.group)
        setpgid(pid, pid);  // also here, so that it holds before the first signal
    close(fds[1]);
    int e = 0;
    ssize_t n;
    while ((n = read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    if (n > 0) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        *error = std::strerror(e);
        return -1;
    }
    p->pid = pid;
    p->group = a.group;
    return 0;
}
