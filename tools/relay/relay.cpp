// SPDX-License-Identifier: MIT
#include "relay.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <iterator>
#include <string>

// ==== command line ===========================================================

namespace {

const char relay_help[] =
    "usage: drel-relay [options] front_port back_port receiver_address receiver_port\n"
    "\n"
    "Relays drel datagrams between a sender and a receiver, impairing each direction.\n"
    "The sender sends to front_port; the relay forwards to receiver_address:receiver_port\n"
    "from back_port, so the receiver must be told the relay's address and back_port as\n"
    "its sender; the receiver's datagrams go back to wherever the sender last sent from.\n"
    "A port of 0 lets the system pick; the ports in use are printed on standard error.\n"
    "\n"
    "Impairments, each for one direction: --data-NAME (sender to receiver) or\n"
    "--ack-NAME (receiver to sender). Chances are percentages from 0 to 100; times are\n"
    "milliseconds (decimals allowed, microsecond resolution). Every impairment is off\n"
    "by default.\n"
    "  --data-loss P           independent loss                            (default 0)\n"
    "  --data-burst-enter P    two-state loss: chance of entering the bad state, in\n"
    "                          which every datagram is lost                (default 0)\n"
    "  --data-burst-leave P    chance of leaving it; mean burst 100/P datagrams (default 0)\n"
    "  --data-dup P            duplication: the copy follows the original  (default 0)\n"
    "  --data-reorder P        hold a datagram back ...                    (default 0)\n"
    "  --data-reorder-gap N    ... until N later datagrams have arrived    (default 3)\n"
    "  --data-hold-max MS      release a held datagram after MS anyway, 0 never (default 1000)\n"
    "  --data-delay MS         fixed delay                                 (default 0)\n"
    "  --data-jitter MS        uniform spread of +-MS around the delay; it\n"
    "                          may reorder, a delay below 0 counts as 0    (default 0)\n"
    "  --data-corrupt P        change one byte of the datagram             (default 0)\n"
    "  --data-corrupt-range A-B  the byte offsets it may hit, inclusive, e.g. 0-11 for the\n"
    "                          header; clipped to each datagram           (default 0-2047)\n"
    "  --data-rate BYTES_PER_S a link of that rate: it sends one datagram at a time, L\n"
    "                          bytes in L/rate seconds; delay and jitter come after it\n"
    "                          (default none)\n"
    "  --data-queue N          datagrams that may wait for the link, 0 to 4096; one more\n"
    "                          is dropped (tail drop); only with a rate     (default 64)\n"
    "  --ack-...               the same thirteen for the other direction\n"
    "\n"
    "Other options:\n"
    "  --drop-dat SEQ[:K]      drop the first K copies (default 1) of the DAT with\n"
    "                          sequence number SEQ; may be given up to 64 times (default none)\n"
    "  --drop-ack N            drop the N-th datagram toward the sender, counting every one\n"
    "                          from 1 (1: the handshake's ACK); up to 64 times (default none)\n"
    "  --drop-final-acks K     drop the first K datagrams toward the sender that arrive\n"
    "                          after a FIN has gone on to the receiver      (default 0)\n"
    "  --seed N                seed of the decisions, 0 to 2^64-1; the same seed and the\n"
    "                          same traffic give the same fates on any machine\n"
    "                          (default: from the clock, printed on standard error)\n"
    "  -q, --quiet             no fate lines on standard output (default: one per datagram)\n"
    "  -h, --help              this text\n"
    "      --version           the version\n"
    "\n"
    "Output: one line per datagram on standard output, as the receivers trace,\n"
    "  time, '>' (to the receiver) or '<' (to the sender), type, seq, win, len, fate:\n"
    "   0.0412 > dat seq 8 win 0 len 1036 dropped (loss)\n"
    "   0.0413 < ack seq 8 win 128 len 12 duplicated\n"
    "   0.0415 > dat seq 9 win 0 len 1036 corrupted at byte 20, delayed by 12.500ms\n"
    "   0.0416 > dat seq 10 win 0 len 1036 link (3 ahead)\n"
    "and a 'released' line when a held datagram leaves the hold. On SIGINT or SIGTERM,\n"
    "a summary per direction on standard error, then exit 0. Exit 64: bad command line;\n"
    "1: a socket cannot be set up, or standard output could not be written (said on\n"
    "standard error when the relay ends; it relays all the same).\n"
    "\n"
    "Example, the whole chain on one machine (receiver on 9000, relay front 9001 and\n"
    "back 9002, sender on 9003), 20% of the data segments lost, 10% reordered:\n"
    "  mkdir -p rx; (cd rx && exec quelmo 127.0.0.1 9002 9000 > trace) &\n"
    "  drel-relay --seed 7 --data-loss 20 --data-reorder 10 9001 9002 127.0.0.1 9000 > relay.trace &\n"
    "  drel-send -q 127.0.0.1 9001 9003 file && cmp file rx/outputFile\n"
    "  kill %1; kill -INT %2\n"
    "Lose ACKs with olvek as the receiver: quelmo and brisko answer nothing below their\n"
    "window, so a sender whose last ACK is lost may never hear from them again.\n";

// How a value is parsed and what is stored: PCT a double from 0 to 100, MS milliseconds stored as
// std::int64_t microseconds, COUNT an int within lo and hi, RANGE two ints, RATE a std::uint64_t.
enum relay_kind : int { RELAY_PCT, RELAY_MS, RELAY_COUNT, RELAY_RANGE, RELAY_RATE };

// One per-direction option, given as --data-NAME or --ack-NAME.
struct relay_dir_option {
    // The part after "--data-" or "--ack-".
    const char *name;
    // A relay_kind; it decides how many bytes relay_set_dir_option copies to offset, so the field
    // there must have that kind's type.
    int kind;
    std::size_t offset;  // of the field in relay_impair
    // Read only for RELAY_COUNT; the other kinds have fixed bounds in relay_set_dir_option.
    int lo, hi;          // the bounds of a RELAY_COUNT
};

// An entry's index k becomes its getopt value, so the order here fixes the option codes. The
// corrupt-range offset is never used: that kind writes corrupt_lo and corrupt_hi by name.
constexpr relay_dir_option relay_dir_options[] = {
    {"loss", RELAY_PCT, offsetof(relay_impair, loss), 0, 0},
    {"burst-enter", RELAY_PCT, offsetof(relay_impair, burst_enter), 0, 0},
    {"burst-leave", RELAY_PCT, offsetof(relay_impair, burst_leave), 0, 0},
    {"dup", RELAY_PCT, offsetof(relay_impair, dup), 0, 0},
    {"reorder", RELAY_PCT, offsetof(relay_impair, reorder), 0, 0},
    {"reorder-gap", RELAY_COUNT, offsetof(relay_impair, reorder_gap), 1, RELAY_POOL},
    {"hold-max", RELAY_MS, offsetof(relay_impair, hold_max_us), 0, 0},
    {"delay", RELAY_MS, offsetof(relay_impair, delay_us), 0, 0},
    {"jitter", RELAY_MS, offsetof(relay_impair, jitter_us), 0, 0},
    {"corrupt", RELAY_PCT, offsetof(relay_impair, corrupt), 0, 0},
    {"corrupt-range", RELAY_RANGE, offsetof(relay_impair, corrupt_lo), 0, 0},
    {"rate", RELAY_RATE, offsetof(relay_impair, rate), 0, 0},
    {"queue", RELAY_COUNT, offsetof(relay_impair, queue), 0, RELAY_POOL},
};
// Thirteen entries, checked against the code stride below.
constexpr int RELAY_NDIR_OPTIONS = static_cast<int>(std::size(relay_dir_options));

// 3600000 ms is 3.6e9 µs once converted, well within std::int64_t.
constexpr double RELAY_MAX_MS = 3600000.0;                // an hour: more is a typo
constexpr std::uint64_t RELAY_MAX_RATE = 10000000000ULL;  // 10 GB/s
// Bound on a --drop-dat COUNT and on --drop-final-acks.
constexpr std::uint64_t RELAY_MAX_COUNT = 1000000;        // copies, final ACKs dropped

// What getopt_long returns for the long options, all beyond the short ones:
// a per-direction option gives RELAY_OPT_DIR + dir * RELAY_OPT_STRIDE + its index.
constexpr int RELAY_OPT_DIR = 0x100;
// 0x40 codes per direction: data takes 0x100 to 0x13f, ack 0x140 to 0x17f, all above any short
// option character.
constexpr int RELAY_OPT_STRIDE = 0x40;
// Without this an index k of 64 or more would decode as the other direction.
static_assert(RELAY_NDIR_OPTIONS <= RELAY_OPT_STRIDE);
enum relay_opt : int {
    // 0x100 + 2 * 0x40 = 0x180, the first code past both direction blocks; the rest follow it.
    RELAY_OPT_SEED = RELAY_OPT_DIR + 2 * RELAY_OPT_STRIDE,
    RELAY_OPT_DROP_DAT,
    RELAY_OPT_DROP_ACK,
    RELAY_OPT_FINAL_ACKS,
    // Only in relay_parse_opts; relay_cli's table leaves version to tool_getopt.
    RELAY_OPT_VERSION,
};

// Indexed by dir, the same index as o->dir and relay_long_names.
constexpr const char *relay_dir_prefix[2] = {"data", "ack"};

// getopt_long's table: --data-NAME and --ack-NAME made from the list above,
// then the options that are not per direction. Filled on the first parse.
// The names keep their "--" for messages; the table points past it.
char relay_long_names[2][RELAY_NDIR_OPTIONS][32];
// 2 * 13 per-direction entries, five others and the terminator.
option relay_longopts[2 * RELAY_NDIR_OPTIONS + 6];
// Two more than relay_longopts, for help and version.
option relay_parse_opts[2 * RELAY_NDIR_OPTIONS + 8];

// The option names point into relay_long_names, so those strings have to outlive every getopt_long
// call; they are globals for that reason. relay_parse calls this once, while
// relay_longopts[0].name is still null.
void relay_build_longopts()
{
    int n = 0;
    for (int dir = 0; dir < 2; dir++) {
        for (int k = 0; k < RELAY_NDIR_OPTIONS; k++) {
            char *name = relay_long_names[dir][k];
            // For example dir 1 and k 0 give "--ack-loss" with code 0x100 + 0x40 + 0 = 0x140;
            // names longer than 31 characters would be cut short.
            std::snprintf(name, sizeof relay_long_names[dir][k], "--%s-%s", relay_dir_prefix[dir],
                          relay_dir_options[k].name);
            // name + 2 skips the "--" that getopt_long does not want.
            relay_longopts[n++] = {name + 2, required_argument, nullptr,
                                   RELAY_OPT_DIR + dir * RELAY_OPT_STRIDE + k};
        }
    }
    relay_longopts[n++] = {"seed", required_argument, nullptr, RELAY_OPT_SEED};
    relay_longopts[n++] = {"drop-dat", required_argument, nullptr, RELAY_OPT_DROP_DAT};
    relay_longopts[n++] = {"drop-ack", required_argument, nullptr, RELAY_OPT_DROP_ACK};
    relay_longopts[n++] = {"drop-final-acks", required_argument, nullptr, RELAY_OPT_FINAL_ACKS};
    relay_longopts[n++] = {"quiet", no_argument, nullptr, 'q'};
    // n is not advanced, so std::copy below takes the n real entries and leaves the terminator
    // behind.
    relay_longopts[n] = {nullptr, 0, nullptr, 0};
    // relay_parse's own table: the same, with help and version, which
    // tool_getopt adds to relay_cli's.
    std::copy(relay_longopts, relay_longopts + n, relay_parse_opts);
    // Starts at index n, where the terminator was left out.
    relay_parse_opts[n++] = {"help", no_argument, nullptr, 'h'};
    relay_parse_opts[n++] = {"version", no_argument, nullptr, RELAY_OPT_VERSION};
    relay_parse_opts[n] = {nullptr, 0, nullptr, 0};
}

// A mistake, said in err->text as the usage error will say it: -1.
__attribute__((format(printf, 2, 3))) int relay_bad(relay_parse_error *err, const char *fmt, ...)
{
    // The message is cut to the size of err->text; the return value lets callers write return
    // relay_bad(...).
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err->text, sizeof err->text, fmt, ap);
    va_end(ap);
    return RELAY_PARSE_BAD;
}

