// SPDX-License-Identifier: MIT
// The relay's pieces in-process: the timer heap, the decision procedure's
// use of the generator, chances at their edges, the targeted drops, the
// link's timing, and option parsing; then the core as a whole, from
// scripted events with exact times: holds, the lines' stamps, the link,
// the waiting places, delay and jitter.
#include <gtest/gtest.h>

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <drel/drel.h>
#include "relay.h"
#include "relay_core.h"

namespace {

int parse(std::vector<const char *> args, relay_options *o)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("drel-relay"));
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    optind = 0;  // glibc: a full re-initialisation
    relay_parse_error err;
    return relay_parse(o, static_cast<int>(argv.size()) - 1, argv.data(), &err);
}

// A core started with the options o.
std::unique_ptr<relay_core> core_with(const relay_options &o)
{
    auto c = std::make_unique<relay_core>();
    relay_core_start(c.get(), &o);
    return c;
}

// A core started as the command line's options (ports and receiver added) say.
std::unique_ptr<relay_core> core_for(std::vector<const char *> args)
{
    relay_options o;
    args.insert(args.end(), {"1", "2", "localhost", "3"});
    EXPECT_EQ(parse(args, &o), 0);
    return core_with(o);
}

// ==== timer heap ==============================================================

TEST(RelayHeap, PopsInTimeOrderAndFirstInFirstOutOnTies)
{
    auto q = std::make_unique<relay_queue>();
    relay_queue_init(q.get());
    std::mt19937_64 g(3);
    struct entry { std::int64_t when; int slot; };
    std::vector<entry> ref;
    for (int k = 0; k < 500; k++) {
        int s = relay_slot_take(q.get());
        ASSERT_GE(s, 0);
        std::int64_t when = static_cast<std::int64_t>(g() % 50);  // many ties
        relay_heap_push(q.get(), s, when);
        ref.push_back({when, s});
    }
    // Take a third out from the middle, as releases of held datagrams do.
    for (int k = 0; k < 500; k += 3) {
        relay_heap_remove(q.get(), ref[static_cast<std::size_t>(k)].slot);
        relay_slot_give(q.get(), ref[static_cast<std::size_t>(k)].slot);
        ref[static_cast<std::size_t>(k)].slot = -1;
    }
    std::erase_if(ref, [](const entry &e) { return e.slot < 0; });
    std::stable_sort(ref.begin(), ref.end(),
                     [](const entry &a, const entry &b) { return a.when < b.when; });
    for (const entry &e : ref) {
        int top = relay_heap_top(q.get());
        ASSERT_EQ(top, e.slot);
        relay_heap_remove(q.get(), top);
        relay_slot_give(q.get(), top);
    }
    EXPECT_EQ(relay_heap_top(q.get()), -1);
    EXPECT_EQ(q->nfree, RELAY_POOL);
}

TEST(RelayHeap, PoolRunsOutAtItsCapacity)
{
    auto q = std::make_unique<relay_queue>();
    relay_queue_init(q.get());
    for (int k = 0; k < RELAY_POOL; k++)
        ASSERT_GE(relay_slot_take(q.get()), 0);
    EXPECT_EQ(relay_slot_take(q.get()), -1);
}

// ==== decisions =================================================================

TEST(RelayDecide, EveryDatagramUsesExactlyEightOutputs)
{
    relay_options o;
    relay_defaults(&o);
    o.seed = 77;
    for (relay_impair &im : o.dir) {
        im.loss = 50;
        im.burst_enter = 30;
        im.burst_leave = 30;
        im.dup = 50;
        im.reorder = 50;
        im.reorder_gap = 1;
        im.jitter_us = 1000;
        im.corrupt = 50;
        im.rate = 1000;
        im.queue = 2;
    }
    o.targets.dat[0] = {5, 1000};
    o.targets.ndat = 1;
    o.targets.ack[0] = 30;
    o.targets.nack = 1;
    o.targets.final_acks = 5;
    for (int dir : {RELAY_DATA, RELAY_ACK}) {
        auto c = core_with(o);
        c->target_state.fin_sent = true;
        unsigned char pkt[RELAY_MAX_DATAGRAM] = {};
        int hit = 0;
        for (int i = 0; i < 300; i++) {
            drel_put32(pkt, 0, DREL_DAT);
            drel_put32(pkt, 8, static_cast<std::uint32_t>(i % 10));  // some hit the target
            // Some too long, and the ack direction before and after the sender spoke.
            c->have_sender = i >= 100;
            relay_fate f;
            relay_decide(c.get(), dir, pkt, i % 7 == 0 ? RELAY_MAX_DATAGRAM + 1 : i % 21, i, &f);
            hit += f.drop == RELAY_DROP_TARGET || f.drop == RELAY_DROP_FINAL;
        }
        std::mt19937_64 ref(77 + static_cast<std::uint64_t>(dir));
        ref.discard(300 * RELAY_DRAWS);
        EXPECT_EQ(c->chain[dir].gen(), ref()) << "direction " << dir;
        if (dir == RELAY_DATA) {
            EXPECT_GT(hit, 0);
            EXPECT_EQ(c->target_state.dat_left[0], 1000 - hit);
        } else {
            EXPECT_EQ(hit, 5 + 1);  // the first five after the FIN, and position 30
        }
    }
}

