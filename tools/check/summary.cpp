// SPDX-License-Identifier: MIT
// drel-check --summarize: the --json results of many senders read back, and
// one table over them: each sender's score and failures, each scenario's
// failures and its most common reason; as text, CSV and HTML.
#include "check.h"

#include <algorithm>
#include <map>

#include "trace.h"

namespace {

const check_json *check_member_of(const check_json &v, const char *key, int kind)
{
    const check_json *m = check_json_member(v, key);
    return m && m->kind == kind ? m : nullptr;
}

double check_number_of(const check_json &v, const char *key, double otherwise)
{
    const check_json *m = check_member_of(v, key, CHECK_JSON_NUMBER);
    return m ? m->number : otherwise;
}

std::string check_text_of(const check_json &v, const char *key)
{
    const check_json *m = check_member_of(v, key, CHECK_JSON_STRING);
    return m ? m->text : "";
}

// A reason with its numbers taken out, so that the same rule broken at
// another byte counts as the same reason.
std::string check_reason_kind(const std::string &reason)
{
    std::string out;
    for (std::size_t i = 0; i < reason.size();) {
        if (reason[i] >= '0' && reason[i] <= '9') {
            while (i < reason.size() && ((reason[i] >= '0' && reason[i] <= '9') ||
                                         (reason[i] == '.' && i + 1 < reason.size() && reason[i + 1] >= '0' &&
                                          reason[i + 1] <= '9')))
                i++;
            out += 'N';
        } else {
            out += reason[i++];
        }
    }
    return out;
}

struct check_scenario_row {
    std::string name;
    double max_points = 0;
    int ran = 0, failed = 0;
    std::map<std::string, int> reasons;  // kind -> how many failures gave it
    std::string common;                  // the most common, the first seen among equals
    int common_count = 0;
};

struct check_summary {
    std::vector<check_scenario_row> scenarios;  // in the order first met
};

check_summary check_summarize(const std::vector<check_report> &reports)
{
    check_summary s;
    std::map<std::string, std::size_t> at;
    std::vector<std::vector<std::string>> order;  // each row's reason kinds, as first met
    for (const check_report &rep : reports) {
        for (const check_result &r : rep.results) {
            auto [it, added] = at.emplace(r.name, s.scenarios.size());
            if (added) {
                s.scenarios.push_back({});
                s.scenarios.back().name = r.name;
                order.emplace_back();
            }
            check_scenario_row &row = s.scenarios[it->second];
            row.max_points = std::max(row.max_points, r.max_points);
            row.ran++;
            if (r.pass)
                continue;
            row.failed++;
            for (const std::string &reason : r.reasons) {
                std::string kind = check_reason_kind(reason);
                if (row.reasons[kind]++ == 0)
                    order[it->second].push_back(kind);
            }
        }
    }
    for (std::size_t i = 0; i < s.scenarios.size(); i++)
        for (const std::string &kind : order[i])
            if (s.scenarios[i].reasons[kind] > s.scenarios[i].common_count) {
                s.scenarios[i].common = kind;
                s.scenarios[i].common_count = s.scenarios[i].reasons[kind];
            }
    return s;
}

std::string check_failures_of(const check_report &rep)
{
    std::string out;
    for (const check_result &r : rep.results)
        if (!r.pass)
            out += (out.empty() ? "" : " ") + r.name;
    return out;
}

int check_failed_count(const check_report &rep)
{
    return static_cast<int>(
        std::count_if(rep.results.begin(), rep.results.end(), [](const check_result &r) { return !r.pass; }));
}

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

int check_report_of_json(const check_json &doc, check_report *rep, std::string *error)
{
    const check_json *tool = check_member_of(doc, "tool", CHECK_JSON_STRING);
    const check_json *scenarios = check_member_of(doc, "scenarios", CHECK_JSON_ARRAY);
    if (!tool || tool->text != "drel-check" || !scenarios) {
        *error = "not a report of drel-check --json";
        return -1;
    }
    rep->sender.clear();
    rep->results.clear();
    if (const check_json *sender = check_member_of(doc, "sender", CHECK_JSON_ARRAY))
        for (const check_json &w : sender->items)
            rep->sender.push_back(w.text);
    for (const check_json &s : scenarios->items) {
        check_result r;
        r.name = check_text_of(s, "name");
        std::string verdict = check_text_of(s, "verdict");
        if (r.name.empty() || (verdict != "pass" && verdict != "fail")) {
            *error = "a scenario without its name or verdict";
            return -1;
        }
        r.pass = verdict == "pass";
        r.tier = check_text_of(s, "tier") == "hard" ? CHECK_HARD : CHECK_REQUIRED;
        if (const check_json *reasons = check_member_of(s, "reasons", CHECK_JSON_ARRAY))
            for (const check_json &x : reasons->items)
                r.reasons.push_back(x.text);
        r.points = check_number_of(s, "score", r.pass ? 1 : 0);
        r.max_points = check_number_of(s, "max_score", 1);
        r.seconds = check_number_of(s, "seconds", 0);
        r.goodput = check_number_of(s, "goodput", 0);
        rep->results.push_back(r);
    }
    return 0;
}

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
        std::fprintf(out, "%-*s  %9s  %6d  %s\n", wi, rep.label.c_str(), score.c_str(), check_failed_count(rep),
                     check_failures_of(rep).c_str());
    }
    std::size_t ws = 8;
    for (const check_scenario_row &row : s.scenarios)
        ws = std::max(ws, row.name.size());
    int wsi = static_cast<int>(ws);
    std::fprintf(out, "\n%-*s  %6s  %9s  %s\n", wsi, "scenario", "points", "failed by", "most common reason");
    for (const check_scenario_row &row : s.scenarios) {
        std::string by = std::to_string(row.failed) + " of " + std::to_string(row.ran);
        std::string reason = row.common.empty() ? "" : row.common + " (" + std::to_string(row.common_count) + ")";
        std::fprintf(out, "%-*s  %6s  %9s  %s\n", wsi, row.name.c_str(), check_points_text(row.max_points).c_str(),
                     by.c_str(), reason.c_str());
    }
}

