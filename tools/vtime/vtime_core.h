// SPDX-License-Identifier: MIT
// The virtual network and scheduler without any input or output: a record
// holding the processes, the sockets and the datagrams in flight, and
// functions that take what a process asked (with its virtual time) and
// give back what to do next. Exactly one process runs at a time; the one
// resumed is always the pending one with the smallest virtual time, ties
// broken by a fixed order, so that the same processes give the same
// datagrams at the same times whatever the machine does. The runner
// around it owns the processes, their channels and the wall clock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vtime_proto.h"

// ---- settings ----------------------------------------------------------

struct vt_config {
    std::int64_t latency_ns = 20000;        // from a send to its arrival
    std::int64_t limit_ns = -1;             // the run ends here; -1 for none
    std::int64_t rcvbuf = 212992;           // a socket's queue, in datagram bytes
    std::int64_t ephemeral_first = 40000;   // ports given to port 0, in order
};

// ---- requests and answers ------------------------------------------------

struct vt_request {
    vt_op op = VT_OP_HELLO;
    std::int64_t t = 0;
    int sock = -1;
    int port = 0;
    int flags = 0;
    std::int64_t deadline = -1;
    std::int64_t rc = 0;
    std::vector<unsigned char> data;   // a datagram, or why (REFUSE)
    std::vector<vt_pollent> polls;
};

struct vt_answer {
    vt_op op = VT_OP_HELLO;
    std::int64_t t = 0;        // the caller goes on at this time
    std::int64_t rc = 0;
    int err = 0;
    int port = 0;
    int flags = 0;             // vt_answer_flag
    std::vector<unsigned char> data;
    std::vector<std::int32_t> revents;
};

// ---- the record ----------------------------------------------------------

enum vt_state {
    VT_UNSTARTED,   // to be started at start_ns, or at a datagram to start_port
    VT_RUNNING,     // resumed; its next request is awaited
    VT_READY,       // has a request to be handled at t (or one on its way: absent)
    VT_WAITING,     // waits for a datagram, a deadline or both
    VT_OUTSIDE,     // in a blocking wait for a child, off the schedule
    VT_EXITED,
};

enum vt_role {
    VT_MAIN,        // the run lasts until every main process has ended
    VT_SERVICE,     // stopped once the main processes end
    VT_CHILD,       // forked by another process of the run
};

struct vt_proc {
    std::string name;
    vt_role role = VT_MAIN;
    vt_state state = VT_UNSTARTED;
    std::int64_t t = 0;
    vt_request req;
    bool absent = false;        // READY, but the request has not come yet
    bool timed_out = false;     // the deadline of its wait has passed
    bool interrupted = false;   // the run ends: its wait is answered at once
    std::int64_t start_ns = 0;
    int start_port = 0;         // > 0: starts at the first datagram to this port
    int parent = -1;
    int pid = 0;
    int wait_pid = 0;           // OUTSIDE: the pid waited for, -1 for any
    bool reaped = false;
    std::int64_t exit_ns = -1;
    bool record = false;        // its arrivals are kept in vt_core::inputs
};

struct vt_datagram {
    std::int64_t t;            // arrival
    int src_port;
    int dst_port;
    int src_sock;
    std::vector<unsigned char> data;
};

struct vt_sock {
    bool open = true;
    int owner = -1;
    int port = 0;               // 0 until bound
    int peer = 0;               // connected to; 0 for none
    int err = 0;                // pending error, taken by the next call
    std::deque<vt_datagram> queue;
    std::int64_t queued = 0;    // bytes in queue
};

// A datagram delivered to a recorded process, for its run alone.
struct vt_input {
    std::int64_t t;
    int src_port;
    int dst_port;
    std::vector<unsigned char> data;
};

enum vt_end {
    VT_END_NONE,
    VT_END_DONE,      // every main process ended
    VT_END_STALL,     // everyone waits with no deadline and nothing in flight
    VT_END_LIMIT,     // the next event lies beyond the limit
    VT_END_REFUSED,   // a process cannot run in virtual time
};

struct vt_core {
    vt_config cfg;
    std::int64_t now = 0;
    std::vector<vt_proc> procs;
    std::vector<vt_sock> socks;
    // In flight, by arrival time and then by the order sent.
    std::map<std::pair<std::int64_t, std::uint64_t>, vt_datagram> flight;
    std::uint64_t sent = 0;
    int next_ephemeral = 0;
    bool ending = false;        // the run is being stopped
    vt_end end = VT_END_NONE;
    std::int64_t end_ns = 0;
    std::string refusal;
    std::vector<vt_input> inputs;
    std::int64_t delivered = 0;
    std::int64_t dropped = 0;   // to no socket, or over a full queue
};

// ---- decisions -----------------------------------------------------------

enum vt_decision_kind {
    VT_D_AWAIT,    // read the next request of proc (it runs, or one is on its way)
    VT_D_RESUME,   // send proc its answer; it runs until its next request
    VT_D_START,    // start proc; it runs until its first request
    VT_D_IDLE,     // only processes outside the schedule can move: wait for one
    VT_D_END,      // core.end says why
};

struct vt_decision {
    vt_decision_kind kind = VT_D_END;
    int proc = -1;
    vt_answer answer;
};

// ---- functions -------------------------------------------------------------

void vt_core_start(vt_core *c, const vt_config &cfg);
// A process of the case; started at start_ns or, with start_port > 0, when
// the first datagram comes to that port (which takes it). Its number.
int vt_add_proc(vt_core *c, const std::string &name, vt_role role, std::int64_t start_ns,
                int start_port);
// A datagram to arrive at t, from no process of the run (a replayed input).
void vt_inject(vt_core *c, std::int64_t t, int src_port, int dst_port,
               const std::vector<unsigned char> &data);
// The request proc made (it was RUNNING, or READY and absent, or OUTSIDE).
void vt_submit(vt_core *c, int proc, const vt_request &req);
// proc's image ended (exited, killed or gone from its channel).
void vt_exited(vt_core *c, int proc);
// The run is being stopped: every wait is answered at once from now on.
void vt_stop(vt_core *c);
// What to do next.
vt_decision vt_step(vt_core *c);
// True while some process of the run has not ended.
bool vt_any_alive(const vt_core &c);
// proc started a new image (exec): the sockets of the old one are gone.
void vt_exec(vt_core *c, int proc);
