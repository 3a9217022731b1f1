// SPDX-License-Identifier: MIT
// drel-check: runs a sender against the receivers, directly and through
// drel-relay, and judges each run from what the receiver and the relay
// traced, the file the receiver wrote and the sender's exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "trace.h"

// ---- draws (rng.cpp) ---------------------------------------------------------------

// splitmix64: advances *state and returns its next output.
std::uint64_t check_splitmix64(std::uint64_t *state);

// ---- scenarios --------------------------------------------------------------------

constexpr int CHECK_REQUIRED = 0;
constexpr int CHECK_HARD = 1;

constexpr int CHECK_DIRECT = 0;  // the receiver is started before the sender
constexpr int CHECK_LATE = 1;    // ... only once the sender's first datagram was seen

// Who sees a scenario's result in a grading system, as Gradescope names them.
enum check_visibility { CHECK_VISIBLE, CHECK_HIDDEN, CHECK_AFTER_DUE_DATE, CHECK_AFTER_PUBLISHED };

// The receivers, each by the name of its program; brisko and olvek draw
// from a generator they seed with the clock, which a run pins.
enum check_receiver { CHECK_QUELMO, CHECK_BRISKO, CHECK_OLVEK };
constexpr int CHECK_RECEIVERS = 3;
const char *check_receiver_name(check_receiver r);
bool check_receiver_has_clock(check_receiver r);
// The receiver a program's name names. 0, or -1 for none.
int check_receiver_of(const std::string &name, check_receiver *r);

struct check_scenario {
    std::string name{};
    int tier = CHECK_REQUIRED;  // CHECK_REQUIRED or CHECK_HARD
    std::string group{};        // a course's own label, "" for none
    double points = 1;          // what passing it is worth
    check_receiver receiver = CHECK_QUELMO;
    int percent = -1;           // olvek's fourth argument, -1 for the others
    std::string relay{};        // drel-relay's impairments, blank-separated; "" for no relay
    std::uint64_t size = 0;     // bytes of the file to send
    double limit_s = 0;         // time the sender has, from its start to its exit
    int start = CHECK_DIRECT;   // CHECK_DIRECT or CHECK_LATE
    int seed = 0;               // added to the base of the relays' seeds
    int visibility = CHECK_VISIBLE;
    std::string what{};         // what it checks, for --list
};

// A block of a scenario file that grades explored cases: the cases that
// --explore CASES --seed SEED draws (--all too for the hard tier), worth
// points together.
struct check_explore_block {
    std::string name{};         // its own; its cases are NAME-0 ... NAME-(CASES-1)
    int tier = CHECK_REQUIRED;  // CHECK_HARD: drawn with the hard kinds, and run only with --all
    std::string group{};
    double points = 1;
    std::uint64_t cases = 0;
    std::uint64_t seed = 1;
    bool all_or_nothing = false;  // all its points only when every case passed; else the fraction passed
    int visibility = CHECK_VISIBLE;
    std::string what{};
};

// What a run is to do and how it is graded: the scenarios, in the order they
// are listed and reported, then the blocks of explored cases, from the
// built-in table or a scenario file.
struct check_plan {
    std::string source;              // the file's name, "built-in" for the built-in table
    int visibility = CHECK_VISIBLE;  // the whole result's, on Gradescope
    std::vector<check_scenario> scenarios;
    std::vector<check_explore_block> blocks;
};

// The built-in table (tools/check/scenarios.toml, compiled in).
const check_plan &check_builtin_plan();
// Its scenarios.
const std::vector<check_scenario> &check_scenarios();
const char *check_tier_name(int tier);
const char *check_visibility_name(int visibility);

// Reads a scenario file's text; path names it in the messages. With
// check_relay, each relay's impairments are tried on drel-relay's own parser
// (in a child process). 0, or -1 with every mistake in *errors, each as
// "PATH:LINE: what is wrong".
int check_read_plan(const std::string &text, const std::string &path, bool check_relay, check_plan *plan,
                    std::vector<std::string> *errors);
// Writes plan in the file format, in the layout of the built-in table's file;
// what it writes reads back as the same plan.
void check_write_plan(std::FILE *out, const check_plan &plan);
// Whether drel-relay takes words as its impairments. 0, or -1 with *why set.
int check_relay_words(const std::string &words, std::string *why);

