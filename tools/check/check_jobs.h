// SPDX-License-Identifier: MIT
// drel-check: runs side by side, each in a process of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include "check_proc.h"
#include "check_result.h"
#include "check_run.h"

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
// SIGINT, SIGTERM and SIGHUP from now on stop every job, and every start.
void check_catch_signals();
bool check_interrupted();
