// SPDX-License-Identifier: MIT
// drel-check: points, the command that runs a scenario again, explore
// blocks graded over their cases, the comparison with a reference, and
// Gradescope's results.json.
#include "check_grading.h"
#include "check_text.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "trace.h"

namespace {

// The end of a command that runs something of this grading again.
std::string check_grading_tail(const check_grading &g, check_timebase timebase)
{
    return check_rerun_tail(g.time_scale, timebase, g.sender ? *g.sender : std::vector<std::string>());
}


}  // namespace

void check_grade(const check_scenario &sc, const check_grading &g, check_result *r)
{
    r->max_points = sc.points;
    r->points = r->pass ? sc.points : 0;
    r->group = sc.group;
    r->visibility = sc.visibility;
    r->what = sc.what;
    r->size = sc.size;  // also when it never ran
    // The same scenario of the same table under the same seeds: the file's
    // bytes follow from its place in the table, which --only keeps.
    std::string name;
    for (char c : sc.name) {
        if (c == '.')
            name += '\\';
        name += c;
    }
    std::string cmd = "drel-check";
    if (g.scenarios)
        cmd += " --scenarios " + check_shell_word(g.scenarios);
    if (sc.tier == CHECK_HARD)
        cmd += " --all";
    cmd += " --only " + check_shell_word("^" + name + "$");
    if (g.seed != 1)
        cmd += " --seed " + std::to_string(g.seed);
    r->rerun = cmd + check_grading_tail(g, g.timebase);
}

double check_score(const std::vector<check_result> &rs)
{
    double sum = 0;
    for (const check_result &r : rs)
        sum += r.points;
    return sum;
}

double check_max_score(const std::vector<check_result> &rs)
{
    double sum = 0;
    for (const check_result &r : rs)
        sum += r.max_points;
    return sum;
}

void check_compare(const check_result &reference, check_result *r)
{
    r->compared = true;
    r->ref_pass = reference.pass && reference.setup == CHECK_SETUP_OK;
    r->ref_goodput = reference.goodput;
    r->ref_cpu_s = reference.cpu_s;
    r->ref_reasons = r->ref_pass ? "" : check_join_reasons(reference);
}



namespace {

// The geometric mean of the values above 0 that value gives; -1 for none.
double check_geometric_mean(const std::vector<check_result> &rs, double (*value)(const check_result &))
{
    double logs = 0;
    int n = 0;
    for (const check_result &r : rs) {
        double v = value(r);
        if (v > 0) {
            logs += std::log(v);
            n++;
        }
    }
    return n == 0 ? -1 : std::exp(logs / n);
}

// The sender's CPU per megabyte over the reference's, where both passed
// and both took some.
double check_cpu_ratio(const check_result &r)
{
    double mine = check_cpu_per_mb(r.cpu_s, r.size), ref = check_cpu_per_mb(r.ref_cpu_s, r.size);
    return check_goodput_ratio(r) < 0 || mine <= 0 || ref <= 0 ? -1 : mine / ref;
}

}  // namespace

double check_mean_goodput_ratio(const std::vector<check_result> &rs)
{
    return check_geometric_mean(rs, check_goodput_ratio);
}

double check_mean_cpu_ratio(const std::vector<check_result> &rs)
{
    return check_geometric_mean(rs, check_cpu_ratio);
}




check_timebase check_block_timebase(const check_explore_block &b, const check_grading &g)
{
    return g.timebase_given ? g.timebase : b.timebase;
}

std::string check_rerun_tail(double time_scale, check_timebase timebase, const std::vector<std::string> &sender)
{
    std::string tail;
    switch (timebase) {
    case CHECK_REAL_TIME: break;
    case CHECK_VIRTUAL_TIME: tail += " --clock virtual"; break;
    }
    if (time_scale != 1) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", time_scale);
        tail.append(" --time-scale ").append(text);
    }
    tail += " --";
    for (const std::string &w : sender)
        tail.append(" ").append(check_shell_word(w));
    return tail;
}

