// SPDX-License-Identifier: MIT
// drel-check: the outputs: the table, --list, JSON, JUnit XML and the page.
#include "check_report.h"
#include "check_grading.h"
#include "check_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "trace.h"





namespace {

// A number, or null for a value below 0 (none).
std::string check_json_or_null(double v)
{
    // Results such as the mean ratios use a negative value to mean there is none, so -1 becomes
    // the JSON literal null while 0.5 goes through check_json_number.
    return v < 0 ? "null" : check_json_number(v);
}

// True if at least one result ran against the reference; an empty list gives false. This one flag
// decides whether the ratio column and the summary lines appear, for the whole table and not row
// by row.
bool check_any_compared(const std::vector<check_result> &rs)
{
    return std::any_of(rs.begin(), rs.end(), [](const check_result &r) { return r.compared; });
}

// The same two words are the CSS classes of rows and sections on the page, where tr.pass and
// tr.fail give them their colours.
const char *check_verdict(const check_result &r)
{
    return r.pass ? "pass" : "fail";
}

// The reasons' texts as the outputs show them.
std::vector<std::string> check_reasons(const check_result &r)
{
    // Only the reasons that check_reasons_shown returns are kept, in its order; the JUnit body and
    // the page's lists both use this.
    std::vector<std::string> texts;
    for (const check_reason &reason : check_reasons_shown(r))
        texts.push_back(reason.text);
    return texts;
}

// Counts the results whose pass flag equals pass, so the passed count and the failed count always
// add up to rs.size().
int check_count(const std::vector<check_result> &rs, bool pass)
{
    return static_cast<int>(std::count_if(rs.begin(), rs.end(), [pass](const check_result &r) { return r.pass == pass; }));
}

// "1/2": the points earned of the most there were; "-" for a case whose
// block holds its points.
std::string check_points_of(const check_result &r)
{
    // A case that belongs to a block shows "-" rather than points of its own.
    if (!r.block.empty())
        return "-";
    // For example, points 1 and max_points 2 give "1/2", each number written by check_points_text.
    return check_points_text(r.points) + "/" + check_points_text(r.max_points);
}

// The counts and the points, as the table and the page end.
std::string check_totals(const std::vector<check_result> &rs)
{
    // For example "3 passed, 1 failed, 7 of 10 points"; the score and the maximum come from
    // check_score and check_max_score over every result.
    return std::to_string(check_count(rs, true)) + " passed, " + std::to_string(check_count(rs, false)) +
           " failed, " + check_points_text(check_score(rs)) + " of " + check_points_text(check_max_score(rs)) +
           " points";
}

// A list of strings: a command's words, names, lines.
void check_json_words(std::FILE *out, const std::vector<std::string> &sender)
{
    // Though the parameter is named sender, any list of strings goes through here: each element is
    // escaped by trace_json_string, with commas between and none after the last.
    std::fputc('[', out);
    for (std::size_t i = 0; i < sender.size(); i++)
        std::fprintf(out, "%s%s", i ? "," : "", trace_json_string(sender[i]).c_str());
    std::fputc(']', out);
}

// What an exploration asked for and found; its minimal case is the first
// of the scenarios.
void check_json_exploration(std::FILE *out, const check_exploration &x)
{
    // This opens the "exploration" object with a leading comma, so it must follow another member;
    // a single case writes only "case":true, and a run of many cases adds the seed, the range and
    // the shrink settings.
    const check_explore_options &o = x.asked;
    if (x.single)
        std::fputs(",\"exploration\":{\"case\":true", out);
    else
        std::fprintf(out,
                     ",\"exploration\":{\"case\":false,\"seed\":%llu,\"from\":%llu,\"cases\":%llu,\"run\":%llu,"
                     "\"all\":%s,\"out_of_time\":%s,\"shrink_runs\":%d",
                     static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.from),
                     static_cast<unsigned long long>(o.count), static_cast<unsigned long long>(x.drawn),
                     o.all ? "true" : "false", x.out_of_time ? "true" : "false", o.shrink_runs);
    // The failed names are written in both forms, as an empty array when nothing failed.
    std::fputs(",\"failed\":", out);
    check_json_words(out, x.failed);
    std::fputs(",\"minimal\":", out);
    // With no minimal case the value is null and this also closes the exploration object opened
    // above.
    if (!x.have_minimal) {
        std::fputs("null}", out);
        return;
    }
    const check_case &c = x.minimal;
    // The scenario is rebuilt from the case with an empty second argument, and it supplies the
    // receiver, percent, relay and limit fields below.
    check_scenario sc = check_case_scenario(c, "");
    // "of" names the case that was shrunk, and is null for a single case, which was not shrunk
    // from anything.
    std::fprintf(out, "{\"id\":%s,\"of\":%s,\"about\":%s,\"receiver\":%s,\"percent\":", trace_json_string(check_case_id(c)).c_str(),
                 x.single ? "null" : trace_json_string(x.of).c_str(), trace_json_string(check_case_about(c)).c_str(),
                 trace_json_string(check_receiver_name(sc.receiver)).c_str());
    // A negative percent means none and is written as null.
    if (sc.percent >= 0)
        std::fprintf(out, "%d", sc.percent);
    else
        std::fputs("null", out);
    // An empty relay is written as null; the limit is always a number.
    std::fprintf(out, ",\"size\":%llu,\"late\":%s,\"relay\":%s,\"limit\":%s",
                 static_cast<unsigned long long>(c.size), c.late ? "true" : "false",
                 sc.relay.empty() ? "null" : trace_json_string(sc.relay).c_str(),
                 check_json_number(sc.limit_s).c_str());
    // The shrink counts exist only for a run of many cases, so a single case leaves them out.
    if (!x.single)
        std::fprintf(out, ",\"candidates\":%d,\"fails\":%d,\"runs\":%d,\"stepped_back\":%d,\"smallest\":%s",
                     x.candidates, x.fails, x.runs, x.stepped_back,
                     x.smallest.empty() ? "null" : trace_json_string(x.smallest).c_str());
    std::fprintf(out, ",\"rerun\":%s,\"by_hand\":", trace_json_string(x.rerun).c_str());
    check_json_words(out, x.by_hand);
    // The two braces close the minimal object and then the exploration object.
    std::fputs("}}", out);
}

}  // namespace


