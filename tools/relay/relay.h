// SPDX-License-Identifier: MIT
// drel-relay: a seeded, reproducible link emulator that sits between a drel
// sender and a drel receiver and impairs the traffic of each direction.
// Its limits, its settings and its command line; relay_core.h is the relay.
#pragma once

#include <cstdint>

#include "tool.h"

// ---- limits --------------------------------------------------------------

// Largest datagram the relay carries; a longer one is dropped. The largest
// drel packet is 1036 bytes, so every well-formed packet and then some fit.
constexpr int RELAY_MAX_DATAGRAM = 2048;
// Datagrams that can wait at once (delayed or held back), both directions.
constexpr int RELAY_POOL = 4096;
// --drop-dat options that can be given, and as many --drop-ack.
constexpr int RELAY_MAX_TARGETS = 64;
// Datagrams read from one socket and handed to the core between two sends.
constexpr int RELAY_BATCH = 64;
// Datagrams that may wait for a link when only its rate is given: half the
// receivers' window, so a sender that sends a whole window of 128 at once
// into a slow link loses the end of it, as behind a shallow router buffer.
constexpr int RELAY_DEFAULT_QUEUE = 64;
// Outputs of the generator that every datagram consumes, whatever its fate.
constexpr int RELAY_DRAWS = 8;

// The two directions, each with impairments of its own (--data-*, --ack-*).
constexpr int RELAY_DATA = 0;  // sender to receiver
constexpr int RELAY_ACK = 1;   // receiver to sender

// ---- settings ------------------------------------------------------------

// The impairments of one direction. Chances are percentages from 0 to 100.
struct relay_impair {
    double loss;          // independent loss
    double burst_enter;   // two-state loss: chance per datagram of good -> bad
    double burst_leave;   // chance per datagram of bad -> good
    double dup;           // one extra copy, sent right after the original
    double reorder;       // held back ...
    int reorder_gap;      // ... until this many later datagrams have arrived
    std::int64_t hold_max_us;  // a held datagram leaves after this at the latest; 0: never
    std::int64_t delay_us;     // fixed delay
    std::int64_t jitter_us;    // uniform spread around it, +-jitter
    double corrupt;       // one byte of the datagram changed ...
    int corrupt_lo;       // ... at a byte offset from lo ...
    int corrupt_hi;       // ... to hi, inclusive (clipped to the datagram)
    std::uint64_t rate;   // the link's bytes per second; 0: no link
    int queue;            // datagrams that may wait for the link
};

// Drop the first `count` copies of the DAT with this seq.
struct relay_target {
    std::uint32_t seq;
    int count;
};

// The targeted drops, as given; what they have counted is the core's.
struct relay_targets {
    relay_target dat[RELAY_MAX_TARGETS];   // --drop-dat
    int ndat;
    std::uint64_t ack[RELAY_MAX_TARGETS];  // --drop-ack: positions, from 1
    int nack;
    std::uint64_t final_acks;              // --drop-final-acks
};

struct relay_options {
    relay_impair dir[2];
    relay_targets targets;
    bool seeded;
    std::uint64_t seed;
    bool quiet;
    int front_port;
    int back_port;
    const char *receiver;
    int receiver_port;
};

// The command line's description for tool_getopt and tool_usage_error.
extern const tool_cli relay_cli;

// Defaults: no impairment at all.
void relay_defaults(relay_options *o);
// What relay_parse found.
enum relay_parse_status {
    RELAY_PARSE_BAD = -1,   // a mistake, in the error
    RELAY_PARSED = 0,       // o is filled
    RELAY_PARSE_HELP = 1,   // -h or --help asked for
    RELAY_PARSE_VERSION = 2,
};

struct relay_parse_error {
    char text[320];  // the mistake, as the usage error says it after "drel-relay: "
    // With more than four operands: the index in argv, once parsed, of the
    // first, which no option took as its value; -1 otherwise.
    int stray;
};

// Fills o from the command line (getopt_long from optind on, as it stands)
// and returns a relay_parse_status; ends no process and prints nothing.
int relay_parse(relay_options *o, int argc, char **argv, relay_parse_error *err);