// The scenarios and the explore blocks of plan whose name matches the POSIX
// extended regex only (all of them for nullptr), of both tiers when all,
// else of the required one, as indexes into plan.scenarios and plan.blocks.
// 0, or -1 with *error set for a bad regex.
int check_select(const check_plan &plan, const char *only, bool all, std::vector<int> *scenarios,
                 std::vector<int> *blocks, std::string *error);

// ---- one run's outcome ---------------------------------------------------------------

// The connection as the receiver's trace shows it.
constexpr int CHECK_WAIT_SYN = 0;
constexpr int CHECK_OPEN = 1;
constexpr int CHECK_CLOSED = 2;  // its FIN accepted

// What the receiver's trace tells, read one line at a time.
struct check_trace {
    int state = CHECK_WAIT_SYN;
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
    std::uint64_t size = 0;    // bytes of the file
};

// Why a run could not be set up, as the job passes it back.
enum check_setup {
    CHECK_SETUP_OK,
    CHECK_SETUP_SENDER,       // the sender cannot be run: the same for every run
    CHECK_SETUP_FAILED,       // anything else: a receiver, the relay, a port, a file
    CHECK_SETUP_INTERRUPTED,  // stopped by a signal
    CHECK_SETUP_NOT_RUN,      // its job never reported
};

struct check_result {
    std::string name{};
    int tier = CHECK_REQUIRED;
    bool pass = false;
    std::vector<std::string> reasons;
    check_setup setup = CHECK_SETUP_OK;
    std::string setup_error;   // what went wrong, when setup is not CHECK_SETUP_OK
    double seconds = 0;
    double limit_s = 0;        // the time the sender had
    double goodput = 0;
    std::int64_t datagrams = 0;
    std::int64_t retransmissions = 0;
    std::int64_t unanswered = 0;
    std::int64_t acks_lost = 0;
    // The numbers behind the reasons, raw as on the wire; the reasons count
    // them from the SYN.
    bool have_syn = false;
    std::uint32_t syn_seq = 0;
    std::int64_t window_violations = 0;
    std::uint32_t violation_seq = 0;
    bool violation_had_edge = false;
    std::uint32_t violation_edge = 0;
    bool stuck = false;        // stopped at the limit, the receiver waiting for:
    std::uint32_t wanted = 0;
    std::int64_t clock = 0;    // brisko's and olvek's pinned clock, 0 for none
    std::string svg;           // the receiver's diagram, for --html
    double cpu_s = -1;         // the sender's CPU time (check_proc's cpu_s), -1 unknown
    // Beside the reference (--reference): its run of the same scenario.
    bool compared = false;
    bool ref_pass = false;
    double ref_goodput = 0;
    double ref_cpu_s = -1;
    std::string ref_reasons{};  // why the reference's own run failed
    // How it is graded, from its scenario (check_grade).
    double points = 0;         // what it earned: all of max_points when it passed, else 0
    double max_points = 0;
    std::string group{};
    int visibility = CHECK_VISIBLE;
    std::string what{};
    std::string rerun{};       // the command that runs it alone again
    std::uint64_t size = 0;    // the file's bytes
    std::string case_id{};     // an explored case's id; "" for a scenario
    std::string block{};       // the explore block whose points a case counts for; "" for none
};

// The first byte where the file at got differs from want, in reasons form:
// "" when they are identical.
std::string check_compare_files(const char *want, const char *got);

// The verdict's reasons from everything a run left: how the sender ended,
// the comparison of the files, and the receiver's whole trace.
void check_judge(const check_exit &ex, const std::string &output_reason, const check_trace &t, check_result *r);

// ---- the sender's command ---------------------------------------------------------

struct check_places {
    std::string host, port, lport, file;
};

// word with every {host}, {port}, {lport} and {file} replaced; any other
// brace is kept as it is.
std::string check_substitute(const std::string &word, const check_places &p);
// The words of text, split at blanks.
std::vector<std::string> check_split(const std::string &text);

// ---- processes (proc.cpp) -------------------------------------------------------------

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

// ---- running one scenario ------------------------------------------------------------

struct check_programs {
    std::string receiver[CHECK_RECEIVERS];   // by check_receiver: "" when not needed
    std::string relay;
    std::string faketime;      // libfaketime, which pins brisko's and olvek's clock; "" for none
};

struct check_ports {
    int receiver, sender, front, back;
    // Descriptors that hold each port against every other drel-check until
    // the run ends (check_release_ports); -1 for none.
    int hold[4] = {-1, -1, -1, -1};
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
};

// ---- one case's run, described ----------------------------------------------------------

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
// by libfaketime alone: each program but the last in the background.
std::vector<std::string> check_by_hand(const check_case_desc &d);