// Returns from the enclosing function and needs an err in scope there.
#define RELAY_BAD(...) return relay_bad(err, __VA_ARGS__)

// The option as the user wrote it, for a message: "-x" or "--name".
std::string relay_option_text(int argc, char **argv)
{
    // getopt_long leaves optind just past the word it last looked at, so argv[optind - 1] is the
    // offending word, or "" when optind is out of range.
    const char *arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    char out[64];
    if (std::strncmp(arg, "--", 2) == 0) {
        const char *eq = std::strchr(arg, '=');
        // Stops at '=', so "--seed=x" is reported as "--seed".
        int len = eq != nullptr ? static_cast<int>(eq - arg) : static_cast<int>(std::strlen(arg));
        std::snprintf(out, sizeof out, "%.*s", len, arg);
    } else if (std::isprint(static_cast<unsigned char>(optopt))) {
        std::snprintf(out, sizeof out, "-%c", optopt);
    } else {
        // An unprintable option character is shown in hex, e.g. byte 0x01 as "-\x01".
        std::snprintf(out, sizeof out, "-\\x%02x", static_cast<unsigned char>(optopt));
    }
    return out;
}

// Writes the parsed value as raw bytes at d->offset within im; 0 on success, RELAY_PARSE_BAD with
// err->text set otherwise.
int relay_set_dir_option(relay_impair *im, const relay_dir_option *d, const char *opt,
                         const char *val, relay_parse_error *err)
{
    char *field = reinterpret_cast<char *>(im) + d->offset;
    switch (d->kind) {
    case RELAY_PCT: {
        double v;
        if (tool_parse_decimal(val, 0.0, 100.0, &v) < 0)
            RELAY_BAD("%s: '%s' is not a percentage from 0 to 100", opt, val);
        std::memcpy(field, &v, sizeof v);
        return 0;
    }
    case RELAY_MS: {
        double v;
        if (tool_parse_decimal(val, 0.0, RELAY_MAX_MS, &v) < 0)
            RELAY_BAD("%s: '%s' is not a time in ms from 0 to 3600000", opt, val);
        // Rounded to the nearest microsecond: 12.5 ms gives 12500, 0.0004 ms gives 0.
        std::int64_t us = std::llround(v * 1000.0);
        std::memcpy(field, &us, sizeof us);
        return 0;
    }
    case RELAY_COUNT: {
        std::uint64_t v;
        if (tool_parse_u64(val, static_cast<std::uint64_t>(d->lo),
                           static_cast<std::uint64_t>(d->hi), &v) < 0)
            RELAY_BAD("%s: '%s' is not a count from %d to %d", opt, val, d->lo, d->hi);
        // hi is an int, so the narrowing cannot overflow.
        int n = static_cast<int>(v);
        std::memcpy(field, &n, sizeof n);
        return 0;
    }
    case RELAY_RATE: {
        std::uint64_t v;
        // 0 is refused, so a stored rate of 0 only ever means no rate; relay_check_all relies on
        // that.
        if (tool_parse_u64(val, 1, RELAY_MAX_RATE, &v) < 0)
            RELAY_BAD("%s: '%s' is not a rate in bytes per second from 1 to %llu", opt, val,
                      static_cast<unsigned long long>(RELAY_MAX_RATE));
        std::memcpy(field, &v, sizeof v);
        return 0;
    }
    case RELAY_RANGE: {
        // FIRST-LAST, byte offsets from the start of the datagram, inclusive.
        char buf[64];
        // A copy that can be split in place; a value too long for buf is rejected next, before the
        // cut copy is used.
        std::snprintf(buf, sizeof buf, "%s", val);
        char *dash = std::strchr(buf, '-');
        std::uint64_t lo, hi;
        if (std::strlen(val) >= sizeof buf || dash == nullptr)
            RELAY_BAD("%s: '%s' is not a byte range FIRST-LAST", opt, val);
        *dash = '\0';
        if (tool_parse_u64(buf, 0, RELAY_MAX_DATAGRAM - 1, &lo) < 0 ||
            tool_parse_u64(dash + 1, 0, RELAY_MAX_DATAGRAM - 1, &hi) < 0)
            RELAY_BAD("%s: '%s' is not a byte range within 0-2047", opt, val);
        // "12-3" is refused; "7-7" is the single byte 7.
        if (lo > hi)
            RELAY_BAD("%s: '%s' ends before it starts", opt, val);
        // Written by name rather than at d->offset, since the range fills two fields.
        im->corrupt_lo = static_cast<int>(lo);
        im->corrupt_hi = static_cast<int>(hi);
        return 0;
    }
    }
    // Reached only by a kind the switch does not list.
    return 0;
}

