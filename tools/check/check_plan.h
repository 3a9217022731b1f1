// SPDX-License-Identifier: MIT
// drel-check: what a run is to do and how it is graded: the scenarios and the
// explore blocks, from the built-in table or a scenario file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum check_tier { CHECK_REQUIRED, CHECK_HARD };

enum check_start {
    CHECK_DIRECT,  // the receiver is started before the sender
    CHECK_LATE,    // ... only once the sender's first datagram was seen
};

// The clock a run's programs go by: the machine's own, or one virtual clock
// that every program of a case shares under libdrel-vtime, jumping to the
// next event whenever all of them wait.
enum check_timebase { CHECK_REAL_TIME, CHECK_VIRTUAL_TIME };
const char *check_timebase_name(check_timebase t);  // "real", "virtual"
// The timebase name names. 0, or -1 for none.
int check_timebase_of(const std::string &name, check_timebase *t);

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
    check_tier tier = CHECK_REQUIRED;
    std::string group{};        // a course's own label, "" for none
    double points = 1;          // what passing it is worth
    check_receiver receiver = CHECK_QUELMO;
    int percent = -1;           // olvek's fourth argument, -1 for the others
    std::string relay{};        // drel-relay's impairments, blank-separated; "" for no relay
    std::uint64_t size = 0;     // bytes of the file to send
    double limit_s = 0;         // time the sender has, from its start to its exit
    check_start start = CHECK_DIRECT;
    int seed = 0;               // added to the base of the relays' seeds
    check_visibility visibility = CHECK_VISIBLE;
    std::string what{};         // what it checks, for --list
};

// A block of a scenario file that grades explored cases: the cases that
// --explore CASES --seed SEED draws (--all too for the hard tier), worth
// points together.
struct check_explore_block {
    std::string name{};         // its own; its cases are NAME-0 ... NAME-(CASES-1)
    check_tier tier = CHECK_REQUIRED;  // CHECK_HARD: drawn with the hard kinds, and run only with --all
    std::string group{};
    double points = 1;
    std::uint64_t cases = 0;
    std::uint64_t seed = 1;
    bool all_or_nothing = false;  // all its points only when every case passed; else the fraction passed
    check_visibility visibility = CHECK_VISIBLE;
    check_timebase timebase = CHECK_REAL_TIME;  // its cases' clock; the file's unless it says
    std::string what{};
};

// What a run is to do and how it is graded: the scenarios, in the order they
// are listed and reported, then the blocks of explored cases, from the
// built-in table or a scenario file.
struct check_plan {
    std::string source;              // the file's name, "built-in" for the built-in table
    check_visibility visibility = CHECK_VISIBLE;  // the whole result's, on Gradescope
    check_timebase timebase = CHECK_REAL_TIME;    // the scenarios' clock, and the blocks' unless they say
    std::vector<check_scenario> scenarios;
    std::vector<check_explore_block> blocks;
};

// The built-in table (tools/check/scenarios.toml, compiled in).
const check_plan &check_builtin_plan();
// Its scenarios.
const std::vector<check_scenario> &check_scenarios();
const char *check_tier_name(check_tier tier);
const char *check_visibility_name(check_visibility visibility);

// Reads a scenario file's text; path names it in the messages. With
// check_relay, each relay's impairments are tried on drel-relay's own parser
// (relay_parse, in this process). 0, or -1 with every mistake in *errors, each as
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
