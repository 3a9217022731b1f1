// SPDX-License-Identifier: MIT
// The relay's pieces in-process: the timer heap, the decision procedure's
// use of the generator, chances at their edges, the targeted drops, the
// link's timing, and option parsing.
#include <gtest/gtest.h>

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <drel/drel.h>
#include "relay.h"

namespace {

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
    relay_impair im{};
    im.loss = 50;
    im.burst_enter = 30;
    im.burst_leave = 30;
    im.dup = 50;
    im.reorder = 50;
    im.reorder_gap = 1;
    im.jitter_us = 1000;
    im.corrupt = 50;
    im.corrupt_hi = RELAY_MAX_DATAGRAM - 1;
    relay_targets t{};
    t.dat[0] = {5, 1000};
    t.ndat = 1;
    t.ack[0] = 30;
    t.nack = 1;
    t.final_acks = 5;
    t.fin_sent = true;
    for (int dir : {RELAY_DATA, RELAY_ACK}) {
        relay_chain c;
        relay_chain_init(&c, 77, dir);
        unsigned char pkt[20] = {};
        int hit = 0;
        for (int i = 0; i < 300; i++) {
            drel_put32(pkt, 0, DREL_DAT);
            drel_put32(pkt, 8, static_cast<std::uint32_t>(i % 10));  // some hit the target
            relay_fate f;
            relay_decide(&c, &im, &t, dir, pkt, i % 21, &f);
            hit += f.drop == RELAY_DROP_TARGET || f.drop == RELAY_DROP_FINAL;
        }
        std::mt19937_64 ref(77 + static_cast<std::uint64_t>(dir));
        ref.discard(300 * RELAY_DRAWS);
        EXPECT_EQ(c.gen(), ref()) << "direction " << dir;
        if (dir == RELAY_DATA) {
            EXPECT_GT(hit, 0);
            EXPECT_EQ(t.dat[0].left, 1000 - hit);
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
    relay_impair im{};
    im.corrupt = 100;
    im.corrupt_lo = 4;
    im.corrupt_hi = 7;
    relay_targets t{};
    relay_chain c;
    relay_chain_init(&c, 9, RELAY_ACK);
    unsigned char pkt[12] = {};
    int hits[8] = {};
    for (int i = 0; i < 400; i++) {
        relay_fate f;
        relay_decide(&c, &im, &t, RELAY_ACK, pkt, 12, &f);
        ASSERT_GE(f.corrupt_at, 4);
        ASSERT_LE(f.corrupt_at, 7);
        ASSERT_NE(f.corrupt_xor, 0);
        hits[f.corrupt_at]++;
    }
    for (int k = 4; k <= 7; k++)
        EXPECT_GT(hits[k], 50) << "byte " << k;
    // A datagram that ends before the range is never hit.
    relay_fate f;
    relay_decide(&c, &im, &t, RELAY_ACK, pkt, 4, &f);
    EXPECT_EQ(f.corrupt_at, -1);
}

TEST(RelayDecide, TargetsOnlyDataSegmentsOfTheDataDirection)
{
    relay_impair im{};
    relay_targets t{};
    t.dat[0] = {7, 2};
    t.ndat = 1;
    relay_chain c;
    relay_chain_init(&c, 1, RELAY_DATA);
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
        relay_decide(&c, &im, &t, r.dir, pkt, r.len, &f);
        EXPECT_EQ(f.drop, r.want) << "type " << r.type << " dir " << r.dir << " len " << r.len;
    }
}

TEST(RelayDecide, AcknowledgementsDroppedByPositionAndAfterTheFin)
{
    // Positions 1 and 4 (given twice), then the first three after the FIN,
    // whose count a positional drop among them uses up as well.
    relay_impair im{};
    relay_targets t{};
    t.ack[0] = 4;
    t.ack[1] = 1;
    t.ack[2] = 4;
    t.ack[3] = 7;
    t.nack = 4;
    t.final_acks = 3;
    relay_chain c;
    relay_chain_init(&c, 1, RELAY_ACK);
    unsigned char pkt[12] = {};
    drel_put32(pkt, 0, DREL_ACK);
    const int want[] = {RELAY_DROP_TARGET, RELAY_KEEP,       RELAY_KEEP,
                        RELAY_DROP_TARGET, RELAY_KEEP,       // the FIN goes now
                        RELAY_DROP_FINAL,  RELAY_DROP_TARGET, RELAY_DROP_FINAL,
                        RELAY_KEEP,        RELAY_KEEP};
    for (int i = 0; i < 10; i++) {
        if (i == 5)
            t.fin_sent = true;
        relay_fate f;
        relay_decide(&c, &im, &t, RELAY_ACK, pkt, i == 2 ? 3 : 12, &f);  // a short one counts
        EXPECT_EQ(f.drop, want[i]) << "datagram " << i + 1;
    }
    EXPECT_EQ(t.acks_in, 10u);
    EXPECT_EQ(t.acks_after_fin, 5u);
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

int parse(std::vector<const char *> args, relay_options *o)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("drel-relay"));
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    optind = 0;  // glibc: a full re-initialisation
    return relay_parse(o, static_cast<int>(argv.size()) - 1, argv.data());
}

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
    EXPECT_EQ(o.targets.dat[0].left, 3);
    EXPECT_EQ(o.targets.dat[1].left, 1);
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

}  // namespace