// --drop-dat SEQ[:COUNT]
int relay_add_dat_target(relay_targets *t, const char *val, relay_parse_error *err)
{
    char buf[64];
    // Checked before the copy so a truncated value is never parsed as if it were the whole.
    if (std::strlen(val) >= sizeof buf)
        RELAY_BAD("--drop-dat: '%s' is not SEQ or SEQ:COUNT", val);
    std::snprintf(buf, sizeof buf, "%s", val);
    std::uint64_t seq, count = 1;
    char *colon = std::strchr(buf, ':');
    // Without a colon count stays 1: "42" drops one copy, "42:3" drops three of DAT 42.
    if (colon != nullptr)
        *colon = '\0';
    // SEQ is a 32-bit sequence number, 0 to 0xffffffff.
    if (tool_parse_u64(buf, 0, 0xffffffffULL, &seq) < 0 ||
        (colon != nullptr && tool_parse_u64(colon + 1, 1, RELAY_MAX_COUNT, &count) < 0))
        RELAY_BAD("--drop-dat: '%s' is not SEQ or SEQ:COUNT (COUNT 1 to 1000000)", val);
    // The 65th target is refused only after its value has parsed.
    if (t->ndat == RELAY_MAX_TARGETS)
        RELAY_BAD("--drop-dat: more than %d given", RELAY_MAX_TARGETS);
    t->dat[t->ndat].seq = static_cast<std::uint32_t>(seq);
    t->dat[t->ndat].count = static_cast<int>(count);
    t->ndat++;
    return 0;
}

