// SPDX-License-Identifier: MIT
// libdrel-vtime: preloaded into every process of a run, it stands between
// the program and the kernel for UDP over IPv4 and for time. A virtual
// socket is a real placeholder descriptor (so its number is unique, and
// close and dup work) whose datagrams never reach the kernel: each call
// that sends, looks at the network or waits is a request to the
// coordinator over the process's channel, carrying the process's virtual
// time, and blocks until the coordinator answers. Clock reads are
// answered here from that time, which every handled call moves on by a
// fixed cost, so that a program spinning on the clock still moves it.
// Files, pipes, terminals and every other socket go to the kernel.
//
// What it cannot do exactly it refuses: the coordinator is told why, the
// process says so on standard error and exits with status 2. Never a
// guess: an option, flag or clock it does not know is refused too.
//
// Without DREL_VTIME_FD in the environment it does nothing at all.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vtime_proto.h"

namespace {

// Size of the descriptor-indexed tables vl_fd and vl_epolls. A descriptor at or above it is never
// tracked, and socket() refuses when its placeholder lands there.
constexpr int VL_MAXFD = 65536;
// Number of virtual socket entries. socket() fails with EMFILE once all are taken, however many
// descriptors the kernel could still give.
constexpr int VL_MAXSOCK = 4096;
// The monotonic clock starts well above 0, as a real one does.
constexpr std::int64_t VL_MONO_BASE_NS = 1000LL * 1000000000;
// How far the clock may move by itself before the coordinator hears of it
// (so that a limit holds against a program spinning on the clock).
constexpr std::int64_t VL_TICK_NS = 10LL * 1000000;

// One virtual socket, shared by every descriptor duplicated onto it. The entry is freed (id back
// to -1) when refs reaches 0 in vl_drop_fd, and only then is the coordinator told of the close.
struct vl_sock {
    int id;             // the coordinator's number; -1 for a free entry
    int refs;           // descriptors of this process on it
    bool nonblock;
    bool inherited;     // a copy from before a fork: the parent's, never ours
    // Receive limit set through SO_RCVTIMEO, in nanoseconds. 0 means none, and vl_recv then sends
    // no deadline.
    std::int64_t rcvtimeo_ns;
    // Stored as set; getsockopt reports twice each value, 212992 by default from socket().
    int rcvbuf, sndbuf;
    // Kept only in this table; nothing here sends them to the coordinator.
    int reuseaddr, broadcast;
    // The address as bound. Its port is always the one the coordinator answered with, so a bind to
    // port 0 shows the chosen port.
    sockaddr_in local;
    // The address given to connect, returned by getpeername while connected is true.
    sockaddr_in peer;
    bool bound, connected;
};

// A virtual socket registered on an epoll descriptor, with the events and user data that
// epoll_wait hands back for it.
struct vl_epoll_entry {
    int fd;
    std::uint32_t events;
    epoll_data_t data;
};

// Per epoll descriptor, the virtual sockets registered on it, kept beside the kernel's set, which
// only ever holds kernel descriptors. v has cap slots, of which n are used; it grows by doubling
// from 8.
struct vl_epoll {
    vl_epoll_entry *v;
    int n, cap;
};

// ---- the real functions --------------------------------------------------

#define VL_REAL(name) decltype(&::name) name
// The next definition of each interposed function, found with dlsym(RTLD_NEXT), so that the
// library's own calls reach libc and not itself. decltype gives each slot the exact type of the
// libc prototype.
struct vl_real_fns {
    VL_REAL(socket);
    VL_REAL(bind);
    VL_REAL(connect);
    VL_REAL(close);
    VL_REAL(send);
    VL_REAL(sendto);
    VL_REAL(sendmsg);
    VL_REAL(write);
    VL_REAL(writev);
    VL_REAL(recv);
    VL_REAL(recvfrom);
    VL_REAL(recvmsg);
    VL_REAL(read);
    VL_REAL(readv);
    VL_REAL(poll);
    VL_REAL(ppoll);
    VL_REAL(select);
    VL_REAL(pselect);
    VL_REAL(epoll_ctl);
    VL_REAL(epoll_wait);
    VL_REAL(epoll_pwait);
    VL_REAL(dup);
    VL_REAL(dup2);
    VL_REAL(dup3);
    VL_REAL(getsockname);
    VL_REAL(getpeername);
    VL_REAL(setsockopt);
    VL_REAL(getsockopt);
    VL_REAL(clock_gettime);
    VL_REAL(fork);
    VL_REAL(waitpid);
    VL_REAL(wait4);
    VL_REAL(waitid);
    VL_REAL(shutdown);
    int (*fcntl)(int, int, ...);
    int (*ioctl)(int, unsigned long, ...);
    long (*syscall)(long, ...);
    int (*close_range)(unsigned, unsigned, int);
};
#undef VL_REAL

// All null until vl_setup fills it, which is why entry points run vl_setup before calling through
// it.
vl_real_fns R;

struct vl_state {
    int ready;            // 0 before set-up, 1 during, 2 after
    bool active;          // a channel to the coordinator
    int chan;
    std::int64_t t;       // this process's virtual time
    std::int64_t t0;      // when this image started
    // S.t at the end of the latest round trip; vl_enter measures the clock's own drift from here
    // to decide on a tick.
    std::int64_t last_rpc;
    // Nanoseconds added to t by each vl_enter. It is 1000 unless DREL_VTIME_ENV_COST sets it.
    std::int64_t cost;
    // Realtime clocks read epoch_ns + t. vl_setup replaces it with DREL_VTIME_ENV_EPOCH, read as
    // seconds, and getrandom seeds from it.
    std::int64_t epoch_ns;
    int passed_fd;        // a descriptor that came with the last answer
    bool forked;          // a child of a fork: sockets from before are the parent's
    int children;         // forks made: a read of a pipe may wait for one of them
};

// Fields in declaration order: not set up, inactive, no channel, t and t0 at 0, last_rpc 0, cost
// 1000 ns, an epoch given in seconds times 10^9, no passed descriptor, not forked, no children.
vl_state S = {0, false, -1, 0, 0, 0, 1000, 1700000000LL * 1000000000, -1, false, 0};
// Thread-local, so it is true only in the thread that completed the active set-up. Every other
// thread reads false, and vl_enter refuses it.
__thread bool vl_main_thread;

// All -1 after vl_setup; socket() and vl_copy_fd set entries, and vl_drop_fd clears them.
int vl_fd[VL_MAXFD];  // descriptor -> index into vl_socks, -1 for none
vl_sock vl_socks[VL_MAXSOCK];
// nullptr unless virtual sockets were once added to that epoll descriptor. epoll_ctl allocates it;
// close frees it.
vl_epoll *vl_epolls[VL_MAXFD];
// Receives each answer: the vt_wire header, then its payload. It is shared, so a payload must be
// used before the next vl_call overwrites it.
alignas(8) unsigned char vl_buf[VT_MAX_MESSAGE];

// A symbol that cannot be found ends the process with status 2 at set-up, before any interposed
// call could reach a null slot.
template <class F> void vl_resolve(F *slot, const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr) {
        static const char msg[] = "libdrel-vtime: a libc function is missing\n";
        ::write(2, msg, sizeof msg - 1);
        _exit(2);
    }
    *slot = reinterpret_cast<F>(p);
}

// Declared ahead because vl_enter and vl_sock_of run it lazily from the first call that needs it.
void vl_setup();

// The channel failed, or an answer was shorter than a header. The process exits with 125, apart
// from a refusal's 2, and sends nothing, since the channel itself is what failed.
[[noreturn]] void vl_lost()
{
    static const char msg[] = "libdrel-vtime: the coordinator is gone\n";
    R.write(2, msg, sizeof msg - 1);
    _exit(125);
}

// One request and its answer; the answer's payload is left in vl_buf after
// the header, and a descriptor passed with it in S.passed_fd.
void vl_call(vt_wire *rq, const void *payload, int plen, vt_wire *an)
{
    // Each request carries the caller's current virtual time, and the payload travels as a second
    // iovec so header and data go in one message.
    rq->t = S.t;
    rq->len = plen;
    iovec iov[2] = {{rq, sizeof *rq}, {const_cast<void *>(payload), static_cast<std::size_t>(plen)}};
    msghdr m;
    std::memset(&m, 0, sizeof m);
    m.msg_iov = iov;
    // Without a payload only the header goes, so an empty second iovec is never sent.
    m.msg_iovlen = plen > 0 ? 2 : 1;
    // EINTR is retried. MSG_NOSIGNAL turns a closed channel into an error, and so into vl_lost,
    // instead of SIGPIPE.
    while (R.sendmsg(S.chan, &m, MSG_NOSIGNAL) < 0)
        if (errno != EINTR)
            vl_lost();
    // Room for one descriptor passed with SCM_RIGHTS, such as the child's channel that fork
    // receives.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec in = {vl_buf, sizeof vl_buf};
    ssize_t n;
    for (;;) {
        msghdr r;
        std::memset(&r, 0, sizeof r);
        r.msg_iov = &in;
        r.msg_iovlen = 1;
        r.msg_control = control;
        r.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC keeps a passed descriptor from surviving an exec by accident.
        n = R.recvmsg(S.chan, &r, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        // A closed channel reads 0 bytes, which is also below the header's size, so it ends in
        // vl_lost.
        if (n < static_cast<ssize_t>(sizeof(vt_wire)))
            vl_lost();
        // Reset on every answer so that a descriptor from an earlier answer is never taken as
        // passed now; if several came, the last one is kept.
        S.passed_fd = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&r); c != nullptr; c = CMSG_NXTHDR(&r, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&S.passed_fd, CMSG_DATA(c), sizeof(int));
        break;
    }
    // Only the header is copied out; the payload stays in vl_buf at offset sizeof(vt_wire).
    std::memcpy(an, vl_buf, sizeof *an);
    // Virtual time never runs backwards. With S.t at 5000, an answer stamped 3000 leaves it at
    // 5000, and one stamped 9000 moves it to 9000.
    if (an->t > S.t)
        S.t = an->t;
    // Every round trip counts as the coordinator hearing of the clock, so the tick count starts
    // again here.
    S.last_rpc = S.t;
}

// A zeroed request: sock -1 when no socket is involved, deadline -1 for none.
vt_wire vl_req(vt_op op, int sock = -1)
{
    vt_wire w;
    std::memset(&w, 0, sizeof w);
    w.op = op;
    w.sock = sock;
    w.deadline = -1;
    return w;
}

