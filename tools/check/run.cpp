// SPDX-License-Identifier: MIT
// drel-check: one scenario's run: its directory and file, the receiver, the
// relay and the sender as processes, and what they left behind.
#include "check.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

#include "tool.h"
#include "trace.h"

namespace {

volatile sig_atomic_t check_stop = 0;

// How long a receiver or the relay may take to bind its port, and how long a
// process has after SIGTERM before SIGKILL.
constexpr std::int64_t CHECK_START_US = 5000000;
constexpr std::int64_t CHECK_TERM_US = 1000000;
// A receiver's trace larger than this is judged but not drawn.
constexpr long long CHECK_SVG_MAX_TRACE = 64LL << 20;

void check_nap()
{
    timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
}

// ---- processes ---------------------------------------------------------------------

// A process that was started; pid -1 for none.
struct check_proc {
    pid_t pid = -1;
    bool group = false;   // it leads a process group of its own: signals go to the group
    bool ended = false;   // reaped, with its status
    int status = 0;
};

bool check_running(const check_proc &p)
{
    return p.pid > 0 && !p.ended;
}

void check_signal(const check_proc &p, int sig)
{
    if (check_running(p))
        kill(p.group ? -p.pid : p.pid, sig);
}

// Reaps p if it has ended. True when it has (or there was none).
bool check_reaped(check_proc *p)
{
    if (!check_running(*p))
        return true;
    int st = 0;
    pid_t r = waitpid(p->pid, &st, WNOHANG);
    if (r == p->pid || (r < 0 && errno == ECHILD)) {
        p->status = st;
        p->ended = true;
        return true;
    }
    return false;
}

// SIGTERM, SIGKILL after a while, and reaped.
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
            while (waitpid(p->pid, &st, 0) < 0 && errno == EINTR) {
            }
            p->status = st;
            p->ended = true;
            return;
        }
        check_nap();
    }
}

// Starts argv in dir with standard input from /dev/null and its output in
// the files out and err (names within dir). 0, or -1 with *error set when
// it cannot be started at all (execvp's failure included).
int check_spawn(const std::vector<std::string> &argv, const std::string &dir, const char *out, const char *err,
                bool group, check_proc *p, std::string *error)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::string outp = dir + "/" + out, errp = dir + "/" + err;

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
    if (pid == 0) {
        if (group)
            setpgid(0, 0);
        // Nothing outlives its run, even when the run itself is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        int e = 0;
        int in = open("/dev/null", O_RDONLY);
        int o = open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int r = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || r < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(r, 2) < 0 ||
            chdir(dir.c_str()) != 0)
            e = errno;
        if (e == 0) {
            execvp(args[0], args.data());
            e = errno;
        }
        ssize_t ignored = write(fds[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    if (group)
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
    p->group = group;
    return 0;
}

// ---- ports ------------------------------------------------------------------------

// Whether some socket is bound to UDP port on this machine.
bool check_port_bound(int port)
{
    std::FILE *f = std::fopen("/proc/net/udp", "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        // "  12: 00000000:1F90 0100007F:1F91 01 ..."
        const char *colon = std::strchr(line, ':');
        if (!colon)
            continue;
        const char *local = std::strchr(colon + 2, ':');
        if (!local)
            continue;
        unsigned long p = std::strtoul(local + 1, nullptr, 16);
        found = static_cast<int>(p) == port;
    }
    std::fclose(f);
    return found;
}

// Waits until p has bound every port in ports. 0, or -1 with *error set.
int check_wait_bound(check_proc *p, const char *what, std::initializer_list<int> ports, std::string *error)
{
    std::int64_t until = tool_clock_us() + CHECK_START_US;
    for (;;) {
        bool all = true;
        for (int port : ports)
            all = all && check_port_bound(port);
        if (all)
            return 0;
        if (check_reaped(p)) {
            int st = p->status;
            char text[128];
            if (WIFEXITED(st))
                std::snprintf(text, sizeof text, "%s ended at its start with status %d", what, WEXITSTATUS(st));
            else
                std::snprintf(text, sizeof text, "%s ended at its start by signal %d", what, WTERMSIG(st));
            *error = text;
            return -1;
        }
        if (check_stop || tool_clock_us() >= until) {
            *error = check_stop ? "interrupted" : std::string(what) + " did not bind its port";
            return -1;
        }
        check_nap();
    }
}

// ---- the scenario's run ---------------------------------------------------------------

int check_receiver_index(const std::string &name)
{
    return name == "quelmo" ? 0 : name == "brisko" ? 1 : 2;
}

struct check_procs {
    check_proc receiver, relay, sender;
};

void check_stop_all(check_procs *ps)
{
    check_stop_proc(&ps->sender);
    check_stop_proc(&ps->relay);
    check_stop_proc(&ps->receiver);
}

int check_start_receiver(const check_job &job, int peer_port, check_procs *ps, std::string *error)
{
    const check_scenario &sc = *job.sc;
    const std::string &prog = job.programs->receiver[check_receiver_index(sc.receiver)];
    std::vector<std::string> argv = {prog, "127.0.0.1", std::to_string(peer_port),
                                     std::to_string(job.ports.receiver)};
    if (sc.percent >= 0)
        argv.push_back(std::to_string(sc.percent));
    std::string why;
    if (check_spawn(argv, job.dir, "receiver.trace", "receiver.stderr", false, &ps->receiver, &why) != 0) {
        *error = "cannot run " + prog + ": " + why;
        return -1;
    }
    return check_wait_bound(&ps->receiver, sc.receiver.c_str(), {job.ports.receiver}, error);
}

int check_start_relay(const check_job &job, check_procs *ps, std::string *error)
{
    const check_scenario &sc = *job.sc;
    std::vector<std::string> argv = {job.programs->relay, "--seed",
                                     std::to_string(job.seed + static_cast<std::uint64_t>(sc.seed))};
    for (const std::string &w : check_split(sc.relay))
        argv.push_back(w);
    argv.push_back(std::to_string(job.ports.front));
    argv.push_back(std::to_string(job.ports.back));
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(job.ports.receiver));
    std::string why;
    if (check_spawn(argv, job.dir, "relay.trace", "relay.stderr", false, &ps->relay, &why) != 0) {
        *error = "cannot run " + job.programs->relay + ": " + why;
        return -1;
    }
    return check_wait_bound(&ps->relay, "drel-relay", {job.ports.front, job.ports.back}, error);
}