void check_print_table(std::FILE *out, const std::vector<check_result> &rs)
{
    // The name column starts at 4, the width of the "name" header, so the header never runs past
    // its column.
    std::size_t w = 4;
    for (const check_result &r : rs)
        w = std::max(w, r.name.size());
    int wi = static_cast<int>(w);
    // The ratio to the reference's goodput, only when it ran.
    bool compared = check_any_compared(rs);
    // The "  vs ref  " header is 10 characters, matching each row's ratio cell "%6s    " of 6 plus
    // 4; leaving one of them out when not compared keeps the columns aligned.
    std::fprintf(out, "%-*s  %-8s  %-7s  %7s  %10s  %13s  %s%15s  %s\n", wi, "name", "tier", "verdict", "points",
                 "seconds", "goodput", compared ? "  vs ref  " : "", "retransmissions", "reasons");
    for (const check_result &r : rs) {
        // The ratio stays empty when nothing was compared, so the %s in the row adds nothing.
        char row[256], ratio[32] = "";
        if (compared)
            std::snprintf(ratio, sizeof ratio, "%6s    ", check_ratio_text(check_goodput_ratio(r)).c_str());
        std::snprintf(row, sizeof row, "%-*s  %-8s  %-7s  %7s  %10.3f  %13s  %s%15lld", wi, r.name.c_str(),
                      check_tier_name(r.tier), check_verdict(r), check_points_of(r).c_str(), r.seconds,
                      check_goodput_text(r.goodput).c_str(), ratio, static_cast<long long>(r.retransmissions));
        std::string reasons = check_join_reasons(r);
        // When the reference failed its reasons are appended, with "; " as a separator only if
        // this result already had reasons of its own.
        if (r.compared && !r.ref_pass)
            reasons += std::string(reasons.empty() ? "" : "; ") + "the reference failed: " + r.ref_reasons;
        // The two spaces before the reasons are printed only when there are reasons, so a row with
        // none has no trailing spaces.
        std::fprintf(out, "%s%s%s\n", row, reasons.empty() ? "" : "  ", reasons.c_str());
    }
    std::fprintf(out, "%s\n", check_totals(rs).c_str());
    // Without a comparison the table ends at the totals line.
    if (!compared)
        return;
    std::fprintf(out, "against the reference: goodput %s of its, CPU per MB %s of its (geometric means)\n",
                 check_ratio_text(check_mean_goodput_ratio(rs)).c_str(),
                 check_ratio_text(check_mean_cpu_ratio(rs)).c_str());
    // The note is printed if any single result ran in virtual time, even when others did not.
    if (std::any_of(rs.begin(), rs.end(), [](const check_result &r) { return r.timebase == CHECK_VIRTUAL_TIME; }))
        std::fputs("  in virtual time: the protocol's own ratio, the same on every run whatever the machine's"
                   " load; no CPU is measured\n",
                   out);
}

