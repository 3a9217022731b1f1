// SPDX-License-Identifier: MIT
// The relay without any input or output: a plain record holding everything
// it keeps (generators, holds, links, the datagrams that wait), and
// functions that take events (a datagram arrived at a side, the time
// reached) with the time passed in, and leave behind the datagrams to send,
// the fate lines to print and the time to wake. The program around it owns
// the sockets, the clock and standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>

#include <drel/drel.h>
#include "relay.h"

// The relay's two sockets, named for what they face. A datagram that
// arrives at the front travels the data direction and leaves at the back;
// one that arrives at the back travels the ack direction and leaves at the
// front.
enum relay_side : int {
    RELAY_FRONT = 0,  // the sender's side
    RELAY_BACK = 1,   // the receiver's side
};

// The direction of a datagram that arrives at side, of one that leaves at
// side, and the side where a datagram of dir leaves.
constexpr int relay_dir_from(int side) { return side == RELAY_FRONT ? RELAY_DATA : RELAY_ACK; }
constexpr int relay_dir_to(int side) { return side == RELAY_BACK ? RELAY_DATA : RELAY_ACK; }
constexpr int relay_side_to(int dir) { return dir == RELAY_DATA ? RELAY_BACK : RELAY_FRONT; }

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

enum relay_slot_state : int {
    RELAY_FREE = 0,
    RELAY_HELD,    // held back, waiting for later arrivals or its hold limit
    RELAY_QUEUED,  // waiting for its time, or handed out to be sent
};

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

// ---- the core ------------------------------------------------------------------

// What one direction counts, for the summary.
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

// What the targeted drops have counted so far.
struct relay_target_state {
    int dat_left[RELAY_MAX_TARGETS];  // copies of each --drop-dat still to drop
    std::uint64_t acks_in;            // datagrams toward the sender so far
    bool fin_sent;                    // a FIN has gone on toward the receiver
    std::uint64_t acks_after_fin;     // datagrams toward the sender since then
};

// One datagram to send, at the time of the event that left it. data stays
// valid until relay_core_sent.
struct relay_send {
    int side;                   // where it goes: RELAY_FRONT or RELAY_BACK
    const unsigned char *data;
    int len;
    int slot;                   // the waiting place it leaves, freed once sent; -1 for none
    bool failed;                // set by the caller when it could not be sent
};

enum relay_line_kind : int {
    RELAY_LINE_FATE = 0,       // a datagram arrived; its fate
    RELAY_LINE_RELEASED,       // a held one leaves the hold: enough came after it
    RELAY_LINE_HOLD_LIMIT,     // ... its hold limit passed
};

// One fate line to print, at the time of the event that left it.
struct relay_line {
    int kind;                         // a relay_line_kind
    int dir;
    unsigned char head[DREL_HEADER];  // the header as it arrived (or held), zeros past its end
    int len;
    relay_fate fate;                  // for RELAY_LINE_FATE
    std::int64_t at_us;               // the time the event was handed in with
};

// The most that RELAY_BATCH arrivals and the timers between two sends can
// leave: each arrival prints one line and may go at once, in two copies at
// most; a waiting place is freed only once its datagram has been sent, so
// in that time each is released (one line) and sent (two copies) once.
constexpr int RELAY_SENDS_MAX = 2 * (RELAY_POOL + RELAY_BATCH);
constexpr int RELAY_LINES_MAX = RELAY_POOL + RELAY_BATCH;

struct relay_core {
    relay_impair im[2];
    relay_targets targets;
    relay_target_state target_state;
    bool have_sender;        // a datagram has come from the front
    relay_chain chain[2];
    relay_link link[2];
    relay_queue q;
    relay_stats stats[2];
    int arrivals;            // datagrams taken since the last relay_core_sent

    relay_send out[RELAY_SENDS_MAX];
    int nout;
    relay_line lines[RELAY_LINES_MAX];
    int nlines;
};

// Sets up the record for the settings of o (its seed as given).
void relay_core_start(relay_core *c, const relay_options *o);
// A datagram arrived at side: buf holds its first len bytes, or as many as
// fit when len is above RELAY_MAX_DATAGRAM. A corruption changes buf, and
// a datagram that goes at once is sent from it: it must stay as it is until
// relay_core_sent. Returns 0, or -1 having done nothing when RELAY_BATCH
// datagrams came since the last relay_core_sent.
int relay_core_datagram(relay_core *c, int side, unsigned char *buf, int len, std::int64_t now_us);
// The time has reached now_us: what is due goes out, held datagrams past
// their limit are released.
void relay_core_time(relay_core *c, std::int64_t now_us);
// When the record next wants relay_core_time; -1 when nothing waits for a time.
std::int64_t relay_core_wake(const relay_core *c);
// The datagrams and lines the last events left are c->nout and c->nlines
// long. Once the datagrams have gone (each marked failed or not), this
// counts them, frees the places they leave and empties both lists.
void relay_core_sent(relay_core *c);
// Datagrams of dir still waiting: held, delayed, or on the link.
int relay_core_pending(const relay_core *c, int dir);

// The fate of one datagram of direction dir arriving at now_us (buf, len
// bytes as it arrived), decided in one place: every rule, in order. Consumes
// exactly RELAY_DRAWS outputs of the direction's generator, and a copy of a
// matching target; counts every datagram toward the sender.
void relay_decide(relay_core *c, int dir, const unsigned char *buf, int len, std::int64_t now_us,
                  relay_fate *f);
// A line's stamp in seconds since origin_us (the first line's at_us), the
// way the packet layer's trace clock counts: whole seconds and microseconds
// apart, so that a stamp rounds as the receivers' own lines do.
double relay_line_seconds(std::int64_t at_us, std::int64_t origin_us);
// The line's fate as printed after its trace line: "dropped (loss)",
// "duplicated, delayed by 2.000ms", "released", ...
void relay_line_text(const relay_line *l, char *out, std::size_t size);

// The per-direction summary printed when the relay ends.
void relay_summary(std::FILE *out, const relay_stats st[2], const int pending[2]);
