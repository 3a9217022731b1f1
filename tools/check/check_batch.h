// SPDX-License-Identifier: MIT
// drel-check: a run's plan, as one batch of rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include "check_cases.h"
#include "check_grading.h"
#include "check_jobs.h"
#include "check_plan.h"
#include "check_result.h"
#include "check_run.h"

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
