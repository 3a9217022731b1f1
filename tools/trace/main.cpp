// SPDX-License-Identifier: MIT
// drel-trace: the command line.
#include "trace.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdarg>
#include <cstring>

// ---- command line ------------------------------------------------------------------

namespace {

constexpr int TRACE_EXIT_OK = 0;
constexpr int TRACE_EXIT_FAIL = 1;
constexpr int TRACE_EXIT_USAGE = 64;

const char trace_usage[] =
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
    "\n"
    "exit status: 0 done, 1 unreadable trace, unwritable FILE or a line rejected by\n"
    "--strict, 64 bad command line\n";

struct trace_options {
    bool json = false;
    bool strict = false;
    bool help = false;
    const char *svg = nullptr;
    const char *title = nullptr;
    bool have_from = false, have_to = false;
    double from_s = 0, to_s = 0;
    const char *input = nullptr;
};

__attribute__((format(printf, 1, 2))) int trace_usage_error(const char *fmt, ...)
{
    std::fputs("drel-trace: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputs("\n(drel-trace -h for help)\n", stderr);
    return TRACE_EXIT_USAGE;
}

// Seconds as a plain decimal number ("0.015", "2", "-1.5"): nothing else.
bool trace_parse_seconds(const char *text, double *out)
{
    const char *p = text;
    if (*p == '-')
        ++p;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        ++p;
        digits = true;
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            ++p;
            digits = true;
        }
    }
    if (!digits || *p != '\0')
        return false;
    *out = std::strtod(text, nullptr);
    return std::isfinite(*out);
}

// The value of an option given as "--opt VALUE" or "--opt=VALUE"; nullptr
// when arg is not that option. *bad is set when the value is missing.
const char *trace_option_value(const char *name, int argc, char **argv, int *i, bool *bad)
{
    const char *arg = argv[*i];
    std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0)
        return nullptr;
    if (arg[n] == '=')
        return arg + n + 1;
    if (arg[n] != '\0')
        return nullptr;
    if (*i + 1 >= argc) {
        *bad = true;
        return nullptr;
    }
    return argv[++*i];
}

// 0, or the exit status for a bad command line.
int trace_parse_options(int argc, char **argv, trace_options *o)
{
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            if (std::strcmp(arg, "--") == 0) {
                options_done = true;
                continue;
            }
            if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
                o->help = true;
                continue;
            }
            if (std::strcmp(arg, "--json") == 0) {
                o->json = true;
                continue;
            }
            if (std::strcmp(arg, "--strict") == 0) {
                o->strict = true;
                continue;
            }
            bool bad = false;
            if (const char *v = trace_option_value("--svg", argc, argv, &i, &bad)) {
                if (!*v)
                    return trace_usage_error("--svg needs a file name");
                o->svg = v;
                continue;
            }
            if (bad)
                return trace_usage_error("option %s needs a value", arg);
            if (const char *v = trace_option_value("--title", argc, argv, &i, &bad)) {
                o->title = v;
                continue;
            }
            if (bad)
                return trace_usage_error("option %s needs a value", arg);
            const char *from = trace_option_value("--from", argc, argv, &i, &bad);
            const char *to = from || bad ? nullptr : trace_option_value("--to", argc, argv, &i, &bad);
            if (bad)
                return trace_usage_error("option %s needs a value", arg);
            if (from || to) {
                double *dest = from ? &o->from_s : &o->to_s;
                if (!trace_parse_seconds(from ? from : to, dest))
                    return trace_usage_error("bad number of seconds for %s: '%s'", from ? "--from" : "--to",
                                             from ? from : to);
                (from ? o->have_from : o->have_to) = true;
                continue;
            }
            return trace_usage_error("unknown option '%s'", arg);
        }
        if (o->input)
            return trace_usage_error("one trace at a time: '%s' and '%s'", o->input, arg);
        o->input = arg;
    }
    if (o->have_from && o->have_to && !(o->from_s < o->to_s))
        return trace_usage_error("--from must come before --to");
    return 0;
}

}  // namespace

// ---- main -----------------------------------------------------------------------------

int main(int argc, char **argv)
{
    trace_options o;
    if (int bad = trace_parse_options(argc, argv, &o))
        return bad;
    if (o.help) {
        std::fputs(trace_usage, stdout);
        return TRACE_EXIT_OK;
    }

    bool from_stdin = !o.input || std::strcmp(o.input, "-") == 0;
    std::string name = from_stdin ? "standard input" : o.input;
    std::FILE *in = from_stdin ? stdin : std::fopen(o.input, "r");
    if (!in) {
        std::fprintf(stderr, "drel-trace: %s: %s\n", name.c_str(), std::strerror(errno));
        return TRACE_EXIT_FAIL;
    }
    trace_log log;
    int rc = trace_read(in, &log);
    int saved = errno;
    if (!from_stdin)
        std::fclose(in);
    if (rc < 0) {
        std::fprintf(stderr, "drel-trace: %s: %s\n", name.c_str(), std::strerror(saved));
        return TRACE_EXIT_FAIL;
    }

    // Lines of neither kind: named once, with the first one's number.
    if (log.unknown > 0) {
        std::fprintf(stderr, "drel-trace: %s: line %lld is neither a trace line nor a consume line: '%s'",
                     name.c_str(), static_cast<long long>(log.first_unknown), log.first_unknown_text.c_str());
        if (log.unknown > 1)
            std::fprintf(stderr, " (%lld such lines in all)", static_cast<long long>(log.unknown));
        std::fputc('\n', stderr);
        if (o.strict)
            return TRACE_EXIT_FAIL;
    }

    trace_summary s;
    std::vector<std::uint8_t> marks;
    trace_summarize(log, &s, &marks);

    if (o.svg) {
        trace_svg_options so;
        const char *whose = s.role == TRACE_ROLE_SENDER     ? "sender's trace"
                            : s.role == TRACE_ROLE_RECEIVER ? "receiver's trace"
                                                            : "trace";
        so.title = o.title ? o.title : "drel-trace: " + name + " (" + whose + ")";
        so.have_from = o.have_from;
        so.have_to = o.have_to;
        so.from_s = o.from_s;
        so.to_s = o.to_s;
        std::FILE *out = std::fopen(o.svg, "w");
        if (!out) {
            std::fprintf(stderr, "drel-trace: %s: %s\n", o.svg, std::strerror(errno));
            return TRACE_EXIT_FAIL;
        }
        int wrote = trace_write_svg(out, log, s, marks, so);
        if (std::fclose(out) != 0 || wrote != 0) {
            std::fprintf(stderr, "drel-trace: %s: %s\n", o.svg, std::strerror(errno));
            return TRACE_EXIT_FAIL;
        }
    }

    if (o.json)
        trace_print_json(stdout, s, name);
    else
        trace_print_table(stdout, s, name);
    if (std::fflush(stdout) != 0)
        return TRACE_EXIT_FAIL;
    return TRACE_EXIT_OK;
}
