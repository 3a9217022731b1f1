// SPDX-License-Identifier: MIT
// What every drel tool shares beside the packet layer: the command line
// (options, -h/--help, --version and usage errors, alike in every tool),
// strict numbers, a monotonic clock, and the check that standard output
// was really written.
#pragma once

#include <cstdint>
#include <getopt.h>
#include <string>

// ---- exit statuses -----------------------------------------------------

constexpr int TOOL_EXIT_FAILURE = 1;  // a file, system or output error
constexpr int TOOL_EXIT_USAGE = 64;   // a bad command line (EX_USAGE)

// ---- command line ------------------------------------------------------

// One tool's command line. -h, --help and --version are added to every
// tool's options; the tables name only the tool's own.
struct tool_cli {
    const char *name;         // as messages name the program: "drel-send"
    const char *help;         // the text of -h and --help
    // getopt's form, e.g. "qs:w:", without 'h' and ':' in front; a '+' in front
    // stops at the first operand instead of taking options after it.
    const char *shortopts;
    const option *longopts;   // getopt_long's table ending in a zero entry; nullptr for none
};

// The next option, as getopt_long returns it (its value in optarg), or -1
// when the options end; argv[optind] is then the first operand. -h and
// --help print the help on standard output, --version prints
// "NAME (drel) VERSION"; both then exit 0 (1 when standard output cannot be
// written). An unknown option, a missing value or a value given to an option
// that takes none exits with TOOL_EXIT_USAGE through tool_usage_error.
int tool_getopt(const tool_cli *cli, int argc, char **argv);

// Writes "NAME: MESSAGE" and "Try 'NAME --help' for more information." on
// standard error and exits with TOOL_EXIT_USAGE.
[[noreturn]] __attribute__((format(printf, 2, 3))) void tool_usage_error(const tool_cli *cli,
                                                                        const char *fmt, ...);

// ---- numbers -----------------------------------------------------------

// Plain decimal digits only ("12x", "-1", " 5", "+5" and "" are refused),
// from lo to hi. 0 with the value in out, -1 otherwise.
int tool_parse_u64(const char *text, std::uint64_t lo, std::uint64_t hi, std::uint64_t *out);
// A plain decimal number ("2", "0.5", ".5", "-1.5" when lo is below 0): no
// exponent, no hexadecimal, no blanks, no inf or nan; from lo to hi. 0 with
// the value in out, -1 otherwise.
int tool_parse_decimal(const char *text, double lo, double hi, double *out);

// ---- start-up ----------------------------------------------------------

// First call of every tool's main: descriptors 0 to 2 that the tool was
// started without are filled (drel_fill_std_descriptors), so that no socket
// or file it opens becomes its standard output; writing there still fails,
// and tool_finish_stdout says so. Exits with TOOL_EXIT_FAILURE, saying so,
// when that cannot be done.
void tool_start(const char *name);

// ---- clock -------------------------------------------------------------

// Microseconds of the monotonic clock: for timers, never for the trace.
std::int64_t tool_clock_us();

// ---- output ------------------------------------------------------------

// Flushes standard output and tells whether everything written to it,
// trace lines included, got there. 0 when it did; otherwise writes
// "NAME: standard output: REASON" once on standard error and returns
// TOOL_EXIT_FAILURE.
int tool_finish_stdout(const char *name);

// The folder of the running program (from /proc/self/exe), where a tool
// looks for the programs and libraries installed or built beside it; empty
// when the kernel does not say.
std::string tool_self_dir();
