// SPDX-License-Identifier: MIT
#include "vtime_core.h"

#include <algorithm>
#include <cerrno>

namespace {

// A socket's number is its index in socks. The shown code only appends entries and marks closed
// ones, so a number is never reused within a run.
bool vt_sock_ok(const vt_core *c, int s)
{
    return s >= 0 && s < static_cast<int>(c->socks.size()) && c->socks[static_cast<std::size_t>(s)].open;
}

// No bounds check is done here; callers check with vt_sock_ok first.
vt_sock *vt_sock_at(vt_core *c, int s)
{
    return &c->socks[static_cast<std::size_t>(s)];
}

// A linear scan over all sockets; a closed socket no longer holds its port.
int vt_sock_on(const vt_core *c, int port)
{
    for (std::size_t k = 0; k < c->socks.size(); k++)
        if (c->socks[k].open && c->socks[k].port == port)
            return static_cast<int>(k);
    return -1;
}

// Ports are handed out upward from next_ephemeral, wrapping to ephemeral_first after 65535, and
// ports in use are skipped. For example, with next_ephemeral at 65535 and that port free, 65535 is
// returned and the next search starts at 40000.
int vt_free_port(vt_core *c)
{
    for (;;) {
        int port = c->next_ephemeral++;
        if (c->next_ephemeral > 65535)
            c->next_ephemeral = static_cast<int>(c->cfg.ephemeral_first);
        if (vt_sock_on(c, port) < 0)
            return port;
    }
}

// An unbound socket gets an ephemeral port on its first connect or send, as the kernel does.
void vt_autobind(vt_core *c, vt_sock *s)
{
    if (s->port == 0)
        s->port = vt_free_port(c);
}

// This mirrors poll. POLLOUT is always reported when asked for, and POLLERR is reported whether
// asked for or not.
std::int32_t vt_revents(const vt_core *c, const vt_pollent &e)
{
    if (!vt_sock_ok(c, e.sock))
        return 0x20;  // POLLNVAL
    const vt_sock &s = c->socks[static_cast<std::size_t>(e.sock)];
    std::int32_t r = 0;
    if ((e.events & VT_POLLIN) && !s.queue.empty())
        r |= VT_POLLIN;
    if (e.events & VT_POLLOUT)
        r |= VT_POLLOUT;  // a send never waits
    if (s.err != 0)
        r |= VT_POLLERR;
    return r;
}

// Whether a waiting process's request can be answered now, without its deadline.
bool vt_satisfied(const vt_core *c, const vt_proc &p)
{
    // A receive on a socket that is gone counts as satisfied, so it can be evaluated and answered
    // with EBADF. A sleep ends only through its deadline, which vt_step handles. The other
    // operations never wait.
    switch (p.req.op) {
    case VT_OP_RECV:
        if (!vt_sock_ok(c, p.req.sock))
            return true;
        return !c->socks[static_cast<std::size_t>(p.req.sock)].queue.empty() ||
               c->socks[static_cast<std::size_t>(p.req.sock)].err != 0;
    case VT_OP_POLL:
        for (const vt_pollent &e : p.req.polls)
            if (vt_revents(c, e) != 0)
                return true;
        return false;
    case VT_OP_SLEEP:
        return false;
    case VT_OP_HELLO:
    case VT_OP_TICK:
    case VT_OP_SOCKET:
    case VT_OP_BIND:
    case VT_OP_CONNECT:
    case VT_OP_CLOSE:
    case VT_OP_SEND:
    case VT_OP_FORK:
    case VT_OP_FORKED:
    case VT_OP_LEAVE:
    case VT_OP_BACK:
    case VT_OP_GETERR:
    case VT_OP_NREAD:
    case VT_OP_REFUSE:
        return true;
    }
    return true;
}

// Called after each change that can end a wait: a queued datagram, or a refused send that sets an
// error. A woken process's time moves up to now, never back.
void vt_wake_satisfied(vt_core *c)
{
    for (vt_proc &p : c->procs)
        if (p.state == VT_WAITING && vt_satisfied(c, p)) {
            p.state = VT_READY;
            p.t = std::max(p.t, c->now);
        }
}

// The entry stays in socks so its number remains invalid rather than reused. Queued data is
// discarded along with the byte count.
void vt_close_sock(vt_core *c, int s)
{
    vt_sock *k = vt_sock_at(c, s);
    k->open = false;
    k->queue.clear();
    k->queued = 0;
}

// A waiting process whose parent waits for it outside the schedule brings
// the parent back at the moment it ended.
void vt_maybe_return(vt_core *c, int parent)
{
    // parent is -1 for processes that were not forked.
    if (parent < 0)
        return;
    vt_proc &w = c->procs[static_cast<std::size_t>(parent)];
    // Only a parent that is off the schedule and has not already been brought back is woken.
    if (w.state != VT_OUTSIDE || w.absent)
        return;
    // The child must have ended, be unreaped, and have a real pid from FORKED. A match with
    // wait_pid (or any child for -1) makes the parent READY and absent, so vt_step awaits the
    // request it sends on return. Its time is the latest of three: own 100, child exit 250, now
    // 300 gives 300.
    for (const vt_proc &ch : c->procs) {
        if (ch.parent != parent || ch.state != VT_EXITED || ch.reaped || ch.pid <= 0)
            continue;
        if (w.wait_pid == -1 || w.wait_pid == ch.pid) {
            w.state = VT_READY;
            w.absent = true;
            w.t = std::max({w.t, ch.exit_ns, c->now});
            return;
        }
    }
}

void vt_deliver(vt_core *c, vt_datagram d)
{
    // The datagram is counted as dropped because the late process has no socket yet. Clearing
    // start_port makes it a START candidate at now in vt_step.
    for (vt_proc &p : c->procs)
        if (p.state == VT_UNSTARTED && p.start_port == d.dst_port) {
            // The port is held until its process starts: the datagram that
            // comes first starts it and is taken by the holder.
            p.start_port = 0;
            p.start_ns = c->now;
            c->dropped++;
            return;
        }
    // Injected datagrams carry src_sock -1 and so never set an error. The error is set only while
    // the sending socket is open and connected to that exact port.
    int s = vt_sock_on(c, d.dst_port);
    if (s < 0) {
        c->dropped++;
        // As the kernel does, a connected socket hears that nobody listens.
        if (vt_sock_ok(c, d.src_sock)) {
            vt_sock *from = vt_sock_at(c, d.src_sock);
            if (from->peer == d.dst_port)
                from->err = ECONNREFUSED;
        }
        vt_wake_satisfied(c);
        return;
    }
    vt_sock *to = vt_sock_at(c, s);
    std::int64_t size = static_cast<std::int64_t>(d.data.size());
    // Over the queue limit the datagram is dropped with no wake, since nothing changed. For
    // example, with rcvbuf 212992 and 212000 bytes queued, a 1000-byte datagram is dropped.
    if (to->queued + size > c->cfg.rcvbuf) {
        c->dropped++;
        return;
    }
    // Only datagrams actually queued for a socket whose owner records are kept; they are copied
    // before the move below.
    if (to->owner >= 0 && c->procs[static_cast<std::size_t>(to->owner)].record)
        c->inputs.push_back({d.t, d.src_port, d.dst_port, d.data});
    to->queued += size;
    to->queue.push_back(std::move(d));
    c->delivered++;
    vt_wake_satisfied(c);
}

// VT_WAITS leaves the request pending, to be evaluated again once woken or timed out.
enum vt_eval { VT_ANSWERED, VT_WAITS, VT_REFUSED };

// This answers p.req as of c->now, filling a. Pending errors, deadlines and stop interruptions are
// turned into results here, while vt_step decides the process's next state.
vt_eval vt_evaluate(vt_core *c, int pi, vt_answer *a)
{
    vt_proc &p = c->procs[static_cast<std::size_t>(pi)];
    const vt_request &r = p.req;
    a->op = r.op;
    a->rc = 0;
    a->err = 0;
    // The lambda sets the result to -1 with errno err, the libc convention the answer carries
    // back.
    auto fail = [a](int err) {
        a->rc = -1;
        a->err = err;
        return VT_ANSWERED;
    };
    bool needs_sock = r.op == VT_OP_BIND || r.op == VT_OP_CONNECT || r.op == VT_OP_CLOSE ||
                      r.op == VT_OP_SEND || r.op == VT_OP_RECV || r.op == VT_OP_GETERR ||
                      r.op == VT_OP_NREAD;
    // An unknown or closed socket fails with EBADF before any case looks at it.
    if (needs_sock && !vt_sock_ok(c, r.sock))
        return fail(EBADF);
    switch (r.op) {
    case VT_OP_HELLO:
    case VT_OP_TICK:
        return VT_ANSWERED;
    // The new socket's number is its index; it is owned by pi and stays unbound until bind,
    // connect or send.
    case VT_OP_SOCKET: {
        vt_sock s;
        s.owner = pi;
        c->socks.push_back(s);
        a->rc = static_cast<std::int64_t>(c->socks.size()) - 1;
        return VT_ANSWERED;
    }
    case VT_OP_BIND: {
        vt_sock *s = vt_sock_at(c, r.sock);
        // This includes sockets already bound implicitly by connect or send.
        if (s->port != 0)
            return fail(EINVAL);
        if (r.port < 0 || r.port > 65535)
            return fail(EINVAL);
        if (r.port != 0 && vt_sock_on(c, r.port) >= 0)
            return fail(EADDRINUSE);
        // Port 0 takes an ephemeral port, which is reported back in a->port.
        s->port = r.port != 0 ? r.port : vt_free_port(c);
        a->port = s->port;
        return VT_ANSWERED;
    }
    case VT_OP_CONNECT: {
        vt_sock *s = vt_sock_at(c, r.sock);
        if (r.port < 0 || r.port > 65535)
            return fail(EINVAL);
        // Connecting to port 0 clears the peer without binding.
        if (r.port != 0)
            vt_autobind(c, s);
        s->peer = r.port;
        a->port = s->port;
        return VT_ANSWERED;
    }
    case VT_OP_CLOSE:
        vt_close_sock(c, r.sock);
        return VT_ANSWERED;
    case VT_OP_SEND: {
        vt_sock *s = vt_sock_at(c, r.sock);
        // A pending error, such as ECONNREFUSED from an earlier send, fails this call once and is
        // cleared.
        if (s->err != 0) {
            int e = s->err;
            s->err = 0;
            return fail(e);
        }
        // An explicit destination wins over the connected peer.
        int dst = r.port != 0 ? r.port : s->peer;
        if (dst == 0)
            return fail(EDESTADDRREQ);
        if (static_cast<int>(r.data.size()) > VT_MAX_DATAGRAM)
            return fail(EMSGSIZE);
        vt_autobind(c, s);
        // Arrival time is now plus latency: 1000000 + 20000 gives 1020000. Keying flight by
        // (arrival, send count) keeps datagrams due at the same time in the order sent. The send
        // succeeds even if nobody listens; delivery decides that.
        vt_datagram d{c->now + c->cfg.latency_ns, s->port, dst, r.sock, r.data};
        c->flight.emplace(std::make_pair(d.t, c->sent++), std::move(d));
        a->rc = static_cast<std::int64_t>(r.data.size());
        a->port = s->port;
        return VT_ANSWERED;
    }
    case VT_OP_RECV: {
        vt_sock *s = vt_sock_at(c, r.sock);
        if (s->err != 0) {
            int e = s->err;
            s->err = 0;
            return fail(e);
        }
        if (!s->queue.empty()) {
            vt_datagram &d = s->queue.front();
            a->rc = static_cast<std::int64_t>(d.data.size());
            a->port = d.src_port;
            // A peek copies the datagram and leaves it queued, byte count and all.
            if (r.flags & VT_F_PEEK) {
                a->data = d.data;
            } else {
                a->data = std::move(d.data);
                s->queued -= a->rc;
                s->queue.pop_front();
            }
            return VT_ANSWERED;
        }
        // Queued data is served first, then a timeout or non-blocking call gives EAGAIN (flagged
        // if timed out), then a stop gives EINTR; only after all of these does the call wait.
        if ((r.flags & VT_F_NONBLOCK) || p.timed_out) {
            a->flags = p.timed_out ? VT_A_TIMEDOUT : 0;
            return fail(EAGAIN);
        }
        if (p.interrupted || c->ending) {
            a->flags = VT_A_INTERRUPTED;
            return fail(EINTR);
        }
        return VT_WAITS;
    }
    // rc counts entries with any event.
    case VT_OP_POLL: {
        int n = 0;
        a->revents.clear();
        for (const vt_pollent &e : r.polls) {
            std::int32_t ev = vt_revents(c, e);
            a->revents.push_back(ev);
            n += ev != 0;
        }
        a->rc = n;
        if (n > 0 || (r.flags & VT_F_NONBLOCK))
            return VT_ANSWERED;
        // A timeout or a deadline already passed answers with rc 0 and the timeout flag. A stop
        // also answers with rc 0, flagged rather than failed.
        if (p.timed_out || (r.deadline >= 0 && r.deadline <= c->now)) {
            a->flags = VT_A_TIMEDOUT;
            return VT_ANSWERED;
        }
        if (p.interrupted || c->ending) {
            a->flags = VT_A_INTERRUPTED;
            return VT_ANSWERED;
        }
        return VT_WAITS;
    }
    case VT_OP_SLEEP:
        // A deadline not after now answers with rc 0.
        if (p.timed_out || r.deadline <= c->now)
            return VT_ANSWERED;
        if (p.interrupted || c->ending) {
            a->flags = VT_A_INTERRUPTED;
            return fail(EINTR);
        }
        return VT_WAITS;
    case VT_OP_FORK: {
        // vt_add_proc may reallocate procs, which invalidates p, so the caller is fetched again.
        // The child is READY and absent at now: vt_step awaits its first request. rc is the
        // child's number, which comes back in FORKED.
        int child = vt_add_proc(c, p.name + "+", VT_CHILD, c->now, 0);
        vt_proc &ch = c->procs[static_cast<std::size_t>(child)];
        vt_proc &me = c->procs[static_cast<std::size_t>(pi)];  // may have moved
        ch.parent = pi;
        ch.record = me.record;
        ch.state = VT_READY;
        ch.absent = true;
        ch.t = c->now;
        a->rc = child;
        return VT_ANSWERED;
    }
    // r.sock carries the child's number and r.rc its pid, or a negative value when the fork
    // failed. A failed child is ended and reaped at once so it never takes part.
    case VT_OP_FORKED: {
        if (r.sock < 0 || r.sock >= static_cast<int>(c->procs.size()))
            return fail(EINVAL);
        vt_proc &ch = c->procs[static_cast<std::size_t>(r.sock)];
        if (r.rc < 0) {
            ch.state = VT_EXITED;
            ch.absent = false;
            ch.exit_ns = c->now;
            ch.reaped = true;
        } else {
            ch.pid = static_cast<int>(r.rc);
        }
        return VT_ANSWERED;
    }
    case VT_OP_LEAVE:
    case VT_OP_BACK:
        // LEAVE itself is answered here; vt_step then takes the process off the schedule. BACK
        // with a pid marks that child reaped so vt_maybe_return will not wake the parent for it
        // again.
        if (r.op == VT_OP_BACK && r.rc > 0)
            for (vt_proc &ch : c->procs)
                if (ch.parent == pi && ch.pid == r.rc)
                    ch.reaped = true;
        return VT_ANSWERED;
    // The pending error is returned and cleared.
    case VT_OP_GETERR: {
        vt_sock *s = vt_sock_at(c, r.sock);
        a->rc = s->err;
        s->err = 0;
        return VT_ANSWERED;
    }
    case VT_OP_NREAD: {
        const vt_sock *s = vt_sock_at(c, r.sock);
        // This is the size of the first queued datagram, or 0 when the queue is empty.
        a->rc = s->queue.empty() ? 0 : static_cast<std::int64_t>(s->queue.front().data.size());
        return VT_ANSWERED;
    }
    case VT_OP_REFUSE:
        // The process's reason is kept in refusal; vt_step then ends the run as REFUSED.
        c->refusal.assign(r.data.begin(), r.data.end());
        return VT_REFUSED;
    }
    return fail(ENOSYS);
}

// With no main process this is false, so such a run never ends as DONE.
bool vt_all_main_ended(const vt_core &c)
{
    bool any = false;
    for (const vt_proc &p : c.procs)
        if (p.role == VT_MAIN) {
            any = true;
            if (p.state != VT_EXITED)
                return false;
        }
    return any;
}

// The first reason and time are kept; later calls only return the END decision.
vt_decision vt_ended(vt_core *c, vt_end why, std::int64_t at)
{
    if (c->end == VT_END_NONE) {
        c->end = why;
        c->end_ns = at;
    }
    vt_decision d;
    d.kind = VT_D_END;
    return d;
}

}  // namespace