TEST(RelayDecide, DirectionsHaveTheirOwnStreams)
{
    relay_chain a, b;
    relay_chain_init(&a, 0xffffffffffffffffULL, RELAY_DATA);
    relay_chain_init(&b, 0xffffffffffffffffULL, RELAY_ACK);
    std::mt19937_64 ra(0xffffffffffffffffULL), rb(0);  // the sum wraps
    EXPECT_EQ(a.gen(), ra());
    EXPECT_EQ(b.gen(), rb());
}

TEST(RelayDecide, ChancesAtTheirEdges)
{
    const std::uint64_t top = ~0ULL, bottom = 0;
    EXPECT_FALSE(relay_chance(bottom, 0.0));
    EXPECT_TRUE(relay_chance(top, 100.0));
    EXPECT_TRUE(relay_chance(bottom, 1e-9));
    EXPECT_FALSE(relay_chance(top, 99.9999));
    // Half of the range, exactly at the boundary.
    EXPECT_FALSE(relay_chance(1ULL << 63, 50.0));
    EXPECT_TRUE(relay_chance((1ULL << 63) - (1ULL << 11), 50.0));
}

TEST(RelayDecide, CorruptionStaysInItsRangeAndChangesTheByte)
{
    relay_options o;
    relay_defaults(&o);
    o.seed = 9;
    o.dir[RELAY_ACK].corrupt = 100;
    o.dir[RELAY_ACK].corrupt_lo = 4;
    o.dir[RELAY_ACK].corrupt_hi = 7;
    auto c = core_with(o);
    c->have_sender = true;
    unsigned char pkt[12] = {};
    int hits[8] = {};
    for (int i = 0; i < 400; i++) {
        relay_fate f;
        relay_decide(c.get(), RELAY_ACK, pkt, 12, 0, &f);
        ASSERT_GE(f.corrupt_at, 4);
        ASSERT_LE(f.corrupt_at, 7);
        ASSERT_NE(f.corrupt_xor, 0);
        hits[f.corrupt_at]++;
    }
    for (int k = 4; k <= 7; k++)
        EXPECT_GT(hits[k], 50) << "byte " << k;
    // A datagram that ends before the range is never hit.
    relay_fate f;
    relay_decide(c.get(), RELAY_ACK, pkt, 4, 0, &f);
    EXPECT_EQ(f.corrupt_at, -1);
}

TEST(RelayDecide, TargetsOnlyDataSegmentsOfTheDataDirection)
{
    relay_options o;
    relay_defaults(&o);
    o.seed = 1;
    o.targets.dat[0] = {7, 2};
    o.targets.ndat = 1;
    auto c = core_with(o);
    c->have_sender = true;
    unsigned char pkt[12] = {};
    drel_put32(pkt, 8, 7);
    struct row { std::uint32_t type; int dir; int len; int want; };
    const row rows[] = {
        {DREL_SYN, RELAY_DATA, 12, RELAY_KEEP},   // not a DAT
        {DREL_DAT, RELAY_ACK, 12, RELAY_KEEP},    // wrong direction
        {DREL_DAT, RELAY_DATA, 11, RELAY_KEEP},   // no whole header
        {DREL_DAT, RELAY_DATA, 12, RELAY_DROP_TARGET},
        {DREL_DAT, RELAY_DATA, 40, RELAY_DROP_TARGET},
        {DREL_DAT, RELAY_DATA, 12, RELAY_KEEP},   // both copies dropped already
    };
    for (const row &r : rows) {
        drel_put32(pkt, 0, r.type);
        relay_fate f;
        relay_decide(c.get(), r.dir, pkt, r.len, 0, &f);
        EXPECT_EQ(f.drop, r.want) << "type " << r.type << " dir " << r.dir << " len " << r.len;
    }
}

