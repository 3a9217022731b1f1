// SPDX-License-Identifier: MIT
// The shared layer of the tools: numbers, the command line every tool
// parses alike, and the report of an output that could not be written.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <drel/drel.h>
#include "tool.h"

namespace {

// ---- numbers -----------------------------------------------------------

TEST(ToolNumber, U64TakesPlainDigitsWithinRange)
{
    // Each case gives the text, the inclusive range lo..hi, the expected return (0 accepted, -1
    // refused) and the value stored on success; "11" is refused for 0..10, and "0" is refused for
    // 1..10.
    struct {
        const char *text;
        std::uint64_t lo, hi;
        int result;
        std::uint64_t value;
    } cases[] = {
        {"0", 0, 10, 0, 0},
        {"10", 0, 10, 0, 10},
        {"11", 0, 10, -1, 0},
        {"0", 1, 10, -1, 0},
        {"18446744073709551615", 0, UINT64_MAX, 0, UINT64_MAX},
        {"18446744073709551616", 0, UINT64_MAX, -1, 0},  // overflows
        {"", 0, 10, -1, 0},
        {"-1", 0, 10, -1, 0},
        {"+1", 0, 10, -1, 0},
        {" 1", 0, 10, -1, 0},
        {"1 ", 0, 10, -1, 0},
        {"1x", 0, 10, -1, 0},
        {"0x1", 0, 10, -1, 0},
    };
    for (const auto &c : cases) {
        // The sentinel 12345 shows that a refused text leaves the output untouched, while an
        // accepted one must store exactly the parsed value.
        std::uint64_t v = 12345;
        EXPECT_EQ(tool_parse_u64(c.text, c.lo, c.hi, &v), c.result) << "'" << c.text << "'";
        EXPECT_EQ(v, c.result == 0 ? c.value : 12345u) << "'" << c.text << "'";
    }
}

// Texts such as "1e2", "0x10", "inf", "nan" and " 1" would be parsed by strtod alone, yet must be
// refused here; "." and "-" have no digit, while ".5" and "5." are accepted.
TEST(ToolNumber, DecimalRefusesWhatStrtodAloneWouldTake)
{
    struct {
        const char *text;
        double lo, hi;
        int result;
        double value;
    } cases[] = {
        {"2", 0, 100, 0, 2},         {"0.5", 0, 100, 0, 0.5},    {".5", 0, 100, 0, 0.5},
        {"5.", 0, 100, 0, 5},        {"100", 0, 100, 0, 100},    {"100.01", 0, 100, -1, 0},
        {"-1.5", -5, 5, 0, -1.5},    {"-1.5", 0, 5, -1, 0},      {"1e2", 0, 1000, -1, 0},
        {"0x10", 0, 1000, -1, 0},    {"inf", 0, 1e300, -1, 0},   {"nan", 0, 1, -1, 0},
        {"", 0, 1, -1, 0},           {".", 0, 1, -1, 0},         {" 1", 0, 5, -1, 0},
        {"1,5", 0, 5, -1, 0},        {"-", -1, 1, -1, 0},
    };
    for (const auto &c : cases) {
        // The sentinel -99 must survive every refused text, as 12345 does for the integer parser.
        double v = -99;
        EXPECT_EQ(tool_parse_decimal(c.text, c.lo, c.hi, &v), c.result) << "'" << c.text << "'";
        EXPECT_EQ(v, c.result == 0 ? c.value : -99) << "'" << c.text << "'";
    }
}

// ---- command line ------------------------------------------------------

const option demo_long[] = {
    {"window", required_argument, nullptr, 'w'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};
// "qw:" lists the short options, and its colon means w takes a value; the help text is compared
// byte for byte in TheTextsPrinted.
const tool_cli demo_cli = {"demo-tool", "usage: demo-tool [-q] [-w N] file\n", "qw:", demo_long};

// Parses the words with a fresh getopt state; the options seen as "q" or
// "w=VALUE", then the operands after "|".
std::string demo_parse(std::vector<std::string> words)
{
    std::vector<char *> argv;
    // getopt starts scanning at argv[1], so the program name goes in front; argv points into the
    // strings in words, which outlive the parse.
    words.insert(words.begin(), "demo-tool");
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    // Without this reset, a second parse in the same process would resume where the previous one
    // stopped.
    optind = 0;  // glibc: a full re-initialisation
    std::string seen;
    int opt;
    while ((opt = tool_getopt(&demo_cli, argc, argv.data())) != -1) {
        seen += static_cast<char>(opt);
        if (opt == 'w')
            seen += std::string("=") + optarg;
        seen += ' ';
    }
    seen += '|';
    // After the loop, optind marks the first operand; operands given before options have been
    // moved behind them, so "f -q" yields "q | f".
    for (int i = optind; i < argc; i++)
        seen += std::string(" ") + argv[static_cast<std::size_t>(i)];
    return seen;
}

TEST(ToolGetopt, ShortAndLongFormsAlike)
{
    // "-qw5" bundles q with w and attaches w's value, giving the same result as the separate
    // words.
    EXPECT_EQ(demo_parse({"-q", "-w", "5", "f"}), "q w=5 | f");
    EXPECT_EQ(demo_parse({"-qw5", "f"}), "q w=5 | f");
    EXPECT_EQ(demo_parse({"--quiet", "--window=7", "f"}), "q w=7 | f");
    EXPECT_EQ(demo_parse({"--window", "7", "f"}), "w=7 | f");
    EXPECT_EQ(demo_parse({"--win", "7", "f"}), "w=7 | f");  // an unambiguous prefix
    EXPECT_EQ(demo_parse({"f", "-q"}), "q | f");            // options after operands
    EXPECT_EQ(demo_parse({"--", "-q"}), "| -q");            // "--" ends the options
}

void demo_expect_usage_error(std::vector<std::string> words, const std::string &message)
{
    // The regex anchors the whole of standard error: one line naming the mistake and one pointing
    // at --help, printed by the child the death test runs.
    EXPECT_EXIT(demo_parse(words), testing::ExitedWithCode(TOOL_EXIT_USAGE),
                "^demo-tool: " + message + "\nTry 'demo-tool --help' for more information.\n$")
        << words[0];
}

TEST(ToolGetopt, MistakesExitWithUsageStatusAndOneMessage)
{
    demo_expect_usage_error({"-x"}, "unknown option '-x'");
    // The byte 0xe9 must be reported escaped, as a backslash and "xe9"; C++ and regex escaping
    // reduce the four backslashes to one literal backslash.
    demo_expect_usage_error({"-q\xe9"}, "unknown option '-\\\\xe9'");
    demo_expect_usage_error({"--frobnicate"}, "unknown option '--frobnicate'");
    demo_expect_usage_error({"-w"}, "option '-w' needs a value");
    demo_expect_usage_error({"--window"}, "option '--window' needs a value");
    demo_expect_usage_error({"--quiet=1"}, "option '--quiet' takes no value");
}

TEST(ToolGetopt, HelpAndVersionPrintOnStandardOutputAndExitZero)
{
    // demo_long has no help or version entry, so tool_getopt itself must know -h, --help
    // (including the prefix "--he") and --version; "^$" requires an empty standard error.
    for (const char *word : {"-h", "--help", "--he", "--version"})
        EXPECT_EXIT(demo_parse({word}), testing::ExitedWithCode(0), "^$") << word;
}

// The text itself, read back through a pipe from a child that prints it.
std::string demo_child_stdout(const char *word)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    // The child's standard output is the pipe's write end; _exit(3) is reached only if demo_parse
    // returns instead of exiting, and the status check then fails.
    if (pid == 0) {
        dup2(fds[1], 1);
        demo_parse({word});
        _exit(3);
    }
    // The parent closes its own write end so that read sees end of file once the child has exited.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << word;
    return out;
}

TEST(ToolGetopt, TheTextsPrinted)
{
    EXPECT_EQ(demo_child_stdout("--help"), demo_cli.help);
    // The version line is the tool name, "(drel)" and DREL_VERSION.
    EXPECT_EQ(demo_child_stdout("--version"), std::string("demo-tool (drel) ") + DREL_VERSION + "\n");
}

// ---- output ------------------------------------------------------------

[[noreturn]] void demo_unwritable()
{
    // Every write to /dev/full fails with "No space left on device", so the buffered line fails
    // when flushed, and tool_finish_stdout must report this and return TOOL_EXIT_FAILURE.
    dup2(open("/dev/full", O_WRONLY), 1);
    std::printf("a line that cannot be written\n");
    std::exit(tool_finish_stdout("demo-tool"));
}

[[noreturn]] void demo_trace_lost_then_rest_written()
{
    // The trace line goes to /dev/full; then standard output is restored and its error flag
    // cleared, so "later" gets through, yet the earlier loss must still be reported.
    int saved = dup(1);
    dup2(open("/dev/full", O_WRONLY), 1);
    unsigned char hdr[DREL_HEADER] = {0, 0, 0, DREL_ACK};
    drel_dump('s', hdr, DREL_HEADER);
    dup2(saved, 1);  // later output goes through
    std::clearerr(stdout);
    std::printf("later\n");
    std::exit(tool_finish_stdout("demo-tool"));
}

[[noreturn]] void demo_written()
{
    // When everything is written, tool_finish_stdout must return 0 and print nothing on standard
    // error.
    std::printf("fine\n");
    std::exit(tool_finish_stdout("demo-tool"));
}

TEST(ToolOutput, AnUnwritableStandardOutputIsReportedOnceWithItsReason)
{
    EXPECT_EXIT(demo_unwritable(), testing::ExitedWithCode(TOOL_EXIT_FAILURE),
                "^demo-tool: standard output: No space left on device\n$");
}

TEST(ToolOutput, ATraceLineLostEarlierIsReportedEvenWhenTheRestGetsThrough)
{
    EXPECT_EXIT(demo_trace_lost_then_rest_written(), testing::ExitedWithCode(TOOL_EXIT_FAILURE),
                "^demo-tool: standard output: No space left on device\n$");
}

TEST(ToolOutput, WrittenOutputIsSuccess)
{
    EXPECT_EXIT(demo_written(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