// The whole record is reset, counters included, before the settings are applied.
void vt_core_start(vt_core *c, const vt_config &cfg)
{
    *c = vt_core{};
    c->cfg = cfg;
    c->next_ephemeral = static_cast<int>(cfg.ephemeral_first);
}

// The process's number is its index; its time starts at start_ns.
int vt_add_proc(vt_core *c, const std::string &name, vt_role role, std::int64_t start_ns,
                int start_port)
{
    vt_proc p;
    p.name = name;
    p.role = role;
    p.start_ns = start_ns;
    p.start_port = start_port;
    p.t = start_ns;
    c->procs.push_back(p);
    return static_cast<int>(c->procs.size()) - 1;
}

// src_sock -1 marks no sending socket. Injected datagrams share the send counter, so at equal
// times they arrive in the order they were injected or sent.
void vt_inject(vt_core *c, std::int64_t t, int src_port, int dst_port,
               const std::vector<unsigned char> &data)
{
    vt_datagram d{t, src_port, dst_port, -1, data};
    c->flight.emplace(std::make_pair(t, c->sent++), std::move(d));
}

// Time never goes back: it is the latest of the process's own, the request's and now. timed_out is
// cleared so a new wait does not inherit an old timeout.
void vt_submit(vt_core *c, int proc, const vt_request &req)
{
    vt_proc &p = c->procs[static_cast<std::size_t>(proc)];
    p.req = req;
    p.t = std::max({p.t, req.t, c->now});
    p.state = VT_READY;
    p.absent = false;
    p.timed_out = false;
}

