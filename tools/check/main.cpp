// SPDX-License-Identifier: MIT
// drel-check: the command line, what it runs, the outputs.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "check_batch.h"
#include "check_explore.h"
#include "check_files.h"
#include "check_grading.h"
#include "check_jobs.h"
#include "check_json.h"
#include "check_plan.h"
#include "check_report.h"
#include "check_summary.h"
#include "check_text.h"
#include "tool.h"
#include "vtime_run.h"

namespace {

// The sender runs in its scenario's directory: a command given by a
// relative path is found from here all the same.
void check_resolve_command(std::vector<std::string> *words)
{
    std::string &first = (*words)[0];
    if (first.find('/') != std::string::npos && first[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd)
            first = std::string(cwd) + "/" + first;
        std::free(cwd);
    }
}

const char check_help[] =
    "usage: drel-check [options] -- SENDER_COMMAND...\n"
    "       drel-check --summarize [--csv FILE] [--html FILE] [-q] RESULT.json...\n"
    "       drel-check --merge [--json FILE] [--junit FILE] [--html FILE] [-q] RESULT.json...\n"
    "\n"
    "Runs a drel sender against the receivers (quelmo, brisko, olvek), directly and\n"
    "through drel-relay, one scenario at a time per job, and judges each run from\n"
    "the receiver's trace, the relay's trace, outputFile and the sender's exit.\n"
    "In the command's words, {host} is replaced by the address to send to, {port}\n"
    "by the port to send to, {lport} by the local port to send from (the receiver\n"
    "answers only it) and {file} by the file to send, e.g.\n"
    "  drel-check -- drel-send -q {host} {port} {lport} {file}\n"
    "\n"
    "A scenario passes when outputFile equals the file, the sender exits 0 after the\n"
    "receiver acknowledged its FIN and within the scenario's time limit, no RST was\n"
    "sent, and no data segment lay above the highest right edge (seq + win) of the\n"
    "acknowledgements sent before it.\n"
    "\n"
    "options:\n"
    "  --all            run both tiers, required and hard (default: required only)\n"
    "  --list           print every scenario with its tier and what it checks, and exit\n"
    "  --scenarios FILE\n"
    "                   run the scenarios of FILE (TOML) in place of the built-in table\n"
    "  --print-scenarios\n"
    "                   print the table in use, in the format of FILE, and exit\n"
    "  --only REGEX     only the scenarios whose name matches REGEX (POSIX extended)\n"
    "  --explore N      in place of the scenarios, run N cases drawn at random from\n"
    "                   --seed (with the hard kinds under --all), 1 to 100000; shrink\n"
    "                   the first that fails to a minimal case, and print how to rerun it\n"
    "  --explore-from K the first case's index, 0 to 2^63 (default 0): shards of one\n"
    "                   exploration are runs from K on\n"
    "  --explore-time S start no case after S seconds, 1 to 604800\n"
    "  --shrink-runs R  run each candidate of a shrinking up to R times side by side\n"
    "                   and keep it when one run fails, 0 to 64 (default 4; 0: do not\n"
    "                   shrink)\n"
    "  --case ID        run the one case ID names, as a report printed it\n"
    "  --clock real|virtual\n"
    "                   the clock the programs go by (default: the scenario file's,\n"
    "                   else real). virtual: the receiver, the relay and the unmodified\n"
    "                   sender run under libdrel-vtime on one simulated clock that jumps\n"
    "                   to the next event whenever all of them wait, on ports 9000 to\n"
    "                   9003 of a network of their own: the same case gives the same\n"
    "                   datagrams at the same times at any load, a stall is said at\n"
    "                   once, and a time limit is virtual seconds. A sender that cannot\n"
    "                   run so (static, Go, a raw system call) is a set-up failure\n"
    "  --watchdog S     in virtual time: wall seconds a program may compute without a\n"
    "                   call on the clock or the network before it is refused, 0 to\n"
    "                   86400 (default 30; 0: never, e.g. under a debugger)\n"
    "  -j, --jobs N     run N scenarios side by side, 1 to 64 (default: the cores it\n"
    "                   may run on)\n"
    "  --json FILE      write the verdicts and figures as one JSON object to FILE\n"
    "  --junit FILE     write the verdicts as JUnit XML to FILE\n"
    "  --html FILE      write one self-contained page to FILE: the verdicts, failures\n"
    "                   first, and each scenario's time-sequence diagram\n"
    "  --gradescope FILE\n"
    "                   write Gradescope's results.json to FILE: a test per scenario\n"
    "                   with its points, reasons, figures and the command to rerun it\n"
    "  --reference CMD  run CMD on each scenario too, beside the sender, and give the\n"
    "                   sender's goodput as a ratio of CMD's, and the CPU time per MB\n"
    "                   of both; CMD is split at blanks and has the placeholders;\n"
    "                   drel-send alone is this installation's drel-send -q\n"
    "  --keep DIR       keep each scenario's files in DIR/NAME/ (default: removed;\n"
    "                   the reference's in DIR/NAME.ref/); in virtual time also\n"
    "                   sender.inputs, what the sender received and when, to run it\n"
    "                   alone again (drel-vtime --replay)\n"
    "  -q, --quiet      no table on standard output\n"
    "  --seed N         base of the relays' seeds and of brisko's and olvek's clocks,\n"
    "                   0 to 2^64-1 (default 1)\n"
    "  --time-scale X   multiply every time limit by X, 0.01 to 1000 (default 1)\n"
    "  -h, --help       print this text and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "  --summarize      read the --json results of many senders, RESULT.json...,\n"
    "                   and print one table over them: each sender's score and\n"
    "                   failures, each scenario's failures and most common reason\n"
    "  --csv FILE       with --summarize: that table as CSV, to FILE (--html FILE:\n"
    "                   as a page)\n"
    "  --merge          read the --json results of one sender, RESULT.json..., and\n"
    "                   report them as one run: the shards of an exploration\n"
    "                   (--explore-from) one exploration again\n"
    "\n"
    "A FILE of - is standard output, written after the table.\n"
    "\n"
    "Output: one row per scenario, name, tier, verdict, points earned of its points,\n"
    "seconds, goodput, with --reference its ratio to the reference's, retransmissions\n"
    "and the reasons of a failure, then the counts and the points; a progress line\n"
    "while it runs, on a terminal only.\n"
    "\n"
    "exit status: 0 every scenario passed; 1 one failed, or an output file cannot be\n"
    "written; 2 a scenario could not be set up (a program not found, no free port,\n"
    "the sender cannot be run), said on standard error; 64 bad command line or\n"
    "scenario file (each mistake said with its file and line); 130 interrupted\n";

enum {
    CHECK_OPT_ALL = 0x100,
    CHECK_OPT_LIST,
    CHECK_OPT_ONLY,
    CHECK_OPT_JSON,
    CHECK_OPT_JUNIT,
    CHECK_OPT_HTML,
    CHECK_OPT_KEEP,
    CHECK_OPT_SEED,
    CHECK_OPT_SCALE,
    CHECK_OPT_SCENARIOS,
    CHECK_OPT_PRINT_SCENARIOS,
    CHECK_OPT_GRADESCOPE,
    CHECK_OPT_REFERENCE,
    CHECK_OPT_SUMMARIZE,
    CHECK_OPT_MERGE,
    CHECK_OPT_CSV,
    CHECK_OPT_EXPLORE,
    CHECK_OPT_EXPLORE_FROM,
    CHECK_OPT_EXPLORE_TIME,
    CHECK_OPT_SHRINK_RUNS,
    CHECK_OPT_CASE,
    CHECK_OPT_CLOCK,
    CHECK_OPT_WATCHDOG
};

const option check_longopts[] = {
    {"all", no_argument, nullptr, CHECK_OPT_ALL},
    {"list", no_argument, nullptr, CHECK_OPT_LIST},
    {"only", required_argument, nullptr, CHECK_OPT_ONLY},
    {"jobs", required_argument, nullptr, 'j'},
    {"json", required_argument, nullptr, CHECK_OPT_JSON},
    {"junit", required_argument, nullptr, CHECK_OPT_JUNIT},
    {"html", required_argument, nullptr, CHECK_OPT_HTML},
    {"gradescope", required_argument, nullptr, CHECK_OPT_GRADESCOPE},
    {"reference", required_argument, nullptr, CHECK_OPT_REFERENCE},
    {"summarize", no_argument, nullptr, CHECK_OPT_SUMMARIZE},
    {"merge", no_argument, nullptr, CHECK_OPT_MERGE},
    {"csv", required_argument, nullptr, CHECK_OPT_CSV},
    {"keep", required_argument, nullptr, CHECK_OPT_KEEP},
    {"quiet", no_argument, nullptr, 'q'},
    {"seed", required_argument, nullptr, CHECK_OPT_SEED},
    {"time-scale", required_argument, nullptr, CHECK_OPT_SCALE},
    {"scenarios", required_argument, nullptr, CHECK_OPT_SCENARIOS},
    {"print-scenarios", no_argument, nullptr, CHECK_OPT_PRINT_SCENARIOS},
    {"explore", required_argument, nullptr, CHECK_OPT_EXPLORE},
    {"explore-from", required_argument, nullptr, CHECK_OPT_EXPLORE_FROM},
    {"explore-time", required_argument, nullptr, CHECK_OPT_EXPLORE_TIME},
    {"shrink-runs", required_argument, nullptr, CHECK_OPT_SHRINK_RUNS},
    {"case", required_argument, nullptr, CHECK_OPT_CASE},
    {"clock", required_argument, nullptr, CHECK_OPT_CLOCK},
    {"watchdog", required_argument, nullptr, CHECK_OPT_WATCHDOG},
    {nullptr, 0, nullptr, 0},
};

const tool_cli check_cli = {"drel-check", check_help, "+j:q", check_longopts};

constexpr int CHECK_EXIT_SETUP = 2;
constexpr int CHECK_EXIT_INTERRUPTED = 130;
constexpr std::size_t CHECK_MAX_PLAN_BYTES = 1 << 20;
constexpr std::size_t CHECK_MAX_RESULT_BYTES = 64 << 20;

struct check_options {
    bool all = false, list = false, quiet = false, print_scenarios = false;
    const char *only = nullptr;
    const char *scenarios = nullptr;
    int jobs = 0;
    const char *json = nullptr, *junit = nullptr, *html = nullptr, *gradescope = nullptr, *keep = nullptr;
    std::uint64_t seed = 1;
    double time_scale = 1;
    std::vector<std::string> sender;
    std::vector<std::string> sender_given;  // as typed, for the reports
    const char *reference = nullptr;        // --reference as given
    bool summarize = false, merge = false;
    const char *csv = nullptr;
    std::vector<std::string> results;       // --summarize's and --merge's files
    std::uint64_t explore = 0, explore_from = 0, shrink_runs = 4;
    double explore_time = 0;
    bool explore_from_given = false, explore_time_given = false, shrink_runs_given = false;
    const char *case_id = nullptr;
    check_timebase timebase = CHECK_REAL_TIME;
    bool timebase_given = false;
    double watchdog_s = 30;
};

// Options that do not go together, in the order they are looked at: when
// the condition holds, the message is the usage error.
struct check_conflict {
    bool (*when)(const check_options &o);
    std::string (*says)(const check_options &o);
};

bool check_exploring(const check_options &o)
{
    return o.explore > 0;
}

// "explore" or "case": how cases are asked for.
std::string check_drawn(const check_options &o)
{
    return check_exploring(o) ? "explore" : "case";
}

const check_conflict check_conflicts[] = {
    // Cases are drawn, not chosen from a table.
    {[](const check_options &o) { return (check_exploring(o) || o.case_id) && (o.only || o.scenarios); },
     [](const check_options &o) {
         return "--" + check_drawn(o) + " runs drawn cases: not with " + (o.only ? "--only" : "--scenarios");
     }},
    {[](const check_options &o) { return check_exploring(o) && o.case_id; },
     [](const check_options &) { return std::string("--explore and --case: one or the other"); }},
    {[](const check_options &o) { return (check_exploring(o) || o.case_id) && o.reference; },
     [](const check_options &o) { return "--reference compares on the scenarios: not with --" + check_drawn(o); }},
    {[](const check_options &o) { return o.case_id && o.all; },
     [](const check_options &) {
         return std::string("--case: a case's seed says whether it has the hard kinds, not --all");
     }},
    {[](const check_options &o) {
         return !check_exploring(o) && (o.explore_from_given || o.explore_time_given || o.shrink_runs_given);
     },
     [](const check_options &o) {
         return std::string(o.explore_from_given   ? "--explore-from"
                            : o.explore_time_given ? "--explore-time"
                                                   : "--shrink-runs") +
                " goes with --explore";
     }},
    // Nothing runs with --summarize or --merge: the operands are the results to read.
    {[](const check_options &o) { return o.summarize && o.merge; },
     [](const check_options &) { return std::string("--summarize and --merge: one or the other"); }},
    {[](const check_options &o) {
         return (o.summarize || o.merge) &&
                (o.list || o.print_scenarios || o.scenarios || o.all || o.only || o.gradescope || o.keep ||
                 o.reference || check_exploring(o) || o.case_id || o.timebase_given ||
                 (o.summarize && (o.json || o.junit)) ||
                 (o.merge && o.csv));
     },
     [](const check_options &o) {
         return std::string(o.summarize ? "--summarize takes --csv, --html and -q only"
                                        : "--merge takes --json, --junit, --html and -q only");
     }},
    {[](const check_options &o) { return o.csv && !o.summarize && !o.merge; },
     [](const check_options &) { return std::string("--csv is --summarize's"); }},
};

// The first conflict among the options given is a usage error.
void check_refuse_conflicts(const check_options &o)
{
    for (const check_conflict &c : check_conflicts)
        if (c.when(o))
            tool_usage_error(&check_cli, "%s", c.says(o).c_str());
}

// One option and its value into *o; a bad value is a usage error. One case
// per option: longer than most functions, as the option list is.
void check_take_option(int opt, check_options *o)
{
    std::uint64_t v = 0;
    switch (opt) {
    case CHECK_OPT_ALL: o->all = true; break;
    case CHECK_OPT_LIST: o->list = true; break;
    case CHECK_OPT_SUMMARIZE: o->summarize = true; break;
    case CHECK_OPT_MERGE: o->merge = true; break;
    case CHECK_OPT_PRINT_SCENARIOS: o->print_scenarios = true; break;
    case CHECK_OPT_REFERENCE:
        if (check_split(optarg).empty() || optarg[0] == '-')
            tool_usage_error(&check_cli, "bad reference command: '%s' (a command with the placeholders, or drel-send)",
                             optarg);
        o->reference = optarg;
        break;
    case CHECK_OPT_SCENARIOS:
        if (*optarg == '\0')
            tool_usage_error(&check_cli, "an empty file name");
        o->scenarios = optarg;
        break;
    case CHECK_OPT_ONLY: o->only = optarg; break;
    case 'q': o->quiet = true; break;
    case 'j':
        if (tool_parse_u64(optarg, 1, CHECK_MAX_JOBS, &v) != 0)
            tool_usage_error(&check_cli, "bad number of jobs: '%s' (1 to %d)", optarg, CHECK_MAX_JOBS);
        o->jobs = static_cast<int>(v);
        break;
    case CHECK_OPT_JSON:
    case CHECK_OPT_JUNIT:
    case CHECK_OPT_HTML:
    case CHECK_OPT_CSV:
    case CHECK_OPT_GRADESCOPE:
    case CHECK_OPT_KEEP:
        if (*optarg == '\0')
            tool_usage_error(&check_cli, "an empty file name");
        (opt == CHECK_OPT_JSON         ? o->json
         : opt == CHECK_OPT_JUNIT      ? o->junit
         : opt == CHECK_OPT_HTML       ? o->html
         : opt == CHECK_OPT_GRADESCOPE ? o->gradescope
         : opt == CHECK_OPT_CSV        ? o->csv
                                       : o->keep) = optarg;
        break;
    case CHECK_OPT_SEED:
        if (tool_parse_u64(optarg, 0, UINT64_MAX, &o->seed) != 0)
            tool_usage_error(&check_cli, "bad seed: '%s' (0 to 18446744073709551615)", optarg);
        break;
    case CHECK_OPT_SCALE:
        if (tool_parse_decimal(optarg, 0.01, 1000, &o->time_scale) != 0)
            tool_usage_error(&check_cli, "bad time scale: '%s' (a plain decimal number from 0.01 to 1000)",
                             optarg);
        break;
    case CHECK_OPT_EXPLORE:
        if (tool_parse_u64(optarg, 1, 100000, &o->explore) != 0)
            tool_usage_error(&check_cli, "bad number of cases: '%s' (1 to 100000)", optarg);
        break;
    case CHECK_OPT_EXPLORE_FROM:
        if (tool_parse_u64(optarg, 0, UINT64_MAX / 2, &o->explore_from) != 0)
            tool_usage_error(&check_cli, "bad first case: '%s' (0 to 9223372036854775807)", optarg);
        o->explore_from_given = true;
        break;
    case CHECK_OPT_EXPLORE_TIME:
        if (tool_parse_decimal(optarg, 1, 604800, &o->explore_time) != 0)
            tool_usage_error(&check_cli, "bad time to explore: '%s' (seconds, 1 to 604800)", optarg);
        o->explore_time_given = true;
        break;
    case CHECK_OPT_SHRINK_RUNS:
        if (tool_parse_u64(optarg, 0, CHECK_MAX_JOBS, &o->shrink_runs) != 0)
            tool_usage_error(&check_cli, "bad number of runs: '%s' (0 to %d)", optarg, CHECK_MAX_JOBS);
        o->shrink_runs_given = true;
        break;
    case CHECK_OPT_CASE: o->case_id = optarg; break;
    case CHECK_OPT_CLOCK:
        if (check_timebase_of(optarg, &o->timebase) != 0)
            tool_usage_error(&check_cli, "bad clock: '%s' (real or virtual)", optarg);
        o->timebase_given = true;
        break;
    case CHECK_OPT_WATCHDOG:
        if (tool_parse_decimal(optarg, 0, 86400, &o->watchdog_s) != 0)
            tool_usage_error(&check_cli, "bad watchdog: '%s' (seconds, 0 to 86400)", optarg);
        break;
    }
}

void check_parse_options(int argc, char **argv, check_options *o)
{
    for (int opt; (opt = tool_getopt(&check_cli, argc, argv)) != -1;)
        check_take_option(opt, o);
    for (int i = optind; i < argc; i++)
        o->sender.push_back(argv[i]);
    o->sender_given = o->sender;
    check_refuse_conflicts(*o);
    if (o->summarize || o->merge) {
        // Nothing runs: the operands are the results to read.
        const char *mode = o->summarize ? "--summarize" : "--merge";
        if (o->sender.empty())
            tool_usage_error(&check_cli, "%s: no RESULT.json given", mode);
        // Options stop at the first file; a later one would be read as a
        // file and fail as missing. A file named so is given as ./-name.
        for (const std::string &f : o->sender)
            if (f.size() > 1 && f[0] == '-')
                tool_usage_error(&check_cli, "%s: options go before the RESULT.json files: %s", mode, f.c_str());
        o->results = o->sender;
        o->sender.clear();
        return;
    }
    bool runs = !o->list && !o->print_scenarios;
    if (runs && o->sender.empty())
        tool_usage_error(&check_cli, "no sender command: give it after --");
    if (runs && o->sender[0].empty())
        tool_usage_error(&check_cli, "an empty sender command");
    if (runs)
        check_resolve_command(&o->sender);
    if (o->jobs == 0) {
        // The cores this process may run on: taskset and cpusets narrow them.
        cpu_set_t set;
        long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
        o->jobs = n < 1 ? 1 : n > CHECK_MAX_JOBS ? CHECK_MAX_JOBS : static_cast<int>(n);
    }
}

// The reference's words: drel-send alone is the default, this
// installation's; any other command keeps its words. Exits 2 when the
// default cannot be found.
std::vector<std::string> check_reference_command(const char *given)
{
    std::vector<std::string> words = check_split(given);
    if (words.size() == 1 && words[0] == "drel-send") {
        std::string send = check_find_program("drel-send");
        if (send.empty()) {
            std::fprintf(stderr, "drel-check: cannot find drel-send: not beside drel-check nor on PATH\n");
            std::exit(CHECK_EXIT_SETUP);
        }
        return {send, "-q", "{host}", "{port}", "{lport}", "{file}"};
    }
    bool placeholders = false;
    for (const std::string &w : words)
        placeholders = placeholders || w.find("{port}") != std::string::npos;
    if (!placeholders)
        tool_usage_error(&check_cli, "the reference command '%s' has no {port}: it would not know where to send",
                         given);
    check_resolve_command(&words);
    return words;
}

// Reads the file at path whole into *out. 0, or an errno value: EFBIG when
// it holds more than max bytes.
int check_read_file(const std::string &path, std::size_t max, std::string *out)
{
    out->clear();
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (!f)
        return errno;
    char buf[1 << 16];
    std::size_t n;
    int err = 0;
    while (err == 0 && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (n > max - out->size())
            err = EFBIG;
        else
            out->append(buf, n);
    }
    if (err == 0 && std::ferror(f))
        err = errno != 0 ? errno : EIO;
    std::fclose(f);
    return err;
}

// The table to run: the built-in one, or the file --scenarios names, whose
// mistakes end the run as a bad command line does.
check_plan check_load_plan(const check_options &o)
{
    if (!o.scenarios)
        return check_builtin_plan();
    std::string text;
    int err = check_read_file(o.scenarios, CHECK_MAX_PLAN_BYTES, &text);
    if (err != 0) {
        std::fprintf(stderr, "drel-check: %s: %s\n", o.scenarios,
                     err == EFBIG ? "too large for a scenario file (1 MiB at most)" : std::strerror(err));
        std::exit(TOOL_EXIT_USAGE);
    }
    check_plan plan;
    std::vector<std::string> errors;
    if (check_read_plan(text, o.scenarios, true, &plan, &errors) != 0) {
        for (const std::string &e : errors)
            std::fprintf(stderr, "drel-check: %s\n", e.c_str());
        std::exit(TOOL_EXIT_USAGE);
    }
    return plan;
}

// The scenarios and explore blocks chosen, as indexes into the plan's. A
// regex that cannot be compiled is a bad command line.
void check_choose(const check_options &o, const check_plan &plan, std::vector<int> *scenarios,
                  std::vector<int> *blocks)
{
    std::string error;
    if (check_select(plan, o.only, o.all, scenarios, blocks, &error) != 0)
        tool_usage_error(&check_cli, "bad regular expression for --only: '%s': %s", o.only, error.c_str());
}

// path as an absolute name; as it is when it cannot be resolved (it then
// fails where it is used, and is reported there).
std::string check_absolute(const char *path)
{
    char *real = realpath(path, nullptr);
    std::string out = real ? real : path;
    std::free(real);
    return out;
}

// Opens an output file before anything runs, so that a name that cannot be
// written is known at once. nullptr when none was asked for.
std::FILE *check_open_output(const char *path, bool *failed)
{
    if (!path)
        return nullptr;
    if (std::strcmp(path, "-") == 0)
        return stdout;  // written after the table; checked with it
    std::FILE *f = std::fopen(path, "we");
    if (!f) {
        std::fprintf(stderr, "drel-check: %s: %s\n", path, std::strerror(errno));
        *failed = true;
    }
    return f;
}

// Writes and closes one output file. 0, or -1 after saying why.
int check_close_output(std::FILE *f, const char *path)
{
    if (!f || f == stdout)
        return 0;
    errno = 0;
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    int err = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok)
        return 0;
    std::fprintf(stderr, "drel-check: %s: %s\n", path, std::strerror(err != 0 ? err : EIO));
    return -1;
}