// The process cannot run in virtual time: said to the coordinator and on
// standard error, then the process ends.
[[noreturn]] __attribute__((format(printf, 1, 2))) void vl_refuse(const char *fmt, ...)
{
    // The reason is cut to 511 characters; the same text goes to standard error and to the
    // coordinator.
    char why[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    char line[600];
    int n = std::snprintf(line, sizeof line, "libdrel-vtime: cannot run in virtual time: %s\n", why);
    R.write(2, line, static_cast<std::size_t>(n));
    // Sent only when a channel exists. No answer is awaited and a failed send is ignored, since
    // the process exits next.
    if (S.active) {
        vt_wire w = vl_req(VT_OP_REFUSE);
        w.t = S.t;
        w.len = static_cast<std::int32_t>(std::strlen(why));
        iovec iov[2] = {{&w, sizeof w}, {why, std::strlen(why)}};
        msghdr m;
        std::memset(&m, 0, sizeof m);
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        R.sendmsg(S.chan, &m, MSG_NOSIGNAL);
    }
    // _exit runs no atexit handlers and flushes no stdio buffers, so nothing more reaches the
    // coordinator or the terminal.
    _exit(2);
}

// Every handled call: set-up, the thread, its cost, and a tick when the
// clock has moved on far enough by itself. False when not active.
bool vl_enter()
{
    // The order matters: set-up first, then the thread check, then the cost, then a tick. With
    // cost 1000 ns and a 10 ms tick, 10000 calls with no round trip in between send one TICK.
    if (S.ready != 2)
        vl_setup();
    if (!S.active)
        return false;
    // Only the set-up thread may touch the clock or virtual sockets; any other is refused before
    // it can move S.t.
    if (!vl_main_thread)
        vl_refuse("a second thread makes a call on the clock or on a virtual socket");
    S.t += S.cost;
    if (S.t - S.last_rpc >= VL_TICK_NS) {
        vt_wire w = vl_req(VT_OP_TICK), a;
        vl_call(&w, nullptr, 0, &a);
    }
    return true;
}

// The virtual socket behind fd, or nullptr; one inherited through a fork is refused.
vl_sock *vl_sock_of(int fd)
{
    if (S.ready != 2)
        vl_setup();
    if (!S.active || fd < 0 || fd >= VL_MAXFD || vl_fd[fd] < 0)
        return nullptr;
    vl_sock *s = &vl_socks[vl_fd[fd]];
    if (s->inherited)
        vl_refuse("a child process uses its parent's socket (descriptor %d) after fork", fd);
    return s;
}

// A plain test: it neither runs set-up nor refuses an inherited socket, so callers use it to
// choose a path before vl_sock_of.
bool vl_is_virtual(int fd)
{
    return S.active && fd >= 0 && fd < VL_MAXFD && vl_fd[fd] >= 0;
}

// Returns -1 with errno set, for both int and ssize_t callers.
int vl_fail(int err)
{
    errno = err;
    return -1;
}

// ready is 1 while resolving, so an interposed call reached from inside set-up returns at once
// instead of starting it again.
void vl_setup()
{
    if (S.ready != 0)
        return;
    S.ready = 1;
    vl_resolve(&R.socket, "socket");
    vl_resolve(&R.bind, "bind");
    vl_resolve(&R.connect, "connect");
    vl_resolve(&R.close, "close");
    vl_resolve(&R.send, "send");
    vl_resolve(&R.sendto, "sendto");
    vl_resolve(&R.sendmsg, "sendmsg");
    vl_resolve(&R.write, "write");
    vl_resolve(&R.writev, "writev");
    vl_resolve(&R.recv, "recv");
    vl_resolve(&R.recvfrom, "recvfrom");
    vl_resolve(&R.recvmsg, "recvmsg");
    vl_resolve(&R.read, "read");
    vl_resolve(&R.readv, "readv");
    vl_resolve(&R.poll, "poll");
    vl_resolve(&R.ppoll, "ppoll");
    vl_resolve(&R.select, "select");
    vl_resolve(&R.pselect, "pselect");
    vl_resolve(&R.epoll_ctl, "epoll_ctl");
    vl_resolve(&R.epoll_wait, "epoll_wait");
    vl_resolve(&R.epoll_pwait, "epoll_pwait");
    vl_resolve(&R.dup, "dup");
    vl_resolve(&R.dup2, "dup2");
    vl_resolve(&R.dup3, "dup3");
    vl_resolve(&R.getsockname, "getsockname");
    vl_resolve(&R.getpeername, "getpeername");
    vl_resolve(&R.setsockopt, "setsockopt");
    vl_resolve(&R.getsockopt, "getsockopt");
    vl_resolve(&R.clock_gettime, "clock_gettime");
    vl_resolve(&R.fork, "fork");
    vl_resolve(&R.waitpid, "waitpid");
    vl_resolve(&R.wait4, "wait4");
    vl_resolve(&R.waitid, "waitid");
    vl_resolve(&R.shutdown, "shutdown");
    vl_resolve(&R.fcntl, "fcntl");
    vl_resolve(&R.ioctl, "ioctl");
    vl_resolve(&R.syscall, "syscall");
    vl_resolve(&R.close_range, "close_range");
    // The tables are cleared before the environment is read, so even an inactive process sees no
    // virtual sockets in them.
    for (int &f : vl_fd)
        f = -1;
    for (vl_sock &s : vl_socks)
        s.id = -1;
    // With no channel, or an empty value, set-up ends inactive and every entry point passes
    // straight to R.
    const char *fd = std::getenv(DREL_VTIME_ENV_FD);
    if (fd == nullptr || *fd == '\0') {
        S.ready = 2;
        return;
    }
    // The channel's descriptor number comes from the environment; fork's child later moves its own
    // channel onto this same number.
    S.chan = std::atoi(fd);
    S.active = true;
    // Marks the thread running set-up as the only one allowed handled calls.
    vl_main_thread = true;
    if (const char *c = std::getenv(DREL_VTIME_ENV_COST))
        S.cost = std::atoll(c);
    if (const char *e = std::getenv(DREL_VTIME_ENV_EPOCH))
        S.epoch_ns = std::atoll(e) * 1000000000LL;
    S.ready = 2;
    // HELLO carries the pid in rc. Its answer sets S.t, and t0 records that start for the CPU-time
    // clocks.
    vt_wire w = vl_req(VT_OP_HELLO), a;
    w.rc = getpid();
    vl_call(&w, nullptr, 0, &a);
    S.t0 = S.t;
}

// Set-up runs at load time, before main, so in the normal case the marked thread is the one that
// loaded the program.
__attribute__((constructor)) void vl_constructor()
{
    vl_setup();
}

// ---- time -------------------------------------------------------------

void vl_ns_to_ts(std::int64_t ns, timespec *ts)
{
    // For non-negative ns: 2500000000 becomes 2 s and 500000000 ns.
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
}

std::int64_t vl_ts_ns(const timespec *ts)
{
    return static_cast<std::int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec;
}

// The virtual reading of clock id, or -1 for a clock this library does not know.
std::int64_t vl_clock_ns(clockid_t id)
{
    // With S.t at 2.5 s, realtime clocks read epoch plus 2.5 s, monotonic ones 1002.5 s, and
    // CPU-time clocks the time since t0. Any other id gives -1, which callers refuse.
    switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_TAI:
        return S.epoch_ns + S.t;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
        return VL_MONO_BASE_NS + S.t;
    case CLOCK_PROCESS_CPUTIME_ID:
    case CLOCK_THREAD_CPUTIME_ID:
        return S.t - S.t0;  // its virtual time is all the time it has had
    default:
        return -1;
    }
}

// The virtual time at which clock id reads ns.
std::int64_t vl_clock_to_t(clockid_t id, std::int64_t ns)
{
    // Turns an absolute reading into virtual time. On the monotonic clock with S.t at 2 s, it now
    // reads 1002 s, so a target of 1005 s gives virtual time 2 + 3 = 5 s.
    std::int64_t now = vl_clock_ns(id);
    if (now < 0)
        vl_refuse("a sleep on clock %d", static_cast<int>(id));
    return S.t + (ns - now);
}

// Sleeps until virtual time until; 0, or EINTR when the run ends first.
int vl_sleep_until(std::int64_t until)
{
    // The coordinator answers once until is reached, or earlier with EINTR in err when the run
    // ends.
    vt_wire w = vl_req(VT_OP_SLEEP), a;
    w.deadline = until;
    vl_call(&w, nullptr, 0, &a);
    return a.err;
}

// A process that has forked may read a pipe its child writes (a shell's
// command substitution): a read of the kernel's that would wait leaves the
// schedule, so that the child can run meanwhile. True when it left; then
// vl_back follows the read.
bool vl_leave_if_blocks(int fd)
{
    // This applies only to an active main thread that has forked at least once. Any other read
    // goes straight to the kernel.
    if (!S.active || S.children == 0 || fd < 0 || !vl_main_thread)
        return false;
    pollfd p = {fd, POLLIN, 0};
    timespec zero = {0, 0};
    // A zero-timeout ppoll that reports anything (data, hang-up or error) means the read will not
    // wait, so the process stays on the schedule.
    if (R.ppoll(&p, 1, &zero, nullptr) != 0)
        return false;
    int fl = R.fcntl(fd, F_GETFL);
    // A non-blocking descriptor never waits, and a failed F_GETFL is not guessed at.
    if (fl < 0 || (fl & O_NONBLOCK))
        return false;
    // LEAVE takes the process off the schedule until the BACK that vl_back sends.
    vt_wire w = vl_req(VT_OP_LEAVE), a;
    w.port = -2;  // no child in particular
    vl_call(&w, nullptr, 0, &a);
    return true;
}

void vl_back()
{
    // errno from the read is kept, because the round trip could overwrite it.
    int err = errno;
    vt_wire b = vl_req(VT_OP_BACK), a;
    // rc -1: this BACK reports no child reaped.
    b.rc = -1;
    vl_call(&b, nullptr, 0, &a);
    errno = err;
}

// ---- sockets: the table -------------------------------------------------

int vl_new_entry()
{
    // Linear scan for the first free entry (id -1), or -1 when all VL_MAXSOCK are in use.
    for (int k = 0; k < VL_MAXSOCK; k++)
        if (vl_socks[k].id < 0)
            return k;
    return -1;
}