TEST(RelayDecide, AcknowledgementsDroppedByPositionAndAfterTheFin)
{
    // Positions 1 and 4 (given twice), then the first three after the FIN,
    // whose count a positional drop among them uses up as well.
    relay_options o;
    relay_defaults(&o);
    o.seed = 1;
    o.targets.ack[0] = 4;
    o.targets.ack[1] = 1;
    o.targets.ack[2] = 4;
    o.targets.ack[3] = 7;
    o.targets.nack = 4;
    o.targets.final_acks = 3;
    auto c = core_with(o);
    c->have_sender = true;
    unsigned char pkt[12] = {};
    drel_put32(pkt, 0, DREL_ACK);
    const int want[] = {RELAY_DROP_TARGET, RELAY_KEEP,       RELAY_KEEP,
                        RELAY_DROP_TARGET, RELAY_KEEP,       // the FIN goes now
                        RELAY_DROP_FINAL,  RELAY_DROP_TARGET, RELAY_DROP_FINAL,
                        RELAY_KEEP,        RELAY_KEEP};
    for (int i = 0; i < 10; i++) {
        if (i == 5)
            c->target_state.fin_sent = true;
        relay_fate f;
        relay_decide(c.get(), RELAY_ACK, pkt, i == 2 ? 3 : 12, 0, &f);  // a short one counts
        EXPECT_EQ(f.drop, want[i]) << "datagram " << i + 1;
    }
    EXPECT_EQ(c->target_state.acks_in, 10u);
    EXPECT_EQ(c->target_state.acks_after_fin, 5u);
}

// ==== the link ==================================================================

TEST(RelayLink, OneAtATimeAtItsRateWithoutRoundingAddingUp)
{
    auto l = std::make_unique<relay_link>();
    relay_link_init(l.get());
    // Three bytes a second: each byte takes a third of a second, which no
    // whole number of microseconds is; the third still crosses at exactly 1 s.
    const std::int64_t t0 = 5000000;
    EXPECT_EQ(relay_link_busy(l.get(), t0), 0);
    EXPECT_EQ(relay_link_enter(l.get(), t0, 1, 3), t0 + 333334);
    EXPECT_EQ(relay_link_enter(l.get(), t0, 1, 3), t0 + 666667);
    EXPECT_EQ(relay_link_enter(l.get(), t0 + 10, 1, 3), t0 + 1000000);
    EXPECT_EQ(relay_link_busy(l.get(), t0 + 333333), 3);
    EXPECT_EQ(relay_link_busy(l.get(), t0 + 333334), 2);
    EXPECT_EQ(relay_link_busy(l.get(), t0 + 999999), 1);
    EXPECT_EQ(relay_link_busy(l.get(), t0 + 1000000), 0);
    // Idle again: the next one starts when it comes, not where the last ended.
    EXPECT_EQ(relay_link_enter(l.get(), t0 + 4000000, 1500, 1000000), t0 + 4001500);

    // A long stream: the 100,000th datagram of 1036 bytes at 7,777 bytes a
    // second crosses where the exact sum puts it, to the microsecond.
    relay_link_init(l.get());
    std::int64_t last = 0;
    for (int k = 0; k < 100000; k++) {
        last = relay_link_enter(l.get(), 0, 1036, 7777);
        if (k % 1000 == 0)
            relay_link_busy(l.get(), last);  // keep what it holds small
    }
    EXPECT_EQ(last, (100000LL * 1036 * 1000000 + 7776) / 7777);
}

// ==== options ===================================================================

TEST(RelayOptions, ValuesLandInTheirDirection)
{
    relay_options o;
    ASSERT_EQ(parse({"--data-loss", "12.5", "--ack-delay=2.25", "--ack-corrupt-range", "0-11",
                     "--drop-dat", "9:3", "--drop-dat", "4", "--seed", "18446744073709551615",
                     "--ack-rate", "12000", "--data-rate=10000000000", "--data-queue", "0",
                     "--drop-ack", "1", "--drop-ack=18446744073709551615",
                     "--drop-final-acks", "2", "-q", "1", "2", "localhost", "3"},
                    &o),
              0);
    EXPECT_EQ(o.dir[RELAY_DATA].loss, 12.5);
    EXPECT_EQ(o.dir[RELAY_ACK].loss, 0.0);
    EXPECT_EQ(o.dir[RELAY_ACK].delay_us, 2250);
    EXPECT_EQ(o.dir[RELAY_ACK].corrupt_hi, 11);
    EXPECT_EQ(o.dir[RELAY_DATA].corrupt_hi, RELAY_MAX_DATAGRAM - 1);
    EXPECT_EQ(o.dir[RELAY_DATA].reorder_gap, 3);
    EXPECT_EQ(o.dir[RELAY_DATA].hold_max_us, 1000000);
    EXPECT_EQ(o.dir[RELAY_DATA].rate, 10000000000u);
    EXPECT_EQ(o.dir[RELAY_DATA].queue, 0);
    EXPECT_EQ(o.dir[RELAY_ACK].rate, 12000u);
    EXPECT_EQ(o.dir[RELAY_ACK].queue, RELAY_DEFAULT_QUEUE);
    ASSERT_EQ(o.targets.ndat, 2);
    EXPECT_EQ(o.targets.dat[0].seq, 9u);
    EXPECT_EQ(o.targets.dat[0].count, 3);
    EXPECT_EQ(o.targets.dat[1].count, 1);
    ASSERT_EQ(o.targets.nack, 2);
    EXPECT_EQ(o.targets.ack[0], 1u);
    EXPECT_EQ(o.targets.ack[1], 0xffffffffffffffffULL);
    EXPECT_EQ(o.targets.final_acks, 2u);
    EXPECT_TRUE(o.seeded);
    EXPECT_EQ(o.seed, 0xffffffffffffffffULL);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.front_port, 1);
    EXPECT_EQ(o.receiver_port, 3);
    EXPECT_STREQ(o.receiver, "localhost");
}