// Runs one scenario to its end and fills r: check_run_case, then the verdict.
void check_run(const check_job &job, check_result *r);

// A pinned clock for a seed: a whole second, the same for the same seed.
std::int64_t check_clock_of(std::uint64_t seed);
// The environment that starts a program at that clock under libfaketime:
// its clock runs on from there, so that its trace's times stay real.
std::vector<std::pair<std::string, std::string>> check_clock_env(const std::string &faketime, std::int64_t clock);

// Set from a signal handler: the run is to stop as soon as it can.
void check_request_stop();
bool check_stop_requested();

// ---- runs side by side (jobs.cpp) ---------------------------------------------------------

constexpr int CHECK_MAX_JOBS = 64;

struct check_jobs_options {
    int jobs = 1;                        // at once, 1 to CHECK_MAX_JOBS
    bool progress = false;               // a progress line on standard output
    bool svg = false;                    // the diagrams come back too
    std::int64_t stop_starting_us = 0;   // no job starts after this tool_clock_us(); 0 for no such time
};

// Runs each job in a process of its own, o.jobs at a time, and fills
// results[k] for jobs[k]; a job passes its result back in run/NAME.result,
// NAME its directory's own name.
// Stops starting jobs once interrupted or at o.stop_starting_us: the results
// of those not started stay as they were.
void check_run_jobs(std::vector<check_job> *jobs, std::vector<check_result> *results, const std::string &run,
                    const check_jobs_options &o);
// The result of sc's job until the job reports: CHECK_SETUP_NOT_RUN.
check_result check_not_run(const check_scenario &sc);
// SIGINT, SIGTERM and SIGHUP from now on stop every job, and every start.
void check_catch_signals();
bool check_interrupted();

// ---- ports (ports.cpp) ------------------------------------------------------------------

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

// ---- files (files.cpp) ------------------------------------------------------------------

// Where the program that is named lives: next to this executable, in the
// build tree's sibling folders, then on PATH. "" when nowhere.
std::string check_find_program(const char *name);

// libfaketime's library: $DREL_CHECK_FAKETIME when set, else where Debian
// installs it. "" when it cannot be read there.
std::string check_find_faketime();

// The file's bytes: the same for the same seed and size.
int check_write_file(const char *path, std::uint64_t size, std::uint64_t seed);

// Removes path and everything under it. 0, or -1.
int check_remove_tree(const char *path);

// ---- grading ------------------------------------------------------------------------

// What a run is graded by, and how to run it again.
struct check_grading {
    const char *scenarios = nullptr;   // --scenarios as given; nullptr for the built-in table
    std::uint64_t seed = 1;
    double time_scale = 1;
    const std::vector<std::string> *sender = nullptr;  // as given
};

// Fills r's points, group, visibility, description and rerun command from
// its scenario and the run's settings; r->pass must be known.
void check_grade(const check_scenario &sc, const check_grading &g, check_result *r);
// The points earned, and the most there were, over rs.
double check_score(const std::vector<check_result> &rs);
double check_max_score(const std::vector<check_result> &rs);
// Points as the reports show them: at most two decimals, no trailing zeros.
std::string check_points_text(double points);
// The reference's run of the same scenario, beside r.
void check_compare(const check_result &reference, check_result *r);
// r's goodput over the reference's: -1 when there is none to give (either
// failed, or nothing was sent).
double check_goodput_ratio(const check_result &r);
// CPU seconds per megabyte (10^6 bytes) sent: -1 when unknown or nothing was sent.
double check_cpu_per_mb(double cpu_s, std::uint64_t size);
// Over the results compared: the geometric mean of the goodput ratios, and
// of the CPU per megabyte over the reference's; -1 when none has one.
double check_mean_goodput_ratio(const std::vector<check_result> &rs);
double check_mean_cpu_ratio(const std::vector<check_result> &rs);
// word as a POSIX shell reads it back as one word: quoted only when it must be.
std::string check_shell_word(const std::string &word);
// words as one command line, each word so.
std::string check_shell_line(const std::vector<std::string> &words);
// The end of a command that runs something again: the time scale when it
// is not 1, then " --" and the sender as given.
std::string check_rerun_tail(double time_scale, const std::vector<std::string> &sender);

// Gradescope's results.json: one test per result, the score, the time the
// run took, the plan's visibility.
void check_write_gradescope(std::FILE *out, const check_plan &plan, const std::vector<std::string> &sender,
                            const std::vector<std::string> &reference, const std::vector<check_result> &rs,
                            double seconds);

