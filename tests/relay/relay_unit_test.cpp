// SPDX-License-Identifier: MIT
// The relay's pieces in-process: the timer heap, the decision procedure's
// use of the generator, chances at their edges, and option parsing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "drel.h"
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
    relay_target targets[1] = {{5, 1000}};
    relay_chain c;
    relay_chain_init(&c, 77, RELAY_DATA);
    unsigned char pkt[20] = {};
    int hit = 0;
    for (int i = 0; i < 300; i++) {
        drel_put32(pkt, 0, DAT);
        drel_put32(pkt, 8, static_cast<std::uint32_t>(i % 10));  // some hit the target
        relay_fate f;
        relay_decide(&c, &im, targets, 1, RELAY_DATA, pkt, i % 21, &f);
        hit += f.drop == RELAY_DROP_TARGET;
    }
    std::mt19937_64 ref(77);
    ref.discard(300 * RELAY_DRAWS);
    EXPECT_EQ(c.gen(), ref());
    EXPECT_GT(hit, 0);
    EXPECT_EQ(targets[0].left, 1000 - hit);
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
    relay_chain c;
    relay_chain_init(&c, 9, RELAY_ACK);
    unsigned char pkt[12] = {};
    int hits[8] = {};
    for (int i = 0; i < 400; i++) {
        relay_fate f;
        relay_decide(&c, &im, nullptr, 0, RELAY_ACK, pkt, 12, &f);
        ASSERT_GE(f.corrupt_at, 4);
        ASSERT_LE(f.corrupt_at, 7);
        ASSERT_NE(f.corrupt_xor, 0);
        hits[f.corrupt_at]++;
    }
    for (int k = 4; k <= 7; k++)
        EXPECT_GT(hits[k], 50) << "byte " << k;
    // A datagram that ends before the range is never hit.
    relay_fate f;
    relay_decide(&c, &im, nullptr, 0, RELAY_ACK, pkt, 4, &f);
    EXPECT_EQ(f.corrupt_at, -1);
}

TEST(RelayDecide, TargetsOnlyDataSegmentsOfTheDataDirection)
{
    relay_impair im{};
    relay_target targets[1] = {{7, 2}};
    relay_chain c;
    relay_chain_init(&c, 1, RELAY_DATA);
    unsigned char pkt[12] = {};
    drel_put32(pkt, 8, 7);
    struct row { std::uint32_t type; int dir; int len; int want; };
    const row rows[] = {
        {SYN, RELAY_DATA, 12, RELAY_KEEP},   // not a DAT
        {DAT, RELAY_ACK, 12, RELAY_KEEP},    // wrong direction
        {DAT, RELAY_DATA, 11, RELAY_KEEP},   // no whole header
        {DAT, RELAY_DATA, 12, RELAY_DROP_TARGET},
        {DAT, RELAY_DATA, 40, RELAY_DROP_TARGET},
        {DAT, RELAY_DATA, 12, RELAY_KEEP},   // both copies dropped already
    };
    for (const row &r : rows) {
        drel_put32(pkt, 0, r.type);
        relay_fate f;
        relay_decide(&c, &im, targets, 1, r.dir, pkt, r.len, &f);
        EXPECT_EQ(f.drop, r.want) << "type " << r.type << " dir " << r.dir << " len " << r.len;
    }
}

// ==== options ===================================================================

int parse(std::vector<const char *> args, relay_options *o, char *err)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("drel-relay"));
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    return relay_parse(o, static_cast<int>(argv.size()), argv.data(), err, 256);
}

TEST(RelayOptions, ValuesLandInTheirDirection)
{
    relay_options o;
    char err[256] = "";
    ASSERT_EQ(parse({"--data-loss", "12.5", "--ack-delay=2.25", "--ack-corrupt-range", "0-11",
                     "--drop-dat", "9:3", "--drop-dat", "4", "--seed", "18446744073709551615",
                     "-q", "1", "2", "localhost", "3"},
                    &o, err),
              0)
        << err;
    EXPECT_EQ(o.dir[RELAY_DATA].loss, 12.5);
    EXPECT_EQ(o.dir[RELAY_ACK].loss, 0.0);
    EXPECT_EQ(o.dir[RELAY_ACK].delay_us, 2250);
    EXPECT_EQ(o.dir[RELAY_ACK].corrupt_hi, 11);
    EXPECT_EQ(o.dir[RELAY_DATA].corrupt_hi, RELAY_MAX_DATAGRAM - 1);
    EXPECT_EQ(o.dir[RELAY_DATA].reorder_gap, 3);
    EXPECT_EQ(o.dir[RELAY_DATA].hold_max_us, 1000000);
    ASSERT_EQ(o.ntargets, 2);
    EXPECT_EQ(o.targets[0].seq, 9u);
    EXPECT_EQ(o.targets[0].left, 3);
    EXPECT_EQ(o.targets[1].left, 1);
    EXPECT_TRUE(o.seeded);
    EXPECT_EQ(o.seed, 0xffffffffffffffffULL);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.front_port, 1);
    EXPECT_EQ(o.receiver_port, 3);
    EXPECT_STREQ(o.receiver, "localhost");
}

}  // namespace
