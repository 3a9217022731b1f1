// SPDX-License-Identifier: MIT
// The rules of drel-send without any input or output: a plain record holding
// the sender's whole state, and functions that take events (a datagram read,
// the time reached, file bytes read, the end of the file) with the time
// passed in, and leave behind the packets to send and the time to wake.
// The program around it owns the socket, the clock and the file.
#pragma once

#include <array>
#include <cstdint>

#include <drel/drel.h>

// At most this many segments are outstanding, and the file is read ahead
// into as many chunks: both fit every receiver's 129-number window with room.
constexpr int SEND_RING = 256;
constexpr int SEND_MAX_SIZE = DREL_MAX_DATA;
constexpr int SEND_DUPACKS = 3;          // repeated acknowledgements that show a hole
// With at most this many outstanding, silence at the edge of what answers
// admitted asks every one of them before a probe passes that edge.
constexpr std::uint64_t SEND_ASK_MAX = 8;
constexpr std::uint32_t SEND_CWND_INITIAL = 16;
// A receiver's socket buffer holds about 70 full-size datagrams while its
// window admits 129: the congestion window never lets a burst reach that.
constexpr std::uint32_t SEND_CWND_MAX = 48;
// Loss on these links is mostly random, not a sign of a full queue: the
// window never falls below what keeps a receiver on loopback busy.
constexpr std::uint32_t SEND_CWND_MIN = 16;
// The timeout never falls below twice the smoothed round trip, nor below
// this: a few round trips of an idle loopback.
constexpr std::int64_t SEND_RTO_MIN_US = 200;
constexpr std::int64_t SEND_HORIZON_MIN_US = 500;    // least time to wait for an answer
constexpr std::int64_t SEND_RTO_MAX_US = 60000000;    // no estimate goes beyond this
constexpr std::uint32_t SEND_SYN_NUMBERS = 64;       // SYNs count up this far, then repeat
// A silence backs the timer off once it has taken this many times as many
// datagrams as each answer took before it: e^-7, less than one in a
// thousand, is the chance of such a silence from a receiver that still
// answers as it did.
constexpr std::uint64_t SEND_SILENCE_ANSWERS = 7;
constexpr int SEND_FIN_ROUNDS = 2;                 // answers the FIN needs, a round trip apart
// A link that reorders holds a datagram back until a few later ones have
// passed it. Before any answer to the FIN counts, at least this many
// datagrams follow the last copy of a number sent more than once (FINs,
// back to back, where the data did not), so that every copy held back
// behind up to this many has come, and been answered, first: some ten times
// the three repeats that the data phase takes for a loss.
constexpr std::uint64_t SEND_FLUSH = 32;
constexpr int SEND_OUT_MAX = SEND_RING + 8;          // packets one event can leave behind
static_assert(SEND_FLUSH <= static_cast<std::uint64_t>(SEND_OUT_MAX),
              "the flush goes out in one event");

enum send_phase {
    SEND_OPENING = 0,  // SYNs until one is answered
    SEND_DATA = 1,     // segments until all are acknowledged and the file has ended
    SEND_DRAIN = 2,    // held-back copies pushed out, and a quiet time for their answers
    SEND_CLOSING = 3,  // FINs until two rounds are answered
    SEND_DONE = 4,     // the FIN was acknowledged
    SEND_RESET = 5,    // the receiver sent an RST
    SEND_GAVE_UP = 6   // no progress for the give-up time
};

// Every deadline the record keeps, in the order send_core_time runs them
// when several are due.
enum send_timer {
    SEND_TIMER_GIVE_UP = 0,    // no progress for the give-up time
    SEND_TIMER_QUIET = 1,      // the drain has been quiet for long enough: the FIN goes
    SEND_TIMER_RETRANSMIT = 2, // the SYN, the hole or the FIN again
    SEND_TIMERS = 3
};

struct send_config {
    std::uint32_t isn;          // the first SYN's sequence number
    int size;                   // payload bytes per data segment, 1..SEND_MAX_SIZE
    int window;                 // most segments outstanding, 1..SEND_RING
    // The timeout before a round trip has been measured, and the most that
    // repeated expiry doubles it to (unless the estimate itself is longer).
    std::int64_t rto_us;
    std::int64_t giveup_us;     // no progress for this long ends the transfer
};

// One packet to send. data points into the record's chunks and stays valid
// until the next event is handed to the record.
struct send_packet {
    std::uint32_t type;
    std::uint32_t seq;
    const unsigned char *data;
    int len;
};

// One sequence number the sender has spent: a data segment (a chunk of the
// file) or an empty one (a SYN's number, or a probe).
struct send_segment {
    int chunk;              // index into chunks, -1 for an empty segment
    int len;
    std::uint32_t sends;    // times sent as a data segment
    std::int64_t first_us;  // when first sent
    std::int64_t sent_us;   // when last sent
    std::uint64_t order;    // the last copy's place among data datagrams sent, from 1
    // The earlier copies were known lost when the last one left (or there
    // were none): an answer to any copy of it is to the last one.
    bool alone;
};

// The SYNs of the opening.
struct send_syns {
    // Every number a SYN has carried (0 .. count - 1) is an empty segment
    // of the sender's own, so a SYN that a receiver takes for data shifts
    // nothing.
    std::uint32_t count;
    std::int64_t first_us;
    std::int64_t sent_us;   // the last one
};