// The exit status the results give; each set-up failure is said on
// standard error, the same one (the sender cannot be run) only once.
int check_status(const std::vector<check_result> &results)
{
    int status = 0;
    std::set<std::string> said;
    for (const check_result &r : results) {
        if (r.setup != CHECK_SETUP_OK) {
            status = CHECK_EXIT_SETUP;
            std::string msg = r.setup == CHECK_SETUP_SENDER ? r.setup_error : r.name + ": " + r.setup_error;
            if (said.insert(msg).second)
                std::fprintf(stderr, "drel-check: %s\n", msg.c_str());
        } else if (!r.pass && status == 0) {
            status = TOOL_EXIT_FAILURE;
        }
    }
    return status;
}

// The results the operands name, each labelled with its file's name. 0,
// or -1 when one cannot be read, said.
int check_read_reports(const check_options &o, std::vector<check_report> *reports)
{
    for (const std::string &path : o.results) {
        std::string text, error;
        check_json doc;
        check_report rep;
        int err = check_read_file(path, CHECK_MAX_RESULT_BYTES, &text);
        if (err != 0)
            error = err == EFBIG ? "larger than 64 MiB" : std::strerror(err);
        else if (check_json_parse(text, &doc, &error) == 0)
            check_report_of_json(doc, &rep, &error);
        if (!error.empty()) {
            std::fprintf(stderr, "drel-check: %s: %s\n", path.c_str(), error.c_str());
            return -1;
        }
        rep.label = path;
        reports->push_back(rep);
    }
    return 0;
}