// fd comes out of every epoll list, each removal swapping in the last entry. j-- makes the moved
// entry be checked too: with [a, fd, c], j=1 matches, v[1] becomes c, n becomes 2, and j=1 is
// looked at again.
void vl_drop_fd(int fd)
{
    int k = vl_fd[fd];
    vl_fd[fd] = -1;
    for (vl_epoll *e : vl_epolls) {
        if (e == nullptr)
            continue;
        for (int j = 0; j < e->n; j++)
            if (e->v[j].fd == fd)
                e->v[j--] = e->v[--e->n];
    }
    vl_sock *s = &vl_socks[k];
    // The coordinator hears of a close only when the last descriptor goes, and never for an
    // inherited socket, whose entry is freed locally because the parent still uses it.
    if (--s->refs > 0)
        return;
    if (!s->inherited) {
        vt_wire w = vl_req(VT_OP_CLOSE, s->id), a;
        vl_call(&w, nullptr, 0, &a);
    }
    s->id = -1;
}

// fd becomes a copy of old's socket, whatever it was before.
void vl_copy_fd(int old, int fd)
{
    // A target outside the table is left untracked.
    if (fd < 0 || fd >= VL_MAXFD)
        return;
    // Dropped first because the kernel's dup has already closed whatever fd was. When fd and old
    // share an entry, refs falls by one and rises again.
    if (vl_fd[fd] >= 0)
        vl_drop_fd(fd);
    vl_fd[fd] = vl_fd[old];
    vl_socks[vl_fd[old]].refs++;
}

// Needs a full sockaddr_in of family AF_INET. It returns an errno value (0 on success) and sets
// *port in host order.
int vl_port_of(const sockaddr *a, socklen_t len, int *port, sockaddr_in *out)
{
    if (a == nullptr || len < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return EINVAL;
    if (a->sa_family != AF_INET)
        return EAFNOSUPPORT;
    std::memcpy(out, a, sizeof *out);
    *port = ntohs(out->sin_port);
    return 0;
}

// The reported address is always loopback with the given port. At most *len bytes are copied, and
// *len is set to the full size, so a caller can see the truncation.
void vl_fill_addr(sockaddr *to, socklen_t *len, int port)
{
    if (to == nullptr || len == nullptr)
        return;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(to, &a, *len < sizeof a ? *len : sizeof a);
    *len = sizeof a;
}

// ---- sockets: sending and receiving --------------------------------------

int vl_check_send_flags(int flags)
{
    // Any other flag refuses the process, so the function returns only 0.
    if (flags & ~(MSG_DONTWAIT | MSG_NOSIGNAL | MSG_CONFIRM))
        vl_refuse("send flags 0x%x on a virtual socket", flags);
    return 0;
}

ssize_t vl_send(vl_sock *s, const void *data, std::size_t len, const sockaddr *to, socklen_t tolen)
{
    // A bad destination fails before the coordinator hears anything. Port 0 is not a destination,
    // so it gives EINVAL.
    vt_wire w = vl_req(VT_OP_SEND, s->id), a;
    if (to != nullptr) {
        sockaddr_in dst;
        int err = vl_port_of(to, tolen, &w.port, &dst);
        if (err != 0)
            return vl_fail(err);
        if (w.port == 0)
            return vl_fail(EINVAL);
    }
    // A datagram over VT_MAX_DATAGRAM fails with EMSGSIZE here and is never sent.
    if (len > static_cast<std::size_t>(VT_MAX_DATAGRAM))
        return vl_fail(EMSGSIZE);
    vl_call(&w, data, static_cast<int>(len), &a);
    if (a.rc < 0)
        return vl_fail(a.err);
    // A send from an unbound socket binds it; the answer's port becomes the local port that
    // getsockname shows.
    if (!s->bound) {  // the coordinator bound it on the way
        s->bound = true;
        s->local.sin_port = htons(static_cast<std::uint16_t>(a.port));
    }
    return static_cast<ssize_t>(a.rc);
}

ssize_t vl_sendv(vl_sock *s, const iovec *iov, std::size_t n, const sockaddr *to, socklen_t tolen)
{
    // A datagram must reach the coordinator as one payload, so the pieces are gathered first. The
    // buffer is static, which holds because only one thread may get here.
    static unsigned char gather[VT_MAX_PAYLOAD];
    std::size_t len = 0;
    for (std::size_t k = 0; k < n; k++) {
        // The total is checked before each copy, so the pieces' sum never passes VT_MAX_DATAGRAM
        // in the buffer.
        if (len + iov[k].iov_len > static_cast<std::size_t>(VT_MAX_DATAGRAM))
            return vl_fail(EMSGSIZE);
        std::memcpy(gather + len, iov[k].iov_base, iov[k].iov_len);
        len += iov[k].iov_len;
    }
    return vl_send(s, gather, len, to, tolen);
}

int vl_check_recv_flags(int flags, bool mmsg)
{
    // The receive flags accepted. MSG_WAITFORONE is allowed wherever vl_recvmsg is used, which
    // includes plain recvmsg.
    int ok = MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC | (mmsg ? MSG_WAITFORONE : 0);
    if (flags & ~ok)
        vl_refuse("receive flags 0x%x on a virtual socket", flags);
    return 0;
}

// One datagram into iov; its whole length, or -1 with errno. *cut tells
// whether it was longer than the room.
ssize_t vl_recv(vl_sock *s, const iovec *iov, std::size_t n, int flags, sockaddr *from,
                socklen_t *fromlen, bool *cut)
{
    vt_wire w = vl_req(VT_OP_RECV, s->id), a;
    // The call does not wait if either the socket is non-blocking or this call asked for that.
    if (s->nonblock || (flags & MSG_DONTWAIT))
        w.flags |= VT_F_NONBLOCK;
    if (flags & MSG_PEEK)
        w.flags |= VT_F_PEEK;
    // The receive limit becomes an absolute deadline: 1.5 s set at S.t of 10 s gives 11.5 s.
    if (s->rcvtimeo_ns > 0)
        w.deadline = S.t + s->rcvtimeo_ns;
    vl_call(&w, nullptr, 0, &a);
    if (a.rc < 0)
        return vl_fail(a.err);
    // The datagram follows the header in vl_buf, and a.len gives its full length.
    const unsigned char *p = vl_buf + sizeof(vt_wire);
    std::size_t got = static_cast<std::size_t>(a.len), done = 0;
    // Scattered over the iovecs until the datagram or the room runs out. A 10-byte datagram into
    // 4+4 bytes fills 8, sets *cut, and returns 8, or 10 with MSG_TRUNC.
    for (std::size_t k = 0; k < n && done < got; k++) {
        std::size_t take = iov[k].iov_len < got - done ? iov[k].iov_len : got - done;
        std::memcpy(iov[k].iov_base, p + done, take);
        done += take;
    }
    *cut = done < got;
    // The source is given as loopback with the sender's port from the answer.
    vl_fill_addr(from, fromlen, a.port);
    return (flags & MSG_TRUNC) ? static_cast<ssize_t>(got) : static_cast<ssize_t>(done);
}

ssize_t vl_recv_buf(vl_sock *s, void *buf, std::size_t len, int flags, sockaddr *from,
                    socklen_t *fromlen)
{
    vl_check_recv_flags(flags, false);
    iovec one = {buf, len};
    bool cut;
    return vl_recv(s, &one, 1, flags, from, fromlen, &cut);
}

ssize_t vl_recvmsg(vl_sock *s, msghdr *m, int flags)
{
    vl_check_recv_flags(flags, true);
    bool cut = false;
    // A local copy of the name length, written back only when the receive succeeds.
    socklen_t namelen = m->msg_namelen;
    ssize_t n = vl_recv(s, m->msg_iov, m->msg_iovlen, flags, static_cast<sockaddr *>(m->msg_name),
                        m->msg_name != nullptr ? &namelen : nullptr, &cut);
    if (n < 0)
        return n;
    if (m->msg_name != nullptr)
        m->msg_namelen = namelen;
    // No control data is ever returned, and msg_flags reports only truncation.
    m->msg_controllen = 0;
    m->msg_flags = cut ? MSG_TRUNC : 0;
    return n;
}

// ---- waiting --------------------------------------------------------------

short vl_poll_events(std::int32_t r)
{
    // Turns the coordinator's readiness bits into poll bits; read and write readiness each set
    // both of their poll forms.
    short e = 0;
    if (r & VT_POLLIN)
        e |= POLLIN | POLLRDNORM;
    if (r & VT_POLLOUT)
        e |= POLLOUT | POLLWRNORM;
    if (r & VT_POLLERR)
        e |= POLLERR;
    if (r & 0x20)
        e |= POLLNVAL;
    return e;
}

std::int32_t vl_wire_events(short e)
{
    std::int32_t r = 0;
    if (e & (POLLIN | POLLRDNORM))
        r |= VT_POLLIN;
    if (e & (POLLOUT | POLLWRNORM))
        r |= VT_POLLOUT;
    return r;
}

// poll(2) over a mix of virtual and kernel descriptors, with a deadline in
// virtual time (-1: none). The kernel's are looked at without waiting, before
// the wait and again when it ends because the run ends.
int vl_poll(pollfd *fds, nfds_t n, std::int64_t deadline, const sigset_t *mask)
{
    // Static, sized for VT_MAX_POLL virtual entries. where[j] is the index in fds of the j-th
    // entry sent.
    static vt_pollent ents[VT_MAX_POLL];
    static int where[VT_MAX_POLL];
    int nv = 0;
    bool real = false;
    for (nfds_t k = 0; k < n; k++) {
        fds[k].revents = 0;
        // Negative descriptors are skipped, as poll skips them. vl_sock_of refuses a socket
        // inherited through fork.
        if (fds[k].fd >= 0 && vl_sock_of(fds[k].fd) != nullptr) {
            if (nv == VT_MAX_POLL)
                vl_refuse("a wait on more than %d virtual sockets", VT_MAX_POLL);
            // Each entry sends the coordinator's socket id and the wanted events.
            ents[nv] = {vl_socks[vl_fd[fds[k].fd]].id, vl_wire_events(fds[k].events)};
            where[nv++] = static_cast<int>(k);
        } else if (fds[k].fd >= 0) {
            real = true;
        }
    }
    // Each kernel descriptor is polled alone with a zero timeout, so this never waits; it fills
    // revents only for those that are ready.
    auto poll_real = [&]() {
        int ready = 0;
        if (!real)
            return 0;
        for (nfds_t k = 0; k < n; k++) {
            if (fds[k].fd < 0 || vl_is_virtual(fds[k].fd))
                continue;
            pollfd one = fds[k];
            timespec zero = {0, 0};
            if (R.ppoll(&one, 1, &zero, nullptr) > 0) {
                fds[k].revents = one.revents;
                ready++;
            }
        }
        return ready;
    };
    int ready = poll_real();
    // Kernel descriptors ready and no virtual ones: return at once, as poll would.
    if (nv == 0 && ready > 0)
        return ready;
    // Nothing virtual and no limit, so the kernel must do the waiting, off the schedule, with the
    // caller's signal mask.
    if (nv == 0 && deadline < 0) {
        // Kernel descriptors alone and no end: off the schedule until they move.
        vt_wire w = vl_req(VT_OP_LEAVE), a;
        w.port = -2;  // no child
        vl_call(&w, nullptr, 0, &a);
        int rc = R.ppoll(fds, n, nullptr, mask);
        // errno from ppoll is kept across the BACK round trip.
        int err = errno;
        vt_wire b = vl_req(VT_OP_BACK);
        b.rc = -1;
        vl_call(&b, nullptr, 0, &a);
        errno = err;
        return rc;
    }
    // Kernel descriptors only, with a limit: sleep in virtual time, then look once more. A pipe
    // polled for 100 ms with nothing in it gives a sleep to t + 100 ms and then 0 if still empty.
    if (nv == 0 && ready == 0) {
        if (vl_sleep_until(deadline) != 0)
            return vl_fail(EINTR);
        return poll_real();
    }
    vt_wire w = vl_req(VT_OP_POLL), a;
    // When a kernel descriptor is already ready, the coordinator is asked not to wait: no
    // deadline, and the non-blocking flag.
    w.deadline = ready > 0 ? -1 : deadline;
    // A deadline already reached, such as poll with timeout 0, also asks for an immediate answer.
    if (ready > 0 || (deadline >= 0 && deadline <= S.t))
        w.flags |= VT_F_NONBLOCK;
    // Tells the coordinator that kernel descriptors are part of this wait too.
    if (real)
        w.flags |= VT_F_REAL;
    sigset_t old;
    // The caller's mask holds only during the wait and is put back afterwards, as ppoll does.
    if (mask != nullptr)
        sigprocmask(SIG_SETMASK, mask, &old);
    vl_call(&w, ents, nv * static_cast<int>(sizeof(vt_pollent)), &a);
    if (mask != nullptr)
        sigprocmask(SIG_SETMASK, &old, nullptr);
    std::int32_t rev[VT_MAX_POLL];
    // The answer holds one 32-bit event word per entry sent, in the same order as ents.
    std::memcpy(rev, vl_buf + sizeof(vt_wire), static_cast<std::size_t>(nv) * sizeof(std::int32_t));
    for (int j = 0; j < nv; j++) {
        short e = vl_poll_events(rev[j]);
        pollfd &p = fds[where[j]];
        // Only the wanted events are reported, plus the error, hang-up and invalid bits that poll
        // always reports.
        p.revents = static_cast<short>(e & (p.events | POLLERR | POLLHUP | POLLNVAL));
        ready += p.revents != 0;
    }
    // When the run ends the wait, kernel descriptors are looked at again, and EINTR comes back
    // only if nothing at all is ready.
    if (a.flags & VT_A_INTERRUPTED) {
        ready += poll_real();
        if (ready == 0)
            return vl_fail(EINTR);
    }
    return ready;
}

std::int64_t vl_deadline_ms(int ms)
{
    // A negative ms means no limit, and 0 means now, which vl_poll turns into a non-blocking look.
    // 250 ms at S.t 10^9 ns gives 1.25 * 10^9.
    return ms < 0 ? -1 : S.t + static_cast<std::int64_t>(ms) * 1000000;
}

std::int64_t vl_deadline_ts(const timespec *ts)
{
    // A null timespec means no limit; otherwise the relative limit is added to now.
    return ts == nullptr ? -1 : S.t + vl_ts_ns(ts);
}

int vl_select(int nfds, fd_set *r, fd_set *wr, fd_set *e, std::int64_t deadline,
              const sigset_t *mask)
{
    // Static, holding at most FD_SETSIZE entries; nfds past that gives EINVAL.
    static pollfd fds[FD_SETSIZE];
    if (nfds < 0 || nfds > FD_SETSIZE)
        return vl_fail(EINVAL);
    int n = 0;
    // Only descriptors set in some set become poll entries; the exceptional set asks for POLLPRI.
    for (int fd = 0; fd < nfds; fd++) {
        short ev = 0;
        if (r != nullptr && FD_ISSET(fd, r))
            ev |= POLLIN;
        if (wr != nullptr && FD_ISSET(fd, wr))
            ev |= POLLOUT;
        if (e != nullptr && FD_ISSET(fd, e))
            ev |= POLLPRI;
        if (ev != 0)
            fds[n++] = {fd, ev, 0};
    }
    // On failure the sets are returned as they came, since clearing happens only after success.
    int rc = vl_poll(fds, static_cast<nfds_t>(n), deadline, mask);
    if (rc < 0)
        return rc;
    if (r != nullptr)
        FD_ZERO(r);
    if (wr != nullptr)
        FD_ZERO(wr);
    if (e != nullptr)
        FD_ZERO(e);
    int count = 0;
    for (int k = 0; k < n; k++) {
        short got = fds[k].revents;
        // An invalid descriptor fails the whole select with EBADF, as select does.
        if (got & POLLNVAL)
            return vl_fail(EBADF);
        // A hang-up or error counts as readable, and an error as writable. The count has one per
        // set bit, so a descriptor ready in two sets counts twice.
        if (r != nullptr && (fds[k].events & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR))) {
            FD_SET(fds[k].fd, r);
            count++;
        }
        if (wr != nullptr && (fds[k].events & POLLOUT) && (got & (POLLOUT | POLLERR))) {
            FD_SET(fds[k].fd, wr);
            count++;
        }
        if (e != nullptr && (fds[k].events & POLLPRI) && (got & POLLPRI)) {
            FD_SET(fds[k].fd, e);
            count++;
        }
    }
    return count;
}

