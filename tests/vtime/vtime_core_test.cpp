// SPDX-License-Identifier: MIT
// The virtual network and scheduler from scripted requests with exact
// times: who is resumed next and at what time, arrivals after the latency,
// deadlines, the order of ties, a provable stall, the limit, refusals by
// the network (a port nobody holds, a full queue), a late start at a
// held port, and a parent waiting for its child off the schedule.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vtime_core.h"

namespace {

constexpr std::int64_t LAT = 20000;

vt_request req(vt_op op, std::int64_t t, int sock = -1, int port = 0)
{
    vt_request r;
    r.op = op;
    r.t = t;
    r.sock = sock;
    r.port = port;
    return r;
}

vt_request send_req(std::int64_t t, int sock, int port, const std::string &bytes)
{
    vt_request r = req(VT_OP_SEND, t, sock, port);
    r.data.assign(bytes.begin(), bytes.end());
    return r;
}

vt_request poll_req(std::int64_t t, int sock, std::int64_t deadline)
{
    vt_request r = req(VT_OP_POLL, t);
    r.polls.push_back({sock, VT_POLLIN});
    r.deadline = deadline;
    return r;
}

struct sim {
    vt_core c;
    sim()
    {
        vt_config cfg;
        cfg.latency_ns = LAT;
        cfg.limit_ns = 10'000'000'000;
        vt_core_start(&c, cfg);
    }
    // Starts proc (which must be next) and answers its HELLO at t.
    void start(int proc, std::int64_t t)
    {
        vt_decision d = vt_step(&c);
        ASSERT_EQ(d.kind, VT_D_START);
        ASSERT_EQ(d.proc, proc);
        ASSERT_EQ(c.now, t);
        expect_await(proc);
        vt_submit(&c, proc, req(VT_OP_HELLO, t));
        expect_resume(proc, t);
    }
    void expect_await(int proc)
    {
        vt_decision d = vt_step(&c);
        ASSERT_EQ(d.kind, VT_D_AWAIT);
        ASSERT_EQ(d.proc, proc);
    }
    vt_answer expect_resume(int proc, std::int64_t t)
    {
        vt_decision d = vt_step(&c);
        EXPECT_EQ(d.kind, VT_D_RESUME);
        EXPECT_EQ(d.proc, proc);
        EXPECT_EQ(d.answer.t, t);
        return d.answer;
    }
    // proc asks r and is answered at once, at r.t.
    vt_answer call(int proc, const vt_request &r)
    {
        expect_await(proc);
        vt_submit(&c, proc, r);
        return expect_resume(proc, r.t);
    }
    // A socket of proc bound to port.
    int sock(int proc, std::int64_t t, int port)
    {
        int s = static_cast<int>(call(proc, req(VT_OP_SOCKET, t)).rc);
        vt_answer a = call(proc, req(VT_OP_BIND, t, s, port));
        EXPECT_EQ(a.rc, 0);
        return s;
    }
};

TEST(VtimeCore, DatagramArrivesAfterTheLatencyAndWakesAWaitingReceiver)
{
    sim s;
    int rx = vt_add_proc(&s.c, "rx", VT_SERVICE, 0, 0);
    int tx = vt_add_proc(&s.c, "tx", VT_MAIN, 1000, 0);
    s.start(rx, 0);
    int rs = s.sock(rx, 10, 9000);
    s.expect_await(rx);
    vt_submit(&s.c, rx, req(VT_OP_RECV, 20, rs));  // blocks: nothing yet
    s.start(tx, 1000);
    int ts = s.sock(tx, 1100, 9001);
    EXPECT_EQ(s.call(tx, send_req(1200, ts, 9000, "abc")).rc, 3);
    // The sender reads the clock for a while, then sleeps past the arrival.
    s.expect_await(tx);
    vt_request sl = req(VT_OP_SLEEP, 5000);
    sl.deadline = 900000;
    vt_submit(&s.c, tx, sl);
    vt_answer a = s.expect_resume(rx, 1200 + LAT);
    EXPECT_EQ(a.rc, 3);
    EXPECT_EQ(a.port, 9001);
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "abc");
    // The receiver answers; the answer waits in the sender's queue until it wakes.
    s.call(rx, send_req(1200 + LAT + 500, rs, 9001, "ok"));
    s.expect_await(rx);
    vt_submit(&s.c, rx, req(VT_OP_RECV, 1200 + LAT + 600, rs));
    EXPECT_EQ(s.expect_resume(tx, 900000).rc, 0);
    vt_answer got = s.call(tx, req(VT_OP_RECV, 900100, ts));
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "ok");
    s.expect_await(tx);
    vt_exited(&s.c, tx);
    EXPECT_EQ(vt_step(&s.c).kind, VT_D_END);
    EXPECT_EQ(s.c.end, VT_END_DONE);
    EXPECT_EQ(s.c.end_ns, 900100);
    EXPECT_EQ(s.c.procs[static_cast<std::size_t>(tx)].exit_ns, 900100);
}

