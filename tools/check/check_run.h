// SPDX-License-Identifier: MIT
// drel-check: one case's run: its description, the seam that starts what it
// describes, and the run as one call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "check_plan.h"
#include "check_proc.h"
#include "check_result.h"
#include "check_verdict.h"

struct check_programs {
    std::string receiver[CHECK_RECEIVERS];   // by check_receiver: "" when not needed
    std::string relay;
    std::string faketime;      // libfaketime, which pins brisko's and olvek's clock; "" for none
    std::string vtime;         // libdrel-vtime, for runs in virtual time; "" when none runs so
};


struct check_job {
    const check_scenario *sc;
    check_ports ports;
    std::string dir;           // the scenario's own directory (created by the run)
    bool keep;                 // leave dir behind
    bool svg;                  // draw the receiver's diagram
    std::uint64_t file_seed;   // the file's bytes
    std::uint64_t relay_seed;  // the relay's --seed
    std::int64_t clock;        // brisko's and olvek's clock at their start, seconds since 1970
    double time_scale;
    const check_programs *programs;
    const std::vector<std::string> *sender;
    const char *sender_name;   // its first word as given, for messages
    check_timebase timebase;   // the clock its programs go by
    double watchdog_s;         // in virtual time: wall seconds a program may compute without a call
};

// The ports of a run in virtual time, and of the command lines by hand: on
// the virtual network nobody else holds them.
check_ports check_fixed_ports();



// The order in which a run starts its programs. The receiver and the relay
// are up before the sender, unless the receiver starts late: then the tool
// holds its port until the first datagram of the sender, or of the relay on
// its behalf, has come there.
enum check_step {
    CHECK_HOLD_PORT,       // the tool binds the receiver's port itself
    CHECK_START_RECEIVER,
    CHECK_START_RELAY,
    CHECK_START_SENDER,    // the sender's time starts
    CHECK_AWAIT_FIRST,     // until a datagram comes to the held port
};
std::vector<check_step> check_start_order(const check_scenario &sc);

// One program of a case, as it is started.
struct check_program_desc {
    const char *role = "";                // "receiver", "relay" or "sender", as the commands file names it
    std::vector<std::string> argv;        // empty: the case has none (a relay)
    std::vector<std::pair<std::string, std::string>> env;  // added to its environment: the pinned clock
    std::string shown;                    // its program as messages name it
    std::string what;                     // ... and as those about its ports do
    const char *out = "", *err = "";      // its standard output and error: files in the case's directory
    std::vector<int> binds;               // the ports it binds (one or two), awaited before the next step
};

// Everything a run of a case starts and judges, made once (check_describe):
// the run starts from it, and the by-hand lines print it.
struct check_case_desc {
    std::string name;              // for the diagram's title
    std::string dir;               // its own directory, made by the run; "" by hand
    bool keep = false;             // leave dir behind
    bool svg = false;              // draw the receiver's diagram
    std::uint64_t size = 0;        // the file's bytes ...
    std::uint64_t file_seed = 0;   // ... and what they are
    double limit_s = 0;            // the sender's time, scaled
    std::vector<check_step> order;
    check_program_desc receiver, relay, sender;
    int held_port = 0;             // the receiver's port, held while it starts late
    std::string faketime;          // the library that pins the receiver's clock; "" when not pinned
    std::int64_t clock = 0;        // that clock, seconds since 1970; 0 when not pinned
    check_timebase timebase = CHECK_REAL_TIME;
    // In virtual time: the clock's start, seconds since 1970 (what the pin
    // would give, so that brisko and olvek draw alike on both clocks), the
    // library, and the watchdog.
    std::int64_t epoch = 0;
    std::string vtime;
    double watchdog_s = 30;
};

// What a run left: how the sender ended, the receiver's trace read whole,
// outputFile against the file, and what the relay dropped.
struct check_run_output {
    check_setup setup = CHECK_SETUP_OK;
    std::string setup_error;
    check_exit exit;
    check_trace trace;
    std::string output;              // "" when outputFile is the file, else the reason
    std::int64_t acks_dropped = -1;  // by the relay, from its trace; -1 for no relay or unreadable
    double seconds = 0;              // from the sender's start to its end or its stop
    double cpu_s = -1;               // the sender's CPU time, -1 unknown
    std::string svg;                 // the receiver's diagram, when asked for
};

// Notes a program's command line, its environment's additions first, in
// the run's file "commands": what --keep leaves shows what ran.
void check_note(const check_case_desc &d, const char *what, const check_spawn_args &a);

// The receiver's time-sequence diagram, from its trace, under title.
std::string check_run_svg(const trace_log &log, const check_trace &t, const std::string &title);

// The run of check_run_case in virtual time, once the directory and the
// file are there: every program under libdrel-vtime on one clock, the
// sender's time and limit virtual. With d.keep, what the sender received,
// and when, stays in the directory as sender.inputs (drel-vtime --replay).
void check_run_virtual(const check_case_desc &d, check_run_output *out);

// The description of job's run.
check_case_desc check_describe(const check_job &job);
// Whether job's receiver runs on a pinned clock.
bool check_clock_pinned(const check_job &job);

// One run of a case: its directory and file made, its programs started in
// their order (check_start_case), the sender timed and stopped at its limit,
// the receiver's trace followed, everything reaped, and what they left in
// *out. 0, or -1 with out->setup set; stops early, so, when
// check_stop_requested() turns true.
int check_run_case(const check_case_desc &d, check_run_output *out);

// The programs of a run, once started.
struct check_procs {
    check_proc receiver, relay, sender;
    bool group_gone = false;  // the sender's group was killed
    int held = -1;            // the receiver's port, while the tool holds it
};

// The seam where a run starts what d describes, in d.order: on this
// machine, as processes on the real clock. The sender's start and its
// deadline in *start and *deadline (tool_clock_us). 0, or -1 with out's
// set-up error; what it started is in *ps either way, for the run to stop.
int check_start_case(const check_case_desc &d, check_procs *ps, std::int64_t *start, std::int64_t *deadline,
                     check_run_output *out);

// The command lines that run d by hand, in its order, the clock pinned as
// by libfaketime alone: each program but the last in the background. In
// virtual time, one drel-vtime line that runs them all.
std::vector<std::string> check_by_hand(const check_case_desc &d);

// Runs one scenario to its end and fills r: check_run_case, then the verdict.
void check_run(const check_job &job, check_result *r);

// A pinned clock for a seed: a whole second, the same for the same seed.
std::int64_t check_clock_of(std::uint64_t seed);
// The environment that starts a program at that clock under libfaketime:
// its clock runs on from there, so that its trace's times stay real.
std::vector<std::pair<std::string, std::string>> check_clock_env(const std::string &faketime, std::int64_t clock);
