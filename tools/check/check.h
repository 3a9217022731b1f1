// SPDX-License-Identifier: MIT
// drel-check: runs a sender against the receivers, directly and through
// drel-relay, and judges each run from what the receiver and the relay
// traced, the file the receiver wrote and the sender's exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

// ---- scenarios --------------------------------------------------------------------

constexpr int CHECK_REQUIRED = 0;
constexpr int CHECK_HARD = 1;

constexpr int CHECK_DIRECT = 0;  // the receiver is started before the sender
constexpr int CHECK_LATE = 1;    // ... only once the sender's first datagram was seen

// Who sees a scenario's result in a grading system, as Gradescope names them.
enum check_visibility { CHECK_VISIBLE, CHECK_HIDDEN, CHECK_AFTER_DUE_DATE, CHECK_AFTER_PUBLISHED };

struct check_scenario {
    std::string name{};
    int tier = CHECK_REQUIRED;  // CHECK_REQUIRED or CHECK_HARD
    std::string group{};        // a course's own label, "" for none
    double points = 1;          // what passing it is worth
    std::string receiver{};     // "quelmo", "brisko" or "olvek"
    int percent = -1;           // olvek's fourth argument, -1 for the others
    std::string relay{};        // drel-relay's impairments, blank-separated; "" for no relay
    std::uint64_t size = 0;     // bytes of the file to send
    double limit_s = 0;         // time the sender has, from its start to its exit
    int start = CHECK_DIRECT;   // CHECK_DIRECT or CHECK_LATE
    int seed = 0;               // added to the base of the relays' seeds
    int visibility = CHECK_VISIBLE;
    std::string what{};         // what it checks, for --list
};

// What a run is to do and how it is graded: the scenarios, in the order they
// are listed and reported, from the built-in table or a scenario file.
struct check_plan {
    std::string source;              // the file's name, "built-in" for the built-in table
    int visibility = CHECK_VISIBLE;  // the whole result's, on Gradescope
    std::vector<check_scenario> scenarios;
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

// The scenarios of table whose name matches the POSIX extended regex only
// (all of them for nullptr), of both tiers when all, else of the required
// one, as indexes into table. 0, or -1 with *error set for a bad regex.
int check_select(const std::vector<check_scenario> &table, const char *only, bool all, std::vector<int> *chosen,
                 std::string *error);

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
    bool have_edge = false;          // an acknowledgement has been sent
    std::uint32_t edge = 0;          // highest seq + win of every one sent
    bool fin_accepted = false;
    bool rst_sent = false;
    std::int64_t window_violations = 0;
    std::uint32_t first_violation_seq = 0;
    bool first_violation_had_edge = false;
    std::uint32_t first_violation_edge = 0;
    std::int64_t datagrams = 0;      // every datagram read
    std::int64_t unanswered = 0;     // ... that got no answer
    std::int64_t data_reads = 0;     // data segments read in OPEN
    std::int64_t withheld = 0;       // acknowledgements withheld ("l" lines)
    bool have_ref = false;           // unwrapping of data sequence numbers
    std::int64_t ref = 0;
    std::unordered_set<std::int64_t> seen;
};

// Feeds one line of a receiver's trace (n bytes, no newline).
void check_trace_line(check_trace *t, const char *text, std::size_t n);
// Feeds a whole trace text, line by line; a last line without its newline counts.
void check_trace_text(check_trace *t, const char *text, std::size_t n);
// Reads the file at path, its first limit bytes at most (all of it for -1).
// 0, or -1 with errno set.
int check_trace_file(check_trace *t, const char *path, long long limit);
// Data segments read again: reads of a seq beyond its first.
std::int64_t check_retransmissions(const check_trace &t);

// Acknowledgements the relay dropped, from its trace ("<" lines with a
// "dropped" fate). -1 when it cannot be read.
std::int64_t check_relay_acks_dropped(const char *path);

// How the sender ended.
struct check_exit {
    bool exited = false;   // it ended by itself, before the limit
    bool signaled = false; // ... by a signal
    int code = 0;          // its status or the signal's number
    double limit_s = 0;    // the time it had
};

