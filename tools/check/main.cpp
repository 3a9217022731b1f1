// SPDX-License-Identifier: MIT
// drel-check: the command line, what it runs, the outputs.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "tool.h"

namespace {

const char check_help[] =
    "usage: drel-check [options] -- SENDER_COMMAND...\n"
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
    "  -j, --jobs N     run N scenarios side by side, 1 to 64 (default: the cores)\n"
    "  --json FILE      write the verdicts and figures as one JSON object to FILE\n"
    "  --junit FILE     write the verdicts as JUnit XML to FILE\n"
    "  --html FILE      write one self-contained page to FILE: the verdicts, failures\n"
    "                   first, and each scenario's time-sequence diagram\n"
    "  --gradescope FILE\n"
    "                   write Gradescope's results.json to FILE: a test per scenario\n"
    "                   with its points, reasons, figures and the command to rerun it\n"
    "  --keep DIR       keep each scenario's files in DIR/NAME/ (default: removed)\n"
    "  -q, --quiet      no table on standard output\n"
    "  --seed N         base of the relays' seeds and of brisko's and olvek's clocks,\n"
    "                   0 to 2^64-1 (default 1)\n"
    "  --time-scale X   multiply every time limit by X, 0.01 to 1000 (default 1)\n"
    "  -h, --help       print this text and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "A FILE of - is standard output, written after the table.\n"
    "\n"
    "Output: one row per scenario, name, tier, verdict, points earned of its points,\n"
    "seconds, goodput, retransmissions and the reasons of a failure, then the counts\n"
    "and the points; a progress line while it runs, on a terminal only.\n"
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
    CHECK_OPT_GRADESCOPE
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
    {"keep", required_argument, nullptr, CHECK_OPT_KEEP},
    {"quiet", no_argument, nullptr, 'q'},
    {"seed", required_argument, nullptr, CHECK_OPT_SEED},
    {"time-scale", required_argument, nullptr, CHECK_OPT_SCALE},
    {"scenarios", required_argument, nullptr, CHECK_OPT_SCENARIOS},
    {"print-scenarios", no_argument, nullptr, CHECK_OPT_PRINT_SCENARIOS},
    {nullptr, 0, nullptr, 0},
};

const tool_cli check_cli = {"drel-check", check_help, "+j:q", check_longopts};

constexpr int CHECK_EXIT_SETUP = 2;
constexpr int CHECK_EXIT_INTERRUPTED = 130;
constexpr std::size_t CHECK_MAX_PLAN_BYTES = 1 << 20;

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
};