// ---- JSON read back (json.cpp) ----------------------------------------------------------

enum check_json_kind { CHECK_JSON_NULL, CHECK_JSON_BOOL, CHECK_JSON_NUMBER, CHECK_JSON_STRING, CHECK_JSON_ARRAY,
                       CHECK_JSON_OBJECT };

// A JSON value read back.
struct check_json {
    int kind = CHECK_JSON_NULL;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<std::string> keys;   // an object's member names, in order
    std::vector<check_json> items;   // an array's items, or an object's values
};

// Reads text, which must hold one value and nothing else. 0, or -1 with
// *error set to "line N: what is wrong".
int check_json_parse(const std::string &text, check_json *out, std::string *error);
// An object's member of that name; nullptr when none (or v is no object).
const check_json *check_json_member(const check_json &v, const char *key);

// ---- explored cases (cases.cpp, explore.cpp) -----------------------------------------------------

// What an explored case may impair, each a knob that shrinking may drop or
// halve: olvek's withheld acknowledgements, and the relay's impairments of
// one direction.
enum check_knob_kind {
    CHECK_KNOB_WITHHOLD,   // a: olvek's percentage
    CHECK_KNOB_LOSS,       // a: chance
    CHECK_KNOB_BURST,      // a: chance of entering a burst, b: of leaving it
    CHECK_KNOB_REORDER,    // a: chance, b: the gap, c: the longest hold in ms
    CHECK_KNOB_DELAY,      // a: delay, b: jitter, in ms
    CHECK_KNOB_LINK,       // a: bytes a second, b: the queue
    CHECK_KNOB_DUP,        // a: chance
    CHECK_KNOB_DROP_SYN_ACK,  // the handshake's acknowledgement
    CHECK_KNOB_DROP_FINAL,    // a: acknowledgements after the FIN
};

struct check_knob {
    int kind = CHECK_KNOB_LOSS;
    bool ack = false;      // toward the sender; else toward the receiver
    double a = 0, b = 0, c = 0;
    bool dropped = false;  // by shrinking
};

// One case, everything of it following from its seed, its variant and
// the shrinking moves applied since it was drawn.
struct check_case {
    std::uint64_t seed = 0;   // odd when drawn with the hard kinds (--all)
    // Added to the seed for the relay's and the receiver's draws, so that a
    // shrinking tries the same case under other draws.
    std::uint64_t variant = 0;
    check_receiver receiver = CHECK_QUELMO;
    std::uint64_t size = 0;
    bool late = false;
    std::vector<check_knob> knobs;
    std::string moves;        // the moves applied, "" for none
};

// The seed of case index of a run with seed; with the hard kinds when all.
std::uint64_t check_case_seed(std::uint64_t run_seed, std::uint64_t index, bool all);
// The case a seed draws.
check_case check_draw_case(std::uint64_t seed);
// A case's id: its seed, "+" and its variant when not 0, then ":" and its
// moves when it has any: "8844377393129564922+2:d2.h1".
std::string check_case_id(const check_case &c);
// The case an id names: drawn from its seed, then its moves applied. 0, or
// -1 with *error set.
int check_case_of(const std::string &id, check_case *c, std::string *error);
// Applies one move ("d3" drops knob 3, "h3" halves it, "f" halves the
// file, "l" starts the receiver with the sender). 0, or -1 when it does not
// apply to c.
int check_apply_move(check_case *c, const std::string &move);
// The moves that shrink c one step, in the order they are tried: drop each
// knob, drop the late start, halve the file, halve each knob.
std::vector<std::string> check_shrink_moves(const check_case &c);
// Enough for a case's knobs to be dropped and halved a few times each.
constexpr int CHECK_MAX_CANDIDATES = 120;

// What a shrinking asks of the runs, so that it can be run on anything
// that tells whether a case fails.
struct check_shrink_runs {
    // Runs candidates (one move applied to the case, each under a variant of
    // its own) side by side: the index of one that failed, -1 when none did.
    std::function<int(const std::vector<check_case> &candidates)> any_fails;
    // Reruns a case for its failure rate: whether any rerun failed.
    std::function<bool(const check_case &c)> fails_again;
    // Whether to stop now (interrupted).
    std::function<bool()> stop;
};