void check_print_list(std::FILE *out, const check_plan &plan, const std::vector<int> &scenarios,
                      const std::vector<int> &blocks)
{
    // The width covers every scenario and block in the plan, not just the listed ones, so any
    // selection lines up at the same column; the indices given must lie within plan.scenarios and
    // plan.blocks.
    std::size_t w = 0;
    for (const check_scenario &sc : plan.scenarios)
        w = std::max(w, sc.name.size());
    for (const check_explore_block &b : plan.blocks)
        w = std::max(w, b.name.size());
    int wi = static_cast<int>(w);
    // The chosen scenarios are printed first and the blocks after them, each in the order of their
    // index list.
    for (int i : scenarios) {
        const check_scenario &sc = plan.scenarios[static_cast<std::size_t>(i)];
        std::fprintf(out, "%-*s  %-8s  %s\n", wi, sc.name.c_str(), check_tier_name(sc.tier), sc.what.c_str());
    }
    for (int i : blocks) {
        const check_explore_block &b = plan.blocks[static_cast<std::size_t>(i)];
        std::fprintf(out, "%-*s  %-8s  %s\n", wi, b.name.c_str(), check_tier_name(b.tier),
                     check_block_about(b).c_str());
    }
}

void check_write_json(std::FILE *out, const std::vector<std::string> &sender, const std::vector<std::string> &reference,
                      const std::vector<check_result> &rs, const check_exploration *x)
{
    // The version written is the DREL_VERSION macro as compiled in.
    std::fprintf(out, "{\"tool\":\"drel-check\",\"version\":\"%s\",\"sender\":", DREL_VERSION);
    check_json_words(out, sender);
    std::fputs(",\"reference\":", out);
    // With no reference command the value is null, not an empty array.
    if (reference.empty())
        std::fputs("null", out);
    else
        check_json_words(out, reference);
    std::fputs(",\"scenarios\":[", out);
    // Each scenario starts on a new line, and a comma goes before every one except the first.
    for (std::size_t i = 0; i < rs.size(); i++)
        std::fprintf(out, "%s\n%s", i ? "," : "", check_result_json(rs[i], CHECK_CODEC_REPORT).c_str());
    // Both ratios are null when there was no reference to compare with, as check_json_or_null
    // turns a negative mean into null.
    std::fprintf(out,
                 "\n],\"passed\":%d,\"failed\":%d,\"score\":%s,\"max_score\":%s,\"goodput_ratio\":%s,"
                 "\"cpu_ratio\":%s",
                 check_count(rs, true), check_count(rs, false), check_json_number(check_score(rs)).c_str(),
                 check_json_number(check_max_score(rs)).c_str(),
                 check_json_or_null(check_mean_goodput_ratio(rs)).c_str(),
                 check_json_or_null(check_mean_cpu_ratio(rs)).c_str());
    // The exploration members are added to the top-level object, before its closing brace.
    if (x)
        check_json_exploration(out, *x);
    std::fputs("}\n", out);
}