int vl_epoll_wait(int epfd, epoll_event *out, int max, std::int64_t deadline, const sigset_t *mask)
{
    // Without virtual sockets on the set, the kernel's epoll does all the work.
    vl_epoll *ep = epfd >= 0 && epfd < VL_MAXFD ? vl_epolls[epfd] : nullptr;
    if (ep == nullptr || ep->n == 0) {
        // Kernel descriptors only: a sleep, or off the schedule.
        int ms = deadline < 0 ? -1 : 0;
        // With a limit: look, sleep in virtual time, then look once more, never waiting in the
        // kernel.
        if (deadline >= 0) {
            int got = R.epoll_wait(epfd, out, max, 0);
            if (got != 0)
                return got;
            if (vl_sleep_until(deadline) != 0)
                return vl_fail(EINTR);
            return R.epoll_wait(epfd, out, max, 0);
        }
        // No limit: the kernel waits off the schedule, with the caller's mask, and errno survives
        // the BACK round trip.
        vt_wire w = vl_req(VT_OP_LEAVE), a;
        w.port = -2;
        vl_call(&w, nullptr, 0, &a);
        int rc = R.epoll_pwait(epfd, out, max, ms, mask);
        int err = errno;
        vt_wire b = vl_req(VT_OP_BACK);
        b.rc = -1;
        vl_call(&b, nullptr, 0, &a);
        errno = err;
        return rc;
    }
    if (max <= 0)
        return vl_fail(EINVAL);
    static pollfd fds[VT_MAX_POLL + 1];
    // Only the first VT_MAX_POLL registered sockets are polled.
    int n = ep->n < VT_MAX_POLL ? ep->n : VT_MAX_POLL;
    for (int k = 0; k < n; k++)
        fds[k] = {ep->v[k].fd, static_cast<short>(ep->v[k].events & (EPOLLIN | EPOLLOUT)), 0};
    // The epoll descriptor itself goes in as a kernel descriptor. It polls readable when the
    // kernel's set has events.
    fds[n] = {epfd, POLLIN, 0};  // the kernel's side of the set
    int rc = vl_poll(fds, static_cast<nfds_t>(n + 1), deadline, mask);
    if (rc < 0)
        return rc;
    int got = 0;
    // Virtual events come first, in list order, up to max; their user data is the one given to
    // epoll_ctl.
    for (int k = 0; k < n && got < max; k++) {
        if (fds[k].revents == 0)
            continue;
        std::uint32_t e = 0;
        if (fds[k].revents & POLLIN)
            e |= EPOLLIN;
        if (fds[k].revents & POLLOUT)
            e |= EPOLLOUT;
        if (fds[k].revents & POLLERR)
            e |= EPOLLERR;
        out[got].events = e;
        out[got].data = ep->v[k].data;
        got++;
    }
    // Any room left is filled from the kernel's set without waiting.
    if (fds[n].revents & POLLIN && got < max) {
        int more = R.epoll_wait(epfd, out + got, max - got, 0);
        if (more > 0)
            got += more;
    }
    return got;
}

}  // namespace

// ==== the interposed functions ==============================================