// A shrinking's course and outcome.
struct check_shrinking {
    std::vector<check_case> kept;  // the case, then each candidate kept, in order
    std::size_t told = 0;          // the one told as the minimal case: kept[told]
    int candidates = 0;            // candidates tried
    bool stopped = false;          // stopped before the reruns: nothing to tell
};

// Shrinks c greedily: each move of check_shrink_moves is tried under runs
// variants (c.variant on) and the first candidate that fails is kept, a
// move whose candidates all passed is not tried again, until no move fails
// or CHECK_MAX_CANDIDATES were tried. Then the last kept is rerun, and
// while none of its reruns fails the shrinking steps back to the one kept
// before it, down to c itself.
check_shrinking check_shrink(const check_case &c, int runs, const check_shrink_runs &r);

// Whether the case runs through drel-relay.
bool check_case_has_relay(const check_case &c);
// The case as a scenario to run, named name.
check_scenario check_case_scenario(const check_case &c, const std::string &name);
// Its time limit: generous for its size, its losses and its link.
double check_case_limit(const check_case &c);
// What it is, in a few words: "brisko, 2964 bytes, through drel-relay --data-loss 30".
std::string check_case_about(const check_case &c);

// An exploration, as the command line asks for it.
struct check_explore_options {
    std::uint64_t seed = 1;
    std::uint64_t from = 0;      // the first case's index
    std::uint64_t count = 0;     // cases to draw
    bool all = false;            // the hard kinds too
    double time_s = 0;           // no case starts after this long; 0 for no limit
    int shrink_runs = 4;         // runs of each candidate while shrinking; 0 for no shrinking
    int rate_runs = 10;          // runs of the minimal case that tell how often it fails
    // For the command that runs a case again: the sender as given, and
    // the time scale.
    std::vector<std::string> sender;
    double time_scale = 1;
};

// What an exploration found, for the outputs.
struct check_exploration {
    bool single = false;         // one case, from --case
    check_explore_options asked;
    std::uint64_t drawn = 0;     // cases run (fewer than asked when out of time or interrupted)
    bool out_of_time = false;
    std::vector<std::string> failed;  // the names of the cases that failed
    // The minimal failing case, from the first that failed; or, for
    // --case, the one case.
    bool have_minimal = false;
    std::string of;              // the name of the case it was shrunk from
    check_case minimal;
    int candidates = 0;          // candidates tried while shrinking
    int shrink_runs = 0;         // their runs
    int fails = 0, runs = 0;     // how many of the reruns failed
    // Candidates kept while shrinking and given up after, none of their
    // reruns failing, and the id of the smallest of them ("" for none).
    int stepped_back = 0;
    std::string smallest;
    std::string rerun;           // the command that runs it again
    std::vector<std::string> by_hand;  // the receiver's, the relay's and the sender's command lines
};

// The job of one run of a case, sc its scenario (which must outlive the
// job), in dir/NAME: the file from the case's seed, the relay's and the
// receiver's draws from its variant too.
check_job check_case_job(const check_job &base, const check_scenario &sc, const check_case &c,
                         const std::string &dir, bool keep);
// A case's result as the reports show it: its id, what it is, one point, and
// the command that runs it again.
void check_describe_case(check_result *r, const check_case &c, const check_explore_options &o);
// The cases of an exploration, in the order of their indexes.
std::vector<check_case> check_explore_cases(const check_explore_options &o);
// Runs the cases, shrinks the first that fails and reruns the minimal case,
// each run built on base (its programs, sender, time scale, diagrams);
// run is the run's own directory, keep (if not "") where the cases' and
// the minimal case's files stay. Fills *results, the minimal case first,
// and *x.
void check_explore(const std::vector<check_case> &cases, const check_explore_options &o, const check_job &base,
                   const std::string &run, const std::string &keep, const check_jobs_options &jo,
                   std::vector<check_result> *results, check_exploration *x);
// One case, run once: --case.
void check_run_one_case(const check_case &c, const check_explore_options &o, const check_job &base,
                    const std::string &run, const std::string &keep, const check_jobs_options &jo,
                    std::vector<check_result> *results, check_exploration *x);
// Prints what an exploration found: the cases that failed, and the minimal
// case three ways (its reasons, the command that reruns it, and the
// programs' command lines that reproduce it by hand).
void check_print_exploration(std::FILE *out, const check_exploration &x, const std::vector<check_result> &rs);

// ---- results read back: a class at once, shards merged (summary.cpp) --------------------