// The file, read ahead into chunks in order: the first `assigned` of the
// `count` chunks from `first` belong to outstanding segments, the rest wait
// for their first sending. Each read fills one chunk: a whole segment from
// a file, less when a pipe had no more, so that what a slow writer gave
// goes out as it is.
struct send_readahead {
    std::array<std::array<unsigned char, SEND_MAX_SIZE>, SEND_RING> chunks;
    std::array<int, SEND_RING> len;
    int first;
    int count;
    int assigned;
    bool eof;
};

// The receiver's last advertised window, the highest number any of its
// answers admitted (segment index), and congestion control.
struct send_windows {
    std::uint32_t rwnd;
    std::uint64_t edge;
    std::uint32_t cwnd;
    std::uint32_t ssthresh;
    std::uint32_t cwnd_acked;   // segments acknowledged toward the next step
};

// Holes being resent one by one.
struct send_recovery {
    bool active;
    std::uint64_t until;        // ... until everything below this is acknowledged
    // Segments known to have reached the receiver above base: one for each
    // repeat of the acknowledged number, less those a later advance covered.
    std::uint32_t arrived_above;
    std::uint32_t scan;         // silent timeouts that resent above the hole
    std::int64_t timer_us;      // when the timer last started it; 0: repeats did
    // An advance came since that timeout: the next hole waits for the next
    // answer, which tells a timer that came too soon from a loss (RFC 5682).
    bool answered_after;
    // The timer ran out again after an answer to its copy: what was out
    // before it is lost, not late, and each next hole goes at once.
    bool confirmed;
    // A repeat came since it started: the receiver holds something above
    // the hole, and so takes new segments there.
    bool held_above;
};

// Answers come back in the order their datagrams left: the data datagrams
// sent so far, when the latest left, the latest (by order) known to have
// been answered, and the answers that came since, each to a later one.
struct send_order {
    std::uint64_t sent;
    std::int64_t last_sent_us;
    std::uint64_t answered;
    std::uint32_t repeats_since;
};

// How silent the receiver is, and how silent it used to be.
struct send_silence {
    bool heard;                 // an acknowledgement came since the timer last ran out
    std::int64_t heard_us;      // when the last one came
    std::uint32_t timeouts;     // timeouts in a row without one
    // Every datagram sent, every acknowledgement read, and the datagrams
    // sent since the last one.
    std::uint64_t datagrams;
    std::uint64_t answers;
    std::uint64_t unanswered;
};

// Round-trip estimate (RFC 6298) and the timeout.
struct send_rtt {
    bool measured;
    std::int64_t srtt_us;
    std::int64_t rttvar_us;
    std::int64_t min_us;         // no answer comes sooner; 0 before any
    std::int64_t rto_us;         // current, with backoff
};

// The end of the transfer.
struct send_end {
    // The place among all datagrams of the last one whose number may have
    // gone out before (every SYN after the first, a segment sent again, a
    // SYN's number once several SYNs went): one of its copies may still be
    // on its way after another was answered. 0: none.
    std::uint64_t twin_datagram;
    std::int64_t fin_sent_us;    // the first FIN of this round
    int fin_answers;             // FIN rounds answered
};

// What the summary reports.
struct send_counters {
    std::uint64_t bytes;            // file bytes read
    std::uint64_t data_segments;    // data segments of the file
    std::uint64_t retransmissions;  // data segments sent again
    std::uint64_t probes;           // empty segments sent after a timeout
    std::uint64_t timeouts;         // timeouts in the data phase with something out
};

struct send_core {
    send_config cfg;
    send_phase phase;

    // Segment k carries sequence number isn + k.
    send_syns syn;
    std::uint64_t base;      // first segment not acknowledged
    std::uint64_t high;      // first segment never sent as a data segment
    std::uint64_t assigned;  // first segment without a number's content yet
    std::array<send_segment, SEND_RING> segs;  // by k % SEND_RING
    send_readahead ahead;

    send_windows wnd;
    send_recovery rec;
    send_order order;
    send_silence silence;
    send_rtt rtt;
    std::array<std::int64_t, SEND_TIMERS> timers;  // by send_timer, 0 when not set
    std::int64_t progress_us;    // the receiver last moved
    send_end end;
    send_counters count;

    std::array<send_packet, SEND_OUT_MAX> out;
    int nout;
};

// Sets up the record and sends the first SYN.
void send_core_start(send_core *c, const send_config *cfg, std::int64_t now_us);
// Where the next read of the file goes, and how many bytes fit there (one
// segment's payload); nullptr when the read-ahead is full or the file has
// ended.
unsigned char *send_core_room(send_core *c, int *room);
// n bytes were read into the room, the payload of one segment; 0 means the
// file has ended.
void send_core_input(send_core *c, int n, std::int64_t now_us);
// A datagram of len bytes was read (its real length: above DREL_MAX_PACKET
// when it was cut, and then ignored).
void send_core_datagram(send_core *c, const unsigned char *pkt, int len, std::int64_t now_us);
// The time has reached now_us: timers that are due run.
void send_core_time(send_core *c, std::int64_t now_us);
// When the record next wants send_core_time, at the latest.
std::int64_t send_core_wake(const send_core *c);
// The packets the last events left to send, in order; the count is c->nout.
// send_core_sent empties the list once they are out.
void send_core_sent(send_core *c);
// The transfer has ended: done, reset or given up.
bool send_core_over(const send_core *c);
// The sequence number of segment k.
std::uint32_t send_core_seq(const send_core *c, std::uint64_t k);
