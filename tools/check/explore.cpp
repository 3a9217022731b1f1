// SPDX-License-Identifier: MIT
// drel-check: an exploration: its cases run side by side, the first that
// fails shrunk to a minimal case, and that one run again to tell how often
// it fails and how to run it by hand.
#include "check_explore.h"
#include "check_grading.h"
#include "check_text.h"

#include <algorithm>
#include <set>

#include "tool.h"

namespace {

// Cases whose jobs are made at once.
constexpr std::size_t CHECK_BATCH = 512;

// name-1 ... name-n.
std::vector<std::string> check_numbered(const std::string &name, std::size_t n)
{
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= n; i++)
        names.push_back(name + "-" + std::to_string(i));
    return names;
}

// Runs cases side by side under their names; their files stay in keep when
// it is not "". Their results in order; a case not started keeps
// CHECK_SETUP_NOT_RUN.
std::vector<check_result> check_run_all(const std::vector<check_case> &cs, const std::vector<std::string> &names,
                                        const check_job &base, const std::string &run, const std::string &keep,
                                        const check_jobs_options &jo)
{
    std::vector<check_scenario> scs;
    for (std::size_t i = 0; i < cs.size(); i++)
        scs.push_back(check_case_scenario(cs[i], names[i]));
    std::vector<check_job> jobs;
    std::vector<check_result> rs;
    for (std::size_t i = 0; i < cs.size(); i++) {
        jobs.push_back(check_case_job(base, scs[i], cs[i], keep.empty() ? run : keep, !keep.empty()));
        rs.push_back(check_not_run(scs[i]));
    }
    check_run_jobs(&jobs, &rs, run, jo);
    return rs;
}

bool check_failed(const check_result &r)
{
    return r.setup == CHECK_SETUP_OK && !r.pass;
}

// Two runs of one case alike in everything a result tells but its name.
bool check_same_run(check_result a, check_result b)
{
    a.name = b.name = "";
    return check_result_json(a, CHECK_CODEC_JOB) == check_result_json(b, CHECK_CODEC_JOB);
}

// The command lines that run case c by hand on ports 9000 to 9003 of this
// machine, in the directory they run in: the receiver, the relay when there
// is one, and the sender.
std::vector<std::string> check_case_by_hand(const check_case &c, const check_job &base)
{
    check_scenario sc = check_case_scenario(c, "case");
    check_job j = check_case_job(base, sc, c, "", false);
    j.dir = "";
    j.ports = check_ports{9000, 9003, 9001, 9002};
    return check_by_hand(check_describe(j));
}

// The command that runs the sender of case c alone, kept in dir, against
// what it received there and when: the clock stands still while it is
// stopped under a debugger.
std::string check_case_replay(const check_case &c, const check_job &base, const std::string &dir)
{
    check_scenario sc = check_case_scenario(c, "case");
    check_job j = check_case_job(base, sc, c, "", true);
    j.dir = dir;
    j.ports = check_fixed_ports();
    check_case_desc d = check_describe(j);
    return "drel-vtime -o " + check_shell_word(dir + "/replay") + " --watchdog 0 --replay " +
           check_shell_word(dir + "/sender.inputs") + " -- " + check_shell_line(d.sender.argv);
}

}  // namespace

check_job check_case_job(const check_job &base, const check_scenario &sc, const check_case &c,
                         const std::string &dir, bool keep)
{
    check_job j = base;
    j.sc = &sc;
    j.dir = dir + "/" + sc.name;
    j.keep = keep;
    // The file from the case's seed; the relay and the receiver's clock
    // from its variant too.
    j.file_seed = c.seed;
    j.relay_seed = c.seed + c.variant;
    j.clock = check_clock_of(c.seed + c.variant);
    return j;
}

void check_describe_case(check_result *r, const check_case &c, const check_explore_options &o)
{
    r->case_id = check_case_id(c);
    r->what = check_case_about(c);
    r->max_points = 1;
    r->points = r->pass ? 1 : 0;
    r->rerun = "drel-check --case " + check_case_id(c) + check_rerun_tail(o.time_scale, o.timebase, o.sender);
}

std::vector<check_case> check_explore_cases(const check_explore_options &o)
{
    std::vector<check_case> cases;
    for (std::uint64_t i = 0; i < o.count; i++)
        cases.push_back(check_draw_case(check_case_seed(o.seed, o.from + i, o.all)));
    return cases;
}

