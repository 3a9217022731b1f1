// SPDX-License-Identifier: MIT
// drel-vtime: a receiver, optionally the relay, and a sender on one virtual
// clock, each process's outputs in a directory; or a sender alone against
// the datagrams and times kept from another run.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tool.h"
#include "vtime_run.h"

namespace {

// The text is shown for -h and in usage errors through the cli record below; it documents the exit
// codes the end of main returns.
const char help[] =
    "usage: drel-vtime [options] -o DIR -- RECEIVER... [-- RELAY...] -- SENDER...\n"
    "       drel-vtime [options] -o DIR --replay FILE -- SENDER...\n"
    "Runs the programs on one virtual clock: the receiver first, then the relay, then\n"
    "the sender, every one of them unmodified under libdrel-vtime, which stands between\n"
    "it and the kernel for UDP and time. Exactly one runs at a time, always the one\n"
    "with the smallest virtual time, and the clock jumps to the next event whenever\n"
    "they all wait: the same programs give the same datagrams at the same times on any\n"
    "machine, at any load. Each runs in DIR, its standard output and error in\n"
    "DIR/NAME.stdout and DIR/NAME.stderr (NAME: receiver, relay, sender); the run's\n"
    "end, each exit and the virtual times go to DIR/result. The run ends once the\n"
    "sender has ended; the others then get SIGTERM.\n"
    "\n"
    "  -o DIR               where the programs run and their outputs go (made if missing)\n"
    "  --limit S            virtual seconds the run may last (default 600)\n"
    "  --latency US         virtual microseconds from a send to its arrival (default 20)\n"
    "  --cost NS            virtual nanoseconds each handled call takes (default 1000)\n"
    "  --epoch S            the wall clock at virtual time 0, in seconds (default\n"
    "                       1700000000): the receivers' draws follow from it\n"
    "  --late PORT          the receiver starts when the first datagram comes to PORT,\n"
    "                       which takes it\n"
    "  --watchdog S         wall seconds one process may run without a call the\n"
    "                       library handles (default 30; 0: never, e.g. under a debugger)\n"
    "  --keep-inputs FILE   write every datagram delivered to the sender to FILE, with\n"
    "                       its virtual time, for --replay\n"
    "  --replay FILE        run the sender alone against the datagrams in FILE\n"
    "  --lib FILE           the library (default: DREL_VTIME_LIB, else beside this\n"
    "                       program, else the installed one)\n"    "  -h, --help           print this text and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "A program that cannot run in virtual time (a static binary, a Go program, a raw\n"
    "system call, a timed futex wait, a child using its parent's socket, an option\n"
    "the library does not know) is refused: \"cannot run in virtual time: ...\".\n"
    "\n"
    "Exit status: 0 the sender ended; 3 a provable stall (every process waits with no\n"
    "deadline and nothing in flight); 4 the limit was reached; 2 cannot run in virtual\n"
    "time, or a program cannot be started; 1 a system error; 64 a bad command line.\n"
    "\n"
    "Example: quelmo and a Python sender, 1 MB:\n"
    "  drel-vtime -o run -- quelmo 127.0.0.1 9001 9000 -- python3 gbn.py 127.0.0.1 9000 9001 file\n";

// Each long option maps to a letter that is not in the short option string, so these letters serve
// only to select cases in main's switch.
const option longopts[] = {
    {"limit", required_argument, nullptr, 'L'},   {"latency", required_argument, nullptr, 'l'},
    {"cost", required_argument, nullptr, 'c'},    {"epoch", required_argument, nullptr, 'e'},
    {"late", required_argument, nullptr, 'p'},    {"watchdog", required_argument, nullptr, 'w'},
    {"keep-inputs", required_argument, nullptr, 'k'},
    {"replay", required_argument, nullptr, 'r'},  {"lib", required_argument, nullptr, 'b'},
    {nullptr, 0, nullptr, 0},
};

// The leading "+" in "+o:" makes getopt stop at the first non-option word instead of permuting
// argv, so the programs' own options are never taken as drel-vtime's.
const tool_cli cli = {"drel-vtime", help, "+o:", longopts};

// The text is parsed through tool_parse_decimal, which checks the range [lo, hi]; on failure a
// usage error names the option and the accepted range.
double vm_number(const char *what, const char *text, double lo, double hi)
{
    double v;
    if (tool_parse_decimal(text, lo, hi, &v) != 0)
        tool_usage_error(&cli, "%s: not a number from %g to %g: %s", what, lo, hi, text);
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    tool_start(cli.name);
    vtime_case c;
    // The core's own default is no limit (-1), so the 600 s default is set here: 600 * 1e9 = 6e11
    // ns.
    c.net.limit_ns = 600LL * 1000000000;
    std::string dir, lib, keep, replay;
    int late = 0;
    for (int opt; (opt = tool_getopt(&cli, argc, argv)) != -1;) {
        switch (opt) {
        case 'o':
            dir = optarg;
            break;
        case 'L':
            // Seconds become nanoseconds, so 2.5 gives 2500000000. The 1e6 s ceiling is 1e15 ns,
            // well within int64.
            c.net.limit_ns = static_cast<std::int64_t>(vm_number("--limit", optarg, 0, 1e6) * 1e9);
            break;
        case 'l':
            // Microseconds become nanoseconds, so the default of 20 matches the core's 20000 ns.
            c.net.latency_ns = static_cast<std::int64_t>(vm_number("--latency", optarg, 0, 1e9) * 1e3);
            break;
        case 'c':
            // The value is at least 1 ns, so every handled call advances the clock; fractions are
            // truncated by the cast.
            c.cost_ns = static_cast<std::int64_t>(vm_number("--cost", optarg, 1, 1e9));
            break;
        case 'e':
            c.epoch_s = static_cast<std::int64_t>(vm_number("--epoch", optarg, 0, 4e9));
            break;
        case 'p':
            // Any value from 1 up is a port, so late stays 0 only when --late was not given.
            late = static_cast<int>(vm_number("--late", optarg, 1, 65535));
            break;
        case 'w':
            // The value is kept as a double, so fractional wall seconds survive.
            c.watchdog_s = vm_number("--watchdog", optarg, 0, 1e6);
            break;
        case 'k':
            keep = optarg;
            break;
        case 'r':
            replay = optarg;
            break;
        case 'b':
            lib = optarg;
            break;
        default:
            tool_usage_error(&cli, "unknown option");
        }
    }
    // The output directory has no default, so a run without -o stops here.
    if (dir.empty())
        tool_usage_error(&cli, "-o DIR is required");
    // The groups of words, each after a "--".
    std::vector<std::vector<std::string>> groups;
    // optind is the first word getopt did not take. With the leading "+" in the short options,
    // getopt stops at the first word that is not an option, and it consumes a "--". So when
    // programs follow properly, the word before them is "--"; "drel-vtime -o run prog" fails here.
    // If nothing follows, one empty group remains and is rejected below.
    int k = optind;
    if (k < argc && std::strcmp(argv[k - 1], "--") != 0)
        tool_usage_error(&cli, "the programs follow a --");
    // The first group exists before the loop, so the words after the first "--" go into it, and
    // each later "--" opens a new group. For example, "-- a -- b c" gives {a} and {b, c}, while a
    // trailing "--" gives an empty group.
    groups.emplace_back();
    for (; k < argc; k++) {
        if (std::strcmp(argv[k], "--") == 0)
            groups.emplace_back();
        else
            groups.back().push_back(argv[k]);
    }
    for (const auto &g : groups)
        if (g.empty())
            tool_usage_error(&cli, "a program is missing its command");
    // Without --replay there must be two or three groups (receiver, optional relay, sender); with
    // --replay there must be exactly one, the sender.
    std::size_t want_lo = replay.empty() ? 2 : 1, want_hi = replay.empty() ? 3 : 1;
    if (groups.size() < want_lo || groups.size() > want_hi)
        tool_usage_error(&cli, replay.empty() ? "give a receiver, perhaps the relay, and a sender"
                                              : "--replay runs a sender alone");
    // A path that already exists is accepted here, so rerunning into the same directory works.
    if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) {
        std::fprintf(stderr, "drel-vtime: %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    // Making DIR absolute keeps the output paths built from it valid for programs that each run
    // inside DIR.
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr) {
        std::fprintf(stderr, "drel-vtime: %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    dir = real;
    // An empty string is passed when --lib was not given.
    c.library = vtime_find_library(lib);
    const char *names[] = {"receiver", "relay", "sender"};
    // The last group is always named sender, so with two groups the second is the sender and no
    // relay exists. Only the sender is VT_MAIN: the run lasts until it ends, and the others are
    // services stopped afterwards.
    for (std::size_t g = 0; g < groups.size(); g++) {
        vtime_process p;
        bool sender = g + 1 == groups.size();
        p.name = sender ? names[2] : names[g];
        p.argv = groups[g];
        p.dir = dir;
        p.out = dir + "/" + p.name + ".stdout";
        p.err = dir + "/" + p.name + ".stderr";
        p.role = sender ? VT_MAIN : VT_SERVICE;
        p.record = sender && !keep.empty();
        // Only a receiver can be started late. Under --replay the single group is the sender, so
        // --late has no effect there.
        if (g == 0 && !sender && late > 0)
            p.start_port = late;
        c.procs.push_back(p);
    }
    std::string why;
    // The replayed datagrams are read before the run and handed to it in c.inject.
    if (!replay.empty() && vtime_read_inputs(replay, &c.inject, &why) != 0) {
        std::fprintf(stderr, "drel-vtime: %s\n", why.c_str());
        return 1;
    }

    vtime_result r;
    // A nonzero rc is returned as the exit status as it stands, with r.error as the message; no
    // result file is written then.
    vtime_run(c, &r);
    if (r.rc != 0) {
        std::fprintf(stderr, "drel-vtime: %s\n", r.error.c_str());
        return r.rc;
    }
    // Recorded inputs are written only after a run that vtime_run did not fail, and before the
    // result file.
    if (!keep.empty() && vtime_write_inputs(keep, r.inputs, &why) != 0) {
        std::fprintf(stderr, "drel-vtime: %s\n", why.c_str());
        return 1;
    }
    // DIR/result holds "end" and "end_ns" lines, a "waiting" line only for a stall, the delivered
    // and dropped counts, and then one line per process.
    std::string path = dir + "/result";
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "drel-vtime: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::fprintf(f, "end %s\nend_ns %lld\n", vtime_end_name(r.end), static_cast<long long>(r.end_ns));
    if (r.end == VT_END_STALL)
        std::fprintf(f, "waiting %s\n", r.waiting.c_str());
    std::fprintf(f, "delivered %lld\ndropped %lld\n", static_cast<long long>(r.delivered),
                 static_cast<long long>(r.dropped));
    // r.procs is indexed in parallel with c.procs, so it must hold an entry for each of them, in
    // the same order.
    for (std::size_t k2 = 0; k2 < c.procs.size(); k2++) {
        const vtime_proc_result &p = r.procs[k2];
        std::fprintf(f, "%s", c.procs[k2].name.c_str());
        // The first matching case wins: not started, then a normal exit with its code, then a
        // signal, else "gone". " stopped" marks a process ended by the run's stop.
        if (!p.started)
            std::fprintf(f, " not-started");
        else if (p.exited)
            std::fprintf(f, " exit %d", p.code);
        else if (p.signal != 0)
            std::fprintf(f, " signal %d", p.signal);
        else
            std::fprintf(f, " gone");
        std::fprintf(f, " end_ns %lld%s\n", static_cast<long long>(p.end_ns),
                     p.killed_at_end ? " stopped" : "");
    }
    if (std::fclose(f) != 0) {
        std::fprintf(stderr, "drel-vtime: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // For example, an end_ns of 1500000000 prints as 1.500000 s virtual.
    std::fprintf(stderr, "drel-vtime: %s at %.6f s virtual, %.3f s wall\n", vtime_end_name(r.end),
                 static_cast<double>(r.end_ns) / 1e9, r.wall_s);
    // Each end maps to the exit status listed in the help text.
    switch (r.end) {
    case VT_END_DONE:
        return 0;
    case VT_END_STALL:
        // With one name and no comma, the verb takes an "s" ("sender waits"); with a list
        // ("receiver, sender") it does not.
        std::fprintf(stderr, "drel-vtime: stalled at %.6f s: %s wait%s with no deadline and"
                             " nothing in flight\n",
                     static_cast<double>(r.end_ns) / 1e9, r.waiting.c_str(),
                     r.waiting.find(',') == std::string::npos ? "s" : "");
        return 3;
    case VT_END_LIMIT:
        return 4;
    case VT_END_NONE:
    case VT_END_REFUSED:
        return 2;
    }
    // This is reached only by a value outside the enumerators handled above.
    return 2;
}