// --drop-ack N
int relay_add_ack_target(relay_targets *t, const char *val, relay_parse_error *err)
{
    // Positions count from 1, so 0 is refused; a repeated position is simply stored again.
    std::uint64_t pos;
    if (tool_parse_u64(val, 1, UINT64_MAX, &pos) < 0)
        RELAY_BAD("--drop-ack: '%s' is not a position from 1 to 2^64-1", val);
    if (t->nack == RELAY_MAX_TARGETS)
        RELAY_BAD("--drop-ack: more than %d given", RELAY_MAX_TARGETS);
    t->ack[t->nack++] = pos;
    return 0;
}

// lo is 0 for the relay's own ports, where 0 lets the system pick, and 1 for the receiver's.
int relay_port(const char *s, const char *what, int lo, int *port, relay_parse_error *err)
{
    std::uint64_t v;
    if (tool_parse_u64(s, static_cast<std::uint64_t>(lo), 65535, &v) < 0)
        RELAY_BAD("%s: '%s' is not a port from %d to 65535", what, s, lo);
    *port = static_cast<int>(v);
    return 0;
}

// One option getopt_long returned. 0, or -1 with err set.
int relay_option(relay_options *o, int opt, bool *queue_given, relay_parse_error *err)
{
    // The seeded flag below tells main not to derive a seed from the clock and process id.
    switch (opt) {
    case 'q':
        o->quiet = true;
        return 0;
    case RELAY_OPT_SEED:
        if (tool_parse_u64(optarg, 0, UINT64_MAX, &o->seed) < 0)
            RELAY_BAD("--seed: '%s' is not a number from 0 to 2^64-1", optarg);
        o->seeded = true;
        return 0;
    case RELAY_OPT_DROP_DAT: return relay_add_dat_target(&o->targets, optarg, err);
    case RELAY_OPT_DROP_ACK: return relay_add_ack_target(&o->targets, optarg, err);
    case RELAY_OPT_FINAL_ACKS:
        if (tool_parse_u64(optarg, 0, RELAY_MAX_COUNT, &o->targets.final_acks) < 0)
            RELAY_BAD("--drop-final-acks: '%s' is not a count from 0 to 1000000", optarg);
        return 0;
    default: {
        // The per-direction options, RELAY_OPT_DIR on.
        int dir = (opt - RELAY_OPT_DIR) / RELAY_OPT_STRIDE;
        int k = (opt - RELAY_OPT_DIR) % RELAY_OPT_STRIDE;
        const relay_dir_option *d = &relay_dir_options[k];
        // The queue default is not zero, so whether --X-queue was given cannot be told from the
        // value; relay_check_all needs to know.
        queue_given[dir] |= d->offset == offsetof(relay_impair, queue);
        // The stored "--ack-rate" style name goes into messages.
        return relay_set_dir_option(&o->dir[dir], d, relay_long_names[dir][k], optarg, err);
    }
    }
}