// The table and exploration on standard output unless -q, then each
// report that has a file open, which it closes. 0, or nonzero when one
// could not be written (said).
int check_write_reports(const check_options &o, std::FILE *json, std::FILE *junit, std::FILE *html,
                        const std::vector<std::string> &sender, const std::vector<std::string> &reference,
                        const std::vector<check_result> &rs, const check_exploration *x)
{
    if (!o.quiet) {
        check_print_table(stdout, rs);
        if (x)
            check_print_exploration(stdout, *x, rs);
    }
    int status = 0;
    if (json) {
        check_write_json(json, sender, reference, rs, x);
        status |= check_close_output(json, o.json);
    }
    if (junit) {
        check_write_junit(junit, rs);
        status |= check_close_output(junit, o.junit);
    }
    if (html) {
        check_write_html(html, sender, rs, x);
        status |= check_close_output(html, o.html);
    }
    return status;
}

// --merge: the results read, made one, and reported as a run is: 0 when
// every one passed, 1 when one failed, a result cannot be read or merged
// (said, and nothing written) or an output cannot be written.
int check_run_merge(const check_options &o)
{
    std::vector<check_report> shards;
    check_report all;
    std::string error;
    if (check_read_reports(o, &shards) != 0)
        return TOOL_EXIT_FAILURE;
    if (check_merge_reports(shards, &all, &error) != 0) {
        std::fprintf(stderr, "drel-check: %s\n", error.c_str());
        return TOOL_EXIT_FAILURE;
    }
    bool failed = false;
    std::FILE *json = check_open_output(o.json, &failed);
    std::FILE *junit = check_open_output(o.junit, &failed);
    std::FILE *html = check_open_output(o.html, &failed);
    if (failed)
        return TOOL_EXIT_FAILURE;
    int status = check_write_reports(o, json, junit, html, all.sender, all.reference, all.results,
                                     all.explored ? &all.exploration : nullptr);
    bool all_passed = std::all_of(all.results.begin(), all.results.end(), [](const check_result &r) { return r.pass; });
    return tool_finish_stdout(check_cli.name) != 0 || status != 0 || !all_passed ? TOOL_EXIT_FAILURE : 0;
}