// ==== the core, event by event ==================================================

constexpr int TIME = -1;  // a step that only moves the time on
constexpr int F = RELAY_FRONT;
constexpr int B = RELAY_BACK;

// One event, and what the core must leave behind after it.
struct step {
    std::int64_t t;
    int side;            // F or B: a datagram arrives there; TIME: the time is reached
    std::uint32_t seq;   // of the datagram: from the front a DAT of 100 bytes,
                         // from the back an ACK of 12
    std::string lines;   // the fate lines: direction, seq, fate; "; " between
    std::string out;     // the datagrams sent, in order: side, seq; ", " between
    std::int64_t wake;   // relay_core_wake after it, -1 for none
};

std::string lines_of(const relay_core *c)
{
    std::string s;
    for (int k = 0; k < c->nlines; k++) {
        const relay_line &l = c->lines[k];
        char fate[128];
        relay_line_text(&l, fate, sizeof fate);
        s += s.empty() ? "" : "; ";
        s += l.dir == RELAY_DATA ? "> " : "< ";
        s += std::to_string(drel_get32(l.head, 8)) + " " + fate;
    }
    return s;
}

std::string sends_of(const relay_core *c)
{
    std::string s;
    for (int k = 0; k < c->nout; k++) {
        const relay_send &o = c->out[k];
        s += s.empty() ? "" : ", ";
        s += o.side == RELAY_FRONT ? "front " : "back ";
        s += std::to_string(drel_get32(o.data, 8));
    }
    return s;
}

// Hands the core the datagram of seq arriving at side at t.
int arrive(relay_core *c, int side, std::uint32_t seq, std::int64_t t, unsigned char *buf)
{
    int len = side == F ? 100 : DREL_HEADER;
    std::memset(buf, 0, static_cast<std::size_t>(len));
    drel_put32(buf, 0, side == F ? DREL_DAT : DREL_ACK);
    drel_put32(buf, 8, seq);
    return relay_core_datagram(c, side, buf, len, t);
}

// Plays the steps, sending what each leaves before the next, as the relay does.
void play(relay_core *c, const std::vector<step> &steps)
{
    static unsigned char buf[RELAY_MAX_DATAGRAM];
    for (std::size_t k = 0; k < steps.size(); k++) {
        const step &s = steps[k];
        SCOPED_TRACE("step " + std::to_string(k) + " at " + std::to_string(s.t) + " us");
        if (s.side == TIME)
            relay_core_time(c, s.t);
        else
            ASSERT_EQ(arrive(c, s.side, s.seq, s.t, buf), 0);
        EXPECT_EQ(lines_of(c), s.lines);
        EXPECT_EQ(sends_of(c), s.out);
        relay_core_sent(c);
        EXPECT_EQ(relay_core_wake(c), s.wake);
    }
}

TEST(RelayCore, HoldEndsAfterTheGapOrAtItsLimit)
{
    // Every datagram held until two more have come, 5 ms at most.
    auto c = core_for({"--data-reorder", "100", "--data-reorder-gap", "2", "--data-hold-max", "5"});
    play(c.get(), {
        {0, F, 1, "> 1 held", "", 5000},
        {100, F, 2, "> 2 held", "", 5000},
        {200, F, 3, "> 3 held; > 1 released", "back 1", 5100},
        {5099, TIME, 0, "", "", 5100},
        {5100, TIME, 0, "> 2 released (hold limit)", "back 2", 5200},
        {5150, F, 4, "> 4 held", "", 5200},  // 3 has one more to wait for
        {5200, TIME, 0, "> 3 released (hold limit)", "back 3", 10150},
        {6000, F, 5, "> 5 held", "", 10150},
        {6100, F, 6, "> 6 held; > 4 released", "back 4", 11000},
        {11000, TIME, 0, "> 5 released (hold limit)", "back 5", 11100},
        {11100, TIME, 0, "> 6 released (hold limit)", "back 6", -1},
    });
}

