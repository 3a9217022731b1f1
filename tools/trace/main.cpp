// SPDX-License-Identifier: MIT
// drel-trace: the command line.
#include "trace.h"

#include <cerrno>
#include <cstring>

#include "tool.h"

// ---- command line ------------------------------------------------------------------

namespace {

// Printed for -h or --help through trace_cli. The exit statuses it lists are the ones main
// returns, so a new failure path in main should keep them true.
const char trace_help[] =
    "usage: drel-trace [options] [trace]\n"
    "\n"
    "Reads the trace of a drel receiver (quelmo, brisko, olvek) or of drel-send, the\n"
    "file trace or standard input (no argument or \"-\"), and tells what happened: a\n"
    "table of figures on standard output and, on request, a time-sequence diagram.\n"
    "Whether it is a receiver's or a sender's trace is read from the lines themselves.\n"
    "\n"
    "options:\n"
    "  --json         print the figures as one JSON object instead of the table\n"
    "  --svg FILE     also write a time-sequence diagram to FILE (SVG, for a browser)\n"
    "  --title TEXT   title of the diagram (default: the trace's name and whose it is)\n"
    "  --from S       the diagram starts at S seconds of the trace (default: its start)\n"
    "  --to S         the diagram ends at S seconds of the trace (default: its end);\n"
    "                 the figures always cover the whole trace\n"
    "  --strict       a line that is neither a trace line nor a consume line is an\n"
    "                 error (default: such lines are counted and the first is named)\n"
    "  -h, --help     print this text and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "exit status: 0 done; 1 the trace cannot be read, --strict rejected a line, or\n"
    "standard output or FILE cannot be written (said on standard error, after\n"
    "writing what can be); 64 bad command line\n";

// Long options only; their codes lie beyond every character.
enum { TRACE_OPT_JSON = 0x100, TRACE_OPT_SVG, TRACE_OPT_TITLE, TRACE_OPT_FROM, TRACE_OPT_TO, TRACE_OPT_STRICT };

// Table in the getopt_long layout: with a null flag pointer, tool_getopt returns the TRACE_OPT_*
// code as the option's value. The all-null entry ends the table.
const option trace_longopts[] = {
    {"json", no_argument, nullptr, TRACE_OPT_JSON},
    {"svg", required_argument, nullptr, TRACE_OPT_SVG},
    {"title", required_argument, nullptr, TRACE_OPT_TITLE},
    {"from", required_argument, nullptr, TRACE_OPT_FROM},
    {"to", required_argument, nullptr, TRACE_OPT_TO},
    {"strict", no_argument, nullptr, TRACE_OPT_STRICT},
    {nullptr, 0, nullptr, 0},
};

const tool_cli trace_cli = {"drel-trace", trace_help, "", trace_longopts};

// The time stamps a trace can hold have at most 14 whole digits; a range
// beyond them could show nothing.
constexpr double trace_max_seconds = 1e14;

// have_from and have_to record whether a bound was given at all, because 0 seconds is a valid
// bound (the trace's start). A null input means standard input.
struct trace_options {
    bool json = false;
    bool strict = false;
    const char *svg = nullptr;
    const char *title = nullptr;
    bool have_from = false, have_to = false;
    double from_s = 0, to_s = 0;
    const char *input = nullptr;
};

// Accepts a plain decimal between -1e14 and 1e14 into out. Any other text, such as "--from 1e3x",
// exits through tool_usage_error, naming the option and the bounds.
void trace_parse_seconds(const char *option, const char *text, double *out)
{
    if (tool_parse_decimal(text, -trace_max_seconds, trace_max_seconds, out) != 0)
        tool_usage_error(&trace_cli, "bad number of seconds for %s: '%s' (a plain decimal number from %.0f to %.0f)",
                         option, text, -trace_max_seconds, trace_max_seconds);
}

// Exits through tool_usage_error on a bad command line.
void trace_parse_options(int argc, char **argv, trace_options *o)
{
    // Only the long-option codes are handled here. Any other value tool_getopt returns passes
    // through the switch and changes nothing.
    for (int opt; (opt = tool_getopt(&trace_cli, argc, argv)) != -1;) {
        switch (opt) {
        case TRACE_OPT_JSON: o->json = true; break;
        case TRACE_OPT_STRICT: o->strict = true; break;
        case TRACE_OPT_SVG:
            // An empty --svg name is rejected here rather than failing later at fopen.
            if (*optarg == '\0')
                tool_usage_error(&trace_cli, "option '--svg' needs a file name");
            o->svg = optarg;
            break;
        // An empty --title is kept as given and replaces the default title.
        case TRACE_OPT_TITLE: o->title = optarg; break;
        case TRACE_OPT_FROM:
            trace_parse_seconds("--from", optarg, &o->from_s);
            o->have_from = true;
            break;
        case TRACE_OPT_TO:
            trace_parse_seconds("--to", optarg, &o->to_s);
            o->have_to = true;
            break;
        }
    }
    // Only one trace may be named. For "drel-trace a b c", the error names 'a' and 'b'.
    if (argc - optind > 1)
        tool_usage_error(&trace_cli, "one trace at a time: '%s' and '%s'", argv[optind], argv[optind + 1]);
    if (optind < argc)
        o->input = argv[optind];
    // Checked only when both bounds are given. Equal bounds, such as --from 5 --to 5, are rejected
    // too.
    if (o->have_from && o->have_to && !(o->from_s < o->to_s))
        tool_usage_error(&trace_cli, "--from must come before --to");
}

// ---- the diagram's file ------------------------------------------------------------

// Writes the diagram to path. 0, or the errno of the first failure, which
// is said once on standard error.
int trace_svg_file(const char *path, const trace_log &log, const trace_summary &s,
                   const std::vector<std::uint8_t> &marks, const trace_svg_options &so)
{
    // On an open failure, errno is taken before fprintf can change it. It is reported once and
    // returned.
    std::FILE *out = std::fopen(path, "w");
    if (!out) {
        int err = errno;
        std::fprintf(stderr, "drel-trace: %s: %s\n", path, std::strerror(err));
        return err;
    }
    // errno is cleared so that a failure which sets no errno is reported as EIO instead of a stale
    // value.
    errno = 0;
    int err = 0;
    if (trace_write_svg(out, log, s, marks, so) != 0 || std::fflush(out) != 0)
        err = errno != 0 ? errno : EIO;
    // fclose always runs, even after a write failure, so the stream is released. Its own error
    // counts only if nothing failed earlier, so the first failure is the one reported.
    if (std::fclose(out) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    if (err != 0)
        std::fprintf(stderr, "drel-trace: %s: %s\n", path, std::strerror(err));
    return err;
}

}  // namespace

// ---- main -----------------------------------------------------------------------------

int main(int argc, char **argv)
{
    tool_start(trace_cli.name);
    trace_options o;
    trace_parse_options(argc, argv, &o);

    // No argument or "-" reads standard input, which is never closed below.
    bool from_stdin = !o.input || std::strcmp(o.input, "-") == 0;
    std::string name = from_stdin ? "standard input" : o.input;
    std::FILE *in = from_stdin ? stdin : std::fopen(o.input, "r");
    if (!in) {
        std::fprintf(stderr, "drel-trace: %s: %s\n", name.c_str(), std::strerror(errno));
        return TOOL_EXIT_FAILURE;
    }
    trace_log log;
    int rc = trace_read(in, &log);
    // errno is saved right after trace_read, before fclose can overwrite it.
    int saved = errno;
    if (!from_stdin)
        std::fclose(in);
    if (rc < 0) {
        std::fprintf(stderr, "drel-trace: %s: %s\n", name.c_str(), std::strerror(saved));
        return TOOL_EXIT_FAILURE;
    }

    // Lines of neither kind: named once, with the first one's number.
    if (log.unknown > 0) {
        // No newline is written yet, so the total count can follow on the same line. The newline
        // comes last.
        std::fprintf(stderr, "drel-trace: %s: line %lld is neither a trace line nor a consume line: '%s'",
                     name.c_str(), static_cast<long long>(log.first_unknown), log.first_unknown_text.c_str());
        if (log.unknown > 1)
            std::fprintf(stderr, " (%lld such lines in all)", static_cast<long long>(log.unknown));
        std::fputc('\n', stderr);
        // Under --strict the warning above becomes the error, and no figures are printed.
        if (o.strict)
            return TOOL_EXIT_FAILURE;
    }

    trace_summary s;
    std::vector<std::uint8_t> marks;
    // marks is filled here and used only by the diagram writer.
    trace_summarize(log, &s, &marks);

    // A diagram that cannot be written still leaves the figures to print.
    int status = 0;
    if (o.svg) {
        trace_svg_options so;
        // The role read from the lines picks the default title. A trace of neither role is just
        // "trace", giving for example "drel-trace: standard input (trace)".
        const char *whose = s.role == TRACE_ROLE_SENDER     ? "sender's trace"
                            : s.role == TRACE_ROLE_RECEIVER ? "receiver's trace"
                                                            : "trace";
        so.title = o.title ? o.title : "drel-trace: " + name + " (" + whose + ")";
        so.have_from = o.have_from;
        so.have_to = o.have_to;
        so.from_s = o.from_s;
        so.to_s = o.to_s;
        // A failed diagram only sets the status. Control goes on so the figures are still printed.
        if (trace_svg_file(o.svg, log, s, marks, so) != 0)
            status = TOOL_EXIT_FAILURE;
    }

    if (o.json)
        trace_print_json(stdout, s, name);
    else
        trace_print_table(stdout, s, name);
    // Standard output is checked after the figures. A write failure there sets the failure status,
    // and a diagram failure already recorded also stays.
    if (tool_finish_stdout(trace_cli.name) != 0)
        status = TOOL_EXIT_FAILURE;
    return status;
}
