// SPDX-License-Identifier: MIT
// drel-check: the rules: the receiver's trace read as it grows, the relay's
// dropped acknowledgements, outputFile against the file, the reasons.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include "check_result.h"
#include "trace.h"

// The connection as the receiver's trace shows it.
enum check_state {
    CHECK_WAIT_SYN,
    CHECK_OPEN,
    CHECK_CLOSED,  // its FIN accepted
};

// What the receiver's trace tells, read one line at a time.
struct check_trace {
    check_state state = CHECK_WAIT_SYN;
    bool pending_read = false;       // the last read datagram awaits its answer
    bool pending_fin = false;        // ... and it was a FIN in OPEN, with this seq
    std::uint32_t fin_seq = 0;
    bool pending_new = false;        // ... or a data segment read for the first time, with this seq
    std::uint32_t pending_seq = 0;
    bool have_syn = false;           // the SYN that opened the connection: the
    std::uint32_t syn_seq = 0;       // number relative ones count from
    bool have_edge = false;          // an acknowledgement has been sent
    std::uint32_t edge = 0;          // highest seq + win of every one sent
    bool have_wanted = false;        // an acknowledgement has been sent or withheld:
    std::uint32_t wanted = 0;        // the next seq the receiver wants
    bool fin_accepted = false;
    bool fin_answered = false;       // ... and an answer to it sent, not only withheld
    bool rst_sent = false;
    std::int64_t window_violations = 0;
    std::uint32_t first_violation_seq = 0;
    bool first_violation_had_edge = false;
    std::uint32_t first_violation_edge = 0;
    std::int64_t datagrams = 0;      // every datagram read
    std::int64_t unanswered = 0;     // ... that got no answer
    std::int64_t data_reads = 0;     // data segments read in OPEN
    std::int64_t withheld = 0;       // acknowledgements withheld ("l" lines)
    std::int64_t delivered = 0;      // bytes written to outputFile (consume lines)
    std::int64_t last_ticks = -1;    // the time stamp of the last packet line
    // When the transfer last moved on: the connection opened, bytes were
    // delivered, a new segment was taken ahead of a gap, the FIN was
    // accepted. -1 for never.
    std::int64_t progress_ticks = -1;
    bool have_ref = false;           // unwrapping of data sequence numbers
    std::int64_t ref = 0;
    std::unordered_set<std::int64_t> seen;
};

// Feeds one line of a receiver's trace (n bytes, no newline).
void check_trace_line(check_trace *t, const char *text, std::size_t n);
// Feeds a whole trace text, line by line; a last line without its newline counts.
void check_trace_text(check_trace *t, const char *text, std::size_t n);
// Data segments read again: reads of a seq beyond its first.
std::int64_t check_retransmissions(const check_trace &t);
// seq counted from the SYN that opened the connection, as the outputs show it.
std::uint32_t check_relative(const check_trace &t, std::uint32_t seq);

// The receiver's trace, read once as it grows, for the verdict and, when
// one is asked for, the diagram.
struct check_trace_reader {
    std::string path;
    int fd = -1;                 // opened once the file is there
    std::string partial;         // the start of a line still being written
    long long bytes = 0;         // read so far
    bool failed = false;         // a read failed: what was read stands
    // The monotonic clock (tool_clock_us) at the trace's time 0: each read
    // bounds it from above by the last line read, written just before.
    bool have_origin = false;
    std::int64_t origin_us = 0;
    trace_log *log = nullptr;    // fed the same lines when set
    long long log_limit = 64LL << 20;  // a trace longer than this is not drawn:
    bool log_dropped = false;          // the log is emptied and left
};

// Feeds every whole line now in the file to t (and rd->log); at the end
// (at_end) a last line without its newline too. Closes the file at the end.
void check_follow(check_trace_reader *rd, check_trace *t, bool at_end);
// The monotonic time of the trace's time stamp ticks; -1 without an origin.
std::int64_t check_trace_time_us(const check_trace_reader &rd, std::int64_t ticks);

// Acknowledgements the relay dropped, from its trace ("<" lines with a
// "dropped" fate). -1 when it cannot be read.
std::int64_t check_relay_acks_dropped(const char *path);

// How the sender ended, and what the run knew then.
struct check_exit {
    bool exited = false;       // it ended by itself, before the limit
    bool signaled = false;     // ... by a signal
    int code = 0;              // its status or the signal's number
    bool fin_answered = false; // the receiver had answered its FIN by the moment it exited
    double limit_s = 0;        // the time it had
    // For one stopped at the limit: seconds from the transfer's last
    // progress to the limit, -1 when it never moved.
    double quiet_s = -1;
    // In virtual time, a provable stall: every program waited with no
    // deadline and nothing in flight from this virtual second on; -1 for none.
    double stall_s = -1;
    std::uint64_t size = 0;    // bytes of the file
};

// The first byte where the file at got differs from want, in reasons form:
// "" when they are identical.
std::string check_compare_files(const char *want, const char *got);

// The verdict's reasons from everything a run left: how the sender ended,
// the comparison of the files, and the receiver's whole trace.
void check_judge(const check_exit &ex, const std::string &output_reason, const check_trace &t, check_result *r);