int check_start_sender(const check_job &job, int port, check_procs *ps, std::string *error)
{
    check_places pl;
    pl.host = "127.0.0.1";
    pl.port = std::to_string(port);
    pl.lport = std::to_string(job.ports.sender);
    pl.file = job.dir + "/file";
    std::vector<std::string> argv;
    for (const std::string &w : *job.sender)
        argv.push_back(check_substitute(w, pl));
    std::string why;
    if (check_spawn(argv, job.dir, "sender.stdout", "sender.stderr", true, &ps->sender, &why) != 0) {
        *error = std::string("cannot run ") + job.sender_name + ": " + why;
        return -1;
    }
    return 0;
}

// Holds the receiver's port until the sender's first datagram has come to
// it, so that the receiver starts only after that. 0 when it came or the
// sender ended first; -1 with *error set otherwise.
int check_await_first(int sock, check_procs *ps, std::int64_t deadline, std::string *error)
{
    for (;;) {
        pollfd pfd = {sock, POLLIN, 0};
        if (poll(&pfd, 1, 1) > 0) {
            unsigned char buf[2048];
            if (recv(sock, buf, sizeof buf, 0) >= 0)
                return 0;
        }
        if (check_stop) {
            *error = "interrupted";
            return -1;
        }
        if (tool_clock_us() >= deadline)
            return 0;
        // Ended, but left to be reaped by the main loop.
        siginfo_t info{};
        if (check_running(ps->sender) &&
            waitid(P_PID, static_cast<id_t>(ps->sender.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == ps->sender.pid)
            return 0;
    }
}

// Ports come from just below the kernel's ephemeral range: one that bind(0)
// handed out and took back is free only until the next bind(0) anywhere on
// the machine, which may come from any program before the sender or receiver
// binds it. Other drel-checks (a course grades many senders at once) see the
// TCP port of the same number held, and pass it by.
constexpr int CHECK_PORT_SPAN = 8192;

void check_port_range(int *low, int *high)
{
    int ephemeral = 32768;
    if (std::FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &ephemeral) != 1)
            ephemeral = 32768;
        std::fclose(f);
    }
    *high = std::clamp(ephemeral, 1024 + CHECK_PORT_SPAN, 65536);
    *low = *high - CHECK_PORT_SPAN;
}

// A socket of type bound to port on every address, or -1 with errno set.
int check_bind_port(int type, int port)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

