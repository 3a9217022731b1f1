// SPDX-License-Identifier: MIT
// drel-check: --json results read back: a class at once, shards merged.
#pragma once

#include <cstdio>
#include <string>
#include <vector>
#include "check_cases.h"
#include "check_json.h"
#include "check_result.h"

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