TEST(VtimeCore, SmallestTimeResumesFirstAndTiesGoInProcessOrder)
{
    sim s;
    int a = vt_add_proc(&s.c, "a", VT_MAIN, 0, 0);
    int b = vt_add_proc(&s.c, "b", VT_MAIN, 0, 0);
    int c = vt_add_proc(&s.c, "c", VT_MAIN, 0, 0);
    s.start(a, 0);
    s.expect_await(a);
    vt_submit(&s.c, a, req(VT_OP_TICK, 500));
    s.start(b, 0);
    s.expect_await(b);
    vt_submit(&s.c, b, req(VT_OP_TICK, 300));
    s.start(c, 0);
    s.expect_await(c);
    vt_submit(&s.c, c, req(VT_OP_TICK, 300));
    s.expect_resume(b, 300);
    s.expect_await(b);
    vt_submit(&s.c, b, req(VT_OP_TICK, 700));
    s.expect_resume(c, 300);
    s.expect_await(c);
    vt_submit(&s.c, c, req(VT_OP_TICK, 500));
    s.expect_resume(a, 500);
    s.expect_await(a);
    vt_submit(&s.c, a, req(VT_OP_TICK, 900));
    s.expect_resume(c, 500);
}

TEST(VtimeCore, PollEndsAtItsDeadlineOrAtAnEarlierArrival)
{
    struct row {
        std::int64_t send_at;    // -1: nothing sent
        std::int64_t wake_at;
        int ready;
        int flags;
    };
    const row rows[] = {
        {-1, 60000, 0, VT_A_TIMEDOUT},
        {1000, 1000 + LAT, 1, 0},
        {60000 - LAT, 60000, 1, 0},  // at the deadline itself, the arrival counts
        {60000 - LAT + 1, 60000, 0, VT_A_TIMEDOUT},
    };
    for (const row &r : rows) {
        sim s;
        int rx = vt_add_proc(&s.c, "rx", VT_MAIN, 0, 0);
        int tx = vt_add_proc(&s.c, "tx", VT_SERVICE, 0, 0);
        s.start(rx, 0);
        int rs = s.sock(rx, 0, 7000);
        s.expect_await(rx);
        vt_submit(&s.c, rx, poll_req(0, rs, 60000));
        s.start(tx, 0);
        int ts = s.sock(tx, 0, 7001);
        s.expect_await(tx);
        if (r.send_at >= 0) {
            vt_submit(&s.c, tx, send_req(r.send_at, ts, 7000, "x"));
            s.expect_resume(tx, r.send_at);
            s.expect_await(tx);
        }
        vt_submit(&s.c, tx, req(VT_OP_RECV, r.send_at < 0 ? 0 : r.send_at, ts));
        vt_answer a = s.expect_resume(rx, r.wake_at);
        EXPECT_EQ(a.rc, r.ready) << "sent at " << r.send_at;
        EXPECT_EQ(a.flags, r.flags) << "sent at " << r.send_at;
        ASSERT_EQ(a.revents.size(), 1u);
        EXPECT_EQ(a.revents[0], r.ready ? VT_POLLIN : 0);
    }
}