long long check_file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string check_svg(const std::string &trace, const std::string &title)
{
    if (check_file_size(trace) > CHECK_SVG_MAX_TRACE)
        return "";
    std::FILE *in = std::fopen(trace.c_str(), "r");
    if (!in)
        return "";
    trace_log log;
    int rc = trace_read(in, &log);
    std::fclose(in);
    if (rc < 0)
        return "";
    trace_summary s;
    std::vector<std::uint8_t> marks;
    trace_summarize(log, &s, &marks);
    trace_svg_options o;
    o.title = title;
    o.width = 900;
    o.height = 420;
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

// The run proper, once the directory and the file are there. Everything it
// starts is in *ps, for the caller to stop.
void check_run_procs(const check_job &job, check_procs *ps, check_result *r)
{
    const check_scenario &sc = *job.sc;
    std::string error;
    // Who the receiver hears from, and where the sender sends to.
    int peer = job.ports.sender, target = job.ports.receiver;
    if (!sc.relay.empty()) {
        peer = job.ports.back;
        target = job.ports.front;
    }
    double limit_s = sc.limit_s * job.time_scale;
    std::int64_t start = 0, deadline = 0;
    if (sc.start == CHECK_LATE) {
        int sock = check_bind_port(SOCK_DGRAM, job.ports.receiver);
        if (sock < 0) {
            r->setup_error = "port ";  // appended: GCC 12 -O3 warns on a literal + a temporary
            r->setup_error += std::to_string(job.ports.receiver);
            r->setup_error += ": ";
            r->setup_error += std::strerror(errno);
            return;
        }
        start = tool_clock_us();
        deadline = start + static_cast<std::int64_t>(limit_s * 1e6);
        int rc = check_start_sender(job, target, ps, &error);
        if (rc == 0)
            rc = check_await_first(sock, ps, deadline, &error);
        close(sock);
        if (rc == 0)
            rc = check_start_receiver(job, peer, ps, &error);
        if (rc != 0) {
            r->setup_error = error;
            return;
        }
    } else {
        if (check_start_receiver(job, peer, ps, &error) != 0 ||
            (!sc.relay.empty() && check_start_relay(job, ps, &error) != 0)) {
            r->setup_error = error;
            return;
        }
        start = tool_clock_us();
        deadline = start + static_cast<std::int64_t>(limit_s * 1e6);
        if (check_start_sender(job, target, ps, &error) != 0) {
            r->setup_error = error;
            return;
        }
    }

    std::string trace = job.dir + "/receiver.trace";
    check_exit ex;
    ex.limit_s = limit_s;
    long long trace_at_exit = -1;
    // Woken the moment the sender ends, so that its time is exact; without
    // a pidfd, a look every millisecond.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, ps->sender.pid, 0));
    for (;;) {
        if (check_reaped(&ps->sender)) {
            // What the receiver had traced by then: its answer to the FIN
            // is traced before it is sent.
            trace_at_exit = check_file_size(trace);
            ex.exited = true;
            r->seconds = static_cast<double>(tool_clock_us() - start) / 1e6;
            int st = ps->sender.status;
            ex.signaled = WIFSIGNALED(st);
            ex.code = ex.signaled ? WTERMSIG(st) : WEXITSTATUS(st);
            break;
        }
        if (check_stop) {
            if (pidfd >= 0)
                close(pidfd);
            r->setup_error = "interrupted";
            return;
        }
        if (tool_clock_us() >= deadline) {
            r->seconds = static_cast<double>(tool_clock_us() - start) / 1e6;
            check_stop_proc(&ps->sender);
            break;
        }
        if (pidfd >= 0) {
            pollfd pfd = {pidfd, POLLIN, 0};
            std::int64_t left_ms = (deadline - tool_clock_us()) / 1000 + 1;
            poll(&pfd, 1, static_cast<int>(left_ms < 50 ? left_ms : 50));
        } else {
            check_nap();
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    // Whatever the sender left running in its group goes with it.
    if (ps->sender.pid > 0)
        kill(-ps->sender.pid, SIGKILL);
    check_stop_proc(&ps->relay);
    check_stop_proc(&ps->receiver);

    check_trace at_exit, whole;
    if (trace_at_exit >= 0)
        check_trace_file(&at_exit, trace.c_str(), trace_at_exit);
    check_trace_file(&whole, trace.c_str(), -1);
    std::string output = check_compare_files((job.dir + "/file").c_str(), (job.dir + "/outputFile").c_str());
    if (!sc.relay.empty()) {
        std::int64_t dropped = check_relay_acks_dropped((job.dir + "/relay.trace").c_str());
        if (dropped > 0)
            r->acks_lost = dropped;
    }
    check_judge(ex, output, at_exit, whole, r);
    r->goodput = r->seconds > 0 ? static_cast<double>(sc.size) / r->seconds : 0;
    if (job.svg)
        r->svg = check_svg(trace, sc.name + ": the receiver's trace");
}

int check_remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return std::remove(path) == 0 ? 0 : -1;
}

}  // namespace

void check_request_stop()
{
    check_stop = 1;
}

bool check_stop_requested()
{
    return check_stop != 0;
}

int check_remove_tree(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    return nftw(path, check_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int check_write_file(const char *path, std::uint64_t size, std::uint64_t seed)
{
    std::FILE *f = std::fopen(path, "wb");
    if (!f)
        return -1;
    // splitmix64: fast, and the same bytes everywhere for the same seed.
    std::uint64_t x = seed;
    unsigned char buf[1 << 16];
    std::uint64_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        std::size_t n = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
        for (std::size_t i = 0; i < n; i += 8) {
            x += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            z ^= z >> 31;
            for (std::size_t k = 0; k < 8 && i + k < n; k++)
                buf[i + k] = static_cast<unsigned char>(z >> (8 * k));
        }
        ok = std::fwrite(buf, 1, n, f) == n;
        left -= n;
    }
    int err = errno;
    if (std::fclose(f) != 0 || !ok) {
        errno = ok ? errno : err;
        return -1;
    }
    return 0;
}

std::string check_find_program(const char *name)
{
    auto runnable = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir = dir.substr(0, dir.rfind('/'));
        // Installed side by side, or in the build tree: tools/check/ beside
        // tools/relay/ and receivers/.
        for (const std::string &p : {dir + "/" + name, dir + "/../../receivers/" + name, dir + "/../relay/" + name})
            if (runnable(p))
                return p;
    }
    const char *path = std::getenv("PATH");
    std::string all = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t i = 0;
    while (i <= all.size()) {
        std::size_t c = all.find(':', i);
        if (c == std::string::npos)
            c = all.size();
        std::string dir = all.substr(i, c - i);
        std::string p = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (runnable(p))
            return p;
        i = c + 1;
    }
    return "";
}

int check_free_port(int *hold)
{
    // Each process starts its walk elsewhere, so that two side by side
    // rarely try the same ports.
    static unsigned long long next = static_cast<unsigned long long>(getpid()) * 2654435761ULL +
                                     static_cast<unsigned long long>(tool_clock_us());
    int low, high;
    check_port_range(&low, &high);
    int span = high - low;
    for (int tried = 0; tried < 4 * span; tried++) {
        next = next * 6364136223846793005ULL + 1442695040888963407ULL;
        int port = low + static_cast<int>((next >> 33) % static_cast<unsigned>(span));
        int tcp = check_bind_port(SOCK_STREAM, port);
        if (tcp < 0) {
            if (errno == EADDRINUSE || errno == EACCES)
                continue;
            return -1;
        }
        int udp = check_bind_port(SOCK_DGRAM, port);
        if (udp < 0) {
            int e = errno;
            close(tcp);
            if (e == EADDRINUSE || e == EACCES)
                continue;
            errno = e;
            return -1;
        }
        close(udp);
        *hold = tcp;
        return port;
    }
    errno = EADDRINUSE;
    return -1;
}

int check_take_ports(check_ports *ports, std::string *error)
{
    int *each[] = {&ports->receiver, &ports->sender, &ports->front, &ports->back};
    for (int k = 0; k < 4; k++) {
        *each[k] = check_free_port(&ports->hold[k]);
        if (*each[k] < 0) {
            *error = std::string("no free UDP port: ") + std::strerror(errno);
            check_release_ports(ports);
            return -1;
        }
    }
    return 0;
}

void check_release_ports(check_ports *ports)
{
    for (int &fd : ports->hold) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void check_run(const check_job &job, check_result *r)
{
    const check_scenario &sc = *job.sc;
    r->name = sc.name;
    r->tier = sc.tier;
    if (check_remove_tree(job.dir.c_str()) != 0 || mkdir(job.dir.c_str(), 0755) != 0) {
        r->setup_error = job.dir + ": " + std::strerror(errno);
        return;
    }
    std::string file = job.dir + "/file";
    if (check_write_file(file.c_str(), sc.size, 0x5eed0000ULL + static_cast<std::uint64_t>(job.index)) != 0) {
        r->setup_error = file + ": " + std::strerror(errno);
    } else {
        check_procs ps;
        check_run_procs(job, &ps, r);
        check_stop_all(&ps);
    }
    if (!r->setup_error.empty())
        r->pass = false;
    if (!job.keep)
        check_remove_tree(job.dir.c_str());
}