extern "C" {

// ---- the clock ----

int clock_gettime(clockid_t id, timespec *ts)
{
    // Inactive: the real clock. Active: the virtual reading, and a clock not known here refuses
    // the process instead of guessing.
    if (!vl_enter())
        return R.clock_gettime(id, ts);
    std::int64_t ns = vl_clock_ns(id);
    if (ns < 0)
        vl_refuse("a reading of clock %d", static_cast<int>(id));
    vl_ns_to_ts(ns, ts);
    return 0;
}

int gettimeofday(timeval *tv, void *tz)
{
    // Inactive: the real realtime clock, truncated to microseconds.
    if (!vl_enter()) {
        timespec ts;
        R.clock_gettime(CLOCK_REALTIME, &ts);
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
        return 0;
    }
    // The timezone is always reported as zero.
    if (tz != nullptr)
        std::memset(tz, 0, sizeof(struct timezone));
    // Microseconds split into seconds and a remainder: epoch_ns + t of 12345678901 ns gives
    // 12345678 µs, so 12 s and 345678 µs.
    std::int64_t us = (S.epoch_ns + S.t) / 1000;
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

time_t time(time_t *out)
{
    time_t v;
    if (!vl_enter()) {
        timespec ts;
        R.clock_gettime(CLOCK_REALTIME, &ts);
        v = ts.tv_sec;
    } else {
        // Whole seconds, truncated.
        v = static_cast<time_t>((S.epoch_ns + S.t) / 1000000000);
    }
    if (out != nullptr)
        *out = v;
    return v;
}

// ---- randomness ----

// A program's random bytes follow from the run's clock too, so that one
// that draws its first sequence number (or a hash seed, as Python does)
// from getrandom repeats; a stream per process, from the epoch.
ssize_t getrandom(void *buf, size_t n, unsigned int flags)
{
    // Inactive processes use the real getrandom, found on first use; if it is absent the call
    // fails with ENOSYS.
    if (S.ready != 2)
        vl_setup();
    if (!S.active) {
        static ssize_t (*real)(void *, size_t, unsigned int) = nullptr;
        if (real == nullptr)
            real = reinterpret_cast<ssize_t (*)(void *, size_t, unsigned int)>(dlsym(RTLD_NEXT, "getrandom"));
        return real != nullptr ? real(buf, n, flags) : (errno = ENOSYS, -1);
    }
    // The word counter is shared by all calls, so the bytes depend only on the epoch and how many
    // words this process drew before. The flags play no part.
    static std::uint64_t drawn = 0;
    unsigned char *out = static_cast<unsigned char *>(buf);
    for (size_t k = 0; k < n; k += 8) {
        // splitmix64 of the epoch and the count of words drawn.
        std::uint64_t z = static_cast<std::uint64_t>(S.epoch_ns) + 0x9e3779b97f4a7c15ULL *
                          (__atomic_add_fetch(&drawn, 1, __ATOMIC_RELAXED));
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // The last word is cut to fit: n = 10 copies 8 bytes, then 2, using two counts.
        std::memcpy(out + k, &z, n - k < 8 ? n - k : 8);
    }
    // Always reports every byte as filled.
    return static_cast<ssize_t>(n);
}

int getentropy(void *buf, size_t n)
{
    // More than 256 bytes fails with EIO, as getentropy does; the bytes themselves come from
    // getrandom above.
    if (n > 256) {
        errno = EIO;
        return -1;
    }
    return getrandom(buf, n, 0) == static_cast<ssize_t>(n) ? 0 : -1;
}

int timespec_get(timespec *ts, int base)
{
    // Only TIME_UTC is served; any other base returns 0, the failure value.
    if (base != TIME_UTC)
        return 0;
    return clock_gettime(CLOCK_REALTIME, ts) == 0 ? base : 0;
}

clock_t clock()
{
    timespec ts;
    if (!vl_enter()) {
        R.clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<clock_t>(vl_ts_ns(&ts) / (1000000000 / CLOCKS_PER_SEC));
    }
    // CPU time since t0 in clock ticks. With CLOCKS_PER_SEC at 1000000 the divisor is 1000, so 2.5
    // ms gives 2500.
    return static_cast<clock_t>((S.t - S.t0) / (1000000000 / CLOCKS_PER_SEC));
}

// ---- sleeping ----

int clock_nanosleep(clockid_t id, int flags, const timespec *req, timespec *rem)
{
    // Like clock_nanosleep, it returns an error number and leaves errno alone; a bad request gives
    // EINVAL before the flags are checked.
    if (!vl_enter()) {
        using fn = int (*)(clockid_t, int, const timespec *, timespec *);
        static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
        return real(id, flags, req, rem);
    }
    if (req->tv_nsec < 0 || req->tv_nsec >= 1000000000 || req->tv_sec < 0)
        return EINVAL;
    if (flags & ~TIMER_ABSTIME)
        vl_refuse("clock_nanosleep flags 0x%x", flags);
    if (vl_clock_ns(id) < 0)
        vl_refuse("a sleep on clock %d", static_cast<int>(id));
    // An absolute time is turned into virtual time through the clock's reading; a relative one is
    // added to now.
    std::int64_t until = (flags & TIMER_ABSTIME) ? vl_clock_to_t(id, vl_ts_ns(req))
                                                : S.t + vl_ts_ns(req);
    int err = vl_sleep_until(until);
    // The remainder is reported only for a relative sleep that ended early.
    if (err != 0 && rem != nullptr && !(flags & TIMER_ABSTIME))
        vl_ns_to_ts(until > S.t ? until - S.t : 0, rem);
    return err;
}

int nanosleep(const timespec *req, timespec *rem)
{
    if (!vl_enter()) {
        using fn = int (*)(const timespec *, timespec *);
        static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "nanosleep"));
        return real(req, rem);
    }
    // Unlike clock_nanosleep, this reports errors through errno and -1.
    if (req->tv_nsec < 0 || req->tv_nsec >= 1000000000 || req->tv_sec < 0)
        return vl_fail(EINVAL);
    std::int64_t until = S.t + vl_ts_ns(req);
    int err = vl_sleep_until(until);
    if (err != 0) {
        if (rem != nullptr)
            vl_ns_to_ts(until > S.t ? until - S.t : 0, rem);
        return vl_fail(err);
    }
    return 0;
}

int usleep(useconds_t us)
{
    // 1500000 µs becomes 1 s and 500000000 ns.
    timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return nanosleep(&ts, nullptr);
}

unsigned sleep(unsigned s)
{
    timespec ts = {static_cast<time_t>(s), 0}, rem = {0, 0};
    if (nanosleep(&ts, &rem) == 0)
        return 0;
    // Rounded up to whole seconds: 2.3 s left reports 3.
    return static_cast<unsigned>(rem.tv_sec + (rem.tv_nsec > 0));
}

unsigned alarm(unsigned s)
{
    // alarm(0), which only cancels, passes on; any real alarm refuses an active process.
    if (vl_enter() && s != 0)
        vl_refuse("alarm(%u): timers that raise signals are not simulated", s);
    using fn = unsigned (*)(unsigned);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "alarm"));
    return real(s);
}

int setitimer(__itimer_which_t which, const itimerval *nv, itimerval *old)
{
    // A disarming call (zero it_value) or a query with no new value passes on.
    if (vl_enter() && nv != nullptr &&
        (nv->it_value.tv_sec != 0 || nv->it_value.tv_usec != 0))
        vl_refuse("setitimer(%d): timers that raise signals are not simulated",
                  static_cast<int>(which));
    using fn = int (*)(__itimer_which_t, const itimerval *, itimerval *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "setitimer"));
    return real(which, nv, old);
}

int timerfd_create(int clockid, int flags)
{
    // Refused whenever active, whatever the clock asked for.
    if (vl_enter())
        vl_refuse("timerfd_create: a timer the kernel would run on its own clock");
    using fn = int (*)(int, int);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "timerfd_create"));
    return real(clockid, flags);
}

int timer_create(clockid_t id, sigevent *ev, timer_t *out)
{
    if (vl_enter())
        vl_refuse("timer_create: a timer the kernel would run on its own clock");
    using fn = int (*)(clockid_t, sigevent *, timer_t *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "timer_create"));
    return real(id, ev, out);
}

// Timed waits on a thread's futex run on the kernel's clock, which the
// library cannot move: refused.
#define VL_REFUSE_TIMED(name, params)                                                     \
    int name params                                                                       \
    {                                                                                     \
        vl_setup();                                                                       \
        if (S.active)                                                                     \
            vl_refuse("%s: a timed wait on a thread's futex", #name);                     \
        using fn = int (*) params;                                                        \
        static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, #name));                   \
        return real VL_ARGS;                                                              \
    }
// VL_ARGS is redefined before each group, so the macro can pass on the arguments named in that
// group's parameter list. The macro runs vl_setup itself and charges no cost.
#define VL_ARGS (c, m, t)
VL_REFUSE_TIMED(pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t *m, const timespec *t))
#undef VL_ARGS
#define VL_ARGS (m, t)
VL_REFUSE_TIMED(pthread_mutex_timedlock, (pthread_mutex_t * m, const timespec *t))
VL_REFUSE_TIMED(sem_timedwait, (sem_t * m, const timespec *t))
#undef VL_ARGS
#define VL_ARGS (c, m, k, t)
VL_REFUSE_TIMED(pthread_cond_clockwait,
                (pthread_cond_t * c, pthread_mutex_t *m, clockid_t k, const timespec *t))
#undef VL_ARGS
#define VL_ARGS (m, k, t)
VL_REFUSE_TIMED(sem_clockwait, (sem_t * m, clockid_t k, const timespec *t))
VL_REFUSE_TIMED(pthread_mutex_clocklock, (pthread_mutex_t * m, clockid_t k, const timespec *t))
#undef VL_ARGS
#undef VL_REFUSE_TIMED

// ---- sockets ----

int socket(int domain, int type, int protocol)
{
    if (!vl_enter())
        return R.socket(domain, type, protocol);
    // The type without its creation flags. IPv6 is always refused; IPv4 is refused unless it is
    // UDP. Every other domain, such as AF_UNIX, goes to the kernel.
    int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (domain == AF_INET6 || (domain == AF_INET && (base != SOCK_DGRAM ||
                                                     (protocol != 0 && protocol != IPPROTO_UDP))))
        vl_refuse("socket(%d, %d, %d): only UDP over IPv4 is simulated", domain, type, protocol);
    if (domain != AF_INET)
        return R.socket(domain, type, protocol);
    // The entry is found before any descriptor is made, so a full table fails without leaking one.
    int k = vl_new_entry();
    if (k < 0)
        return vl_fail(EMFILE);
    // The placeholder is a real Unix datagram socket, keeping only CLOEXEC, so its number is
    // unique and the kernel's close, dup and poll work on it. Non-blocking mode lives in
    // s.nonblock instead.
    int fd = R.socket(AF_UNIX, SOCK_DGRAM | (type & SOCK_CLOEXEC), 0);
    if (fd < 0)
        return -1;
    if (fd >= VL_MAXFD) {
        R.close(fd);
        vl_refuse("a socket on descriptor %d, beyond the library's table", fd);
    }
    vt_wire w = vl_req(VT_OP_SOCKET), a;
    // The answer's rc is the coordinator's number for the new socket.
    vl_call(&w, nullptr, 0, &a);
    vl_sock &s = vl_socks[k];
    std::memset(&s, 0, sizeof s);
    s.id = static_cast<int>(a.rc);
    s.refs = 1;
    s.nonblock = (type & SOCK_NONBLOCK) != 0;
    s.rcvbuf = 212992;
    s.sndbuf = 212992;
    s.local.sin_family = AF_INET;
    vl_fd[fd] = k;
    return fd;
}