TEST(VtimeCore, EveryoneWaitingWithoutDeadlineIsAStallAtOnce)
{
    sim s;
    int rx = vt_add_proc(&s.c, "rx", VT_SERVICE, 0, 0);
    int tx = vt_add_proc(&s.c, "tx", VT_MAIN, 0, 0);
    s.start(rx, 0);
    int rs = s.sock(rx, 0, 7000);
    s.expect_await(rx);
    vt_submit(&s.c, rx, req(VT_OP_RECV, 10, rs));
    s.start(tx, 0);
    int ts = s.sock(tx, 0, 7001);
    s.call(tx, send_req(4000, ts, 7000, "x"));
    s.expect_await(tx);
    vt_submit(&s.c, tx, req(VT_OP_RECV, 5000, ts));  // the receiver never answers
    s.expect_resume(rx, 4000 + LAT);
    s.expect_await(rx);
    vt_submit(&s.c, rx, req(VT_OP_RECV, 4000 + LAT + 100, rs));
    EXPECT_EQ(vt_step(&s.c).kind, VT_D_END);
    EXPECT_EQ(s.c.end, VT_END_STALL);
    EXPECT_EQ(s.c.end_ns, 4000 + LAT + 100);
}

TEST(VtimeCore, NothingDueBeforeTheLimitEndsTheRunAtTheLimit)
{
    sim s;
    s.c.cfg.limit_ns = 1'000'000;
    int tx = vt_add_proc(&s.c, "tx", VT_MAIN, 0, 0);
    s.start(tx, 0);
    s.expect_await(tx);
    vt_request sl = req(VT_OP_SLEEP, 10);
    sl.deadline = 3'600'000'000'000;
    vt_submit(&s.c, tx, sl);
    EXPECT_EQ(vt_step(&s.c).kind, VT_D_END);
    EXPECT_EQ(s.c.end, VT_END_LIMIT);
    EXPECT_EQ(s.c.end_ns, 1'000'000);
    // Stopping answers the sleep at once as interrupted.
    vt_stop(&s.c);
    vt_decision d = vt_step(&s.c);
    ASSERT_EQ(d.kind, VT_D_RESUME);
    EXPECT_EQ(d.answer.err, EINTR);
    EXPECT_EQ(d.answer.flags, VT_A_INTERRUPTED);
}

TEST(VtimeCore, PortsAndTheNetworksRefusals)
{
    sim s;
    s.c.cfg.rcvbuf = 4;
    int p = vt_add_proc(&s.c, "p", VT_MAIN, 0, 0);
    s.start(p, 0);
    int a = s.sock(p, 0, 7000);
    int b = static_cast<int>(s.call(p, req(VT_OP_SOCKET, 0)).rc);
    EXPECT_EQ(s.call(p, req(VT_OP_BIND, 0, b, 7000)).err, EADDRINUSE);
    EXPECT_EQ(s.call(p, req(VT_OP_BIND, 0, b, 0)).port, 40000);
    int c = static_cast<int>(s.call(p, req(VT_OP_SOCKET, 0)).rc);
    EXPECT_EQ(s.call(p, req(VT_OP_CONNECT, 0, c, 7000)).port, 40001);  // bound on the way
    EXPECT_EQ(s.call(p, send_req(0, b, 0, "x")).err, EDESTADDRREQ);
    // Connected to a port nobody holds: the next call on it hears so.
    EXPECT_EQ(s.call(p, req(VT_OP_CONNECT, 100, b, 7999)).rc, 0);
    EXPECT_EQ(s.call(p, send_req(100, b, 0, "x")).rc, 1);
    EXPECT_EQ(s.call(p, req(VT_OP_GETERR, 100, b)).rc, 0);  // not there yet
    vt_answer late = s.call(p, send_req(100 + LAT, b, 0, "y"));
    EXPECT_EQ(late.err, ECONNREFUSED);
    EXPECT_EQ(s.call(p, send_req(100 + LAT, b, 0, "z")).rc, 1);  // taken once
    // A queue of 4 bytes holds "abc" but not "de" as well; "d" fits beside it.
    s.call(p, send_req(30000, c, 0, "abc"));
    s.call(p, send_req(30000, c, 0, "de"));
    s.call(p, send_req(30000, c, 0, "d"));
    EXPECT_EQ(s.call(p, req(VT_OP_NREAD, 60000, a)).rc, 3);
    vt_request r = req(VT_OP_RECV, 60000, a);
    EXPECT_EQ(s.call(p, r).rc, 3);
    EXPECT_EQ(s.call(p, r).rc, 1);
    r.flags = VT_F_NONBLOCK;
    EXPECT_EQ(s.call(p, r).err, EAGAIN);
    EXPECT_EQ(s.c.dropped, 3);  // "x" and "z" to nobody, "de" over the queue
}