// --summarize: every result read, then the table and its files. 0, or 1
// when a result cannot be read (said, and nothing written) or an output
// cannot be written.
int check_run_summary(const check_options &o)
{
    std::vector<check_report> reports;
    if (check_read_reports(o, &reports) != 0)
        return TOOL_EXIT_FAILURE;
    // Each sender by its file's name, without its folder when that leaves
    // the names apart (alice.json, bob.json), with it when not
    // (alice/drel-check.json); ".json" left off.
    std::set<std::string> names;
    for (const check_report &rep : reports)
        names.insert(rep.label.substr(rep.label.rfind('/') + 1));
    for (check_report &rep : reports) {
        std::string &l = rep.label;
        if (names.size() == reports.size())
            l = l.substr(l.rfind('/') + 1);
        if (l.size() > 5 && l.compare(l.size() - 5, 5, ".json") == 0)
            l.resize(l.size() - 5);
    }
    bool failed = false;
    std::FILE *csv = check_open_output(o.csv, &failed);
    std::FILE *html = check_open_output(o.html, &failed);
    if (failed)
        return TOOL_EXIT_FAILURE;
    if (!o.quiet)
        check_print_summary(stdout, reports);
    int status = 0;
    if (csv) {
        check_write_summary_csv(csv, reports);
        status |= check_close_output(csv, o.csv);
    }
    if (html) {
        check_write_summary_html(html, reports);
        status |= check_close_output(html, o.html);
    }
    return tool_finish_stdout(check_cli.name) != 0 || status != 0 ? TOOL_EXIT_FAILURE : 0;
}