struct check_result {
    std::string name{};
    int tier = CHECK_REQUIRED;
    bool pass = false;
    std::vector<std::string> reasons;
    std::string setup_error;   // not empty: the run could not be set up
    double seconds = 0;
    double goodput = 0;
    std::int64_t datagrams = 0;
    std::int64_t retransmissions = 0;
    std::int64_t unanswered = 0;
    std::int64_t acks_lost = 0;
    std::string svg;           // the receiver's diagram, for --html
};

// The first byte where the file at got differs from want, in reasons form:
// "" when they are identical.
std::string check_compare_files(const char *want, const char *got);

// The verdict's reasons from everything a run left. at_exit is the trace as
// it stood when the sender exited, whole the trace once the receiver stopped.
void check_judge(const check_exit &ex, const std::string &output_reason, const check_trace &at_exit,
                 const check_trace &whole, check_result *r);

// ---- the sender's command ---------------------------------------------------------

struct check_places {
    std::string host, port, lport, file;
};

// word with every {host}, {port}, {lport} and {file} replaced; any other
// brace is kept as it is.
std::string check_substitute(const std::string &word, const check_places &p);
// The words of text, split at blanks.
std::vector<std::string> check_split(const std::string &text);

// ---- running one scenario ------------------------------------------------------------

struct check_programs {
    std::string receiver[3];   // quelmo, brisko, olvek: "" when not needed
    std::string relay;
};

struct check_ports {
    int receiver, sender, front, back;
    // Descriptors that hold each port against every other drel-check until
    // the run ends (check_release_ports); -1 for none.
    int hold[4] = {-1, -1, -1, -1};
};

struct check_job {
    const check_scenario *sc;
    int index;                 // in the plan's table: picks the file's bytes
    check_ports ports;
    std::string dir;           // the scenario's own directory (created by the run)
    bool keep;                 // leave dir behind
    bool svg;                  // draw the receiver's diagram
    std::uint64_t seed;        // base of the relays' seeds
    double time_scale;
    const check_programs *programs;
    const std::vector<std::string> *sender;
    const char *sender_name;   // its first word as given, for messages
};

// Runs one scenario to its end and fills r. Reaps every process it started;
// stops early, with r->setup_error set, when check_stop_requested() turns true.
void check_run(const check_job &job, check_result *r);

// Set from a signal handler: the run is to stop as soon as it can.
void check_request_stop();
bool check_stop_requested();

// Where the program that is named lives: next to this executable, in the
// build tree's sibling folders, then on PATH. "" when nowhere.
std::string check_find_program(const char *name);

// A UDP port nobody has bound and no other drel-check holds, and in *hold a
// descriptor that holds it until closed: a TCP socket bound to the same
// number, which leaves the UDP port free for the program it is meant for.
// -1 with errno set when there is none.
int check_free_port(int *hold);

// Four ports for one run. 0, or -1 with *error set.
int check_take_ports(check_ports *ports, std::string *error);
// Lets the ports go once their run has ended.
void check_release_ports(check_ports *ports);

// The file's bytes: the same for the same seed and size.
int check_write_file(const char *path, std::uint64_t size, std::uint64_t seed);

// Removes path and everything under it. 0, or -1.
int check_remove_tree(const char *path);

// ---- outputs ------------------------------------------------------------------------

void check_print_table(std::FILE *out, const std::vector<check_result> &rs);
// The scenarios given (indexes into table): name, tier, what it checks.
void check_print_list(std::FILE *out, const std::vector<check_scenario> &table, const std::vector<int> &chosen);
void check_write_json(std::FILE *out, const std::vector<std::string> &sender, const std::vector<check_result> &rs);
void check_write_junit(std::FILE *out, const std::vector<check_result> &rs);
void check_write_html(std::FILE *out, const std::vector<std::string> &sender, const std::vector<check_result> &rs);
std::string check_join_reasons(const check_result &r);