int bind(int fd, const sockaddr *addr, socklen_t len)
{
    // vl_sock_of runs set-up and finds the socket; vl_enter then charges the call's cost.
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.bind(fd, addr, len);
    vl_enter();
    vt_wire w = vl_req(VT_OP_BIND, s->id), a;
    sockaddr_in in;
    // A bad address fails before the coordinator hears of it.
    int err = vl_port_of(addr, len, &w.port, &in);
    if (err != 0)
        return vl_fail(err);
    vl_call(&w, nullptr, 0, &a);
    if (a.rc < 0)
        return vl_fail(a.err);
    // The address as given, but with the port from the answer, so binding to port 0 records the
    // chosen port.
    s->local = in;
    s->local.sin_port = htons(static_cast<std::uint16_t>(a.port));
    s->bound = true;
    return 0;
}

int connect(int fd, const sockaddr *addr, socklen_t len)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.connect(fd, addr, len);
    vl_enter();
    vt_wire w = vl_req(VT_OP_CONNECT, s->id), a;
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    // AF_UNSPEC dissolves an association: port 0 goes to the coordinator, and the socket ends up
    // unconnected with a zeroed peer.
    if (addr != nullptr && len >= sizeof(sa_family_t) && addr->sa_family == AF_UNSPEC) {
        w.port = 0;
    } else {
        int err = vl_port_of(addr, len, &w.port, &in);
        if (err != 0)
            return vl_fail(err);
        if (w.port == 0)
            return vl_fail(EINVAL);
    }
    vl_call(&w, nullptr, 0, &a);
    if (a.rc < 0)
        return vl_fail(a.err);
    // Connected only to a real peer. A connect also binds, so the local port comes from the
    // answer.
    s->connected = w.port != 0;
    s->peer = in;
    if (w.port != 0) {
        s->bound = true;
        s->local.sin_port = htons(static_cast<std::uint16_t>(a.port));
    }
    return 0;
}

int getsockname(int fd, sockaddr *addr, socklen_t *len)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.getsockname(fd, addr, len);
    vl_enter();
    // Truncated to the caller's room; *len is always set to the full size.
    std::memcpy(addr, &s->local, *len < sizeof s->local ? *len : sizeof s->local);
    *len = sizeof s->local;
    return 0;
}

int getpeername(int fd, sockaddr *addr, socklen_t *len)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.getpeername(fd, addr, len);
    vl_enter();
    if (!s->connected)
        return vl_fail(ENOTCONN);
    std::memcpy(addr, &s->peer, *len < sizeof s->peer ? *len : sizeof s->peer);
    *len = sizeof s->peer;
    return 0;
}

int shutdown(int fd, int how)
{
    // Refused on a virtual socket, whatever how is; other descriptors pass on.
    if (vl_sock_of(fd) != nullptr)
        vl_refuse("shutdown(%d) on a virtual socket", how);
    return R.shutdown(fd, how);
}

int close(int fd)
{
    if (S.ready != 2)
        vl_setup();
    // Closing the channel is a silent success, so a program that closes every descriptor cannot
    // cut itself off from the coordinator.
    if (S.active && fd == S.chan)
        return 0;  // the channel stays, whatever the program closes
    if (S.active && fd >= 0 && fd < VL_MAXFD) {
        // A virtual descriptor costs one step and is dropped from the tables, which may close the
        // socket at the coordinator. An epoll descriptor's list is freed. In both cases the kernel
        // descriptor is then closed.
        if (vl_fd[fd] >= 0) {
            vl_enter();
            vl_drop_fd(fd);
        }
        if (vl_epolls[fd] != nullptr) {
            std::free(vl_epolls[fd]->v);
            std::free(vl_epolls[fd]);
            vl_epolls[fd] = nullptr;
        }
    }
    return R.close(fd);
}

int close_range(unsigned first, unsigned last, int flags)
{
    if (S.ready != 2)
        vl_setup();
    if (!S.active)
        return R.close_range(first, last, flags);
    // Tracked descriptors in the range are closed one by one through close, so the tables learn of
    // each. With CLOSE_RANGE_CLOEXEC nothing closes now, so the tables are left.
    unsigned chan = static_cast<unsigned>(S.chan);
    // Our own tables learn of each; the channel is left open.
    unsigned top = last < static_cast<unsigned>(VL_MAXFD) ? last : VL_MAXFD - 1;
    if (!(flags & CLOSE_RANGE_CLOEXEC))
        for (unsigned fd = first; fd <= top; fd++)
            if (fd != chan && (vl_fd[fd] >= 0 || vl_epolls[fd] != nullptr))
                close(static_cast<int>(fd));
    int rc = 0;
    // The kernel's range is split around the channel: with the channel at 3, closing 0 to 10
    // becomes 0 to 2, then 4 to 10.
    if (first < chan)
        rc = R.close_range(first, chan - 1 < last ? chan - 1 : last, flags);
    if (rc == 0 && last > chan)
        rc = R.close_range(first > chan ? first : chan + 1, last, flags);
    return rc;
}

int dup(int old)
{
    if (S.ready != 2)
        vl_setup();
    // A kernel descriptor passes straight on. vl_sock_of is called for its refusal of an inherited
    // socket before the kernel duplicates it.
    if (!vl_is_virtual(old))
        return R.dup(old);
    vl_sock_of(old);
    int fd = R.dup(old);
    if (fd >= 0)
        vl_copy_fd(old, fd);
    return fd;
}

int dup3(int old, int fd, int flags)
{
    if (S.ready != 2)
        vl_setup();
    // The channel's number cannot be taken over, so such a dup is refused.
    if (S.active && fd == S.chan)
        vl_refuse("a program's descriptor %d is the library's channel", fd);
    bool virt = vl_is_virtual(old);
    if (virt)
        vl_sock_of(old);
    int rc = R.dup3(old, fd, flags);
    // After a successful dup, the target copies old's socket. If old is a kernel descriptor and
    // the target was virtual, the target is dropped, because the kernel has just closed it.
    if (rc >= 0 && S.active && fd < VL_MAXFD) {
        if (virt)
            vl_copy_fd(old, fd);
        else if (vl_fd[fd] >= 0)
            vl_drop_fd(fd);
    }
    return rc;
}

int dup2(int old, int fd)
{
    if (S.ready != 2)
        vl_setup();
    // dup2 onto itself changes nothing, so no table is touched.
    if (old == fd)
        return R.dup2(old, fd);
    return dup3(old, fd, 0);
}

int setsockopt(int fd, int level, int name, const void *val, socklen_t len)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.setsockopt(fd, level, name, val, len);
    vl_enter();
    if (level == SOL_SOCKET) {
        switch (name) {
        case SO_RCVTIMEO:
        case SO_SNDTIMEO: {
            // Limits are timevals; an out-of-range tv_usec gives EDOM. 1 s and 500000 µs becomes
            // 1500000000 ns. SO_SNDTIMEO is checked but not kept.
            if (len < sizeof(timeval))
                return vl_fail(EINVAL);
            timeval tv;
            std::memcpy(&tv, val, sizeof tv);
            if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
                return vl_fail(EDOM);
            if (name == SO_RCVTIMEO)
                s->rcvtimeo_ns = static_cast<std::int64_t>(tv.tv_sec) * 1000000000 +
                                 static_cast<std::int64_t>(tv.tv_usec) * 1000;
            return 0;  // a send never waits, so its limit never counts
        }
        case SO_RCVBUF:
        case SO_SNDBUF:
        case SO_REUSEADDR:
        case SO_BROADCAST: {
            if (len < sizeof(int))
                return vl_fail(EINVAL);
            int v;
            std::memcpy(&v, val, sizeof v);
            (name == SO_RCVBUF ? s->rcvbuf : name == SO_SNDBUF ? s->sndbuf
                                           : name == SO_REUSEADDR ? s->reuseaddr
                                                                  : s->broadcast) = v;
            return 0;
        }
        default:
            break;
        }
    }
    // Any other option, and any level other than SOL_SOCKET, refuses the process.
    vl_refuse("setsockopt(level %d, option %d) on a virtual socket", level, name);
}

int getsockopt(int fd, int level, int name, void *val, socklen_t *len)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.getsockopt(fd, level, name, val, len);
    vl_enter();
    if (level == SOL_SOCKET) {
        int v;
        switch (name) {
        case SO_RCVTIMEO: {
            // The stored limit split back: 1500000000 ns gives 1 s and 500000 µs.
            timeval tv = {static_cast<time_t>(s->rcvtimeo_ns / 1000000000),
                          static_cast<suseconds_t>(s->rcvtimeo_ns % 1000000000 / 1000)};
            std::memcpy(val, &tv, *len < sizeof tv ? *len : sizeof tv);
            *len = sizeof tv;
            return 0;
        }
        case SO_ERROR: {
            // The pending error comes from the coordinator.
            vt_wire w = vl_req(VT_OP_GETERR, s->id), a;
            vl_call(&w, nullptr, 0, &a);
            v = static_cast<int>(a.rc);
            break;
        }
        case SO_TYPE:
            v = SOCK_DGRAM;
            break;
        case SO_DOMAIN:
            v = AF_INET;
            break;
        case SO_PROTOCOL:
            v = IPPROTO_UDP;
            break;
        case SO_RCVBUF:  // the kernel doubles what it is given
            // 212992 by default, so 425984.
            v = 2 * s->rcvbuf;
            break;
        case SO_SNDBUF:
            v = 2 * s->sndbuf;
            break;
        case SO_REUSEADDR:
            v = s->reuseaddr;
            break;
        default:
            vl_refuse("getsockopt(level %d, option %d) on a virtual socket", level, name);
        }
        // Integer options are copied truncated to the caller's room, and *len is set to
        // sizeof(int).
        std::memcpy(val, &v, *len < sizeof v ? *len : sizeof v);
        *len = sizeof v;
        return 0;
    }
    vl_refuse("getsockopt(level %d, option %d) on a virtual socket", level, name);
}

