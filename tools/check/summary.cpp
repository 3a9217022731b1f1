// SPDX-License-Identifier: MIT
// drel-check: --json results read back. --summarize: one table over many
// senders', each sender's score and failures, each scenario's failures and
// its most common reason, as text, CSV and HTML. --merge: the shards of one
// exploration, or runs of one sender, made one result again.
#include "check_summary.h"
#include "check_grading.h"
#include "check_text.h"

#include <algorithm>
#include <map>

#include "trace.h"

namespace {

// One row of the scenarios table, for a scenario or an explore block, gathered over every report
// given. max_points is the largest any report gave it, ran counts the reports that had it, and
// failed counts those in which it failed.
struct check_scenario_row {
    std::string name;
    double max_points = 0;
    int ran = 0, failed = 0;
    std::map<std::string, int> reasons;  // kind -> how many failures gave it
    std::vector<std::string> order;      // the kinds, as first met
    std::string common;                  // the most common, the first met among equals
    // Set only by the last pass of check_summarize; it stays 0, with common empty, when no failure
    // of the row gave a reason.
    int common_count = 0;
};

// Rows are indexed by name through the map in check_summarize, so a scenario met in many reports
// is one row.
struct check_summary {
    std::vector<check_scenario_row> scenarios;  // in the order first met
};

// Each failure counts each rule it broke once.
void check_count_reasons(check_scenario_row *row, const check_result &r)
{
    // Kinds are gathered first so that a failure giving the same kind twice adds 1, not 2: reasons
    // of kinds A, B, A add 1 to A and 1 to B.
    std::vector<std::string> kinds;
    for (const check_reason &reason : r.reasons) {
        std::string kind = check_rule_kind(reason);
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            kinds.push_back(kind);
    }
    // A kind's first count also appends it to order, which later breaks ties for the most common.
    for (const std::string &kind : kinds)
        if (row->reasons[kind]++ == 0)
            row->order.push_back(kind);
}

// The rows a class is graded by: the scenarios and explore blocks, not the
// blocks' cases, whose reasons are their block's.
check_summary check_summarize(const std::vector<check_report> &reports)
{
    check_summary s;
    // Name to index into s.scenarios, so each name gets one row across all reports.
    std::map<std::string, std::size_t> at;
    for (const check_report &rep : reports) {
        for (const check_result &r : rep.results) {
            // A result with a block name is a case of an explore block; it makes no row of its own
            // but is read below for its block's reasons.
            if (!r.block.empty())
                continue;
            // emplace inserts only for a new name and otherwise returns the existing index, so the
            // row is created once.
            auto [it, added] = at.emplace(r.name, s.scenarios.size());
            if (added) {
                s.scenarios.push_back({});
                s.scenarios.back().name = r.name;
            }
            check_scenario_row &row = s.scenarios[it->second];
            // If one report gives a scenario 2 points and another gives 3, the row shows 3.
            row.max_points = std::max(row.max_points, r.max_points);
            row.ran++;
            if (r.pass)
                continue;
            row.failed++;
            // A failed block takes its reasons from its own failed cases in the same report, each
            // case counted once per kind. A failed scenario, or a failed block with no failed
            // case, gives its own reasons.
            bool block = false;
            for (const check_result &c : rep.results)
                if (c.block == r.name && !c.pass) {
                    block = true;
                    check_count_reasons(&row, c);
                }
            if (!block)
                check_count_reasons(&row, r);
        }
    }
    // A strict > keeps the first-met kind among equals: with order timeout, dup and counts 2, 2,
    // common is timeout with 2.
    for (check_scenario_row &row : s.scenarios)
        for (const std::string &kind : row.order)
            if (row.reasons[kind] > row.common_count) {
                row.common = kind;
                row.common_count = row.reasons[kind];
            }
    return s;
}

// A sender's failed scenarios and blocks.
std::vector<std::string> check_failures_of(const check_report &rep)
{
    // Only top-level results are named, never an explore block's cases.
    std::vector<std::string> out;
    for (const check_result &r : rep.results)
        if (!r.pass && r.block.empty())
            out.push_back(r.name);
    return out;
}

// Words are joined by single spaces; no words gives an empty string.
std::string check_joined(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words)
        out.append(out.empty() ? "" : " ").append(w);
    return out;
}

// Counts the same top-level results that check_failures_of looks at; the CSV gives it as the "of"
// of a sender.
int check_ran_count(const check_report &rep)
{
    return static_cast<int>(
        std::count_if(rep.results.begin(), rep.results.end(), [](const check_result &r) { return r.block.empty(); }));
}

