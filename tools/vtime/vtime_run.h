// SPDX-License-Identifier: MIT
// One run on the virtual clock: a case's processes (argv, directory,
// environment, start order) started under libdrel-vtime, each spoken to
// over its own channel, the core deciding who runs; their exits and the
// virtual times back. What drel-check and drel-vtime call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vtime_core.h"

struct vtime_process {
    std::string name;                  // in messages and results
    std::vector<std::string> argv;     // argv[0] looked up in PATH
    std::string dir;                   // working directory; "" for the runner's
    std::vector<std::pair<std::string, std::string>> env;  // added to the runner's
    std::string out, err;              // standard output and error; "" for /dev/null
    vt_role role = VT_MAIN;            // VT_MAIN or VT_SERVICE
    std::int64_t start_ns = 0;         // virtual start time
    int start_port = 0;                // > 0: starts at the first datagram to this port
    bool record = false;               // keep the datagrams delivered to it
};

struct vtime_case {
    std::vector<vtime_process> procs;  // ties at one start time go in this order
    vt_config net;
    std::string library;               // libdrel-vtime.so
    std::int64_t cost_ns = 1000;       // virtual time of one handled call
    std::int64_t epoch_s = 1700000000; // the wall clock at virtual time 0
    double watchdog_s = 30;            // wall time one process may run alone; 0: none
    double grace_s = 5;                // after the end, until SIGKILL
    std::vector<vt_input> inject;      // datagrams from outside the run
};

struct vtime_proc_result {
    bool started = false;
    bool exited = false;    // exit status below; else killed by signal (or unknown: -1)
    int code = -1;
    int signal = 0;
    std::int64_t start_ns = -1;  // its virtual start (a late one's: the first datagram's arrival)
    std::int64_t end_ns = -1;
    bool killed_at_end = false;  // still running when the run ended
};

struct vtime_result {
    int rc = 0;                 // 0: the run ran; 2: it cannot run in virtual time; 1: system error
    std::string error;          // why, when rc != 0
    vt_end end = VT_END_NONE;
    std::int64_t end_ns = 0;
    std::string waiting;        // at a stall: who waits, by name
    std::vector<vtime_proc_result> procs;  // in the case's order
    std::vector<vt_input> inputs;          // to recorded processes
    std::int64_t delivered = 0, dropped = 0;
    double wall_s = 0;
};

// Why path (or the interpreter of a script at path) cannot run under the
// library: a static binary or a Go program. 0 when it can, -1 with *why.
int vtime_check_program(const std::string &argv0, std::string *why);
int vtime_run(const vtime_case &c, vtime_result *r);
// A name for an end: "done", "stall", "limit", "refused".
const char *vtime_end_name(vt_end e);

// The library to preload: given (when not ""), else DREL_VTIME_LIB, else
// beside the running program, in the build tree or in its installed
// private directory, else the installed path.
std::string vtime_find_library(const std::string &given);

// A run's inputs as a file, one datagram a line: "T_NS FROM_PORT TO_PORT
// HEX". 0, or -1 with *why set.
int vtime_write_inputs(const std::string &path, const std::vector<vt_input> &in, std::string *why);
int vtime_read_inputs(const std::string &path, std::vector<vt_input> *out, std::string *why);
