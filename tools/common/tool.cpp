// SPDX-License-Identifier: MIT
#include "tool.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <climits>
#include <unistd.h>

#include <drel/drel.h>

// ==== command line ======================================================

namespace {

constexpr int TOOL_OPT_VERSION = 0x10000;  // beyond every short option
constexpr int TOOL_MAX_LONGOPTS = 128;

// getopt_long's tables for the tool being parsed: its own options with
// help and version added. Built once, on the first call.
struct tool_tables {
    const tool_cli *cli;
    char shortopts[128];
    option longopts[TOOL_MAX_LONGOPTS];
};
tool_tables tool_t;

void tool_build_tables(const tool_cli *cli)
{
    tool_t.cli = cli;
    // A leading ':' makes getopt tell a missing value apart, and keeps its
    // own messages off: every tool words its errors alike.
    // A leading '+' (stop at the first operand) must stay first.
    const char *own = cli->shortopts;
    bool stop = own[0] == '+';
    std::snprintf(tool_t.shortopts, sizeof tool_t.shortopts, "%s:h%s", stop ? "+" : "",
                  own + (stop ? 1 : 0));
    int n = 0;
    for (const option *o = cli->longopts; o != nullptr && o->name != nullptr; o++) {
        if (n == TOOL_MAX_LONGOPTS - 3) {
            std::fprintf(stderr, "%s: too many long options\n", cli->name);
            std::abort();
        }
        tool_t.longopts[n++] = *o;
    }
    tool_t.longopts[n++] = {"help", no_argument, nullptr, 'h'};
    tool_t.longopts[n++] = {"version", no_argument, nullptr, TOOL_OPT_VERSION};
    tool_t.longopts[n] = {nullptr, 0, nullptr, 0};
}

// The option as the user wrote it, for a message: "-x" or "--name".
void tool_option_text(int argc, char **argv, char *out, std::size_t size)
{
    const char *arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    if (std::strncmp(arg, "--", 2) == 0) {
        const char *eq = std::strchr(arg, '=');
        int len = eq != nullptr ? static_cast<int>(eq - arg) : static_cast<int>(std::strlen(arg));
        std::snprintf(out, size, "%.*s", len, arg);
        return;
    }
    if (std::isprint(static_cast<unsigned char>(optopt)))
        std::snprintf(out, size, "-%c", optopt);
    else
        std::snprintf(out, size, "-\\x%02x", static_cast<unsigned char>(optopt));
}

[[noreturn]] void tool_print_and_exit(const char *name, const char *text)
{
    std::fputs(text, stdout);
    std::exit(tool_finish_stdout(name));
}

}  // namespace

void tool_usage_error(const tool_cli *cli, const char *fmt, ...)
{
    std::fprintf(stderr, "%s: ", cli->name);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", cli->name);
    std::exit(TOOL_EXIT_USAGE);
}

int tool_getopt(const tool_cli *cli, int argc, char **argv)
{
    if (tool_t.cli != cli)
        tool_build_tables(cli);
    opterr = 0;
    int opt = getopt_long(argc, argv, tool_t.shortopts, tool_t.longopts, nullptr);
    char text[64];
    switch (opt) {
    case 'h':
        tool_print_and_exit(cli->name, cli->help);
    case TOOL_OPT_VERSION: {
        char line[128];
        std::snprintf(line, sizeof line, "%s (drel) %s\n", cli->name, DREL_VERSION);
        tool_print_and_exit(cli->name, line);
    }
    case ':':
        tool_option_text(argc, argv, text, sizeof text);
        tool_usage_error(cli, "option '%s' needs a value", text);
    case '?':
        tool_option_text(argc, argv, text, sizeof text);
        // A known long option given "=value" although it takes none.
        if (optopt != 0 && std::strncmp(text, "--", 2) == 0)
            tool_usage_error(cli, "option '%s' takes no value", text);
        tool_usage_error(cli, "unknown option '%s'", text);
    default:
        return opt;
    }
}

// ==== numbers ===========================================================

int tool_parse_u64(const char *text, std::uint64_t lo, std::uint64_t hi, std::uint64_t *out)
{
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

int tool_parse_decimal(const char *text, double lo, double hi, double *out)
{
    // Checked by hand first: strtod alone would take "1e3", "0x10" and "inf".
    const char *p = text;
    if (*p == '-' && lo < 0)
        p++;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        p++;
        digits++;
    }
    if (*p == '.') {
        p++;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            p++;
            digits++;
        }
    }
    if (digits == 0 || *p != '\0')
        return -1;
    double v = std::strtod(text, nullptr);
    if (!std::isfinite(v) || v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

// ==== clock =============================================================

std::int64_t tool_clock_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ==== output ============================================================

void tool_start(const char *name)
{
    if (drel_fill_std_descriptors() == 0)
        return;
    std::fprintf(stderr, "%s: /dev/null: %s\n", name, std::strerror(errno));
    std::exit(TOOL_EXIT_FAILURE);
}

int tool_finish_stdout(const char *name)
{
    // The first failure is the one to report: trace lines written through
    // the packet layer keep theirs; what is still buffered fails now or not.
    int err = drel_trace_error;
    errno = 0;
    if (std::fflush(stdout) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    if (err == 0 && !std::ferror(stdout))
        return 0;
    if (err != 0)
        std::fprintf(stderr, "%s: standard output: %s\n", name, std::strerror(err));
    else
        std::fprintf(stderr, "%s: standard output: write error\n", name);
    return TOOL_EXIT_FAILURE;
}

std::string tool_self_dir()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    std::string dir(self, static_cast<std::size_t>(n));
    return dir.substr(0, dir.rfind('/'));
}