// fcntl's third argument is read as a long; every command handled takes an
// int or nothing, and the rest pass on as they came.
static int vl_fcntl(int fd, int cmd, long arg)
{
    // Kernel descriptors pass on with the argument as a long.
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.fcntl(fd, cmd, arg);
    vl_enter();
    switch (cmd) {
    case F_GETFL:
        // Always read-write, plus O_NONBLOCK when the socket is non-blocking.
        return O_RDWR | (s->nonblock ? O_NONBLOCK : 0);
    case F_SETFL:
        // Only the non-blocking bit has an effect; the access-mode bits are accepted and ignored.
        if (arg & ~(O_NONBLOCK | O_RDWR | O_WRONLY | O_RDONLY))
            vl_refuse("fcntl(F_SETFL, 0x%lx) on a virtual socket", arg);
        s->nonblock = (arg & O_NONBLOCK) != 0;
        return 0;
    case F_GETFD:
    // Descriptor flags such as FD_CLOEXEC belong to the kernel's placeholder.
    case F_SETFD:
        return R.fcntl(fd, cmd, arg);
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
        // The kernel picks the new number, at least arg, and the table then shares the socket with
        // it.
        int nfd = R.fcntl(fd, cmd, arg);
        if (nfd >= 0)
            vl_copy_fd(fd, nfd);
        return nfd;
    }
    default:
        vl_refuse("fcntl(%d) on a virtual socket", cmd);
    }
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return vl_fcntl(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return vl_fcntl(fd, cmd, arg);
}

// The third argument is read as a pointer whether or not the request takes one.
int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.ioctl(fd, req, arg);
    vl_enter();
    switch (req) {
    case FIONBIO:
        // FIONBIO reads an int through the pointer; a nonzero value makes the socket non-blocking.
        s->nonblock = *static_cast<int *>(arg) != 0;
        return 0;
    case FIONREAD: {
        // The count of waiting bytes comes from the coordinator.
        vt_wire w = vl_req(VT_OP_NREAD, s->id), a;
        vl_call(&w, nullptr, 0, &a);
        *static_cast<int *>(arg) = static_cast<int>(a.rc);
        return 0;
    }
    default:
        vl_refuse("ioctl(0x%lx) on a virtual socket", req);
    }
}

// ---- sending ----

ssize_t sendto(int fd, const void *buf, std::size_t len, int flags, const sockaddr *to,
               socklen_t tolen)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.sendto(fd, buf, len, flags, to, tolen);
    // Cost first, then the flag check, which refuses anything beyond the three flags it allows.
    vl_enter();
    vl_check_send_flags(flags);
    return vl_send(s, buf, len, to, tolen);
}

ssize_t send(int fd, const void *buf, std::size_t len, int flags)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.send(fd, buf, len, flags);
    vl_enter();
    vl_check_send_flags(flags);
    return vl_send(s, buf, len, nullptr, 0);
}

ssize_t write(int fd, const void *buf, std::size_t len)
{
    if (S.ready != 2)
        vl_setup();
    // vl_is_virtual comes first, so ordinary file and pipe writes never reach vl_sock_of.
    vl_sock *s = vl_is_virtual(fd) ? vl_sock_of(fd) : nullptr;
    if (s == nullptr)
        return R.write(fd, buf, len);
    vl_enter();
    // A write on a virtual socket is a send with no flags to the connected peer.
    return vl_send(s, buf, len, nullptr, 0);
}

ssize_t writev(int fd, const iovec *iov, int n)
{
    if (S.ready != 2)
        vl_setup();
    vl_sock *s = vl_is_virtual(fd) ? vl_sock_of(fd) : nullptr;
    if (s == nullptr)
        return R.writev(fd, iov, n);
    vl_enter();
    return vl_sendv(s, iov, static_cast<std::size_t>(n), nullptr, 0);
}

ssize_t sendmsg(int fd, const msghdr *m, int flags)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.sendmsg(fd, m, flags);
    vl_enter();
    vl_check_send_flags(flags);
    // Control data cannot be carried, so the process is refused.
    if (m->msg_controllen != 0)
        vl_refuse("sendmsg with control data on a virtual socket");
    return vl_sendv(s, m->msg_iov, m->msg_iovlen, static_cast<const sockaddr *>(m->msg_name),
                    m->msg_namelen);
}

int sendmmsg(int fd, mmsghdr *v, unsigned n, int flags)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr) {
        using fn = int (*)(int, mmsghdr *, unsigned, int);
        static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sendmmsg"));
        return real(fd, v, n, flags);
    }
    unsigned k = 0;
    for (; k < n; k++) {
        // Each message goes through sendmsg, so each gets its own cost and checks. A failure after
        // some messages returns their count; a failure on the first returns -1 with its errno.
        ssize_t r = sendmsg(fd, &v[k].msg_hdr, flags);
        if (r < 0)
            return k > 0 ? static_cast<int>(k) : -1;
        v[k].msg_len = static_cast<unsigned>(r);
    }
    return static_cast<int>(k);
}

// ---- receiving ----

ssize_t recvfrom(int fd, void *buf, std::size_t len, int flags, sockaddr *from, socklen_t *fromlen)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.recvfrom(fd, buf, len, flags, from, fromlen);
    vl_enter();
    return vl_recv_buf(s, buf, len, flags, from, fromlen);
}

ssize_t recv(int fd, void *buf, std::size_t len, int flags)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.recv(fd, buf, len, flags);
    vl_enter();
    return vl_recv_buf(s, buf, len, flags, nullptr, nullptr);
}

ssize_t read(int fd, void *buf, std::size_t len)
{
    if (S.ready != 2)
        vl_setup();
    vl_sock *s = vl_is_virtual(fd) ? vl_sock_of(fd) : nullptr;
    if (s == nullptr) {
        // A kernel read may leave the schedule around a read that would wait; vl_back runs only if
        // it left.
        bool left = vl_leave_if_blocks(fd);
        ssize_t n = R.read(fd, buf, len);
        if (left)
            vl_back();
        return n;
    }
    vl_enter();
    // A read on a virtual socket is a receive with no flags.
    return vl_recv_buf(s, buf, len, 0, nullptr, nullptr);
}

ssize_t readv(int fd, const iovec *iov, int n)
{
    if (S.ready != 2)
        vl_setup();
    vl_sock *s = vl_is_virtual(fd) ? vl_sock_of(fd) : nullptr;
    if (s == nullptr)
        return R.readv(fd, iov, n);
    vl_enter();
    bool cut;
    // readv on a kernel descriptor passes straight on; on a virtual socket the truncation flag is
    // discarded.
    return vl_recv(s, iov, static_cast<std::size_t>(n), 0, nullptr, nullptr, &cut);
}

ssize_t recvmsg(int fd, msghdr *m, int flags)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.recvmsg(fd, m, flags);
    vl_enter();
    return vl_recvmsg(s, m, flags);
}

int recvmmsg(int fd, mmsghdr *v, unsigned n, int flags, timespec *timeout)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr) {
        using fn = int (*)(int, mmsghdr *, unsigned, int, timespec *);
        static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "recvmmsg"));
        return real(fd, v, n, flags, timeout);
    }
    vl_enter();
    // A timeout cannot be honoured here, so the process is refused.
    if (timeout != nullptr)
        vl_refuse("recvmmsg with a timeout on a virtual socket");
    unsigned k = 0;
    int f = flags & ~MSG_WAITFORONE;
    for (; k < n; k++) {
        ssize_t r = vl_recvmsg(s, &v[k].msg_hdr, f);
        if (r < 0) {
            if (k > 0)
                break;
            return -1;
        }
        v[k].msg_len = static_cast<unsigned>(r);
        // With MSG_WAITFORONE, only the first receive may wait. With three slots and one datagram
        // queued, the second receive fails with EAGAIN and the call returns 1.
        if (flags & MSG_WAITFORONE)
            f |= MSG_DONTWAIT;
    }
    return static_cast<int>(k);
}

// ---- waiting ----

int poll(pollfd *fds, nfds_t n, int ms)
{
    if (!vl_enter())
        return R.poll(fds, n, ms);
    // The timeout in milliseconds becomes an absolute virtual deadline.
    return vl_poll(fds, n, vl_deadline_ms(ms), nullptr);
}

int ppoll(pollfd *fds, nfds_t n, const timespec *ts, const sigset_t *mask)
{
    if (!vl_enter())
        return R.ppoll(fds, n, ts, mask);
    return vl_poll(fds, n, vl_deadline_ts(ts), mask);
}

int select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv)
{
    if (!vl_enter())
        return R.select(nfds, r, w, e, tv);
    std::int64_t deadline = -1;
    if (tv != nullptr) {
        // Negative fields give EINVAL; otherwise the deadline is now plus the timeval.
        if (tv->tv_sec < 0 || tv->tv_usec < 0)
            return vl_fail(EINVAL);
        deadline = S.t + static_cast<std::int64_t>(tv->tv_sec) * 1000000000 +
                   static_cast<std::int64_t>(tv->tv_usec) * 1000;
    }
    int rc = vl_select(nfds, r, w, e, deadline, nullptr);
    // If the deadline was t + 2 s and the answer came at t + 0.5 s, 1.5 s is left; a deadline
    // already passed leaves 0.
    if (tv != nullptr) {  // as Linux does: what was left of the limit
        std::int64_t left = deadline > S.t ? deadline - S.t : 0;
        tv->tv_sec = static_cast<time_t>(left / 1000000000);
        tv->tv_usec = static_cast<suseconds_t>(left % 1000000000 / 1000);
    }
    return rc;
}

int pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, const timespec *ts, const sigset_t *mask)
{
    if (!vl_enter())
        return R.pselect(nfds, r, w, e, ts, mask);
    // pselect's timespec is never written back.
    return vl_select(nfds, r, w, e, vl_deadline_ts(ts), mask);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event *ev)
{
    vl_sock *s = vl_sock_of(fd);
    if (s == nullptr)
        return R.epoll_ctl(epfd, op, fd, ev);
    vl_enter();
    // The epoll descriptor must be open in the kernel, checked through the real fcntl. The virtual
    // socket is never added to the kernel's set.
    if (epfd < 0 || epfd >= VL_MAXFD || R.fcntl(epfd, F_GETFD) < 0)
        return vl_fail(EBADF);
    // Any event bit besides read, write, error and hang-up (edge triggering, for one) refuses the
    // process.
    if (op != EPOLL_CTL_DEL &&
        (ev == nullptr || (ev->events & ~(EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0))
        vl_refuse("epoll_ctl events 0x%x on a virtual socket", ev == nullptr ? 0u : ev->events);
    // A reference into the table, so a new list is stored there directly.
    vl_epoll *&ep = vl_epolls[epfd];
    if (ep == nullptr) {
        ep = static_cast<vl_epoll *>(std::calloc(1, sizeof(vl_epoll)));
        if (ep == nullptr)
            return vl_fail(ENOMEM);
    }
    int at = -1;
    // Finds the socket's place in the list, if any.
    for (int k = 0; k < ep->n; k++)
        if (ep->v[k].fd == fd)
            at = k;
    switch (op) {
    case EPOLL_CTL_ADD:
        if (at >= 0)
            return vl_fail(EEXIST);
        // Grows by doubling from 8; a failed realloc leaves the old list as it was and gives
        // ENOMEM.
        if (ep->n == ep->cap) {
            int cap = ep->cap == 0 ? 8 : 2 * ep->cap;
            void *v = std::realloc(ep->v, sizeof(vl_epoll_entry) * static_cast<std::size_t>(cap));
            if (v == nullptr)
                return vl_fail(ENOMEM);
            ep->v = static_cast<vl_epoll_entry *>(v);
            ep->cap = cap;
        }
        ep->v[ep->n++] = {fd, ev->events, ev->data};
        return 0;
    case EPOLL_CTL_MOD:
        if (at < 0)
            return vl_fail(ENOENT);
        ep->v[at].events = ev->events;
        ep->v[at].data = ev->data;
        return 0;
    case EPOLL_CTL_DEL:
        if (at < 0)
            return vl_fail(ENOENT);
        // Removed by moving the last entry into its place, so the list's order is not kept.
        ep->v[at] = ep->v[--ep->n];
        return 0;
    default:
        return vl_fail(EINVAL);
    }
}

int epoll_wait(int epfd, epoll_event *ev, int max, int ms)
{
    if (!vl_enter())
        return R.epoll_wait(epfd, ev, max, ms);
    return vl_epoll_wait(epfd, ev, max, vl_deadline_ms(ms), nullptr);
}

int epoll_pwait(int epfd, epoll_event *ev, int max, int ms, const sigset_t *mask)
{
    if (!vl_enter())
        return R.epoll_pwait(epfd, ev, max, ms, mask);
    return vl_epoll_wait(epfd, ev, max, vl_deadline_ms(ms), mask);
}

int epoll_pwait2(int epfd, epoll_event *ev, int max, const timespec *ts, const sigset_t *mask)
{
    if (!vl_enter()) {
        using fn = int (*)(int, epoll_event *, int, const timespec *, const sigset_t *);
        static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "epoll_pwait2"));
        return real(epfd, ev, max, ts, mask);
    }
    return vl_epoll_wait(epfd, ev, max, vl_deadline_ts(ts), mask);
}

// ---- the _FORTIFY_SOURCE variants ----

[[noreturn]] static void vl_chk_fail()
{
    using fn = void (*)();
    // The real __chk_fail is used when found; if it returns or is missing, the process aborts.
    fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "__chk_fail"));
    if (real != nullptr)
        real();
    std::abort();
}

ssize_t __read_chk(int fd, void *buf, std::size_t len, std::size_t room)
{
    // The size check happens first, then the interposed read, so a fortified call on a virtual
    // socket still takes the virtual path.
    if (len > room)
        vl_chk_fail();
    return read(fd, buf, len);
}

ssize_t __recv_chk(int fd, void *buf, std::size_t len, std::size_t room, int flags)
{
    if (len > room)
        vl_chk_fail();
    return recv(fd, buf, len, flags);
}

ssize_t __recvfrom_chk(int fd, void *buf, std::size_t len, std::size_t room, int flags,
                       sockaddr *from, socklen_t *fromlen)
{
    if (len > room)
        vl_chk_fail();
    return recvfrom(fd, buf, len, flags, from, fromlen);
}

int __poll_chk(pollfd *fds, nfds_t n, int ms, std::size_t room)
{
    // room is in bytes; it must hold n pollfd structures.
    if (room / sizeof(pollfd) < n)
        vl_chk_fail();
    return poll(fds, n, ms);
}

int __ppoll_chk(pollfd *fds, nfds_t n, const timespec *ts, const sigset_t *mask, std::size_t room)
{
    if (room / sizeof(pollfd) < n)
        vl_chk_fail();
    return ppoll(fds, n, ts, mask);
}

// ---- processes ----

pid_t fork()
{
    if (!vl_enter())
        return R.fork();
    // The coordinator is asked first. rc is the child's number, and the passed descriptor is the
    // child's own channel.
    vt_wire w = vl_req(VT_OP_FORK), a;
    vl_call(&w, nullptr, 0, &a);
    int child = static_cast<int>(a.rc);
    int chan = S.passed_fd;
    if (chan < 0)
        vl_refuse("fork: no channel came for the child");
    pid_t pid = R.fork();
    if (pid == 0) {
        // The child: its own channel, at the number the environment names;
        // the sockets from before are its parent's.
        R.dup3(chan, S.chan, 0);
        R.close(chan);
        // Every live socket becomes inherited: using one refuses the child, and closing one frees
        // the entry without telling the coordinator.
        for (vl_sock &s : vl_socks)
            if (s.id >= 0)
                s.inherited = true;
        S.forked = true;
        // The child introduces itself with its own pid, and its CPU-time clocks start from its own
        // t0.
        vt_wire h = vl_req(VT_OP_HELLO), b;
        h.rc = getpid();
        vl_call(&h, nullptr, 0, &b);
        S.t0 = S.t;
        return 0;
    }
    // In the parent, fork's errno is kept. The child's channel is closed, and FORKED tells the
    // coordinator the real pid (-1 on failure) under the child's number.
    int err = errno;
    R.close(chan);
    if (pid > 0)
        S.children++;
    vt_wire f = vl_req(VT_OP_FORKED, child), b;
    f.rc = pid;
    vl_call(&f, nullptr, 0, &b);
    errno = err;
    return pid;
}

pid_t vfork()
{
    return fork();  // the same, as far as a correct program can tell
}

// A blocking wait for a child leaves the schedule until it returns.
pid_t wait4(pid_t pid, int *status, int options, rusage *ru)
{
    // WNOHANG never waits, so it stays on the schedule. A blocking wait leaves it, naming the
    // child, or -1 for any.
    if ((options & WNOHANG) || !vl_enter())
        return R.wait4(pid, status, options, ru);
    vt_wire w = vl_req(VT_OP_LEAVE), a;
    w.port = pid > 0 ? pid : -1;
    vl_call(&w, nullptr, 0, &a);
    pid_t got = R.wait4(pid, status, options, ru);
    int err = errno;
    vt_wire b = vl_req(VT_OP_BACK);
    // BACK reports which child was reaped, or -1.
    b.rc = got;
    vl_call(&b, nullptr, 0, &a);
    errno = err;
    return got;
}

pid_t waitpid(pid_t pid, int *status, int options)
{
    return wait4(pid, status, options, nullptr);
}

pid_t wait(int *status)
{
    return wait4(-1, status, 0, nullptr);
}

pid_t wait3(int *status, int options, rusage *ru)
{
    return wait4(-1, status, options, ru);
}

int waitid(idtype_t type, id_t id, siginfo_t *info, int options)
{
    // WNOWAIT also passes straight on. A P_PID wait names its child, and BACK reports si_pid after
    // success.
    if ((options & WNOHANG) || (options & WNOWAIT) || !vl_enter())
        return R.waitid(type, id, info, options);
    vt_wire w = vl_req(VT_OP_LEAVE), a;
    w.port = type == P_PID ? static_cast<int>(id) : -1;
    vl_call(&w, nullptr, 0, &a);
    int rc = R.waitid(type, id, info, options);
    int err = errno;
    vt_wire b = vl_req(VT_OP_BACK);
    b.rc = rc == 0 ? info->si_pid : -1;
    vl_call(&b, nullptr, 0, &a);
    errno = err;
    return rc;
}

// ---- raw system calls ----

// Calls by number that this library would handle by name are refused: it
// cannot tell what they do to the clock or the network. The rest pass on.
long syscall(long n, ...)
{
    va_list ap;
    va_start(ap, n);
    // Six long arguments are read whatever the call takes.
    long a1 = va_arg(ap, long), a2 = va_arg(ap, long), a3 = va_arg(ap, long);
    long a4 = va_arg(ap, long), a5 = va_arg(ap, long), a6 = va_arg(ap, long);
    va_end(ap);
    // Set-up only: a raw call charges no cost and no tick.
    vl_setup();
    if (S.active) {
        switch (n) {
        case SYS_socket:
        case SYS_bind:
        case SYS_connect:
        case SYS_sendto:
        case SYS_recvfrom:
        case SYS_sendmsg:
        case SYS_recvmsg:
        case SYS_sendmmsg:
        case SYS_recvmmsg:
        case SYS_clock_gettime:
        case SYS_gettimeofday:
        case SYS_time:
        case SYS_nanosleep:
        case SYS_clock_nanosleep:
        case SYS_poll:
        case SYS_ppoll:
        case SYS_select:
        case SYS_pselect6:
        case SYS_epoll_wait:
        case SYS_epoll_pwait:
        case SYS_alarm:
        case SYS_setitimer:
        case SYS_fork:
        case SYS_vfork:
        case SYS_clone:
            // These are refused whatever their arguments.
            vl_refuse("a raw syscall(%ld)", n);
        case SYS_read:
        case SYS_write:
        case SYS_close:
        case SYS_readv:
        case SYS_writev:
        case SYS_fcntl:
        case SYS_ioctl:
        case SYS_setsockopt:
        case SYS_getsockopt:
        case SYS_dup:
        case SYS_dup2:
        case SYS_dup3:
            // The first argument is taken as the descriptor, and the call is refused only when it
            // names a virtual socket; for dup2 and dup3 only the old descriptor is checked.
            if (vl_is_virtual(static_cast<int>(a1)))
                vl_refuse("a raw syscall(%ld) on a virtual socket", n);
            break;
        case SYS_futex: {
            int op = static_cast<int>(a2) & 0x7f;  // without the private and clock bits
            bool waits = op == 0 || op == 9 || op == 11;  // WAIT, WAIT_BITSET, WAIT_REQUEUE_PI
            // A wait with a non-null fourth argument, its timeout, is refused; untimed waits and
            // other operations pass.
            if (waits && a4 != 0)
                vl_refuse("a timed wait on a futex");
            break;
        }
        default:
            break;
        }
    }
    // Everything not refused goes to the kernel with all six arguments as read.
    return R.syscall(n, a1, a2, a3, a4, a5, a6);
}

}  // extern "C"