// What the options say together, and the four operands.
int relay_check_all(relay_options *o, const bool *queue_given, int argc, char **argv, relay_parse_error *err)
{
    // Runs after every option is read, so these checks hold whatever order the options came in.
    for (int dir = 0; dir < 2; dir++) {
        const relay_impair &im = o->dir[dir];
        const char *d = relay_dir_prefix[dir];
        // A bad state that is entered but never left would lose every datagram from then on.
        if (im.burst_enter > 0 && im.burst_leave <= 0)
            RELAY_BAD("--%s-burst-leave: must be above 0 when --%s-burst-enter is set "
                      "(the bad state would never end)", d, d);
        if (queue_given[dir] && im.rate == 0)
            RELAY_BAD("--%s-queue: only with --%s-rate (it is the link's queue)", d, d);
    }
    // The operands are counted from optind, where getopt_long has left them.
    int npos = argc - optind;
    if (npos > 4) {
        // err->stray gets optind, the index of the first operand; the message names the fifth.
        err->stray = optind;
        RELAY_BAD("too many arguments at '%s' (want front_port back_port receiver_address "
                  "receiver_port)", argv[optind + 4]);
    }
    if (npos < 4)
        RELAY_BAD("expected 4 arguments: front_port back_port receiver_address receiver_port "
                  "(too few)");
    char **pos = argv + optind;
    // Kept as a pointer into argv; main resolves it.
    o->receiver = pos[2];
    // The front port is checked first, so its error is the one reported when both are bad.
    if (relay_port(pos[0], "front_port", 0, &o->front_port, err) != 0 ||
        relay_port(pos[1], "back_port", 0, &o->back_port, err) != 0)
        return RELAY_PARSE_BAD;
    // Its return is the parse's result: 0, which is RELAY_PARSED only if the two are equal in
    // relay.h, or RELAY_PARSE_BAD.
    return relay_port(pos[3], "receiver_port", 1, &o->receiver_port, err);
}

}  // namespace

