// SPDX-License-Identifier: MIT
// drel-check: points, the command that runs a scenario again, explore blocks
// graded over their cases, the comparison with the reference, Gradescope's
// results.json.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "check_plan.h"
#include "check_result.h"
#include "check_cases.h"

// What a run is graded by, and how to run it again.
struct check_grading {
    const char *scenarios = nullptr;   // --scenarios as given; nullptr for the built-in table
    std::uint64_t seed = 1;
    double time_scale = 1;
    const std::vector<std::string> *sender = nullptr;  // as given
    check_timebase timebase = CHECK_REAL_TIME;  // the scenarios' clock
    bool timebase_given = false;                // ... given on the command line: the blocks' too
};

// Fills r's points, group, visibility, description and rerun command from
// its scenario and the run's settings; r->pass must be known.
void check_grade(const check_scenario &sc, const check_grading &g, check_result *r);
// The points earned, and the most there were, over rs.
double check_score(const std::vector<check_result> &rs);
double check_max_score(const std::vector<check_result> &rs);
// The reference's run of the same scenario, beside r.
void check_compare(const check_result &reference, check_result *r);
// Over the results compared: the geometric mean of the goodput ratios, and
// of the CPU per megabyte over the reference's; -1 when none has one.
double check_mean_goodput_ratio(const std::vector<check_result> &rs);
double check_mean_cpu_ratio(const std::vector<check_result> &rs);
// The end of a command that runs something again: the time scale when it
// is not 1, the clock when virtual, then " --" and the sender as given.
std::string check_rerun_tail(double time_scale, check_timebase timebase, const std::vector<std::string> &sender);

// Gradescope's results.json: one test per result, the score, the time the
// run took, the plan's visibility.
void check_write_gradescope(std::FILE *out, const check_plan &plan, const std::vector<std::string> &sender,
                            const std::vector<std::string> &reference, const std::vector<check_result> &rs,
                            double seconds);



// An explore block's cases graded together: each case's result gets no
// points of its own and the block's name, and the block's result, returned,
// the points its scoring gives, the reasons of the cases that failed and
// the --explore command that draws the same cases again.
check_result check_grade_block(const check_explore_block &b, const check_grading &g, std::vector<check_result> *cases);
// "50 cases from seed 7, the fraction passed": what a block grades, and how;
// then its description.
std::string check_block_about(const check_explore_block &b);
// A block's clock: the command line's when it gave one, else its own.
check_timebase check_block_timebase(const check_explore_block &b, const check_grading &g);
// The exploration that draws a block's cases.
check_explore_options check_block_exploration(const check_explore_block &b, const check_grading &g);