void check_parse_options(int argc, char **argv, check_options *o)
{
    std::uint64_t v = 0;
    for (int opt; (opt = tool_getopt(&check_cli, argc, argv)) != -1;) {
        switch (opt) {
        case CHECK_OPT_ALL: o->all = true; break;
        case CHECK_OPT_LIST: o->list = true; break;
        case CHECK_OPT_PRINT_SCENARIOS: o->print_scenarios = true; break;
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
        case CHECK_OPT_GRADESCOPE:
        case CHECK_OPT_KEEP:
            if (*optarg == '\0')
                tool_usage_error(&check_cli, "an empty file name");
            (opt == CHECK_OPT_JSON         ? o->json
             : opt == CHECK_OPT_JUNIT      ? o->junit
             : opt == CHECK_OPT_HTML       ? o->html
             : opt == CHECK_OPT_GRADESCOPE ? o->gradescope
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
        }
    }
    for (int i = optind; i < argc; i++)
        o->sender.push_back(argv[i]);
    o->sender_given = o->sender;
    bool runs = !o->list && !o->print_scenarios;
    if (runs && o->sender.empty())
        tool_usage_error(&check_cli, "no sender command: give it after --");
    if (runs && o->sender[0].empty())
        tool_usage_error(&check_cli, "an empty sender command");
    // The sender runs in its scenario's directory: a command given by a
    // relative path is found from here all the same.
    if (runs && o->sender[0].find('/') != std::string::npos && o->sender[0][0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd)
            o->sender[0] = std::string(cwd) + "/" + o->sender[0];
        std::free(cwd);
    }
    if (o->jobs == 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        o->jobs = n < 1 ? 1 : n > CHECK_MAX_JOBS ? CHECK_MAX_JOBS : static_cast<int>(n);
    }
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

// The scenarios chosen, as indexes into the plan's table. A regex that
// cannot be compiled is a bad command line.
std::vector<int> check_choose(const check_options &o, const check_plan &plan)
{
    std::vector<int> chosen;
    std::string error;
    if (check_select(plan.scenarios, o.only, o.all, &chosen, &error) != 0)
        tool_usage_error(&check_cli, "bad regular expression for --only: '%s': %s", o.only, error.c_str());
    return chosen;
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

}  // namespace

int main(int argc, char **argv)
{
    tool_start(check_cli.name);
    check_options o;
    check_parse_options(argc, argv, &o);
    const check_plan plan = check_load_plan(o);
    if (o.print_scenarios) {
        check_write_plan(stdout, plan);
        return tool_finish_stdout(check_cli.name);
    }
    if (o.list) {
        o.all = true;  // every scenario, whichever tier
        check_print_list(stdout, plan.scenarios, check_choose(o, plan));
        return tool_finish_stdout(check_cli.name);
    }
    std::vector<int> chosen = check_choose(o, plan);
    if (chosen.empty())
        tool_usage_error(&check_cli, "no scenario of the %s matches '%s' (see --list)",
                         o.all ? "two tiers" : "required tier (--all adds the hard one)", o.only);

    // The programs the chosen scenarios need.
    check_programs progs;
    const char *receivers[] = {"quelmo", "brisko", "olvek"};
    bool need_relay = false;
    std::set<std::string> needed;
    for (int i : chosen) {
        const check_scenario &sc = plan.scenarios[static_cast<std::size_t>(i)];
        needed.insert(sc.receiver);
        need_relay = need_relay || !sc.relay.empty();
    }
    for (int k = 0; k < 3; k++) {
        if (!needed.count(receivers[k]))
            continue;
        progs.receiver[k] = check_find_program(receivers[k]);
        if (progs.receiver[k].empty()) {
            std::fprintf(stderr, "drel-check: cannot find %s: not beside drel-check nor on PATH\n", receivers[k]);
            return CHECK_EXIT_SETUP;
        }
    }
    if (needed.count("brisko") || needed.count("olvek")) {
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

    std::vector<check_job> jobs;
    std::vector<check_result> results;
    for (int i : chosen) {
        check_job j{};
        j.sc = &plan.scenarios[static_cast<std::size_t>(i)];
        j.dir = (o.keep ? keep : run) + "/" + j.sc->name;
        j.keep = o.keep != nullptr;
        j.svg = o.html != nullptr;
        j.file_seed = 0x5eed0000ULL + static_cast<std::uint64_t>(i);
        j.relay_seed = o.seed + static_cast<std::uint64_t>(j.sc->seed);
        j.clock = check_clock_of(j.relay_seed);
        j.time_scale = o.time_scale;
        j.programs = &progs;
        j.sender = &o.sender;
        j.sender_name = o.sender_given[0].c_str();
        jobs.push_back(j);
        check_result r;
        r.name = j.sc->name;
        r.tier = j.sc->tier;
        r.setup = CHECK_SETUP_NOT_RUN;  // until its job's result says otherwise
        r.setup_error = "not run";
        results.push_back(r);
    }

    check_catch_signals();
    check_jobs_options jo;
    jo.jobs = o.jobs;
    jo.progress = !o.quiet && isatty(1);
    jo.svg = o.html != nullptr;
    check_run_jobs(&jobs, &results, run, jo);
    check_remove_tree(run.c_str());
    if (check_interrupted()) {
        std::fprintf(stderr, "drel-check: interrupted\n");
        for (std::FILE *f : {json, junit, html, gradescope})
            if (f && f != stdout)
                std::fclose(f);
        return CHECK_EXIT_INTERRUPTED;
    }

    check_grading grading;
    grading.scenarios = o.scenarios;
    grading.seed = o.seed;
    grading.time_scale = o.time_scale;
    grading.sender = &o.sender_given;
    for (std::size_t k = 0; k < jobs.size(); k++)
        check_grade(*jobs[k].sc, grading, &results[k]);
    int status = check_status(results);

    if (!o.quiet)
        check_print_table(stdout, results);
    int out_status = 0;
    if (json) {
        check_write_json(json, o.sender_given, results);
        out_status |= check_close_output(json, o.json);
    }
    if (junit) {
        check_write_junit(junit, results);
        out_status |= check_close_output(junit, o.junit);
    }
    if (html) {
        check_write_html(html, o.sender_given, results);
        out_status |= check_close_output(html, o.html);
    }
    if (gradescope) {
        check_write_gradescope(gradescope, plan, o.sender_given, results,
                               static_cast<double>(tool_clock_us() - started) / 1e6);
        out_status |= check_close_output(gradescope, o.gradescope);
    }
    if (tool_finish_stdout(check_cli.name) != 0 || out_status != 0)
        return status == 0 ? TOOL_EXIT_FAILURE : status;
    return status;
}