// What a run needs of the programs: the receivers its scenarios and cases
// use, and the relay when one goes through it.
struct check_needs {
    bool receiver[CHECK_RECEIVERS] = {};
    bool relay = false;
    bool pinned = false;   // brisko or olvek on the real clock: libfaketime
    bool vtime = false;    // something in virtual time: libdrel-vtime
};

void check_need_clock(check_needs *n, check_receiver r, check_timebase t)
{
    n->receiver[r] = true;
    n->pinned = n->pinned || (t == CHECK_REAL_TIME && check_receiver_has_clock(r));
    n->vtime = n->vtime || t == CHECK_VIRTUAL_TIME;
}

void check_need_scenario(check_needs *n, const check_scenario &sc, check_timebase t)
{
    check_need_clock(n, sc.receiver, t);
    n->relay = n->relay || !sc.relay.empty();
}

void check_need_case(check_needs *n, const check_case &c, check_timebase t)
{
    check_need_clock(n, c.receiver, t);
    n->relay = n->relay || check_case_has_relay(c);
}

// Finds the programs needed. 0, or CHECK_EXIT_SETUP when one is missing
// (said); libfaketime's absence is said, and the run goes on.
int check_find_programs(const check_needs &n, check_programs *progs)
{
    for (int k = 0; k < CHECK_RECEIVERS; k++) {
        if (!n.receiver[k])
            continue;
        check_receiver r = static_cast<check_receiver>(k);
        progs->receiver[k] = check_find_program(check_receiver_name(r));
        if (progs->receiver[k].empty()) {
            std::fprintf(stderr, "drel-check: cannot find %s: not beside drel-check nor on PATH\n",
                         check_receiver_name(r));
            return CHECK_EXIT_SETUP;
        }
    }
    if (n.vtime) {
        progs->vtime = vtime_find_library("");
        if (access(progs->vtime.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "drel-check: cannot find libdrel-vtime.so, which virtual time needs (looked at %s;"
                                 " DREL_VTIME_LIB names another)\n", progs->vtime.c_str());
            return CHECK_EXIT_SETUP;
        }
    }
    if (n.pinned) {
        progs->faketime = check_find_faketime();
        if (progs->faketime.empty())
            std::fprintf(stderr,
                         "drel-check: libfaketime not found (Debian package libfaketime): brisko and olvek run on "
                         "the real clock, so their draws will not repeat\n");
    }
    if (n.relay) {
        progs->relay = check_find_program("drel-relay");
        if (progs->relay.empty()) {
            std::fprintf(stderr, "drel-check: cannot find drel-relay: not beside drel-check nor on PATH\n");
            return CHECK_EXIT_SETUP;
        }
    }
    return 0;
}

