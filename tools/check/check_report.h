// SPDX-License-Identifier: MIT
// drel-check: the table, --list, JSON, JUnit XML and the page.
#pragma once

#include <cstdio>
#include <string>
#include <vector>
#include "check_cases.h"
#include "check_plan.h"
#include "check_result.h"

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
// Prints what an exploration found: the cases that failed, and the minimal
// case three ways (its reasons, the command that reruns it, and the
// programs' command lines that reproduce it by hand).
void check_print_exploration(std::FILE *out, const check_exploration &x, const std::vector<check_result> &rs);