// A field is quoted only when it holds a comma, quote, CR or LF, and inner quotes are doubled:
// a"b,c becomes "a""b,c".
std::string check_csv(const std::string &field)
{
    if (field.find_first_of(",\"\n\r") == std::string::npos)
        return field;
    std::string out = "\"";
    for (char c : field)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

namespace {

// What --json wrote of an exploration. 0, or -1 with *error set.
int check_exploration_of_json(const check_json &e, check_exploration *x, std::string *error)
{
    *x = check_exploration();
    // Each boolean counts as true only when the member is there, is a boolean and is true.
    const check_json *single = check_member_of(e, "case", CHECK_JSON_BOOL);
    x->single = single && single->boolean;
    x->asked.seed = static_cast<std::uint64_t>(check_number_of(e, "seed", 0));
    x->asked.from = static_cast<std::uint64_t>(check_number_of(e, "from", 0));
    x->asked.count = static_cast<std::uint64_t>(check_number_of(e, "cases", 0));
    const check_json *all = check_member_of(e, "all", CHECK_JSON_BOOL);
    x->asked.all = all && all->boolean;
    x->asked.shrink_runs = static_cast<int>(check_number_of(e, "shrink_runs", 0));
    // The number of cases actually run is read from "run", while "cases" is the count asked for.
    x->drawn = static_cast<std::uint64_t>(check_number_of(e, "run", 0));
    const check_json *late = check_member_of(e, "out_of_time", CHECK_JSON_BOOL);
    x->out_of_time = late && late->boolean;
    x->failed = check_words_of(check_json_member(e, "failed"));
    // Without a minimal object nothing was shrunk, and have_minimal stays as the reset above left
    // it.
    const check_json *m = check_member_of(e, "minimal", CHECK_JSON_OBJECT);
    if (!m)
        return 0;
    // The minimal case's id has to parse, or the whole report is refused.
    if (check_case_of(check_text_of(*m, "id"), &x->minimal, error) != 0)
        return -1;
    x->have_minimal = true;
    x->of = check_text_of(*m, "of");
    x->candidates = static_cast<int>(check_number_of(*m, "candidates", 0));
    x->fails = static_cast<int>(check_number_of(*m, "fails", 0));
    x->runs = static_cast<int>(check_number_of(*m, "runs", 0));
    x->stepped_back = static_cast<int>(check_number_of(*m, "stepped_back", 0));
    x->smallest = check_text_of(*m, "smallest");
    x->rerun = check_text_of(*m, "rerun");
    x->by_hand = check_words_of(check_json_member(*m, "by_hand"));
    return 0;
}

}  // namespace

// A document counts as a report only with tool "drel-check" and a scenarios array. The first
// scenario that fails to parse stops the read, leaving the results read before it in rep. The
// label is not set here.
int check_report_of_json(const check_json &doc, check_report *rep, std::string *error)
{
    const check_json *tool = check_member_of(doc, "tool", CHECK_JSON_STRING);
    const check_json *scenarios = check_member_of(doc, "scenarios", CHECK_JSON_ARRAY);
    if (!tool || tool->text != "drel-check" || !scenarios) {
        *error = "not a report of drel-check --json";
        return -1;
    }
    rep->sender = check_words_of(check_json_member(doc, "sender"));
    rep->reference = check_words_of(check_json_member(doc, "reference"));
    rep->results.clear();
    for (const check_json &s : scenarios->items) {
        check_result r;
        if (check_result_of_json(s, &r, CHECK_CODEC_REPORT) != 0) {
            *error = "a scenario without its name or verdict";
            return -1;
        }
        rep->results.push_back(r);
    }
    // Reset before the read so that a reused rep never keeps an earlier exploration.
    rep->explored = false;
    if (const check_json *e = check_member_of(doc, "exploration", CHECK_JSON_OBJECT)) {
        std::string why;
        if (check_exploration_of_json(*e, &rep->exploration, &why) != 0) {
            *error = "its exploration's minimal case: " + why;
            return -1;
        }
        rep->explored = true;
    }
    return 0;
}

namespace {

// Whether r goes with first, the exploration merged so far x, its next case
// due: 0, or -1 with *error set when r is of another sender, of another
// exploration, or leaves a gap.
int check_refuse_shard(const check_report &r, const check_report &first, const check_exploration &x,
                       std::uint64_t next, std::string *error)
{
    // The checks run in order: same sender; then the same explored state, and for an exploration
    // no single case, the same seed and the same --all; then no gap. With shards from 0 with 100
    // cases and from 200, the second is refused because 100 was due.
    const check_exploration &e = r.exploration;
    if (r.sender != first.sender) {
        *error = r.label + ": another sender than " + first.label + "'s";
        return -1;
    }
    if (r.explored != first.explored ||
        (r.explored && (e.single || e.asked.seed != x.asked.seed || e.asked.all != x.asked.all))) {
        *error = r.label + ": not a shard of the exploration of " + first.label +
                 " (each an --explore of one seed, with or without --all alike)";
        return -1;
    }
    if (r.explored && e.asked.from != next) {
        *error = r.label + ": its cases start at " + std::to_string(e.asked.from) + ", where " +
                 std::to_string(next) + " was due: a shard is missing or given twice";
        return -1;
    }
    return 0;
}

}  // namespace

// shards must not be empty, since the first after sorting is read unchecked.
int check_merge_reports(const std::vector<check_report> &shards, check_report *out, std::string *error)
{
    // The shards in the order of their first case; an exploration's cases
    // then come in the order of their indexes, as one run gives them.
    std::vector<const check_report *> order;
    for (const check_report &r : shards)
        order.push_back(&r);
    // Reports without an exploration compare equal, so they keep the order they were given in.
    std::stable_sort(order.begin(), order.end(), [](const check_report *a, const check_report *b) {
        return a->explored && b->explored && a->exploration.asked.from < b->exploration.asked.from;
    });
    // For explorations, this is the shard with the lowest starting case.
    const check_report &first = *order[0];
    *out = check_report();
    out->sender = first.sender;
    out->reference = first.reference;
    out->explored = first.explored;
    check_exploration &x = out->exploration;
    // The merged exploration starts as the first shard's with its totals emptied. The loop then
    // adds every shard, the first one included.
    if (first.explored) {
        x = first.exploration;
        x.failed.clear();
        x.drawn = x.asked.count = 0;
        x.have_minimal = false;
    }
    // The merged run starts where the first shard does, which need not be case 0.
    std::uint64_t next = first.explored ? first.exploration.asked.from : 0;
    const check_report *minimal = nullptr;
    // The first shard is checked against itself too, which refuses it if it is a single case.
    for (const check_report *r : order) {
        const check_exploration &e = r->exploration;
        if (check_refuse_shard(*r, first, x, next, error) != 0)
            return -1;
        if (r->explored) {
            // A shard from 0 with 50 cases makes 50 due next; one from 50 with 50 cases makes 100
            // due and a total of 100.
            next = e.asked.from + e.asked.count;
            x.asked.count += e.asked.count;
            x.drawn += e.drawn;
            // The merge ran out of time if any shard did.
            x.out_of_time = x.out_of_time || e.out_of_time;
            x.failed.insert(x.failed.end(), e.failed.begin(), e.failed.end());
            // The first failure of all is the one shrunk, as in one run.
            if (!minimal && e.have_minimal)
                minimal = r;
        }
    }
    if (minimal) {
        // Its minimal case, as that shard told it, under the totals of all.
        const check_exploration &e = minimal->exploration;
        // The shard's whole exploration is taken, with its minimal case, its shrink counts and its
        // rerun text. Then the totals of all shards are put back over it.
        const check_exploration totals = x;
        x = e;
        x.asked = totals.asked;
        x.drawn = totals.drawn;
        x.out_of_time = totals.out_of_time;
        x.failed = totals.failed;
        // This minimal result goes before all the others, so the merged results open with the one
        // shrunk case, as one run would.
        for (const check_result &r : minimal->results)
            if (r.name == e.of + "-minimal")
                out->results.push_back(r);
    }
    // Every shard's results but the other shards' minimal cases.
    for (const check_report *r : order)
        for (const check_result &res : r->results)
            if (!(r->explored && r->exploration.have_minimal && res.name == r->exploration.of + "-minimal"))
                out->results.push_back(res);
    // Each shard's own "-minimal" result was skipped above, so only the chosen shard's appears,
    // once, at the front.
    return 0;
}

// Two tables are printed, senders then scenarios. The first column is as wide as its header or its
// longest name, whichever is longer. Scores are points/max, and a longer text widens its column
// rather than being cut.
void check_print_summary(std::FILE *out, const std::vector<check_report> &reports)
{
    check_summary s = check_summarize(reports);
    std::size_t w = 6;
    for (const check_report &rep : reports)
        w = std::max(w, rep.label.size());
    int wi = static_cast<int>(w);
    std::fprintf(out, "%-*s  %9s  %6s  %s\n", wi, "sender", "score", "failed", "failures");
    for (const check_report &rep : reports) {
        std::string score = check_points_text(check_score(rep.results)) + "/" +
                            check_points_text(check_max_score(rep.results));
        std::vector<std::string> failed = check_failures_of(rep);
        std::fprintf(out, "%-*s  %9s  %6zu  %s\n", wi, rep.label.c_str(), score.c_str(), failed.size(),
                     check_joined(failed).c_str());
    }
    // 8 is the length of the "scenario" header.
    std::size_t ws = 8;
    for (const check_scenario_row &row : s.scenarios)
        ws = std::max(ws, row.name.size());
    int wsi = static_cast<int>(ws);
    std::fprintf(out, "\n%-*s  %6s  %9s  %s\n", wsi, "scenario", "points", "failed by", "most common reason");
    for (const check_scenario_row &row : s.scenarios) {
        std::string by = std::to_string(row.failed) + " of " + std::to_string(row.ran);
        // The reason is left blank when no failure of the row gave one.
        std::string reason = row.common.empty() ? "" : row.common + " (" + std::to_string(row.common_count) + ")";
        std::fprintf(out, "%-*s  %6s  %9s  %s\n", wsi, row.name.c_str(), check_points_text(row.max_points).c_str(),
                     by.c_str(), reason.c_str());
    }
}

// Sender rows fill score, max_score, failed, of and failures, leaving the reason columns empty.
// Scenario rows leave score and failures empty and give their points as max_score. Numbers are
// written by check_json_number, and text fields are quoted by check_csv.
void check_write_summary_csv(std::FILE *out, const std::vector<check_report> &reports)
{
    check_summary s = check_summarize(reports);
    // One table of both kinds of row, told apart by the first column.
    std::fputs("kind,name,score,max_score,failed,of,failures,most_common_reason,reason_count\n", out);
    for (const check_report &rep : reports) {
        std::vector<std::string> failed = check_failures_of(rep);
        std::fprintf(out, "sender,%s,%s,%s,%zu,%d,%s,,\n", check_csv(rep.label).c_str(),
                     check_json_number(check_score(rep.results)).c_str(),
                     check_json_number(check_max_score(rep.results)).c_str(), failed.size(), check_ran_count(rep),
                     check_csv(check_joined(failed)).c_str());
    }
    for (const check_scenario_row &row : s.scenarios)
        std::fprintf(out, "scenario,%s,,%s,%d,%d,,%s,%d\n", check_csv(row.name).c_str(),
                     check_json_number(row.max_points).c_str(), row.failed, row.ran, check_csv(row.common).c_str(),
                     row.common_count);
}

// Names and labels pass through trace_xml_escape; point texts are written as they come. A sender's
// row is marked fail when any top-level result failed, and a scenario's when any sender failed it.
// Here the senders' "of" column holds the maximum score, not the run count the CSV gives.
void check_write_summary_html(std::FILE *out, const std::vector<check_report> &reports)
{
    check_summary s = check_summarize(reports);
    std::fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
               "<title>drel-check: a class</title>\n<style>\n"
               "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
               "table{border-collapse:collapse;margin-bottom:2em}"
               "td,th{border:1px solid #bbb;padding:.25em .6em;text-align:left}\n"
               "td.n{text-align:right}tr.fail td{background:#fde2e1}tr.pass td{background:#e3f6e3}\n"
               "</style>\n</head>\n<body>\n",
               out);
    std::fprintf(out, "<h1>drel-check: %zu senders</h1>\n<h2>Senders</h2>\n<table id=\"senders\">\n"
                      "<tr><th>sender</th><th>score</th><th>of</th><th>failed</th><th>failures</th></tr>\n",
                 reports.size());
    for (const check_report &rep : reports) {
        std::vector<std::string> failed = check_failures_of(rep);
        std::fprintf(out,
                     "<tr class=\"%s\"><td>%s</td><td class=\"n\">%s</td><td class=\"n\">%s</td>"
                     "<td class=\"n\">%zu</td><td>%s</td></tr>\n",
                     failed.empty() ? "pass" : "fail", trace_xml_escape(rep.label).c_str(),
                     check_points_text(check_score(rep.results)).c_str(),
                     check_points_text(check_max_score(rep.results)).c_str(), failed.size(),
                     trace_xml_escape(check_joined(failed)).c_str());
    }
    // The "given by" column is the count of the most common reason, common_count.
    std::fputs("</table>\n<h2>Scenarios</h2>\n<table id=\"scenarios\">\n<tr><th>scenario</th><th>points</th>"
               "<th>failed by</th><th>of</th><th>most common reason</th><th>given by</th></tr>\n",
               out);
    for (const check_scenario_row &row : s.scenarios)
        std::fprintf(out,
                     "<tr class=\"%s\"><td>%s</td><td class=\"n\">%s</td><td class=\"n\">%d</td>"
                     "<td class=\"n\">%d</td><td>%s</td><td class=\"n\">%d</td></tr>\n",
                     row.failed ? "fail" : "pass", trace_xml_escape(row.name).c_str(),
                     check_points_text(row.max_points).c_str(), row.failed, row.ran,
                     trace_xml_escape(row.common).c_str(), row.common_count);
    std::fputs("</table>\n</body>\n</html>\n", out);
}