// One sender's results, as drel-check --json wrote them.
struct check_report {
    std::string label;               // whose: the file's name without .json
    std::vector<std::string> sender;
    std::vector<std::string> reference;
    std::vector<check_result> results;
    bool explored = false;           // the results are an exploration's cases
    check_exploration exploration;
};

// The report in a --json document, every field of each result. 0, or -1
// with *error set.
int check_report_of_json(const check_json &doc, check_report *rep, std::string *error);
// One report of several of one sender (shards given in any order): an
// exploration's shards, each --explore of one seed, make one exploration
// of all their cases, in the order of their indexes, whose minimal case is
// the first shard's that has one, as one run would have shrunk the first
// failure of all; other results come in the order given. 0, or -1 with
// *error set when they are of other senders, other explorations, or leave a
// gap between their cases.
int check_merge_reports(const std::vector<check_report> &shards, check_report *out, std::string *error);
// Over many senders' reports: each sender's score and failures, each
// scenario's and explore block's failures and the most common rule their
// reasons name (a block's from its cases'), as a table, as CSV (rows of
// both kinds, told apart by the first column) and as a page.
void check_print_summary(std::FILE *out, const std::vector<check_report> &reports);
void check_write_summary_csv(std::FILE *out, const std::vector<check_report> &reports);
void check_write_summary_html(std::FILE *out, const std::vector<check_report> &reports);

// ---- explore blocks, graded (grading.cpp) ----------------------------------------------

// An explore block's cases graded together: each case's result gets no
// points of its own and the block's name, and the block's result, returned,
// the points its scoring gives, the reasons of the cases that failed and
// the --explore command that draws the same cases again.
check_result check_grade_block(const check_explore_block &b, const check_grading &g, std::vector<check_result> *cases);
// "50 cases from seed 7, the fraction passed": what a block grades, and how;
// then its description.
std::string check_block_about(const check_explore_block &b);
// The exploration that draws a block's cases.
check_explore_options check_block_exploration(const check_explore_block &b, const check_grading &g);

// ---- outputs ------------------------------------------------------------------------

void check_print_table(std::FILE *out, const std::vector<check_result> &rs);
// The scenarios and explore blocks given (indexes into plan's): name, tier,
// what each checks.
void check_print_list(std::FILE *out, const check_plan &plan, const std::vector<int> &scenarios,
                      const std::vector<int> &blocks);
// reference: the reference's words, empty when none ran. With x, the
// results are an exploration's cases: the reports say what it found, and
// how to run its minimal case again.
void check_write_json(std::FILE *out, const std::vector<std::string> &sender, const std::vector<std::string> &reference,
                      const std::vector<check_result> &rs, const check_exploration *x = nullptr);
void check_write_junit(std::FILE *out, const std::vector<check_result> &rs);
void check_write_html(std::FILE *out, const std::vector<std::string> &sender, const std::vector<check_result> &rs,
                      const check_exploration *x = nullptr);
std::string check_join_reasons(const check_result &r);
// A number for JSON: ten significant digits, which points and seconds never pass.
std::string check_json_number(double v);
// A ratio with two decimals, "-" for none (below 0).
std::string check_ratio_text(double ratio);
// CPU time per megabyte sent: "3.2 ms/MB", "-" when unknown.
std::string check_cpu_text(double cpu_s, std::uint64_t size);
// "69.52 MB/s", "14.3 kB/s", "171 B/s"; "-" for none.
std::string check_goodput_text(double bps);

// ---- a run's plan, as one batch (batch.cpp) ------------------------------------------

// What a run of scenarios and explore blocks is to run, and how.
struct check_batch_plan {
    const check_plan *plan = nullptr;
    std::vector<int> chosen, blocks;                 // indexes into plan's scenarios and blocks
    std::vector<std::vector<check_case>> block_cases;  // each chosen block's cases
    check_job base{};                                // programs, sender, time scale, diagrams
    std::string run;                                 // the run's own directory
    std::string dir;                                 // where the scenarios' directories go
    bool keep = false;                               // ... and stay
    std::uint64_t seed = 1;                          // --seed
    std::vector<std::string> reference;              // the reference's words; empty for none
    check_grading grading;
};

struct check_batch_output {
    // The scenarios' results, graded, each beside the reference's; then
    // each block's row and its cases'.
    std::vector<check_result> results;
    std::vector<check_result> references;  // the reference's own, by scenario
};

// Runs every row of the plan side by side: the sender's run of each
// scenario, the reference's, each block's cases.
void check_run_batch(const check_batch_plan &p, const check_jobs_options &jo, check_batch_output *out);