// The run's own directory (each job's result and diagram, and the
// scenarios' directories unless they are to be kept) in *run, and --keep's
// in *keep, both absolute: the programs run in the scenarios' directories,
// and {file} is an absolute name. 0, or CHECK_EXIT_SETUP (said).
int check_make_dirs(const check_options &o, std::string *run, std::string *keep)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/drel-check-XXXXXX";
    std::vector<char> tb(templ.begin(), templ.end());
    tb.push_back('\0');
    if (!mkdtemp(tb.data())) {
        std::fprintf(stderr, "drel-check: %s: %s\n", templ.c_str(), std::strerror(errno));
        return CHECK_EXIT_SETUP;
    }
    *run = check_absolute(tb.data());
    if (o.keep) {
        if (mkdir(o.keep, 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "drel-check: %s: %s\n", o.keep, std::strerror(errno));
            check_remove_tree(run->c_str());
            return CHECK_EXIT_SETUP;
        }
        *keep = check_absolute(o.keep);
    }
    return 0;
}

// What a run asked for: the scenarios and blocks chosen, or drawn cases, or
// one case; their exploration's options and the grading.
struct check_asked {
    std::vector<int> chosen, blocks;
    std::vector<std::vector<check_case>> block_cases;
    std::vector<check_case> cases;  // --explore's or --case's
    check_explore_options explore;
    check_grading grading;
};