void check_write_summary_csv(std::FILE *out, const std::vector<check_report> &reports)
{
    check_summary s = check_summarize(reports);
    // One table of both kinds of row, told apart by the first column.
    std::fputs("kind,name,score,max_score,failed,of,failures,most_common_reason,reason_count\n", out);
    for (const check_report &rep : reports)
        std::fprintf(out, "sender,%s,%s,%s,%d,%zu,%s,,\n", check_csv(rep.label).c_str(),
                     check_json_number(check_score(rep.results)).c_str(),
                     check_json_number(check_max_score(rep.results)).c_str(), check_failed_count(rep),
                     rep.results.size(), check_csv(check_failures_of(rep)).c_str());
    for (const check_scenario_row &row : s.scenarios)
        std::fprintf(out, "scenario,%s,,%s,%d,%d,,%s,%d\n", check_csv(row.name).c_str(),
                     check_json_number(row.max_points).c_str(), row.failed, row.ran, check_csv(row.common).c_str(),
                     row.common_count);
}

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
    for (const check_report &rep : reports)
        std::fprintf(out,
                     "<tr class=\"%s\"><td>%s</td><td class=\"n\">%s</td><td class=\"n\">%s</td>"
                     "<td class=\"n\">%d</td><td>%s</td></tr>\n",
                     check_failed_count(rep) ? "fail" : "pass", trace_xml_escape(rep.label).c_str(),
                     check_points_text(check_score(rep.results)).c_str(),
                     check_points_text(check_max_score(rep.results)).c_str(), check_failed_count(rep),
                     trace_xml_escape(check_failures_of(rep)).c_str());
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
