// SPDX-License-Identifier: MIT
// drel-check: the command line, what it runs, the outputs.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <deque>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "tool.h"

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
    "                   the reference's in DIR/NAME.ref/)\n"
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
    CHECK_OPT_CASE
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
};

void check_parse_options(int argc, char **argv, check_options *o)
{
    std::uint64_t v = 0;
    for (int opt; (opt = tool_getopt(&check_cli, argc, argv)) != -1;) {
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
        }
    }
    // Cases are drawn, not chosen from a table.
    bool exploring = o->explore > 0;
    if ((exploring || o->case_id) && (o->only || o->scenarios))
        tool_usage_error(&check_cli, "--%s runs drawn cases: not with %s", exploring ? "explore" : "case",
                         o->only ? "--only" : "--scenarios");
    if (exploring && o->case_id)
        tool_usage_error(&check_cli, "--explore and --case: one or the other");
    if ((exploring || o->case_id) && o->reference)
        tool_usage_error(&check_cli, "--reference compares on the scenarios: not with --%s",
                         exploring ? "explore" : "case");
    if (o->case_id && o->all)
        tool_usage_error(&check_cli, "--case: a case's seed says whether it has the hard kinds, not --all");
    if (!exploring && (o->explore_from_given || o->explore_time_given || o->shrink_runs_given))
        tool_usage_error(&check_cli, "%s goes with --explore",
                         o->explore_from_given   ? "--explore-from"
                         : o->explore_time_given ? "--explore-time"
                                                 : "--shrink-runs");
    for (int i = optind; i < argc; i++)
        o->sender.push_back(argv[i]);
    o->sender_given = o->sender;
    if (o->summarize || o->merge) {
        // Nothing runs: the operands are the results to read.
        const char *mode = o->summarize ? "--summarize" : "--merge";
        if (o->summarize && o->merge)
            tool_usage_error(&check_cli, "--summarize and --merge: one or the other");
        if (o->list || o->print_scenarios || o->scenarios || o->all || o->only || o->gradescope || o->keep ||
            o->reference || exploring || o->case_id || (o->summarize && (o->json || o->junit)) ||
            (o->merge && o->csv))
            tool_usage_error(&check_cli, "%s", o->summarize ? "--summarize takes --csv, --html and -q only"
                                                            : "--merge takes --json, --junit, --html and -q only");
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
    if (o->csv)
        tool_usage_error(&check_cli, "--csv is --summarize's");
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
    std::vector<int> chosen, blocks;
    if (o.list) {
        o.all = true;  // every scenario, whichever tier
        check_choose(o, plan, &chosen, &blocks);
        check_print_list(stdout, plan, chosen, blocks);
        return tool_finish_stdout(check_cli.name);
    }
    // What to run: scenarios of the table, drawn cases, or one case.
    check_explore_options eo;
    eo.seed = o.seed;
    eo.from = o.explore_from;
    eo.count = o.explore;
    eo.all = o.all;
    eo.time_s = o.explore_time;
    eo.shrink_runs = static_cast<int>(o.shrink_runs);
    eo.sender = o.sender_given;
    eo.time_scale = o.time_scale;
    std::vector<check_case> cases;
    if (o.case_id) {
        check_case c;
        std::string error;
        if (check_case_of(o.case_id, &c, &error) != 0)
            tool_usage_error(&check_cli, "bad case '%s': %s", o.case_id, error.c_str());
        cases.push_back(c);
    } else if (o.explore > 0) {
        cases = check_explore_cases(eo);
    } else {
        check_choose(o, plan, &chosen, &blocks);
        if (chosen.empty() && blocks.empty())
            tool_usage_error(&check_cli, "no scenario of the %s matches '%s' (see --list)",
                             o.all ? "two tiers" : "required tier (--all adds the hard one)", o.only);
    }

    // The programs they need.
    check_programs progs;
    bool need_relay = false;
    bool needed[CHECK_RECEIVERS] = {};
    for (int i : chosen) {
        const check_scenario &sc = plan.scenarios[static_cast<std::size_t>(i)];
        needed[sc.receiver] = true;
        need_relay = need_relay || !sc.relay.empty();
    }
    // The cases of the explore blocks chosen, each block's in a row of its own.
    check_grading grading;
    grading.scenarios = o.scenarios;
    grading.seed = o.seed;
    grading.time_scale = o.time_scale;
    grading.sender = &o.sender_given;
    std::vector<std::vector<check_case>> block_cases;
    for (int b : blocks)
        block_cases.push_back(
            check_explore_cases(check_block_exploration(plan.blocks[static_cast<std::size_t>(b)], grading)));
    std::vector<check_case> drawn = cases;
    for (const std::vector<check_case> &cs : block_cases)
        drawn.insert(drawn.end(), cs.begin(), cs.end());
    for (const check_case &c : drawn) {
        check_scenario sc = check_case_scenario(c, "case");
        needed[sc.receiver] = true;
        need_relay = need_relay || !sc.relay.empty();
    }
    bool clock = false;
    for (int k = 0; k < CHECK_RECEIVERS; k++) {
        if (!needed[k])
            continue;
        const char *name = check_receiver_name(static_cast<check_receiver>(k));
        clock = clock || check_receiver_has_clock(static_cast<check_receiver>(k));
        progs.receiver[k] = check_find_program(name);
        if (progs.receiver[k].empty()) {
            std::fprintf(stderr, "drel-check: cannot find %s: not beside drel-check nor on PATH\n", name);
            return CHECK_EXIT_SETUP;
        }
    }
    if (clock) {
        progs.faketime = check_find_faketime();
        if (progs.faketime.empty())
            std::fprintf(stderr,
                         "drel-check: libfaketime not found (Debian package libfaketime): brisko and olvek run on "
                         "the real clock, so their draws will not repeat\n");
    }
    if (need_relay) {
        progs.relay = check_find_program("drel-relay");
        if (progs.relay.empty()) {
            std::fprintf(stderr, "drel-check: cannot find drel-relay: not beside drel-check nor on PATH\n");
            return CHECK_EXIT_SETUP;
        }
    }

    bool out_failed = false;
    std::FILE *json = check_open_output(o.json, &out_failed);
    std::FILE *junit = check_open_output(o.junit, &out_failed);
    std::FILE *html = check_open_output(o.html, &out_failed);
    std::FILE *gradescope = check_open_output(o.gradescope, &out_failed);
    if (out_failed)
        return TOOL_EXIT_FAILURE;
    std::int64_t started = tool_clock_us();

    // The run's own directory: each job's result and diagram, and the
    // scenarios' directories unless they are to be kept.
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/drel-check-XXXXXX";
    std::vector<char> tb(templ.begin(), templ.end());
    tb.push_back('\0');
    if (!mkdtemp(tb.data())) {
        std::fprintf(stderr, "drel-check: %s: %s\n", templ.c_str(), std::strerror(errno));
        return CHECK_EXIT_SETUP;
    }
    // Absolute names: the programs run in the scenarios' directories, and
    // {file} is an absolute name.
    std::string run = check_absolute(tb.data());
    std::string keep;
    if (o.keep) {
        if (mkdir(o.keep, 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "drel-check: %s: %s\n", o.keep, std::strerror(errno));
            check_remove_tree(run.c_str());
            return CHECK_EXIT_SETUP;
        }
        keep = check_absolute(o.keep);
    }

    check_job base{};
    base.svg = o.html != nullptr;
    base.time_scale = o.time_scale;
    base.programs = &progs;
    base.sender = &o.sender;
    base.sender_name = o.sender_given[0].c_str();
    std::vector<check_job> jobs;
    std::vector<check_result> results;
    for (int i : chosen) {
        check_job j = base;
        j.sc = &plan.scenarios[static_cast<std::size_t>(i)];
        j.dir = (o.keep ? keep : run) + "/" + j.sc->name;
        j.keep = o.keep != nullptr;
        j.file_seed = 0x5eed0000ULL + static_cast<std::uint64_t>(i);
        j.relay_seed = o.seed + static_cast<std::uint64_t>(j.sc->seed);
        j.clock = check_clock_of(j.relay_seed);
        jobs.push_back(j);
        results.push_back(check_not_run(*j.sc));
    }

    // The reference runs each scenario beside the sender, on the same file,
    // seeds and clock; each pair's order alternates, so that neither side
    // always meets a machine the other left busier.
    std::vector<std::string> reference;
    std::vector<check_job> all_jobs;
    std::vector<check_result> all_results;
    std::vector<std::size_t> sender_at, reference_at;
    if (o.reference)
        reference = check_reference_command(o.reference);
    for (std::size_t k = 0; k < jobs.size(); k++) {
        check_job ref = jobs[k];
        ref.dir += ".ref";
        ref.svg = false;
        ref.sender = &reference;
        ref.sender_name = reference.empty() ? "" : reference[0].c_str();
        bool ref_first = o.reference && k % 2 == 1;
        for (int side = 0; side < (o.reference ? 2 : 1); side++) {
            bool is_ref = (side == 0) == ref_first;
            (is_ref ? reference_at : sender_at).push_back(all_jobs.size());
            all_jobs.push_back(is_ref ? ref : jobs[k]);
            all_results.push_back(results[k]);
        }
    }

    // Then the blocks' cases, NAME-0 ... NAME-(N-1), as --explore names
    // the same cases case-0 ...; the scenarios they run as
    // must stay where they are while their jobs point at them.
    std::deque<check_scenario> block_scenarios;
    std::vector<std::size_t> block_at;  // where each block's cases start in all_jobs
    for (std::size_t k = 0; k < blocks.size(); k++) {
        const check_explore_block &b = plan.blocks[static_cast<std::size_t>(blocks[k])];
        block_at.push_back(all_jobs.size());
        for (std::size_t i = 0; i < block_cases[k].size(); i++) {
            block_scenarios.push_back(check_case_scenario(block_cases[k][i], b.name + "-" + std::to_string(i)));
            const check_scenario &sc = block_scenarios.back();
            all_jobs.push_back(check_case_job(base, sc, block_cases[k][i], o.keep ? keep : run, o.keep != nullptr));
            all_results.push_back(check_not_run(sc));
        }
    }

    check_catch_signals();
    check_jobs_options jo;
    jo.jobs = o.jobs;
    jo.progress = !o.quiet && isatty(1);
    jo.svg = o.html != nullptr;
    check_exploration exploration;
    if (o.case_id) {
        check_run_one_case(cases[0], eo, base, run, keep, jo, &results, &exploration);
    } else if (o.explore > 0) {
        check_explore(cases, eo, base, run, keep, jo, &results, &exploration);
    } else {
        check_run_jobs(&all_jobs, &all_results, run, jo);
        for (std::size_t k = 0; k < jobs.size(); k++) {
            results[k] = all_results[sender_at[k]];
            if (o.reference)
                check_compare(all_results[reference_at[k]], &results[k]);
        }
    }
    for (std::size_t k = 0; k < jobs.size(); k++)
        check_grade(*jobs[k].sc, grading, &results[k]);
    // Each block graded: its own row, then its cases'.
    for (std::size_t k = 0; k < blocks.size(); k++) {
        const check_explore_block &b = plan.blocks[static_cast<std::size_t>(blocks[k])];
        check_explore_options bo = check_block_exploration(b, grading);
        std::vector<check_result> rs(all_results.begin() + static_cast<long>(block_at[k]),
                                     all_results.begin() + static_cast<long>(block_at[k] + block_cases[k].size()));
        for (std::size_t i = 0; i < rs.size(); i++)
            if (rs[i].setup != CHECK_SETUP_NOT_RUN)
                check_describe_case(&rs[i], block_cases[k][i], bo);
        results.push_back(check_grade_block(b, grading, &rs));
        results.insert(results.end(), rs.begin(), rs.end());
    }
    check_remove_tree(run.c_str());
    const check_exploration *explored = cases.empty() ? nullptr : &exploration;
    if (check_interrupted()) {
        std::fprintf(stderr, "drel-check: interrupted\n");
        for (std::FILE *f : {json, junit, html, gradescope})
            if (f && f != stdout)
                std::fclose(f);
        return CHECK_EXIT_INTERRUPTED;
    }

    // A reference that could not be set up leaves nothing to compare with;
    // one that failed a scenario only leaves that one without a ratio.
    int status = check_status(results);
    if (o.reference) {
        std::vector<check_result> refs;
        for (std::size_t at : reference_at)
            refs.push_back(all_results[at]);
        if (check_status(refs) == CHECK_EXIT_SETUP)
            status = CHECK_EXIT_SETUP;
    }

    int out_status = check_write_reports(o, json, junit, html, o.sender_given, reference, results, explored);
    if (gradescope) {
        check_write_gradescope(gradescope, plan, o.sender_given, reference, results,
                               static_cast<double>(tool_clock_us() - started) / 1e6);
        out_status |= check_close_output(gradescope, o.gradescope);
    }
    if (tool_finish_stdout(check_cli.name) != 0 || out_status != 0)
        return status == 0 ? TOOL_EXIT_FAILURE : status;
    return status;
}