void check_what_to_run(check_options &o, const check_plan &plan, check_asked *a)
{
    check_explore_options &eo = a->explore;
    eo.seed = o.seed;
    eo.from = o.explore_from;
    eo.count = o.explore;
    eo.all = o.all;
    eo.time_s = o.explore_time;
    eo.shrink_runs = static_cast<int>(o.shrink_runs);
    eo.sender = o.sender_given;
    eo.time_scale = o.time_scale;
    eo.timebase = o.timebase;
    // In virtual time a run repeats exactly: one run of each candidate, and
    // two of the minimal case to show that it fails on every one, the same.
    if (o.timebase == CHECK_VIRTUAL_TIME) {
        if (!o.shrink_runs_given)
            eo.shrink_runs = eo.shrink_runs > 0 ? 1 : 0;
        eo.rate_runs = 2;
    }
    a->grading.scenarios = o.scenarios;
    a->grading.seed = o.seed;
    a->grading.time_scale = o.time_scale;
    a->grading.sender = &o.sender_given;
    a->grading.timebase = o.timebase;
    a->grading.timebase_given = o.timebase_given;
    if (o.case_id) {
        check_case c;
        std::string error;
        if (check_case_of(o.case_id, &c, &error) != 0)
            tool_usage_error(&check_cli, "bad case '%s': %s", o.case_id, error.c_str());
        a->cases.push_back(c);
        return;
    }
    if (o.explore > 0) {
        a->cases = check_explore_cases(eo);
        return;
    }
    check_choose(o, plan, &a->chosen, &a->blocks);
    if (a->chosen.empty() && a->blocks.empty())
        tool_usage_error(&check_cli, "no scenario of the %s matches '%s' (see --list)",
                         o.all ? "two tiers" : "required tier (--all adds the hard one)", o.only);
    // The cases of the explore blocks chosen, each block's in a row of its own.
    for (int b : a->blocks)
        a->block_cases.push_back(
            check_explore_cases(check_block_exploration(plan.blocks[static_cast<std::size_t>(b)], a->grading)));
}

check_needs check_needs_of(const check_plan &plan, const check_asked &a)
{
    check_needs n;
    for (int i : a.chosen)
        check_need_scenario(&n, plan.scenarios[static_cast<std::size_t>(i)], a.grading.timebase);
    for (const check_case &c : a.cases)
        check_need_case(&n, c, a.explore.timebase);
    for (std::size_t k = 0; k < a.block_cases.size(); k++) {
        const check_explore_block &b = plan.blocks[static_cast<std::size_t>(a.blocks[k])];
        for (const check_case &c : a.block_cases[k])
            check_need_case(&n, c, check_block_timebase(b, a.grading));
    }
    return n;
}

// The outputs asked for, opened before anything runs.
struct check_outputs {
    std::FILE *json = nullptr, *junit = nullptr, *html = nullptr, *gradescope = nullptr;
};