TEST(VtimeCore, ProcessAtAHeldPortStartsWithTheFirstDatagramThere)
{
    sim s;
    int rx = vt_add_proc(&s.c, "rx", VT_SERVICE, 0, 7000);
    int tx = vt_add_proc(&s.c, "tx", VT_MAIN, 0, 0);
    s.start(tx, 0);
    int ts = s.sock(tx, 0, 7001);
    s.call(tx, send_req(3000, ts, 7000, "syn"));
    s.expect_await(tx);
    vt_request sl = req(VT_OP_SLEEP, 3000);
    sl.deadline = 50000;
    vt_submit(&s.c, tx, sl);
    s.start(rx, 3000 + LAT);
    int rs = s.sock(rx, 3000 + LAT, 7000);
    s.expect_await(rx);
    vt_request r = req(VT_OP_RECV, 3000 + LAT, rs);
    r.flags = VT_F_NONBLOCK;
    vt_submit(&s.c, rx, r);
    EXPECT_EQ(s.expect_resume(rx, 3000 + LAT).err, EAGAIN);  // the holder took it
}

TEST(VtimeCore, ParentWaitingForItsChildOffTheScheduleReturnsWhenItEnds)
{
    sim s;
    int sh = vt_add_proc(&s.c, "sh", VT_MAIN, 0, 0);
    s.start(sh, 0);
    int child = static_cast<int>(s.call(sh, req(VT_OP_FORK, 100)).rc);
    vt_request done = req(VT_OP_FORKED, 100, child);
    done.rc = 4242;
    s.call(sh, done);
    s.expect_await(sh);
    vt_request leave = req(VT_OP_LEAVE, 200);
    leave.port = -1;
    vt_submit(&s.c, sh, leave);
    // The child, resumed at the fork's time, after its parent left.
    s.expect_await(child);
    vt_submit(&s.c, child, req(VT_OP_HELLO, 100));
    s.expect_resume(child, 100);
    s.expect_await(child);
    vt_request sl = req(VT_OP_SLEEP, 300);
    sl.deadline = 80000;
    vt_submit(&s.c, child, sl);
    s.expect_resume(sh, 200);  // off the schedule from here
    s.expect_resume(child, 80000);
    s.expect_await(child);
    vt_exited(&s.c, child);
    // The parent's return is awaited before anything else happens.
    s.expect_await(sh);
    vt_request back = req(VT_OP_BACK, 200);
    back.rc = 4242;
    vt_submit(&s.c, sh, back);
    s.expect_resume(sh, 80000);
    EXPECT_TRUE(s.c.procs[static_cast<std::size_t>(child)].reaped);
}

TEST(VtimeCore, ARefusalEndsTheRunWithItsReason)
{
    sim s;
    int tx = vt_add_proc(&s.c, "tx", VT_MAIN, 0, 0);
    s.start(tx, 0);
    s.expect_await(tx);
    vt_request r = req(VT_OP_REFUSE, 10);
    std::string why = "a raw syscall";
    r.data.assign(why.begin(), why.end());
    vt_submit(&s.c, tx, r);
    EXPECT_EQ(vt_step(&s.c).kind, VT_D_END);
    EXPECT_EQ(s.c.end, VT_END_REFUSED);
    EXPECT_EQ(s.c.refusal, why);
}

TEST(VtimeCore, InjectedDatagramsAreDeliveredAndRecordedOnTime)
{
    sim s;
    int tx = vt_add_proc(&s.c, "tx", VT_MAIN, 0, 0);
    s.c.procs[static_cast<std::size_t>(tx)].record = true;
    vt_inject(&s.c, 5000, 9000, 7001, {'h', 'i'});
    s.start(tx, 0);
    int ts = s.sock(tx, 0, 7001);
    s.expect_await(tx);
    vt_submit(&s.c, tx, req(VT_OP_RECV, 10, ts));
    vt_answer a = s.expect_resume(tx, 5000);
    EXPECT_EQ(a.port, 9000);
    ASSERT_EQ(s.c.inputs.size(), 1u);
    EXPECT_EQ(s.c.inputs[0].t, 5000);
    EXPECT_EQ(s.c.inputs[0].dst_port, 7001);
}

}  // namespace