namespace {

// What Gradescope shows under a test: the verdict and points, what it
// checks, the reasons, the figures and the command that runs it again.
std::string check_test_output(const check_result &r)
{
    std::string out = std::string(r.pass ? "passed" : "failed") + ": " + check_points_text(r.points) + " of " +
                      check_points_text(r.max_points) + " points\n";
    if (!r.what.empty())
        out += r.what + "\n";
    if (!r.pass)
        out += "reasons: " + check_join_reasons(r) + "\n";
    if (r.setup_error.empty()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%.3f s, goodput %s, %lld datagrams read, %lld retransmissions, %lld unanswered, "
                      "%lld acknowledgements withheld or lost\n",
                      r.seconds, check_goodput_text(r.goodput).c_str(), static_cast<long long>(r.datagrams),
                      static_cast<long long>(r.retransmissions), static_cast<long long>(r.unanswered),
                      static_cast<long long>(r.acks_lost));
        out += text;
    }
    if (r.compared) {
        if (!r.ref_pass)
            out += "the reference failed here: " + r.ref_reasons + "\n";
        else
            out += "against the reference: goodput " + check_ratio_text(check_goodput_ratio(r)) + " of its (" +
                   check_goodput_text(r.goodput) + " against " + check_goodput_text(r.ref_goodput) + "), CPU " +
                   check_cpu_text(r.cpu_s, r.size) + " against " + check_cpu_text(r.ref_cpu_s, r.size) + "\n";
    }
    out += "run it again: " + r.rerun + "\n";
    return out;
}

}  // namespace

void check_write_gradescope(std::FILE *out, const check_plan &plan, const std::vector<std::string> &sender,
                            const std::vector<std::string> &reference, const std::vector<check_result> &rs,
                            double seconds)
{
    // The tests: the scenarios and the explore blocks, not the blocks' cases.
    std::size_t passed = 0, tests = 0;
    for (const check_result &r : rs)
        if (r.block.empty()) {
            tests++;
            passed += r.pass ? 1 : 0;
        }
    const std::string cmd = check_shell_line(sender);
    char head[256];
    std::snprintf(head, sizeof head, "drel-check %s: %zu of %zu tests passed, %s of %s points.\n", DREL_VERSION,
                  passed, tests, check_points_text(check_score(rs)).c_str(),
                  check_points_text(check_max_score(rs)).c_str());
    std::string output = head;
    output += "Scenarios: " + (plan.source == "built-in" ? std::string("the built-in table") : plan.source) + "\n";
    output += "Sender: " + cmd + "\n";
    // With the reference, the leaderboard: goodput and CPU against it, the
    // geometric means over the scenarios where both passed.
    std::string board;
    if (!reference.empty()) {
        const std::string ref = check_shell_line(reference);
        double g = check_mean_goodput_ratio(rs), c = check_mean_cpu_ratio(rs);
        output += "Reference: " + ref + "\nAgainst it: goodput " + check_ratio_text(g) + " of its, CPU per MB " +
                  check_ratio_text(c) + " of its (geometric means over the scenarios both passed)\n";
        // A mean there is none of has no place on it: 0 would rank first.
        std::string entries;
        if (g >= 0)
            entries = "{\"name\":\"goodput vs reference\",\"value\":" + check_json_number(g) + ",\"order\":\"desc\"}";
        if (c >= 0)
            entries += std::string(entries.empty() ? "" : ",") + "{\"name\":\"CPU per MB vs reference\",\"value\":" +
                       check_json_number(c) + ",\"order\":\"asc\"}";
        board = ",\"leaderboard\":[" + entries + "]";
    }
    std::fprintf(out, "{\"score\":%s,\"execution_time\":%.0f,\"output\":%s,\"visibility\":\"%s\"%s,\"tests\":[",
                 check_json_number(check_score(rs)).c_str(), std::ceil(seconds), trace_json_string(output).c_str(),
                 check_visibility_name(plan.visibility), board.c_str());
    // A test per scenario and per explore block; a block's cases are in its
    // test's output.
    std::size_t number = 0;
    for (const check_result &r : rs) {
        if (!r.block.empty())
            continue;
        std::string text = check_test_output(r);
        for (const check_result &c : rs)
            if (c.block == r.name && !c.pass)
                text.append(c.name).append(": ").append(check_join_reasons(c)).append("\n  again: ").append(c.rerun).append("\n");
        std::size_t i = number++;
        std::fprintf(out, "%s\n{\"name\":%s,\"number\":\"%zu\",\"score\":%s,\"max_score\":%s,\"status\":\"%s\","
                     "\"output\":%s,\"tags\":[\"%s\"",
                     i ? "," : "", trace_json_string(r.name).c_str(), i + 1, check_json_number(r.points).c_str(),
                     check_json_number(r.max_points).c_str(), r.pass ? "passed" : "failed",
                     trace_json_string(text).c_str(), check_tier_name(r.tier));
        if (!r.group.empty())
            std::fprintf(out, ",%s", trace_json_string(r.group).c_str());
        std::fprintf(out, "],\"visibility\":\"%s\"}", check_visibility_name(r.visibility));
    }
    std::fputs("\n]}\n", out);
}