namespace {

// Runs every case, a batch at a time (the jobs of a large exploration are
// not all made before the first one starts), until the time is up or the
// run is interrupted: a case not started keeps CHECK_SETUP_NOT_RUN.
std::vector<check_result> check_run_cases(const std::vector<check_case> &cases, const check_explore_options &o,
                                          const check_job &base, const std::string &run, const std::string &keep,
                                          const check_jobs_options &jo)
{
    check_jobs_options first = jo;
    if (o.time_s > 0)
        first.stop_starting_us = tool_clock_us() + static_cast<std::int64_t>(o.time_s * 1e6);
    std::vector<check_result> rs;
    for (std::size_t from = 0; from < cases.size(); from += CHECK_BATCH) {
        bool late = first.stop_starting_us != 0 && tool_clock_us() >= first.stop_starting_us;
        if (late || check_interrupted()) {
            rs.resize(cases.size(), check_not_run(check_scenario()));
            break;
        }
        std::size_t to = std::min(cases.size(), from + CHECK_BATCH);
        std::vector<check_case> batch(cases.begin() + static_cast<std::ptrdiff_t>(from),
                                      cases.begin() + static_cast<std::ptrdiff_t>(to));
        std::vector<std::string> names;
        for (std::size_t i = from; i < to; i++)
            names.push_back("case-" + std::to_string(o.from + i));
        std::vector<check_result> done = check_run_all(batch, names, base, run, keep, first);
        rs.insert(rs.end(), done.begin(), done.end());
    }
    return rs;
}

// The cases that ran, in their order, described, into *results and *x;
// the index of the first that failed, -1 for none.
int check_take_runs(const std::vector<check_case> &cases, const check_explore_options &o, std::vector<check_result> *rs,
                    std::vector<check_result> *results, check_exploration *x)
{
    results->clear();
    int first_failed = -1;
    for (std::size_t i = 0; i < cases.size(); i++) {
        check_result &r = (*rs)[i];
        if (r.setup == CHECK_SETUP_NOT_RUN) {
            x->out_of_time = !check_interrupted();
            continue;
        }
        check_describe_case(&r, cases[i], o);
        x->drawn++;
        if (check_failed(r)) {
            x->failed.push_back(r.name);
            if (first_failed < 0)
                first_failed = static_cast<int>(i);
        }
        results->push_back(r);
    }
    return first_failed;
}

// Shrinks the case that failed in run failed, named name, and tells its
// minimal case first in *results and in *x.
void check_shrink_failure(const check_case &c, const check_result &failed, const check_explore_options &o,
                          const check_job &base, const std::string &run, const std::string &keep,
                          const check_jobs_options &jo, std::vector<check_result> *results, check_exploration *x)
{
    const std::string name = failed.name;
    // The run that failed of each case kept, and the reruns of the last tried.
    std::vector<check_result> kept_failed = {failed};
    std::vector<check_result> reruns;
    check_shrink_runs runs;
    runs.any_fails = [&](const std::vector<check_case> &cands) {
        std::vector<check_result> done = check_run_all(
            cands, check_numbered("shrink-" + std::to_string(++x->candidates), cands.size()), base, run, "", jo);
        x->shrink_runs += o.shrink_runs;
        auto failing = std::find_if(done.begin(), done.end(), check_failed);
        if (failing == done.end())
            return -1;
        kept_failed.push_back(*failing);
        return static_cast<int>(failing - done.begin());
    };
    // How often the minimal case fails, and its traces when they are kept.
    std::size_t n = static_cast<std::size_t>(o.rate_runs);
    runs.fails_again = [&](const check_case &k) {
        reruns = check_run_all(std::vector<check_case>(n, k), check_numbered(name + "-minimal", n), base, run, keep,
                               jo);
        return std::any_of(reruns.begin(), reruns.end(), check_failed);
    };
    runs.stop = [] { return check_interrupted(); };
    check_shrinking sh = check_shrink(c, o.shrink_runs, runs);
    if (sh.stopped)
        return;
    const check_case &best = sh.kept[sh.told];
    x->stepped_back = static_cast<int>(sh.kept.size() - 1 - sh.told);
    if (x->stepped_back > 0)
        x->smallest = check_case_id(sh.kept.back());
    x->runs = o.rate_runs;
    for (const check_result &r : reruns)
        x->fails += check_failed(r) ? 1 : 0;
    x->same = !reruns.empty() && std::all_of(reruns.begin(), reruns.end(), [&](const check_result &r) {
        return check_same_run(r, reruns.front());
    });
    auto failing = std::find_if(reruns.begin(), reruns.end(), check_failed);
    check_result minimal = failing != reruns.end() ? *failing : kept_failed[sh.told];
    minimal.name = name + "-minimal";
    check_describe_case(&minimal, best, o);
    minimal.max_points = 0;  // the failure of a case counted already
    x->have_minimal = true;
    x->of = name;
    x->minimal = best;
    x->rerun = minimal.rerun;
    x->by_hand = check_case_by_hand(best, base);
    if (base.timebase == CHECK_VIRTUAL_TIME && !keep.empty())
        x->replay = check_case_replay(best, base, keep + "/" + name + "-minimal-1");
    results->insert(results->begin(), minimal);
}

}  // namespace

void check_explore(const std::vector<check_case> &cases, const check_explore_options &o, const check_job &base,
                   const std::string &run, const std::string &keep, const check_jobs_options &jo,
                   std::vector<check_result> *results, check_exploration *x)
{
    *x = check_exploration();
    x->asked = o;
    std::vector<check_result> rs = check_run_cases(cases, o, base, run, keep, jo);
    int first_failed = check_take_runs(cases, o, &rs, results, x);
    if (first_failed < 0 || o.shrink_runs <= 0 || check_interrupted())
        return;
    std::size_t at = static_cast<std::size_t>(first_failed);
    check_shrink_failure(cases[at], rs[at], o, base, run, keep, jo, results, x);
}

void check_run_one_case(const check_case &c, const check_explore_options &o, const check_job &base,
                    const std::string &run, const std::string &keep, const check_jobs_options &jo,
                    std::vector<check_result> *results, check_exploration *x)
{
    *x = check_exploration();
    x->single = true;
    x->asked = o;
    *results = check_run_all({c}, {"case-" + check_case_id(c)}, base, run, keep, jo);
    if ((*results)[0].setup == CHECK_SETUP_NOT_RUN)
        return;
    check_describe_case(&(*results)[0], c, o);
    x->drawn = 1;
    if (check_failed((*results)[0]))
        x->failed.push_back((*results)[0].name);
    x->have_minimal = true;
    x->minimal = c;
    x->rerun = (*results)[0].rerun;
    x->by_hand = check_case_by_hand(c, base);
    if (base.timebase == CHECK_VIRTUAL_TIME && !keep.empty())
        x->replay = check_case_replay(c, base, keep + "/case-" + check_case_id(c));
}
