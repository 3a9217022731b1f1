// SPDX-License-Identifier: MIT
// drel-check: process control: processes started, signalled, stopped and reaped;
// the ports they use; the request to stop.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

constexpr int CHECK_MAX_JOBS = 64;

// Set from a signal handler: the run is to stop as soon as it can.
void check_request_stop();
bool check_stop_requested();


// A process that was started; pid -1 for none.
struct check_proc {
    pid_t pid = -1;
    bool group = false;   // it leads a process group of its own: signals go to the group
    bool ended = false;   // reaped, with its status
    int status = 0;
    // Once reaped: its user and system time, with that of the children it
    // waited for; -1 when unknown.
    double cpu_s = -1;
};

struct check_spawn_args {
    std::vector<std::string> argv;
    std::string dir;                 // where it runs
    const char *out, *err;           // its standard output and error: files in dir
    bool group = false;              // it leads a process group of its own
    std::vector<std::pair<std::string, std::string>> env;  // set in its environment
};

// Starts a.argv with standard input from /dev/null. 0, or -1 with *error
// set when it cannot be started at all (execvp's failure included).
int check_spawn(const check_spawn_args &a, check_proc *p, std::string *error);
bool check_running(const check_proc &p);
void check_signal(const check_proc &p, int sig);
// Reaps p if it has ended. True when it has (or there was none).
bool check_reaped(check_proc *p);
// Whether p has ended, leaving it to be reaped.
bool check_has_ended(const check_proc &p);
// SIGTERM, SIGKILL after a while, and reaped.
void check_stop_proc(check_proc *p);
// A millisecond's sleep.
void check_nap();


struct check_ports {
    int receiver, sender, front, back;
    // Descriptors that hold each port against every other drel-check until
    // the run ends (check_release_ports); -1 for none.
    int hold[4] = {-1, -1, -1, -1};
};


// A UDP port nobody has bound and no other drel-check holds, and in *hold a
// descriptor that holds it until closed: a TCP socket bound to the same
// number, which leaves the UDP port free for the program it is meant for.
// -1 with errno set when there is none.
int check_free_port(int *hold);

// Four ports for one run. 0, or -1 with *error set.
int check_take_ports(check_ports *ports, std::string *error);
// Lets the ports go once their run has ended.
void check_release_ports(check_ports *ports);

// A socket of type bound to port on every address, or -1 with errno set.
int check_bind_port(int type, int port);
// Waits until p, named what in messages, has bound every port in ports.
// 0, or -1 with *error set.
int check_wait_bound(check_proc *p, const char *what, std::initializer_list<int> ports, std::string *error);