TEST(RelayCore, EveryLineCarriesTheTimeItsEventWasHandedIn)
{
    // Fate lines at their arrival's time, a release by later arrivals at
    // theirs, one by the hold limit at the time reached, however late the
    // core is told of it: never a clock of its own.
    auto c = core_for({"--data-reorder", "100", "--data-reorder-gap", "2", "--data-hold-max", "5"});
    unsigned char buf[3][RELAY_MAX_DATAGRAM];
    struct stamp { std::string text; std::int64_t at_us; };
    auto stamps = [&c] {
        std::vector<stamp> v;
        for (int k = 0; k < c->nlines; k++) {
            char fate[128];
            relay_line_text(&c->lines[k], fate, sizeof fate);
            v.push_back({std::to_string(drel_get32(c->lines[k].head, 8)) + " " + fate,
                         c->lines[k].at_us});
        }
        return v;
    };
    auto texts = [](const std::vector<stamp> &v) {
        std::string s;
        for (const stamp &x : v)
            s += x.text + " @" + std::to_string(x.at_us) + "; ";
        return s;
    };
    // Three arrivals taken as one batch, as the program reads them.
    ASSERT_EQ(arrive(c.get(), F, 1, 1000123, buf[0]), 0);
    ASSERT_EQ(arrive(c.get(), F, 2, 1000400, buf[1]), 0);
    ASSERT_EQ(arrive(c.get(), F, 3, 1000950, buf[2]), 0);
    EXPECT_EQ(texts(stamps()),
              "1 held @1000123; 2 held @1000400; 3 held @1000950; 1 released @1000950; ");
    relay_core_sent(c.get());
    ASSERT_EQ(relay_core_wake(c.get()), 1005400);
    relay_core_time(c.get(), 1007000);  // 1.6 ms late
    EXPECT_EQ(texts(stamps()), "2 released (hold limit) @1007000; 3 released (hold limit) @1007000; ");
    relay_core_sent(c.get());
    // Toward the sender too, a drop included.
    auto d = core_for({"--ack-loss", "100"});
    ASSERT_EQ(arrive(d.get(), F, 9, 42, buf[0]), 0);
    ASSERT_EQ(arrive(d.get(), B, 9, 77, buf[1]), 0);
    ASSERT_EQ(d->nlines, 2);
    EXPECT_EQ(d->lines[0].at_us, 42);
    EXPECT_EQ(d->lines[1].at_us, 77);
    EXPECT_EQ(d->lines[1].fate.drop, RELAY_DROP_LOSS);
}

TEST(RelayCore, LineStampsCountFromTheFirstLine)
{
    // The stamp as the trace prints it: the same text for the same time
    // apart, whatever part of a second the first line came at.
    struct row { std::int64_t origin_us, at_us; const char *text; };
    const row rows[] = {
        {1000000000, 1000000000, "0.0000"},
        {1000000000, 1000000100, "0.0001"},
        {1000123456, 1001123456, "1.0000"},
        {5900000, 7100040, "1.2000"},    // a smaller part of a second than the origin's
        {5900000, 7100060, "1.2001"},
        {17, 3600000017, "3600.0000"},
    };
    unsigned char head[DREL_HEADER] = {};
    drel_put32(head, 0, DREL_ACK);
    for (const row &r : rows) {
        char line[128], want[128];
        drel_format_trace(line, sizeof line, relay_line_seconds(r.at_us, r.origin_us), '<', head,
                          DREL_HEADER);
        std::snprintf(want, sizeof want, "%s < ack seq 0 win 0 len 12", r.text);
        EXPECT_STREQ(line + std::strspn(line, " "), want) << r.origin_us << " to " << r.at_us;
        EXPECT_NEAR(relay_line_seconds(r.at_us, r.origin_us),
                    static_cast<double>(r.at_us - r.origin_us) / 1e6, 1e-9);
    }
}

