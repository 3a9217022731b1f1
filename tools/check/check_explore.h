// SPDX-License-Identifier: MIT
// drel-check: an exploration: its cases run, the first failure shrunk, the
// minimal case told three ways.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "check_cases.h"
#include "check_jobs.h"
#include "check_result.h"
#include "check_run.h"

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
    check_timebase timebase = CHECK_REAL_TIME;  // the cases' clock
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
    bool same = false;           // every rerun gave the same result, to the last figure
    // Candidates kept while shrinking and given up after, none of their
    // reruns failing, and the id of the smallest of them ("" for none).
    int stepped_back = 0;
    std::string smallest;
    std::string rerun;           // the command that runs it again
    std::vector<std::string> by_hand;  // the receiver's, the relay's and the sender's command lines
    std::string replay;          // in virtual time, kept: the sender alone on its inputs; "" for none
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