int check_open_outputs(const check_options &o, check_outputs *out)
{
    bool failed = false;
    out->json = check_open_output(o.json, &failed);
    out->junit = check_open_output(o.junit, &failed);
    out->html = check_open_output(o.html, &failed);
    out->gradescope = check_open_output(o.gradescope, &failed);
    return failed ? -1 : 0;
}

// What ran, and how it ended.
struct check_ran {
    std::vector<check_result> results;
    std::vector<check_result> references;
    check_exploration exploration;
};

// Runs what was asked: one case, an exploration, or the scenarios and
// blocks as one batch.
void check_run_asked(const check_options &o, const check_plan &plan, const check_asked &a,
                     const std::vector<std::string> &reference, const check_job &base, const std::string &run,
                     const std::string &keep, check_ran *ran)
{
    check_jobs_options jo;
    jo.jobs = o.jobs;
    jo.progress = !o.quiet && isatty(1);
    jo.svg = o.html != nullptr;
    if (o.case_id) {
        check_run_one_case(a.cases[0], a.explore, base, run, keep, jo, &ran->results, &ran->exploration);
        return;
    }
    if (o.explore > 0) {
        check_explore(a.cases, a.explore, base, run, keep, jo, &ran->results, &ran->exploration);
        return;
    }
    check_batch_plan p;
    p.plan = &plan;
    p.chosen = a.chosen;
    p.blocks = a.blocks;
    p.block_cases = a.block_cases;
    p.base = base;
    p.run = run;
    p.dir = o.keep ? keep : run;
    p.keep = o.keep != nullptr;
    p.seed = o.seed;
    p.reference = reference;
    p.grading = a.grading;
    check_batch_output out;
    check_run_batch(p, jo, &out);
    ran->results = out.results;
    ran->references = out.references;
}

// The exit status, and the reports written; every output file closed.
int check_finish(const check_options &o, const check_plan &plan, check_outputs *f,
                 const std::vector<std::string> &reference, const check_ran &ran, bool explored, std::int64_t started)
{
    if (check_interrupted()) {
        std::fprintf(stderr, "drel-check: interrupted\n");
        for (std::FILE *file : {f->json, f->junit, f->html, f->gradescope})
            if (file && file != stdout)
                std::fclose(file);
        return CHECK_EXIT_INTERRUPTED;
    }
    // A reference that could not be set up leaves nothing to compare with;
    // one that failed a scenario only leaves that one without a ratio.
    int status = check_status(ran.results);
    if (o.reference && check_status(ran.references) == CHECK_EXIT_SETUP)
        status = CHECK_EXIT_SETUP;
    int out_status = check_write_reports(o, f->json, f->junit, f->html, o.sender_given, reference, ran.results,
                                         explored ? &ran.exploration : nullptr);
    if (f->gradescope) {
        check_write_gradescope(f->gradescope, plan, o.sender_given, reference, ran.results,
                               static_cast<double>(tool_clock_us() - started) / 1e6);
        out_status |= check_close_output(f->gradescope, o.gradescope);
    }
    if (tool_finish_stdout(check_cli.name) != 0 || out_status != 0)
        return status == 0 ? TOOL_EXIT_FAILURE : status;
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    tool_start(check_cli.name);
    check_options o;
    check_parse_options(argc, argv, &o);
    if (o.summarize)
        return check_run_summary(o);
    if (o.merge)
        return check_run_merge(o);
    const check_plan plan = check_load_plan(o);
    if (o.print_scenarios) {
        check_write_plan(stdout, plan);
        return tool_finish_stdout(check_cli.name);
    }
    check_asked asked;
    if (o.list) {
        o.all = true;  // every scenario, whichever tier
        check_choose(o, plan, &asked.chosen, &asked.blocks);
        check_print_list(stdout, plan, asked.chosen, asked.blocks);
        return tool_finish_stdout(check_cli.name);
    }
    // The scenarios' clock: the command line's, else the file's.
    if (!o.timebase_given)
        o.timebase = plan.timebase;
    check_what_to_run(o, plan, &asked);
    std::vector<std::string> reference;
    if (o.reference)
        reference = check_reference_command(o.reference);
    check_programs progs;
    if (check_find_programs(check_needs_of(plan, asked), &progs) != 0)
        return CHECK_EXIT_SETUP;
    check_outputs files;
    if (check_open_outputs(o, &files) != 0)
        return TOOL_EXIT_FAILURE;
    std::int64_t started = tool_clock_us();
    std::string run, keep;
    if (check_make_dirs(o, &run, &keep) != 0)
        return CHECK_EXIT_SETUP;

    check_job base{};
    base.svg = o.html != nullptr;
    base.time_scale = o.time_scale;
    base.programs = &progs;
    base.sender = &o.sender;
    base.sender_name = o.sender_given[0].c_str();
    base.timebase = o.timebase;
    base.watchdog_s = o.watchdog_s;
    check_catch_signals();
    check_ran ran;
    check_run_asked(o, plan, asked, reference, base, run, keep, &ran);
    check_remove_tree(run.c_str());
    return check_finish(o, plan, &files, reference, ran, !asked.cases.empty(), started);
}