TEST(RelayCore, FinalAcksAreTheFirstToArriveAfterAFinWentOn)
{
    // A closing as a sender makes it under load: a copy sent again in vain
    // goes on just ahead of a flush of FINs, and the receiver answers that
    // copy before it reads the first FIN. The relay cannot tell that answer
    // from the FIN's own (the same type and number), so it is the first
    // final one; an answer handed in before the FIN went on never is.
    auto c = core_for({"--drop-ack", "2", "--drop-final-acks", "1"});
    unsigned char buf[8][RELAY_MAX_DATAGRAM];
    int n = 0;
    auto datagram = [&](int side, std::uint32_t type, std::uint32_t seq, std::int64_t t) {
        unsigned char *b = buf[n++ % 8];
        std::memset(b, 0, DREL_HEADER);
        drel_put32(b, 0, type);
        drel_put32(b, 8, seq);
        ASSERT_EQ(relay_core_datagram(c.get(), side, b, DREL_HEADER, t), 0);
    };
    auto fates = [&c] {
        std::string s;
        for (int k = 0; k < c->nlines; k++) {
            char fate[128];
            relay_line_text(&c->lines[k], fate, sizeof fate);
            s += std::string(s.empty() ? "" : "; ") + drel_type_name(drel_get32(c->lines[k].head, 0)) +
                 " " + fate;
        }
        relay_core_sent(c.get());
        return s;
    };
    datagram(F, DREL_SYN, 10, 0);
    datagram(B, DREL_ACK, 10, 10);
    EXPECT_EQ(fates(), "syn forwarded; ack forwarded");
    datagram(F, DREL_DAT, 10, 20);
    datagram(F, DREL_DAT, 11, 21);
    datagram(B, DREL_ACK, 11, 30);  // the second datagram toward the sender
    datagram(B, DREL_ACK, 12, 31);
    EXPECT_EQ(fates(), "dat forwarded; dat forwarded; ack dropped (target); ack forwarded");
    // 11 again, in vain; its answer and the one before are on their way
    // when the flush comes, and the one before is handed in first.
    datagram(F, DREL_DAT, 11, 40);
    EXPECT_EQ(fates(), "dat forwarded");
    datagram(B, DREL_ACK, 12, 50);
    for (int k = 0; k < 3; k++)
        datagram(F, DREL_FIN, 12, 50);
    EXPECT_EQ(fates(), "ack forwarded; fin forwarded; fin forwarded; fin forwarded");
    EXPECT_TRUE(c->target_state.fin_sent);
    datagram(B, DREL_ACK, 12, 60);  // the answer to the copy
    datagram(B, DREL_ACK, 12, 61);  // to the first FIN
    datagram(B, DREL_ACK, 12, 62);
    EXPECT_EQ(fates(), "ack dropped (final ack); ack forwarded; ack forwarded");
    EXPECT_EQ(c->target_state.acks_in, 7u);
    EXPECT_EQ(c->target_state.acks_after_fin, 3u);
}

TEST(RelayCore, HoldWithoutLimitCountsEveryArrivalOfItsDirectionOnly)
{
    // Every ACK held until two more ACKs have come, however long; the third
    // dropped, which counts all the same.
    auto c = core_for({"--ack-reorder", "100", "--ack-reorder-gap", "2", "--ack-hold-max", "0",
                       "--drop-ack", "3"});
    play(c.get(), {
        {0, F, 1, "> 1 forwarded", "back 1", -1},
        {10, B, 1, "< 1 held", "", -1},
        {20, F, 2, "> 2 forwarded", "back 2", -1},
        {3600000000, TIME, 0, "", "", -1},
        {3600000010, B, 2, "< 2 held", "", -1},
        {3600000020, B, 3, "< 3 dropped (target); < 1 released", "front 1", -1},
        {3600000030, B, 4, "< 4 held; < 2 released", "front 2", -1},
    });
    EXPECT_EQ(relay_core_pending(c.get(), RELAY_ACK), 1);
    EXPECT_EQ(relay_core_pending(c.get(), RELAY_DATA), 0);
}

TEST(RelayCore, ReleasedDatagramCrossesTheLinkThenWaitsItsDelay)
{
    // Held until the next comes; 100 bytes at 10,000 bytes a second take
    // 10 ms on the link, then 1 ms of delay.
    auto c = core_for({"--data-reorder", "100", "--data-reorder-gap", "1", "--data-hold-max", "0",
                       "--data-rate", "10000", "--data-delay", "1"});
    play(c.get(), {
        {0, F, 1, "> 1 held, link (0 ahead), delayed by 1.000ms", "", -1},
        // 1 crosses at 10 ms: it leaves at 11 ms, not 1 ms after its release.
        {2000, F, 2, "> 2 held, link (1 ahead), delayed by 1.000ms; > 1 released", "", 11000},
        {11000, TIME, 0, "", "back 1", -1},
        // 2 crossed at 20 ms; released at 30 ms, it leaves 1 ms later.
        {30000, F, 3, "> 3 held, link (0 ahead), delayed by 1.000ms; > 2 released", "", 31000},
        {31000, TIME, 0, "", "back 2", -1},
    });
}

TEST(RelayCore, LinkSendsOneAtATimeAndDropsWhatFindsItsQueueFull)
{
    // 100 bytes at 1,000 bytes a second: 100 ms each; one may wait.
    auto c = core_for({"--data-rate", "1000", "--data-queue", "1"});
    play(c.get(), {
        {0, F, 1, "> 1 link (0 ahead)", "", 100000},
        {10, F, 2, "> 2 link (1 ahead)", "", 100000},
        {20, F, 3, "> 3 dropped (tail drop)", "", 100000},
        {100000, TIME, 0, "", "back 1", 200000},
        {150000, F, 4, "> 4 link (1 ahead)", "", 200000},
        {150010, F, 5, "> 5 dropped (tail drop)", "", 200000},
        {200000, TIME, 0, "", "back 2", 300000},
        {300000, TIME, 0, "", "back 4", -1},
        // Idle again: the next one crosses from its own arrival.
        {1000000, F, 6, "> 6 link (0 ahead)", "", 1100000},
        {1100000, TIME, 0, "", "back 6", -1},
    });
}

