// SPDX-License-Identifier: MIT
// What a process under libdrel-vtime and the coordinator say to each other
// over the process's channel: one request, then one answer, each a header
// and a payload in one datagram of a unix SOCK_SEQPACKET pair. Requests
// carry the caller's virtual time; answers carry the time the caller
// continues at. Shared by the library and the runner, so it holds nothing
// but layouts and numbers.
#pragma once

#include <cstdint>

// The environment a process finds its channel and its settings in.
#define DREL_VTIME_ENV_FD "DREL_VTIME_FD"        // the channel's descriptor number
#define DREL_VTIME_ENV_COST "DREL_VTIME_COST_NS"  // virtual cost of one intercepted call
#define DREL_VTIME_ENV_EPOCH "DREL_VTIME_EPOCH"   // the wall clock at virtual time 0, seconds

enum vt_op : std::int32_t {
    VT_OP_HELLO = 1,   // a new process image (start or exec) on its channel; rc = its pid
    VT_OP_TICK,        // the clock moved on by itself; lets the limit apply
    VT_OP_SOCKET,      // a new virtual UDP socket; answer rc = its number
    VT_OP_BIND,        // sock, port (0: any); answer port = the port bound
    VT_OP_CONNECT,     // sock, port (0: disconnect); answer port = the local port
    VT_OP_CLOSE,       // sock
    VT_OP_SEND,        // sock, port (0: the connected peer), payload = datagram
    VT_OP_RECV,        // sock, flags, deadline; answer rc = length, port = from, payload
    VT_OP_POLL,        // payload = vt_pollent[], deadline; answer payload = int32 revents[]
    VT_OP_SLEEP,       // deadline
    VT_OP_FORK,        // before a fork; answer rc = the child's number, fd passed along
    VT_OP_FORKED,      // after it: sock = the child's number, rc = its pid or -1
    VT_OP_LEAVE,       // before a blocking wait for a child: port = the pid waited for
    VT_OP_BACK,        // after it: rc = the pid reaped, or -1
    VT_OP_GETERR,      // sock: the pending error, taken
    VT_OP_NREAD,       // sock: the length of the next datagram, 0 for none
    VT_OP_REFUSE,      // payload = why this process cannot run in virtual time
};

// Flags of a request.
enum vt_flag : std::int32_t {
    VT_F_NONBLOCK = 1,   // never wait: EAGAIN (receive) or 0 (poll)
    VT_F_PEEK = 2,       // receive leaves the datagram queued
    VT_F_REAL = 4,       // a poll that also watches descriptors of the kernel
};

// Events of a poll entry and its answer, as poll(2) numbers them.
enum vt_event : std::int32_t {
    VT_POLLIN = 0x1,
    VT_POLLOUT = 0x4,
    VT_POLLERR = 0x8,
};

// Answer flags.
enum vt_answer_flag : std::int32_t {
    VT_A_INTERRUPTED = 1,  // the run ends: a signal is on its way; look at the kernel's fds
    VT_A_TIMEDOUT = 2,
};

struct vt_wire {
    std::int32_t op;        // a vt_op in a request; the same op in its answer
    std::int32_t sock;
    std::int32_t port;
    std::int32_t flags;     // vt_flag in a request, vt_answer_flag in an answer
    std::int64_t t;         // virtual nanoseconds since the start of the run
    std::int64_t deadline;  // absolute virtual time; -1 for none
    std::int64_t rc;
    std::int32_t err;       // errno of a failed call, 0 otherwise
    std::int32_t len;       // payload bytes after this header
};

struct vt_pollent {
    std::int32_t sock;
    std::int32_t events;
};

constexpr int VT_MAX_DATAGRAM = 65507;  // the largest UDP payload over IPv4
constexpr int VT_MAX_POLL = 4096;       // virtual sockets in one wait
constexpr int VT_MAX_PAYLOAD = VT_MAX_DATAGRAM + 1;
constexpr int VT_MAX_MESSAGE = static_cast<int>(sizeof(vt_wire)) + 65536;
static_assert(VT_MAX_MESSAGE >= static_cast<int>(sizeof(vt_wire)) + VT_MAX_PAYLOAD);
static_assert(VT_MAX_MESSAGE >= static_cast<int>(sizeof(vt_wire)) + VT_MAX_POLL * 8);
