// SPDX-License-Identifier: MIT
// drel-check: one run's result, as the job passes it back and the reports
// write and read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check_plan.h"

struct check_json;

// Why a run could not be set up, as the job passes it back.
enum check_setup {
    CHECK_SETUP_OK,
    CHECK_SETUP_SENDER,       // the sender cannot be run: the same for every run
    CHECK_SETUP_FAILED,       // anything else: a receiver, the relay, a port, a file
    CHECK_SETUP_INTERRUPTED,  // stopped by a signal
    CHECK_SETUP_NOT_RUN,      // its job never reported
};

// The rules a reason names, each by its name: what --summarize counts.
enum check_rule {
    CHECK_RULE_STALLED,      // stopped at the limit, nothing moving
    CHECK_RULE_TOO_SLOW,     // ... still moving
    CHECK_RULE_EXIT_SIGNAL,  // ended by a signal
    CHECK_RULE_EXIT_STATUS,  // exited other than 0
    CHECK_RULE_OUTPUT,       // outputFile is not the file
    CHECK_RULE_RST,
    CHECK_RULE_WINDOW,       // data above the window's edge
    CHECK_RULE_NO_FIN,       // no FIN accepted
    CHECK_RULE_EARLY_EXIT,   // exited before its FIN was answered
    CHECK_RULE_SETUP,        // the run could not be set up
    CHECK_RULE_CASES,        // an explore block's cases failed
    CHECK_RULE_OTHER,        // read back, of no rule known here
};

// Why a run failed: the rule, and what it says of this run.
struct check_reason {
    check_rule rule = CHECK_RULE_OTHER;
    std::string text;
};

const char *check_rule_name(check_rule rule);
// The rule a reason's text names, for a reason read back as text.
check_rule check_rule_of(const std::string &text);
// What --summarize counts a reason as: its rule's name; the whole text for
// a block's and an unknown rule's.
std::string check_rule_kind(const check_reason &reason);

struct check_result {
    std::string name{};
    check_tier tier = CHECK_REQUIRED;
    bool pass = false;
    std::vector<check_reason> reasons;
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
    std::int64_t clock = 0;    // brisko's and olvek's pinned clock (virtual: its start), 0 for none
    check_timebase timebase = CHECK_REAL_TIME;  // the clock the run went by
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
    check_visibility visibility = CHECK_VISIBLE;
    std::string what{};
    std::string rerun{};       // the command that runs it alone again
    std::uint64_t size = 0;    // the file's bytes
    std::string case_id{};     // an explored case's id; "" for a scenario
    std::string block{};       // the explore block whose points a case counts for; "" for none
};


// The result of sc's job until the job reports: CHECK_SETUP_NOT_RUN.
check_result check_not_run(const check_scenario &sc);
// r's goodput over the reference's: -1 when there is none to give (either
// failed, or nothing was sent).
double check_goodput_ratio(const check_result &r);
std::string check_join_reasons(const check_result &r);
// The reasons as the outputs show them: a set-up failure is one reason.
std::vector<check_reason> check_reasons_shown(const check_result &r);

// How a result is written and read back: the job's file carries its
// figures exactly, its reasons' rules and its set-up; the report, the
// figures as it shows them and a set-up failure as a reason.
enum check_codec { CHECK_CODEC_REPORT, CHECK_CODEC_JOB };

// The result as one JSON object.
std::string check_result_json(const check_result &r, check_codec c);
// The result in the object o, every field c carries. 0, or -1 when it has
// no name or verdict.
int check_result_of_json(const check_json &o, check_result *r, check_codec c);
