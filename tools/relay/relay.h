// SPDX-License-Identifier: MIT
// drel-relay: a seeded, reproducible link emulator that sits between a drel
// sender and a drel receiver and impairs the traffic of each direction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>

#include "tool.h"

// ---- limits --------------------------------------------------------------

// Largest datagram the relay carries; a longer one is dropped. The largest
// drel packet is 1036 bytes, so every well-formed packet and then some fit.
constexpr int RELAY_MAX_DATAGRAM = 2048;
// Datagrams that can wait at once (delayed or held back), both directions.
constexpr int RELAY_POOL = 4096;
// --drop-dat options that can be given, and as many --drop-ack.
constexpr int RELAY_MAX_TARGETS = 64;
// Datagrams that may wait for a link when only its rate is given: half the
// receivers' window, so a sender that sends a whole window of 128 at once
// into a slow link loses the end of it, as behind a shallow router buffer.
constexpr int RELAY_DEFAULT_QUEUE = 64;
// Outputs of the generator that every datagram consumes, whatever its fate.
constexpr int RELAY_DRAWS = 8;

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

// Drop the first `left` copies of the DAT with this seq.
struct relay_target {
    std::uint32_t seq;
    int left;
};

// The targeted drops, and what they count.
struct relay_targets {
    relay_target dat[RELAY_MAX_TARGETS];   // --drop-dat
    int ndat;
    std::uint64_t ack[RELAY_MAX_TARGETS];  // --drop-ack: positions, from 1
    int nack;
    std::uint64_t final_acks;              // --drop-final-acks
    std::uint64_t acks_in;                 // datagrams toward the sender so far
    bool fin_sent;                         // a FIN has gone on toward the receiver
    std::uint64_t acks_after_fin;          // datagrams toward the sender since then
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
// Fills o from the command line and returns 0. -h, --help and --version are
// answered and a mistake is reported as tool_getopt does, ending the process.
int relay_parse(relay_options *o, int argc, char **argv);

// ---- decisions -------------------------------------------------------------

// The random state of one direction: its own generator, so the fate of the
// n-th datagram of a direction does not depend on the traffic of the other,
// and the state of its two-state loss model.
struct relay_chain {
    std::mt19937_64 gen;
    bool bad;
};

enum relay_drop_reason : int {
    RELAY_KEEP = 0,
    RELAY_DROP_TARGET,
    RELAY_DROP_LOSS,
    RELAY_DROP_BURST,
    RELAY_DROP_NO_SENDER,   // receiver to sender before the sender spoke
    RELAY_DROP_TOO_LONG,
    RELAY_DROP_QUEUE_FULL,  // no waiting place left
    RELAY_DROP_FINAL,       // toward the sender, after a FIN went the other way
    RELAY_DROP_TAIL,        // the link's queue was full
};

struct relay_fate {
    int drop;                 // a relay_drop_reason
    int link_ahead;           // datagrams on the link before it; -1 for no link
    bool dup;
    bool hold;
    int corrupt_at;           // byte offset, -1 for none
    unsigned char corrupt_xor;
    std::int64_t delay_us;
};

// Seeds of the two directions' generators.
void relay_chain_init(relay_chain *c, std::uint64_t seed, int dir);
// A chance of pct percent, decided by one 64-bit output r.
bool relay_chance(std::uint64_t r, double pct);
// The fate of one datagram of direction dir (buf, len bytes as it arrived).
// Consumes exactly RELAY_DRAWS outputs of c, and a copy of a matching target;
// counts every datagram toward the sender. The link is not decided here.
void relay_decide(relay_chain *c, const relay_impair *im, relay_targets *t, int dir,
                  const unsigned char *buf, int len, relay_fate *f);

// ---- the link ----------------------------------------------------------------

// A link of one direction: one datagram at a time at its rate, first come
// first served. Every datagram on it (being sent or waiting) holds a waiting
// place, so RELAY_POOL bounds how many it can have.
struct relay_link {
    double free_us;                  // when the last one on it will have crossed
    std::int64_t exits[RELAY_POOL];  // when each one on it crosses, oldest first
    int head;
    int n;
};

void relay_link_init(relay_link *l);
// Datagrams on the link at now_us: being sent, or waiting for it.
int relay_link_busy(relay_link *l, std::int64_t now_us);
// Puts len bytes on the link at now_us; returns when they have crossed it,
// len / rate seconds after the link is free, rounded up to the microsecond.
std::int64_t relay_link_enter(relay_link *l, std::int64_t now_us, int len, std::uint64_t rate);

// ---- waiting datagrams -------------------------------------------------------

enum relay_slot_state : int { RELAY_FREE = 0, RELAY_HELD, RELAY_QUEUED };

struct relay_slot {
    int state;               // a relay_slot_state
    int dir;
    int len;
    int copies;              // 1, or 2 when duplicated
    int countdown;           // held: later arrivals still to wait for
    int heap_pos;            // index in the heap, -1 when not in it
    std::int64_t arrived_us;
    std::int64_t link_us;    // when it has crossed the link (arrived_us for no link)
    std::int64_t delay_us;   // applied from the moment it may leave
    std::int64_t when_us;    // heap key: send time, or end of the hold
    std::uint64_t order;     // heap tie-break: first scheduled, first out
};

// Every datagram that waits, a min-heap of them by (when_us, order), and the
// held ones of each direction in arrival order. All of it fixed at start.
// The bytes are kept apart from the bookkeeping, so that starting up touches
// only the small part and the pages of the large one are taken as used.
struct relay_queue {
    relay_slot slots[RELAY_POOL];
    unsigned char data[RELAY_POOL][RELAY_MAX_DATAGRAM];
    int heap[RELAY_POOL];
    int nheap;
    int free_list[RELAY_POOL];
    int nfree;
    int held[2][RELAY_POOL];
    int nheld[2];
    std::uint64_t order;
};

void relay_queue_init(relay_queue *q);
// A free slot, -1 when all are in use.
int relay_slot_take(relay_queue *q);
void relay_slot_give(relay_queue *q, int i);
// Put slot i in the heap with key when_us (it must not be in it).
void relay_heap_push(relay_queue *q, int i, std::int64_t when_us);
// Take slot i out of the heap wherever it stands.
void relay_heap_remove(relay_queue *q, int i);
// The slot that is due first, -1 when the heap is empty.
int relay_heap_top(const relay_queue *q);

// ---- statistics --------------------------------------------------------------

struct relay_stats {
    std::uint64_t in;
    std::uint64_t forwarded;    // datagrams sent on, copies included
    std::uint64_t dropped;
    std::uint64_t duplicated;
    std::uint64_t reordered;
    std::uint64_t corrupted;
    std::uint64_t send_errors;
    std::uint64_t delayed_count;   // originals sent, over which delay is averaged
    std::int64_t delay_sum_us;     // arrival to sending, of those
};

// The per-direction summary printed on SIGINT/SIGTERM.
void relay_summary(std::FILE *out, const relay_stats st[2], int pending[2]);