check_explore_options check_block_exploration(const check_explore_block &b, const check_grading &g)
{
    check_explore_options o;
    o.seed = b.seed;
    o.count = b.cases;
    o.all = b.tier == CHECK_HARD;
    o.shrink_runs = 0;  // graded, not debugged: --explore does that
    o.timebase = check_block_timebase(b, g);
    if (g.sender)
        o.sender = *g.sender;
    o.time_scale = g.time_scale;
    return o;
}

std::string check_block_about(const check_explore_block &b)
{
    std::string about = std::to_string(b.cases) + (b.cases == 1 ? " case" : " cases") + " from seed " +
                        std::to_string(b.seed) + (b.tier == CHECK_HARD ? " (the hard kinds too)" : "") +
                        (b.all_or_nothing ? ", all or nothing" : ", the fraction passed");
    return b.what.empty() ? about : about + ": " + b.what;
}

check_result check_grade_block(const check_explore_block &b, const check_grading &g, std::vector<check_result> *cases)
{
    check_result block;
    block.name = b.name;
    block.tier = b.tier;
    block.group = b.group;
    block.visibility = b.visibility;
    block.what = check_block_about(b);
    block.max_points = b.points;
    std::size_t passed = 0;
    std::vector<std::string> failed;
    for (check_result &r : *cases) {
        r.block = b.name;
        r.points = r.max_points = 0;  // the block's points count them
        r.group = b.group;
        r.visibility = b.visibility;
        if (r.pass)
            passed++;
        else
            failed.push_back(r.name);
        block.seconds += r.seconds;
        block.datagrams += r.datagrams;
        block.retransmissions += r.retransmissions;
        block.unanswered += r.unanswered;
        block.acks_lost += r.acks_lost;
    }
    block.pass = passed == cases->size();
    if (b.all_or_nothing)
        block.points = block.pass ? b.points : 0;
    else
        block.points = cases->empty() ? 0 : b.points * static_cast<double>(passed) / static_cast<double>(cases->size());
    // Which failed, by name: each one's reasons are its own row's.
    if (!block.pass) {
        std::string reason = std::to_string(failed.size()) + " of " + std::to_string(cases->size()) + " cases failed:";
        constexpr std::size_t shown = 10;
        for (std::size_t i = 0; i < failed.size() && i < shown; i++)
            reason.append(i ? ", " : " ").append(failed[i]);
        if (failed.size() > shown)
            reason.append(" and ").append(std::to_string(failed.size() - shown)).append(" more");
        block.reasons.push_back({CHECK_RULE_CASES, reason});
    }
    // The same cases, shrunk to a minimal one if one fails.
    std::string cmd = "drel-check --explore " + std::to_string(b.cases) + " --seed " + std::to_string(b.seed);
    if (b.tier == CHECK_HARD)
        cmd += " --all";
    block.rerun = cmd + check_grading_tail(g, check_block_timebase(b, g));
    return block;
}