void check_write_junit(std::FILE *out, const std::vector<check_result> &rs)
{
    // The suite's time is the sum of the scenarios' seconds.
    double total = 0;
    for (const check_result &r : rs)
        total += r.seconds;
    std::fprintf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    // Failures are the failed results; errors is always written as 0.
    std::fprintf(out, "<testsuite name=\"drel-check\" tests=\"%zu\" failures=\"%d\" errors=\"0\" time=\"%.3f\">\n",
                 rs.size(), check_count(rs, false), total);
    // The points, as properties: JUnit has no field of its own for them.
    std::fprintf(out,
                 "  <properties>\n    <property name=\"score\" value=\"%s\"/>\n"
                 "    <property name=\"max_score\" value=\"%s\"/>\n  </properties>\n",
                 check_json_number(check_score(rs)).c_str(), check_json_number(check_max_score(rs)).c_str());
    for (const check_result &r : rs) {
        // The classname carries the tier, so a JUnit viewer groups the cases by tier.
        std::fprintf(out,
                     "  <testcase classname=\"drel-check.%s\" name=\"%s\" time=\"%.3f\">\n    <properties>\n"
                     "      <property name=\"score\" value=\"%s\"/>\n      <property name=\"max_score\" value=\"%s\"/>\n"
                     "    </properties>\n",
                     check_tier_name(r.tier), trace_xml_escape(r.name).c_str(), r.seconds,
                     check_json_number(r.points).c_str(), check_json_number(r.max_points).c_str());
        // A failure has the joined reasons as its message attribute and each reason on its own
        // line in the body, all XML-escaped.
        if (!r.pass) {
            std::string msg = trace_xml_escape(check_join_reasons(r));
            std::fprintf(out, "    <failure message=\"%s\">", msg.c_str());
            for (const std::string &s : check_reasons(r))
                std::fprintf(out, "%s\n", trace_xml_escape(s).c_str());
            std::fputs("</failure>\n", out);
        }
        std::fputs("  </testcase>\n", out);
    }
    std::fputs("</testsuite>\n", out);
}

namespace {

// The page's head, its title line and, with x, what the exploration found
// and its minimal case three ways.
void check_html_head(std::FILE *out, const std::vector<std::string> &sender, const std::vector<check_result> &rs,
                     const check_exploration *x)
{
    // The words are joined with single spaces and no shell quoting, only for display.
    std::string cmd;
    for (const std::string &w : sender)
        cmd += (cmd.empty() ? "" : " ") + w;

    // The pass and fail classes in the style sheet are the words check_verdict returns.
    std::fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
               "<title>drel-check</title>\n<style>\n"
               "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
               "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:.25em .6em;text-align:left}\n"
               "td.n{text-align:right}tr.fail td{background:#fde2e1}tr.pass td{background:#e3f6e3}\n"
               "section{margin-top:2em}section svg{max-width:100%;height:auto;border:1px solid #ddd}\n"
               ".fail h2{color:#a00}.pass h2{color:#070}\n"
               "</style>\n</head>\n<body>\n",
               out);
    std::fprintf(out, "<h1>drel-check: %s</h1>\n<p>Sender: <code>%s</code></p>\n", check_totals(rs).c_str(),
                 trace_xml_escape(cmd).c_str());
    // The exploration section appears only when x is given.
    if (x) {
        // What the exploration found, and its minimal case three ways.
        char *buf = nullptr;
        std::size_t size = 0;
        // The text of check_print_exploration is captured in memory and then escaped into a pre
        // element; buf and size are valid only after fclose, and if open_memstream fails the
        // section is left out.
        std::FILE *text = open_memstream(&buf, &size);
        if (text) {
            check_print_exploration(text, *x, rs);
            std::fclose(text);
            std::fprintf(out, "<section class=\"exploration\" id=\"exploration\">\n<h2>Exploration</h2>\n<pre>%s</pre>\n</section>\n",
                         trace_xml_escape(buf ? std::string(buf, size) : "").c_str());
        }
        std::free(buf);
    }
}