// A second call does nothing. The process's sockets are closed so their ports free up, and a
// parent waiting outside the schedule may be brought back.
void vt_exited(vt_core *c, int proc)
{
    vt_proc &p = c->procs[static_cast<std::size_t>(proc)];
    if (p.state == VT_EXITED)
        return;
    p.state = VT_EXITED;
    p.absent = false;
    p.t = std::max(p.t, c->now);
    p.exit_ns = p.t;
    for (std::size_t s = 0; s < c->socks.size(); s++)
        if (c->socks[s].open && c->socks[s].owner == proc)
            vt_close_sock(c, static_cast<int>(s));
    vt_maybe_return(c, p.parent);
}

// Waiting processes become ready at now with their wait interrupted, and ready ones whose request
// has arrived are flagged too. vt_evaluate also checks ending, so later requests are answered at
// once as well.
void vt_stop(vt_core *c)
{
    c->ending = true;
    for (vt_proc &p : c->procs)
        if (p.state == VT_WAITING) {
            p.state = VT_READY;
            p.interrupted = true;
            p.t = std::max(p.t, c->now);
        } else if (p.state == VT_READY && !p.absent) {
            p.interrupted = true;
        }
}

// Processes not yet started do not count as alive.
bool vt_any_alive(const vt_core &c)
{
    for (const vt_proc &p : c.procs)
        if (p.state != VT_EXITED && p.state != VT_UNSTARTED)
            return true;
    return false;
}