// Points at relay_longopts, which stays empty until relay_parse builds it, so relay_parse must run
// before tool_getopt reads this; main keeps that order.
const tool_cli relay_cli = {"drel-relay", relay_help, "q", relay_longopts};

void relay_defaults(relay_options *o)
{
    // Zero leaves every impairment and drop target off, quiet and seeded false, and rate 0,
    // meaning no link.
    std::memset(o, 0, sizeof *o);
    for (relay_impair &im : o->dir) {
        im.reorder_gap = 3;
        // One second, the help's 1000 ms.
        im.hold_max_us = 1000000;
        im.corrupt_lo = 0;
        im.corrupt_hi = RELAY_MAX_DATAGRAM - 1;
        im.queue = RELAY_DEFAULT_QUEUE;
    }
}

int relay_parse(relay_options *o, int argc, char **argv, relay_parse_error *err)
{
    relay_defaults(o);
    err->text[0] = '\0';
    err->stray = -1;
    // A zero-initialized global has a null first name until the table is built.
    if (relay_longopts[0].name == nullptr)
        relay_build_longopts();
    bool queue_given[2] = {false, false};
    // With opterr 0 and the leading ':' in ":hq", getopt_long prints nothing and reports a missing
    // value as ':' rather than '?', so both messages come from here.
    opterr = 0;
    for (int opt; (opt = getopt_long(argc, argv, ":hq", relay_parse_opts, nullptr)) != -1;) {
        switch (opt) {
        // Help and version return at once; options after them are not read.
        case 'h': return RELAY_PARSE_HELP;
        case RELAY_OPT_VERSION: return RELAY_PARSE_VERSION;
        case ':': RELAY_BAD("option '%s' needs a value", relay_option_text(argc, argv).c_str());
        case '?': {
            std::string text = relay_option_text(argc, argv);
            // A known long option given "=value" although it takes none.
            if (optopt != 0 && text.compare(0, 2, "--") == 0)
                RELAY_BAD("option '%s' takes no value", text.c_str());
            RELAY_BAD("unknown option '%s'", text.c_str());
        }
        default:
            // relay_option returns nonzero only after setting err.
            if (relay_option(o, opt, queue_given, err) != 0)
                return RELAY_PARSE_BAD;
        }
    }
    return relay_check_all(o, queue_given, argc, argv, err);
}