// The verdicts' table, in the order given.
void check_html_table(std::FILE *out, const std::vector<check_result> &rs, const std::vector<const check_result *> &order)
{
    // Whether to add the ratio line and column is decided over all of rs, not over the order
    // given.
    bool compared = check_any_compared(rs);
    if (compared)
        std::fprintf(out, "<p>Against the reference: goodput %s of its, CPU per MB %s of its (geometric means)</p>\n",
                     check_ratio_text(check_mean_goodput_ratio(rs)).c_str(),
                     check_ratio_text(check_mean_cpu_ratio(rs)).c_str());
    std::fprintf(out,
                 "<table id=\"verdicts\">\n<tr><th>name</th><th>tier</th><th>verdict</th><th>points</th>"
                 "<th>seconds</th><th>goodput</th>%s<th>retransmissions</th><th>reasons</th></tr>\n",
                 compared ? "<th>vs reference</th>" : "");
    // The rows follow order, while the means above are computed over rs.
    for (const check_result *r : order) {
        std::string ratio =
            compared ? "<td class=\"n\">" + check_ratio_text(check_goodput_ratio(*r)) + "</td>" : std::string();
        // The row's link points to "#scenario-" plus the escaped name, the same id that
        // check_html_sections gives each section, so the two must build it the same way.
        std::fprintf(out,
                     "<tr class=\"%s\" data-name=\"%s\"><td><a href=\"#scenario-%s\">%s</a></td><td>%s</td>"
                     "<td>%s</td><td class=\"n\">%s</td><td class=\"n\">%.3f</td><td class=\"n\">%s</td>%s"
                     "<td class=\"n\">%lld</td><td>%s</td></tr>\n",
                     check_verdict(*r), trace_xml_escape(r->name).c_str(), trace_xml_escape(r->name).c_str(),
                     trace_xml_escape(r->name).c_str(), check_tier_name(r->tier), check_verdict(*r),
                     check_points_of(*r).c_str(), r->seconds, check_goodput_text(r->goodput).c_str(), ratio.c_str(),
                     static_cast<long long>(r->retransmissions), trace_xml_escape(check_join_reasons(*r)).c_str());
    }
    std::fputs("</table>\n", out);
}

// A section per result, in the order given: its reasons, its figures, its diagram.
void check_html_sections(std::FILE *out, const std::vector<const check_result *> &order)
{
    for (const check_result *r : order) {
        // This id is the anchor that the verdicts table links to.
        std::fprintf(out, "<section class=\"%s\" id=\"scenario-%s\">\n<h2>%s: %s</h2>\n", check_verdict(*r),
                     trace_xml_escape(r->name).c_str(), trace_xml_escape(r->name).c_str(), check_verdict(*r));
        std::vector<std::string> reasons = check_reasons(*r);
        if (!reasons.empty()) {
            std::fputs("<ul>\n", out);
            for (const std::string &s : reasons)
                std::fprintf(out, "<li>%s</li>\n", trace_xml_escape(s).c_str());
            std::fputs("</ul>\n", out);
        }
        std::fprintf(out,
                     "<p>%lld datagrams read, %lld retransmissions, %lld unanswered, %lld acknowledgements "
                     "withheld or lost</p>\n",
                     static_cast<long long>(r->datagrams), static_cast<long long>(r->retransmissions),
                     static_cast<long long>(r->unanswered), static_cast<long long>(r->acks_lost));
        // The SVG is written as is, as markup, without escaping.
        if (r->svg.empty())
            std::fputs("<p>No diagram: the receiver left no trace to draw.</p>\n", out);
        else
            std::fputs(r->svg.c_str(), out);
        std::fputs("</section>\n", out);
    }
}

}  // namespace

void check_write_html(std::FILE *out, const std::vector<std::string> &sender, const std::vector<check_result> &rs,
                      const check_exploration *x)
{
    // Failures first, each group in list order.
    std::vector<const check_result *> order;
    for (const check_result &r : rs)
        if (!r.pass)
            order.push_back(&r);
    for (const check_result &r : rs)
        if (r.pass)
            order.push_back(&r);
    // The head, the table and the sections are written in page order, and the table and sections
    // share the same failures-first order.
    check_html_head(out, sender, rs, x);
    check_html_table(out, rs, order);
    check_html_sections(out, order);
    std::fputs("</body>\n</html>\n", out);
}