TEST(RelayCore, LinkWithoutQueueTakesOnlyWhatFindsItIdle)
{
    // 12 bytes at 7 bytes a second: 1,714,285.71 us each, no waiting.
    auto c = core_for({"--ack-rate", "7", "--ack-queue", "0"});
    play(c.get(), {
        {0, F, 1, "> 1 forwarded", "back 1", -1},
        {0, B, 1, "< 1 link (0 ahead)", "", 1714286},
        {1714285, B, 2, "< 2 dropped (tail drop)", "", 1714286},
        // 1 has crossed, though not yet sent: the link is idle, and the
        // next crosses from its arrival, not from where the last ended.
        {1714286, B, 3, "< 3 link (0 ahead)", "", 1714286},
        {1714286, TIME, 0, "", "front 1", 3428572},
        {3428572, TIME, 0, "", "front 3", -1},
    });
}

TEST(RelayCore, WaitingPlacesRunOutAtThePoolAndComeBackOnceSent)
{
    auto c = core_for({"--data-delay", "10"});
    std::vector<step> steps;
    for (int k = 0; k < RELAY_POOL; k++)
        steps.push_back({k, F, static_cast<std::uint32_t>(k),
                         "> " + std::to_string(k) + " delayed by 10.000ms", "", 10000});
    steps.push_back({RELAY_POOL, F, 5000, "> 5000 dropped (queue full)", "", 10000});
    steps.push_back({10000, TIME, 0, "", "back 0", 10001});
    // The place the first one left, once it was sent.
    steps.push_back({10000, F, 5001, "> 5001 delayed by 10.000ms", "", 10001});
    steps.push_back({10000, F, 5002, "> 5002 dropped (queue full)", "", 10001});
    play(c.get(), steps);

    // Handed out but not yet sent, a datagram keeps its place.
    static unsigned char buf[RELAY_MAX_DATAGRAM];
    relay_core_time(c.get(), 10001);
    ASSERT_EQ(sends_of(c.get()), "back 1");
    ASSERT_EQ(arrive(c.get(), F, 5003, 10001, buf), 0);
    EXPECT_EQ(lines_of(c.get()), "> 5003 dropped (queue full)");
    relay_core_sent(c.get());
    EXPECT_EQ(relay_core_pending(c.get(), RELAY_DATA), RELAY_POOL - 1);
    EXPECT_EQ(c->stats[RELAY_DATA].dropped, 3u);
    EXPECT_EQ(c->stats[RELAY_DATA].forwarded, 2u);
}

TEST(RelayCore, TakesABatchOfArrivalsBetweenSends)
{
    auto c = core_for({"--seed", "5", "--data-loss", "50"});
    static unsigned char buf[RELAY_BATCH + 1][RELAY_MAX_DATAGRAM];
    for (int k = 0; k < RELAY_BATCH; k++)
        ASSERT_EQ(arrive(c.get(), F, static_cast<std::uint32_t>(k), k, buf[k]), 0);
    // One more would overrun what the core can leave behind: it is refused
    // untouched, its draws not taken.
    std::mt19937_64 gen = c->chain[RELAY_DATA].gen;
    EXPECT_EQ(arrive(c.get(), F, 99, RELAY_BATCH, buf[RELAY_BATCH]), -1);
    EXPECT_EQ(c->nlines, RELAY_BATCH);
    EXPECT_EQ(c->stats[RELAY_DATA].in, static_cast<std::uint64_t>(RELAY_BATCH));
    EXPECT_TRUE(c->chain[RELAY_DATA].gen == gen);
    relay_core_sent(c.get());
    EXPECT_EQ(arrive(c.get(), F, 99, RELAY_BATCH, buf[0]), 0);
}

