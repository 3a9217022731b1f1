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