// The loop handles internal events (arrivals, deadlines, waits) until something needs the runner.
vt_decision vt_step(vt_core *c)
{
    for (;;) {
        // Once an end is set outside a stop, every call returns END.
        if (c->end != VT_END_NONE && !c->ending)
            return vt_ended(c, c->end, c->end_ns);
        // A running process must submit before anything else moves, which keeps exactly one
        // running at a time.
        for (std::size_t k = 0; k < c->procs.size(); k++)
            if (c->procs[k].state == VT_RUNNING) {
                vt_decision d;
                d.kind = VT_D_AWAIT;
                d.proc = static_cast<int>(k);
                return d;
            }
        if (!c->ending && vt_all_main_ended(*c))
            return vt_ended(c, VT_END_DONE, c->now);
        // While stopping, END comes only after every started process is gone.
        if (c->ending && !vt_any_alive(*c))
            return vt_ended(c, c->end, c->end_ns);

        // The next event. At one time: arrivals first, so that a wait ending
        // then sees them, then deadlines, then requests, then starts; each
        // kind in the order of its processes.
        enum { NONE, ARRIVAL, DEADLINE, REQUEST, START } kind = NONE;
        std::int64_t t = 0;
        int who = -1;
        // Only the earliest datagram in flight is a candidate, per the map's order.
        if (!c->flight.empty()) {
            kind = ARRIVAL;
            t = c->flight.begin()->first.first;
        }
        // An earlier time wins; at equal times the lower kind wins, and the strict comparison
        // keeps the first process of a kind. For example, an arrival and a request both at 500
        // resolve to the arrival.
        auto consider = [&](int k, std::int64_t at, decltype(kind) what) {
            if (kind == NONE || at < t || (at == t && what < kind)) {
                kind = what;
                t = at;
                who = k;
            }
        };
        for (std::size_t k = 0; k < c->procs.size(); k++) {
            const vt_proc &p = c->procs[k];
            int i = static_cast<int>(k);
            // A deadline already passed is clamped to now so the clock cannot go back. Waits
            // without a deadline, and late processes still holding their port, are not candidates.
            if (p.state == VT_WAITING && p.req.deadline >= 0)
                consider(i, std::max(p.req.deadline, c->now), DEADLINE);
            else if (p.state == VT_READY)
                consider(i, p.t, REQUEST);
            else if (p.state == VT_UNSTARTED && p.start_port == 0)
                consider(i, p.start_ns, START);
        }
        if (kind == NONE) {
            bool outside = false, waiting = false;
            for (const vt_proc &p : c->procs) {
                outside = outside || p.state == VT_OUTSIDE;
                waiting = waiting || p.state == VT_WAITING;
            }
            // With nothing scheduled, a process outside the schedule or a stop in progress means
            // the runner must wait on the real processes; otherwise everyone waits with nothing
            // able to wake them, which is a stall.
            if (outside || c->ending) {
                vt_decision d;
                d.kind = VT_D_IDLE;
                return d;
            }
            (void)waiting;
            return vt_ended(c, VT_END_STALL, c->now);
        }
        // An event exactly at the limit still runs. Beyond it, the run ends with end_ns set to the
        // limit, not the event's time. No limit applies while stopping.
        if (!c->ending && c->cfg.limit_ns >= 0 && t > c->cfg.limit_ns)
            return vt_ended(c, VT_END_LIMIT, c->cfg.limit_ns);
        c->now = std::max(c->now, t);

        switch (kind) {
        case NONE:
            break;
        // Each arrival is handled alone, and the loop then picks the next event.
        case ARRIVAL: {
            auto it = c->flight.begin();
            vt_datagram d = std::move(it->second);
            c->flight.erase(it);
            vt_deliver(c, std::move(d));
            break;
        }
        // The process's request is evaluated again at now, this time answered as timed out.
        case DEADLINE: {
            vt_proc &p = c->procs[static_cast<std::size_t>(who)];
            p.state = VT_READY;
            p.timed_out = true;
            p.t = c->now;
            break;
        }
        case START: {
            vt_proc &p = c->procs[static_cast<std::size_t>(who)];
            p.state = VT_RUNNING;
            p.t = c->now;
            vt_decision d;
            d.kind = VT_D_START;
            d.proc = who;
            return d;
        }
        case REQUEST: {
            vt_proc &p = c->procs[static_cast<std::size_t>(who)];
            vt_decision d;
            d.proc = who;
            // Its request has not come yet, so the runner must read it.
            if (p.absent) {
                d.kind = VT_D_AWAIT;
                return d;
            }
            vt_eval e = vt_evaluate(c, who, &d.answer);
            vt_proc &q = c->procs[static_cast<std::size_t>(who)];  // FORK may move it
            if (e == VT_REFUSED)
                return vt_ended(c, VT_END_REFUSED, c->now);
            // The process now waits for a datagram or deadline; the loop goes on.
            if (e == VT_WAITS) {
                q.state = VT_WAITING;
                break;
            }
            q.t = c->now;
            q.timed_out = false;
            d.answer.t = c->now;
            d.kind = VT_D_RESUME;
            // The process leaves the schedule waiting for the pid in req.port. If that child has
            // already ended, it is READY and absent at once. The answer is still sent.
            if (q.req.op == VT_OP_LEAVE) {
                q.state = VT_OUTSIDE;
                q.wait_pid = q.req.port;
                vt_maybe_return(c, who);
            } else {
                q.state = VT_RUNNING;
            }
            return d;
        }
        }
    }
}

// Closing sockets here frees their ports and drops their queues, as in vt_exited.
void vt_exec(vt_core *c, int proc)
{
    for (std::size_t s = 0; s < c->socks.size(); s++)
        if (c->socks[s].open && c->socks[s].owner == proc)
            vt_close_sock(c, static_cast<int>(s));
}