TEST(RelayCore, DelayedDatagramsLeaveAtTheirTimeInTheOrderTheyCame)
{
    auto c = core_for({"--data-delay", "2.5", "--data-dup", "100", "--ack-delay", "0.5"});
    play(c.get(), {
        {0, F, 1, "> 1 duplicated, delayed by 2.500ms", "", 2500},
        {100, F, 2, "> 2 duplicated, delayed by 2.500ms", "", 2500},
        {100, B, 1, "< 1 delayed by 0.500ms", "", 600},
        {599, TIME, 0, "", "", 600},
        {600, TIME, 0, "", "front 1", 2500},
        {2500, TIME, 0, "", "back 1, back 1", 2600},
        {2600, TIME, 0, "", "back 2, back 2", -1},
        // Due together: in the order they came.
        {5000, F, 3, "> 3 duplicated, delayed by 2.500ms", "", 7500},
        {5000, F, 4, "> 4 duplicated, delayed by 2.500ms", "", 7500},
        {7500, TIME, 0, "", "back 3, back 3, back 4, back 4", -1},
        // The time reached late: everything due by then, in its order.
        {10000, F, 5, "> 5 duplicated, delayed by 2.500ms", "", 12500},
        {10001, F, 6, "> 6 duplicated, delayed by 2.500ms", "", 12500},
        {20000, TIME, 0, "", "back 5, back 5, back 6, back 6", -1},
    });
    // Arrival to sending, once per datagram: four of 2.5 ms, then 10 and 9.999 ms.
    const relay_stats &d = c->stats[RELAY_DATA];
    EXPECT_EQ(d.delayed_count, 6u);
    EXPECT_EQ(d.delay_sum_us, 4 * 2500 + 10000 + 9999);
    EXPECT_EQ(d.forwarded, 12u);
    EXPECT_EQ(c->stats[RELAY_ACK].delay_sum_us, 500);
}

TEST(RelayCore, JitterSpreadsEachDelayByItsFifthDraw)
{
    // Toward the receiver 3 ms +- 2 ms; toward the sender 0 +- 1 ms, where a
    // delay below 0 sends at once.
    const std::uint64_t seed = 21;
    auto c = core_for({"--seed", "21", "--data-delay", "3", "--data-jitter", "2",
                       "--ack-jitter", "1"});
    std::mt19937_64 gen[2] = {std::mt19937_64(seed), std::mt19937_64(seed + 1)};
    const std::int64_t base[2] = {3000, 0}, jitter[2] = {2000, 1000};
    struct due { std::int64_t when; int order; int side; std::uint32_t seq; };
    std::vector<due> waiting;
    std::vector<step> arrivals;
    for (int k = 0; k < 80; k++) {
        int dir = k % 2;  // a DAT, then an ACK
        std::uint64_t r[RELAY_DRAWS];
        for (std::uint64_t &x : r)
            x = gen[dir]();
        std::int64_t delay = base[dir] +
                             static_cast<std::int64_t>(r[4] % (2 * jitter[dir] + 1)) - jitter[dir];
        delay = std::max<std::int64_t>(delay, 0);
        std::int64_t t = 100 * k;
        auto seq = static_cast<std::uint32_t>(k / 2);
        char text[64];
        std::snprintf(text, sizeof text, "%c %u delayed by %.3fms", dir == 0 ? '>' : '<', seq,
                      static_cast<double>(delay) / 1000.0);
        step s{t, dir == 0 ? F : B, seq, delay > 0 ? text : (dir == 0 ? "> " : "< ") +
                                                                std::to_string(seq) + " forwarded",
               "", 0};
        if (delay > 0)
            waiting.push_back({t + delay, k, relay_side_to(dir), seq});
        else
            s.out = (dir == 0 ? "back " : "front ") + std::to_string(seq);
        arrivals.push_back(s);
    }
    // The script: each arrival, and a step at each moment something is due,
    // where everything due then leaves, in the order it came.
    std::sort(waiting.begin(), waiting.end(), [](const due &a, const due &b) {
        return a.when < b.when || (a.when == b.when && a.order < b.order);
    });
    std::vector<step> steps;
    std::size_t next = 0, sent = 0;
    auto wake = [&](std::int64_t now) {
        std::int64_t w = -1;
        for (std::size_t i = sent; i < waiting.size(); i++)
            if (arrivals[static_cast<std::size_t>(waiting[i].order)].t <= now &&
                (w < 0 || waiting[i].when < w))
                w = waiting[i].when;
        return w;
    };
    while (next < arrivals.size() || sent < waiting.size()) {
        if (next < arrivals.size() &&
            (sent == waiting.size() || arrivals[next].t < waiting[sent].when)) {
            steps.push_back(arrivals[next]);
            steps.back().wake = wake(arrivals[next].t);
            next++;
            continue;
        }
        step s{waiting[sent].when, TIME, 0, "", "", 0};
        for (; sent < waiting.size() && waiting[sent].when == s.t; sent++)
            s.out += (s.out.empty() ? "" : ", ") +
                     std::string(waiting[sent].side == F ? "front " : "back ") +
                     std::to_string(waiting[sent].seq);
        s.wake = wake(s.t);
        steps.push_back(s);
    }
    // The seed gives what the test is about: datagrams overtaken, and ACKs
    // both sent at once and delayed.
    bool overtaken = false;
    for (std::size_t i = 1; i < waiting.size(); i++)
        overtaken |= waiting[i].order < waiting[i - 1].order;
    ASSERT_TRUE(overtaken);
    ASSERT_LT(waiting.size(), arrivals.size());
    play(c.get(), steps);
    EXPECT_EQ(relay_core_wake(c.get()), -1);
}

}  // namespace