void check_print_exploration(std::FILE *out, const check_exploration &x, const std::vector<check_result> &rs)
{
    const check_explore_options &o = x.asked;
    // The summary line is printed only for a run of many cases. At most 10 failed names are shown:
    // with 12, the first 10 are followed by ", ...)", and with none no parentheses are printed.
    if (!x.single) {
        std::fprintf(out, "explored %llu of %llu cases of seed %llu, from %llu%s%s: %zu failed",
                     static_cast<unsigned long long>(x.drawn), static_cast<unsigned long long>(o.count),
                     static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.from),
                     o.all ? ", hard kinds included" : "", x.out_of_time ? " (out of time)" : "", x.failed.size());
        for (std::size_t i = 0; i < x.failed.size() && i < 10; i++)
            std::fprintf(out, "%s%s", i ? ", " : " (", x.failed[i].c_str());
        std::fprintf(out, "%s\n", x.failed.empty() ? "" : x.failed.size() > 10 ? ", ...)" : ")");
    }
    if (!x.have_minimal)
        return;
    // A single case takes the first result; otherwise the result named after the shrunk case plus
    // "-minimal". If none is found, r stays null.
    const check_result *r = nullptr;
    for (const check_result &c : rs)
        if (!r && (x.single || c.name == x.of + "-minimal"))
            r = &c;
    // When no result was found (r is null), the case is reported as failed.
    if (x.single)
        std::fprintf(out, "case %s: %s\n", check_case_id(x.minimal).c_str(), r && r->pass ? "passed" : "failed");
    else if (o.timebase == CHECK_VIRTUAL_TIME)
        // A run in virtual time repeats exactly: the reruns show it does.
        std::fprintf(out, "minimal case, shrunk from %s in %d candidates of %d %s each in virtual time: %s %d of %d runs%s\n",
                     x.of.c_str(), x.candidates, o.shrink_runs, o.shrink_runs == 1 ? "run" : "runs",
                     x.fails == x.runs ? "fails on every run," : "fails", x.fails, x.runs,
                     x.same ? ", the same result to the last figure each time"
                            : ", not the same each time: a program reads something outside the virtual clock");
    else
        std::fprintf(out, "minimal case, shrunk from %s in %d candidates of %d runs each: fails %d of %d runs\n",
                     x.of.c_str(), x.candidates, o.shrink_runs, x.fails, x.runs);
    std::fprintf(out, "  %s\n", check_case_about(x.minimal).c_str());
    // Reasons are printed only when the minimal case's result was found and failed.
    if (r && !r->pass)
        std::fprintf(out, "  reasons: %s\n", check_join_reasons(*r).c_str());
    std::fprintf(out, "  run it again: %s\n", x.rerun.c_str());
    // A late case adds a note that the receiver starts only after the sender's first datagram.
    std::fprintf(out, "  by hand, in an empty directory with a file of %llu bytes named file%s:\n",
                 static_cast<unsigned long long>(x.minimal.size),
                 x.minimal.late ? ", the receiver once the sender has sent its first datagram" : "");
    for (const std::string &line : x.by_hand)
        std::fprintf(out, "    %s\n", line.c_str());
    // The replay line is printed only when there is a replay command.
    if (!x.replay.empty())
        std::fprintf(out, "  its sender alone, on what it received and when (e.g. under a debugger):\n    %s\n",
                     x.replay.c_str());
    // This note appears only for a run of many cases that stepped back from the smaller candidate,
    // using "candidate" and "its" for one and "candidates" and "their" for more.
    if (!x.single && x.stepped_back > 0)
        std::fprintf(out, "  stepped back %d %s from the smaller %s, kept while shrinking: none of %s %d reruns failed\n",
                     x.stepped_back, x.stepped_back == 1 ? "candidate" : "candidates", x.smallest.c_str(),
                     x.stepped_back == 1 ? "its" : "their", x.runs);
}
