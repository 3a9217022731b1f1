// SPDX-License-Identifier: MIT
// The receiver engine with the plain receiver's rules: sequence order, the
// connection record, delivery, the reorder buffer, the window and the FIN.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

using lines = std::vector<std::string>;
using heads = std::vector<unit_header>;

// ==== sequence order ====================================================

struct diff_case {
    // One row of the table: drel_seq_diff(a, b) must equal diff, which is a - b taken modulo 2^32
    // and read as a signed 32-bit value. For example, 112 - 4294967280 wraps to 128.
    std::uint32_t a;
    std::uint32_t b;
    std::int32_t diff;
};

// gtest finds this through argument-dependent lookup, so a failing row prints as "a - b" instead
// of as raw bytes.
static void PrintTo(const diff_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.a << " - " << c.b;
}

// A plain parameterised suite with no Engine fixture, because drel_seq_diff needs no connection
// record.
class SeqDiff : public testing::TestWithParam<diff_case> {};

TEST_P(SeqDiff, SignedDistanceModulo32Bits)
{
    EXPECT_EQ(drel_seq_diff(GetParam().a, GetParam().b), GetParam().diff);
}

// The rows cover both directions of the wrap and both ends of the signed range. 0x80000000 - 0 is
// expected as INT32_MIN, which is written as -2147483647 - 1 because the literal 2147483648 does
// not fit an int.
INSTANTIATE_TEST_SUITE_P(Pairs, SeqDiff,
                         testing::Values(diff_case{5, 3, 2}, diff_case{3, 5, -2}, diff_case{7, 7, 0},
                                         diff_case{0, 0xffffffffu, 1},
                                         diff_case{0xffffffffu, 0, -1},
                                         diff_case{112, 4294967280u, 128},
                                         diff_case{0x80000000u, 0, -2147483647 - 1},
                                         diff_case{0x7fffffffu, 0, 2147483647}));

// One row: in says whether drel_in_window(seq, expected, window) must admit seq.
struct window_case {
    std::uint32_t seq;
    std::uint32_t expected;
    std::int32_t window;
    bool in;
};

// Lets gtest name a failing row by its three inputs.
static void PrintTo(const window_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.seq << " against " << c.expected << " window " << c.window;
}

class InWindow : public testing::TestWithParam<window_case> {};

TEST_P(InWindow, FromExpectedToExpectedPlusWindowInclusive)
{
    const window_case c = GetParam();
    // The inputs are streamed again so the failure message shows them next to the two values
    // compared.
    EXPECT_EQ(drel_in_window(c.seq, c.expected, c.window), c.in)
        << c.seq << " against " << c.expected << " window " << c.window;
}

// The window runs inclusively from expected to expected + window, so a window of 128 admits 129
// numbers. The last group checks that numbers far from expected are refused wherever their
// distance falls. For example, 0x80000000 + 1000 against 1000 gives the most negative difference,
// 0x7fffffff + 1000 gives the most positive one, and 0xffffffff against 0 is just one below.
INSTANTIATE_TEST_SUITE_P(
    Edges, InWindow,
    testing::Values(
        // across the wrap
        window_case{4294967280u, 4294967280u, 128, true}, window_case{4294967295u, 4294967280u, 128, true},
        window_case{0, 4294967280u, 128, true}, window_case{112, 4294967280u, 128, true},
        window_case{113, 4294967280u, 128, false}, window_case{4294967279u, 4294967280u, 128, false},
        // window 1 admits two numbers
        window_case{1000, 1000, 1, true}, window_case{1001, 1000, 1, true},
        window_case{1002, 1000, 1, false}, window_case{999, 1000, 1, false},
        // E + 128 in, E + 129 and E - 1 out
        window_case{1128, 1000, 128, true}, window_case{1129, 1000, 128, false},
        window_case{999, 1000, 128, false},
        // across the sign of the 32-bit difference
        window_case{0x8000007fu, 0x7fffffffu, 128, true}, window_case{0x80000080u, 0x7fffffffu, 128, false},
        window_case{0x80000000u + 1000, 1000, 128, false}, window_case{0x7fffffffu + 1000, 1000, 128, false},
        window_case{0xffffffffu, 0, 128, false}));

// ==== connection record =================================================

TEST(ConnCreate, FreshRecord)
{
    // The descriptor 42 is only stored, since this test sends nothing. The record is released with
    // std::free at the end.
    drel_conn *c = drel_conn_create(42);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, WAIT_SYN);
    EXPECT_EQ(c->sock, 42);
    EXPECT_EQ(c->window, 128);
    EXPECT_EQ(c->discarded, 0);
    EXPECT_EQ(c->expected, 1u);
    // Every slot of the reorder buffer must start empty.
    for (int i = 0; i < DREL_SLOTS; i++)
        ASSERT_FALSE(c->slots[i].filled) << "slot " << i;
    std::free(c);
}

// ==== opening ===========================================================

struct syn_case {
    std::uint32_t seq;
    const char *payload;  // behind the SYN's header: ignored
};

static void PrintTo(const syn_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.seq << " \"" << c.payload << "\"";
}

// Combines the Engine fixture's connected socket pair and output file with a syn_case parameter.
class EngineSyn : public Engine, public testing::WithParamInterface<syn_case> {};

TEST_P(EngineSyn, OpensAtItsSeq)
{
    const syn_case c = GetParam();
    // A SYN opens the connection at its own seq, not at seq + 1. Its answer is an ACK of that same
    // number, and any payload behind the header is neither written nor counted.
    EXPECT_EQ(feed(SYN, c.seq, c.payload), lines{unit_ack_line(c.seq)});
    EXPECT_EQ(conn_->state, OPEN);
    EXPECT_EQ(conn_->expected, c.seq);
    EXPECT_EQ(conn_->discarded, 0);
    EXPECT_EQ(answers(), heads{unit_ack(c.seq)});
    EXPECT_EQ(file(), "");
}

// The seqs include 0, the largest number and 2^31, so opening does not depend on the sign or wrap
// of the number. The last row carries a payload.
INSTANTIATE_TEST_SUITE_P(Seqs, EngineSyn,
                         testing::Values(syn_case{0, ""}, syn_case{7, ""}, syn_case{4294967295u, ""},
                                         syn_case{2147483648u, ""}, syn_case{9, "not data"}));

// ==== datagrams that are not packets ====================================

enum class phase { wait_syn, open, fin_seen };

// Names the phase in the test name printed on failure.
static void PrintTo(phase p, std::ostream *os)
{
    *os << (p == phase::wait_syn ? "WAIT_SYN" : p == phase::open ? "OPEN" : "FIN_SEEN");
}

// The parameter pairs the connection state with the length handed to drel_recv.
class EngineIgnored : public Engine, public testing::WithParamInterface<std::tuple<phase, int>> {};

// Shorter than a header, a failed read, or longer than any packet: counted,
// not answered, nothing else changes. The buffer holds a header that the
// state would act on, to show it is not read.
TEST_P(EngineIgnored, CountedAndNotAnswered)
{
    // In WAIT_SYN the buffer holds a SYN. Otherwise the connection is opened at 300 and the buffer
    // holds a DAT at the expected number, or a FIN once a FIN has been accepted.
    const phase where = std::get<0>(GetParam());
    const int len = std::get<1>(GetParam());
    std::uint32_t type = SYN;
    if (where != phase::wait_syn) {
        open_at(300);
        type = DAT;
        if (where == phase::fin_seen) {
            // The FIN is at expected 300, so it is accepted; answers() then drops its ACK so only
            // the datagram under test is checked.
            feed(FIN, 300);
            ASSERT_EQ(conn_->state, FIN_SEEN);
            answers();
            type = FIN;
        }
    }
    // Snapshot taken before the datagram, to show that the ignored datagram leaves state and
    // expected as they were.
    const std::int32_t state = conn_->state;
    const std::uint32_t expected = conn_->expected;
    // The 1200-byte payload makes the image longer than feed's buffer, so only the first
    // DREL_MAX_PACKET bytes are copied. The lengths above the packet size therefore describe more
    // bytes than the buffer holds.
    EXPECT_EQ(feed(type, where == phase::wait_syn ? 50 : 300, std::string(1200, 'x'), len), lines{});
    // One, because neither open_at's SYN nor the accepted FIN is counted as discarded.
    EXPECT_EQ(conn_->discarded, 1);
    EXPECT_EQ(conn_->state, state);
    EXPECT_EQ(conn_->expected, expected);
    EXPECT_EQ(answers(), heads{});
    EXPECT_EQ(file(), "");
}

// Each of the 7 lengths runs in each of the 3 phases, giving 21 cases. 0, 5 and 11 are shorter
// than the 12-byte header, -1 stands for a failed read, and 1037 and above exceed the largest
// packet.
INSTANTIATE_TEST_SUITE_P(Lengths, EngineIgnored,
                         testing::Combine(testing::Values(phase::wait_syn, phase::open, phase::fin_seen),
                                          testing::Values(0, 5, 11, -1, 1037, 2000, 65507)));

// ==== delivery ==========================================================

class EngineDeliver : public Engine, public testing::WithParamInterface<std::size_t> {};

// In order: written at once, one consume line, then the ACK of expected + 1.
TEST_P(EngineDeliver, InOrderSegmentIsWrittenAndAcknowledged)
{
    const std::size_t n = GetParam();
    // Letters A to Z repeat over the payload, so a shifted or truncated write shows in the file. n
    // = 0 gives an empty payload.
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; i++)
        payload[i] = static_cast<char>('A' + i % 26);
    open_at(1000);
    // The consume line comes before the ACK line, so the bytes are written before the segment is
    // acknowledged.
    EXPECT_EQ(feed(DAT, 1000, payload), (lines{unit_consume_line(n), unit_ack_line(1001)}));
    EXPECT_EQ(conn_->expected, 1001u);
    EXPECT_EQ(answers(), heads{unit_ack(1001)});
    EXPECT_EQ(file(), payload);
}

// 1024 is the largest payload, which makes the 1036-byte packet once the 12-byte header is added.
INSTANTIATE_TEST_SUITE_P(PayloadSizes, EngineDeliver, testing::Values(0, 1, 5, 1012, 1024));

TEST_F(Engine, StoredSegmentsAreDrainedInOrder)
{
    open_at(40);
    // A segment above expected is stored and answered with an ACK of the unchanged expected, 40.
    EXPECT_EQ(feed(DAT, 42, "ccc"), lines{unit_ack_line(40)});
    EXPECT_EQ(feed(DAT, 41, "bb"), lines{unit_ack_line(40)});
    EXPECT_EQ(file(), "");
    // Segment 40 fills the gap. The drain writes 40, 41 and 42 in order, one consume line each,
    // then sends a single ACK of 43.
    EXPECT_EQ(feed(DAT, 40, "a"),
              (lines{unit_consume_line(1), unit_consume_line(2), unit_consume_line(3),
                     unit_ack_line(43)}));
    EXPECT_EQ(conn_->expected, 43u);
    EXPECT_EQ(answers(), (heads{unit_ack(40), unit_ack(40), unit_ack(43)}));
    EXPECT_EQ(file(), "abbccc");
}

// A drain stops at the first gap; what lies beyond waits for it.
TEST_F(Engine, DrainStopsAtTheFirstGap)
{
    open_at(10);
    // 11 and 13 are stored; 12 is left missing.
    feed(DAT, 11, "1");
    feed(DAT, 13, "3");
    // The drain delivers 10 and 11, then stops at the empty slot for 12. 13 stays stored, and the
    // ACK is 12.
    EXPECT_EQ(feed(DAT, 10, "0"), (lines{unit_consume_line(1), unit_consume_line(1), unit_ack_line(12)}));
    EXPECT_EQ(feed(DAT, 12, "2"), (lines{unit_consume_line(1), unit_consume_line(1), unit_ack_line(14)}));
    EXPECT_EQ(file(), "0123");
}

TEST_F(Engine, StoredTwiceTheLaterCopyWins)
{
    // Segment 10 is stored twice before its turn; the second store replaces the first copy in the
    // same slot.
    open_at(7);
    EXPECT_EQ(feed(DAT, 10, "first"), lines{unit_ack_line(7)});
    EXPECT_EQ(feed(DAT, 10, "second!"), lines{unit_ack_line(7)});
    EXPECT_EQ(conn_->expected, 7u);
    // Empty segments at 7 and 8 move expected to 9 one step at a time.
    feed(DAT, 7, "");
    feed(DAT, 8, "");
    // Segment 9 delivers its empty payload, then the stored 10, which is the 7-byte "second!". The
    // ACK is 11.
    EXPECT_EQ(feed(DAT, 9, ""), (lines{unit_consume_line(0), unit_consume_line(7), unit_ack_line(11)}));
    EXPECT_EQ(file(), "second!");
}

// The payload of a full 1036-byte packet is kept whole in its slot.
TEST_F(Engine, LargestSegmentStoredAndDeliveredWhole)
{
    // The first and last bytes differ from the rest, so a shortened or shifted slot copy would
    // show in the file.
    std::string big(1024, 'z');
    big[0] = 'a';
    big[1023] = 'y';
    open_at(5);
    EXPECT_EQ(feed(DAT, 6, big), lines{unit_ack_line(5)});
    EXPECT_EQ(feed(DAT, 5, "x"), (lines{unit_consume_line(1), unit_consume_line(1024), unit_ack_line(7)}));
    EXPECT_EQ(file(), "x" + big);
}

// In OPEN every type but FIN is a data segment, taken by its seq.
class EngineDataTypes : public Engine, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(EngineDataTypes, DeliveredAsData)
{
    open_at(77);
    // The same type is sent once at expected, where it is delivered, and once above it, where it
    // is stored. A DAT then fills the gap and drains the stored one.
    EXPECT_EQ(feed(GetParam(), 77, "pay"), (lines{unit_consume_line(3), unit_ack_line(78)}));
    EXPECT_EQ(feed(GetParam(), 79, "load"), lines{unit_ack_line(78)});
    EXPECT_EQ(feed(DAT, 78, "-"), (lines{unit_consume_line(1), unit_consume_line(4), unit_ack_line(80)}));
    EXPECT_EQ(file(), "pay-load");
}

// Besides the named types, 0, 9, 0x01000000 and 0xffffffff stand for values that are none of them.
INSTANTIATE_TEST_SUITE_P(Types, EngineDataTypes,
                         testing::Values(DAT, ACK, SYN, RST, 0u, 9u, 0x01000000u, 0xffffffffu));

// The plain receiver delivers a SYN at expected as an empty segment; the
// old number then lies below the window.
TEST_F(Engine, RepeatedSynIsAnEmptySegment)
{
    open_at(200);
    // The SYN at 200 is delivered as an empty segment, which moves expected to 201.
    EXPECT_EQ(feed(SYN, 200), (lines{unit_consume_line(0), unit_ack_line(201)}));
    EXPECT_EQ(conn_->expected, 201u);
    // 200 is now one below expected, so the late DAT gets no line, no answer and no bytes written.
    EXPECT_EQ(feed(DAT, 200, "late"), lines{});
    EXPECT_EQ(answers(), heads{unit_ack(201)});
    EXPECT_EQ(file(), "");
}

// ==== window ============================================================

enum class fate { delivered, stored, dropped };

// The offset is 64-bit so that both -128 and 0x80000000 fit. The seq is expected plus the offset,
// cut to 32 bits.
struct edge_case {
    std::uint32_t expected;
    std::int64_t offset;
    fate f;
};

static void PrintTo(const edge_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << "expected " << c.expected << " offset " << c.offset;
}

class EngineWindow : public Engine, public testing::WithParamInterface<edge_case> {};

TEST_P(EngineWindow, AdmitsExactlyTheWindow)
{
    const edge_case c = GetParam();
    // The cast wraps negative offsets. For example, 1000 + (-1) gives 999, and 4294967280 + 16
    // gives 0.
    const std::uint32_t seq = c.expected + static_cast<std::uint32_t>(c.offset);
    open_at(c.expected);
    lines got = feed(DAT, seq, "p");
    // The slot is chosen by the low eight bits of the seq, so offset 255 from 1000 names a real
    // slot even though the segment is dropped.
    const drel_slot &slot = conn_->slots[seq & 0xff];
    switch (c.f) {
    case fate::delivered:
        EXPECT_EQ(got, (lines{unit_consume_line(1), unit_ack_line(c.expected + 1)}));
        EXPECT_EQ(file(), "p");
        break;
    case fate::stored:
        // Stored: the answer repeats the unchanged expected, and the slot holds this seq, one byte
        // and that byte.
        EXPECT_EQ(got, lines{unit_ack_line(c.expected)});
        EXPECT_TRUE(slot.filled);
        EXPECT_EQ(slot.seq, seq);
        EXPECT_EQ(slot.len, 1);
        EXPECT_EQ(slot.data[0], 'p');
        EXPECT_EQ(conn_->expected, c.expected);
        EXPECT_EQ(answers(), heads{unit_ack(c.expected)});
        break;
    case fate::dropped:
        // Dropped: silent, unanswered, nothing stored. It is also not counted in discarded, which
        // counts only datagrams that are not packets.
        EXPECT_EQ(got, lines{});
        EXPECT_FALSE(slot.filled);
        EXPECT_EQ(conn_->expected, c.expected);
        EXPECT_EQ(conn_->discarded, 0);
        EXPECT_EQ(answers(), heads{});
        EXPECT_EQ(file(), "");
        break;
    }
}

// Each edge appears just inside and just outside the window: 128 is stored, while 129 and -1 are
// dropped. From 4294967280, offsets 15 and 16 land on 4294967295 and 0. 4294967295 with offset 0
// is delivered at the very top of the range.
INSTANTIATE_TEST_SUITE_P(
    Edges, EngineWindow,
    testing::Values(edge_case{1000, 0, fate::delivered}, edge_case{1000, 1, fate::stored},
                    edge_case{1000, 128, fate::stored}, edge_case{1000, 129, fate::dropped},
                    edge_case{1000, -1, fate::dropped}, edge_case{1000, -128, fate::dropped},
                    edge_case{1000, 255, fate::dropped}, edge_case{1000, 0x80000000, fate::dropped},
                    edge_case{4294967280u, 15, fate::stored}, edge_case{4294967280u, 16, fate::stored},
                    edge_case{4294967280u, 128, fate::stored},
                    edge_case{4294967280u, 129, fate::dropped},
                    edge_case{4294967280u, -1, fate::dropped},
                    edge_case{0x7fffffffu, 128, fate::stored},
                    edge_case{0x7fffffffu, 129, fate::dropped}, edge_case{0, -1, fate::dropped},
                    edge_case{4294967295u, 0, fate::delivered}));

// ==== wrap-around and the reorder buffer ================================

// Delivery runs on from 4294967295 to 0; segment 0 lives in slot 0.
TEST_F(Engine, DrainRunsAcrossTheWrap)
{
    const std::uint32_t first = 4294967280u;
    open_at(first);
    std::string want;
    std::vector<std::uint32_t> stored;
    // The loop stops at 2, so the stored segments run from first + 1 through 1. That is 17 numbers
    // across the wrap.
    for (std::uint32_t s = first + 1; s != 2; s++)
        stored.push_back(s);
    // They are fed highest first, so each one arrives before the number below it. Every one is
    // therefore stored and answered with an ACK of first.
    for (auto it = stored.rbegin(); it != stored.rend(); ++it)
        ASSERT_EQ(feed(DAT, *it, std::to_string(*it) + ";"), lines{unit_ack_line(first)});
    // 0 has low byte 0, so after the wrap it sits in slot 0.
    EXPECT_EQ(conn_->slots[0].seq, 0u);
    EXPECT_TRUE(conn_->slots[0].filled);
    // Feeding first drains all 18 segments in one call. The drain ends with an ACK of 2.
    lines got = feed(DAT, first, std::to_string(first) + ";");
    lines expect;
    for (std::uint32_t s = first; s != 2; s++) {
        want += std::to_string(s) + ";";
        // Each payload is the decimal number followed by ";", so its consume length is the digit
        // count plus one.
        expect.push_back(unit_consume_line(std::to_string(s).size() + 1));
    }
    expect.push_back(unit_ack_line(2));
    EXPECT_EQ(got, expect);
    EXPECT_EQ(conn_->expected, 2u);
    EXPECT_EQ(file(), want);
}

// An empty slot matches no sequence number, 4294967295 included, whatever
// its other fields hold.
class EngineEmptySlot : public Engine, public testing::WithParamInterface<bool> {};

TEST_P(EngineEmptySlot, NeverTakenForAStoredSegment)
{
    const std::uint32_t s = 4294967294u;
    if (GetParam()) {
        // Every slot looks like the segment a drain from s would look for.
        for (int k = 0; k < DREL_SLOTS; k++) {
            drel_slot &slot = conn_->slots[k];
            // Gives slot k the first number from s + 1 onward whose low byte is k. For k = 255,
            // (255 - 4294967295) & 0xff is 0, so the slot gets 4294967295, which the assert
            // checks. For k = 0 the slot gets 0. filled is left untouched.
            slot.seq = s + 1 + ((static_cast<std::uint32_t>(k) - (s + 1)) & 0xff);
            slot.len = 5;
            std::memcpy(slot.data, "ghost", 5);
        }
        ASSERT_EQ(conn_->slots[255].seq, 4294967295u);
    }
    open_at(s);
    // Each feed delivers only its own one byte. No "ghost" is drained from the prepared slots,
    // including at 4294967295 and at 0.
    EXPECT_EQ(feed(DAT, s, "x"), (lines{unit_consume_line(1), unit_ack_line(4294967295u)}));
    EXPECT_EQ(conn_->expected, 4294967295u);
    EXPECT_EQ(feed(DAT, 4294967295u, "y"), (lines{unit_consume_line(1), unit_ack_line(0)}));
    EXPECT_EQ(feed(DAT, 0, "z"), (lines{unit_consume_line(1), unit_ack_line(1)}));
    EXPECT_EQ(file(), "xyz");
}

INSTANTIATE_TEST_SUITE_P(SlotContents, EngineEmptySlot, testing::Bool());

// S + 1 and S + 257 share a slot. The delivered S + 1 stays there without
// matching S + 257, and S + 257 overwrites it once the window reaches it.
TEST_F(Engine, SlotSharedAcrossTwoHundredFiftySix)
{
    const std::uint32_t s = 100;
    open_at(s);
    // s + 1 is stored, then delivered with s. It stays in slot (s + 1) & 0xff.
    feed(DAT, s + 1, "old");
    EXPECT_EQ(feed(DAT, s, "s"), (lines{unit_consume_line(1), unit_consume_line(3), unit_ack_line(s + 2)}));
    // With expected at 102, 357 lies 255 ahead, so it is dropped without an answer.
    EXPECT_EQ(feed(DAT, s + 257, "new!"), lines{});  // beyond the window yet
    // Empty segments from 102 through 228 bring expected to s + 129 = 229, where 357 is exactly
    // 128 ahead.
    for (std::uint32_t n = s + 2; n != s + 129; n++)
        ASSERT_EQ(feed(DAT, n, ""), (lines{unit_consume_line(0), unit_ack_line(n + 1)})) << n;
    // Now inside the window, s + 257 is stored over the delivered s + 1, since both have low byte
    // 101.
    EXPECT_EQ(feed(DAT, s + 257, "new!"), lines{unit_ack_line(s + 129)});
    EXPECT_EQ(conn_->slots[(s + 1) & 0xff].seq, s + 257);
    for (std::uint32_t n = s + 129; n != s + 256; n++)
        ASSERT_EQ(feed(DAT, n, ""), (lines{unit_consume_line(0), unit_ack_line(n + 1)})) << n;
    // Segment 356 delivers itself, then drains the stored 357, which is 4 bytes. The ACK is s +
    // 258.
    EXPECT_EQ(feed(DAT, s + 256, ""),
              (lines{unit_consume_line(0), unit_consume_line(4), unit_ack_line(s + 258)}));
    EXPECT_EQ(file(), "soldnew!");
}

// A delivered segment left in its slot is not delivered again when the
// numbers come round to its slot.
TEST_F(Engine, DeliveredSlotIsNotDeliveredAgain)
{
    const std::uint32_t s = 5000;
    open_at(s);
    // s + 1 is stored and then delivered with s, so its slot still holds seq s + 1.
    feed(DAT, s + 1, "once");
    feed(DAT, s, "");
    ASSERT_EQ(conn_->expected, s + 2);
    // Every step yields exactly one consume line. That includes the last one, s + 256, after which
    // the drain looks for s + 257 in the slot still holding s + 1.
    for (std::uint32_t n = s + 2; n != s + 257; n++)
        ASSERT_EQ(feed(DAT, n, ""), (lines{unit_consume_line(0), unit_ack_line(n + 1)})) << n;
    EXPECT_EQ(conn_->expected, s + 257);
    EXPECT_EQ(file(), "once");
}

// ==== closing ===========================================================

TEST_F(Engine, FinAcceptedAndRepeated)
{
    open_at(60);
    feed(DAT, 60, "d");
    // The FIN at expected is acknowledged, but expected stays 61 instead of moving past it.
    EXPECT_EQ(feed(FIN, 61), lines{unit_ack_line(61)});
    EXPECT_EQ(conn_->state, FIN_SEEN);
    EXPECT_EQ(conn_->expected, 61u);
    // A repeated FIN at expected is answered again.
    EXPECT_EQ(feed(FIN, 61), lines{unit_ack_line(61)});
    // After the FIN, a DAT and a SYN get no line and no answer; they are the 2 datagrams counted
    // in discarded.
    EXPECT_EQ(feed(DAT, 61, "after"), lines{});
    EXPECT_EQ(feed(SYN, 61), lines{});
    EXPECT_EQ(feed(FIN, 61, "with payload"), lines{unit_ack_line(61)});
    EXPECT_EQ(conn_->discarded, 2);
    EXPECT_EQ(conn_->state, FIN_SEEN);
    // Four ACKs: the one for "d", which no call to answers() cleared, plus three FIN answers.
    EXPECT_EQ(answers(), (heads{unit_ack(61), unit_ack(61), unit_ack(61), unit_ack(61)}));
    EXPECT_EQ(file(), "d");
}

// A FIN at expected is accepted with segments still waiting above it;
// those are never delivered.
TEST_F(Engine, FinAcceptedOverStoredSegments)
{
    open_at(60);
    // 62 is stored, leaving a gap at 61.
    feed(DAT, 62, "never");
    // The FIN is accepted at 60 even though 62 waits above the gap. The stored 62 is never written
    // afterwards.
    EXPECT_EQ(feed(FIN, 60), lines{unit_ack_line(60)});
    EXPECT_EQ(conn_->state, FIN_SEEN);
    EXPECT_EQ(feed(DAT, 60, "gap"), lines{});
    EXPECT_EQ(feed(DAT, 61, "gap"), lines{});
    EXPECT_EQ(file(), "");
}

// ==== acknowledgement ===================================================

TEST_F(Engine, SendAckCarriesWindowAndExpected)
{
    conn_->window = 77;
    conn_->expected = 0xfffffffeu;
    // The ACK takes its window and number from the record as they stand, here 77 and 0xfffffffe.
    unit_output out = unit_capture_stdout([&] { drel_send_ack(conn_); });
    // Only the flushed part of stdout is compared, so the ACK line must be flushed by the time
    // drel_send_ack returns.
    EXPECT_EQ(unit_lines(out.flushed), lines{unit_ack_line(0xfffffffeu, 77)});
    EXPECT_EQ(answers(), heads{unit_ack(0xfffffffeu, 77)});
}

// ==== consume ===========================================================

TEST_F(Engine, ConsumeWritesTheBytesAndCountsThem)
{
    // Each call writes its bytes to outFile and prints one count line, including a call with zero
    // bytes.
    unit_output out = unit_capture_stdout([&] {
        drel_consume(reinterpret_cast<const unsigned char *>("abc"), 3);
        drel_consume(reinterpret_cast<const unsigned char *>(""), 0);
        drel_consume(reinterpret_cast<const unsigned char *>("defg"), 4);
    });
    EXPECT_EQ(out.flushed + out.unflushed, "consume: 3 bytes\nconsume: 0 bytes\nconsume: 4 bytes\n");
    EXPECT_EQ(file(), "abcdefg");
}

// Nothing to write cannot fail, even on a full device.
TEST_F(Engine, ConsumeOfNothingNeverFails)
{
    // Writes to /dev/full fail with ENOSPC, so a zero-byte consume shows that nothing is written
    // when there is nothing to write.
    int full = open("/dev/full", O_WRONLY);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    // The fixture's file is closed here. TearDown then closes /dev/full through outFile instead.
    close(outFile);
    outFile = full;
    unit_output out = unit_capture_stdout([&] { drel_consume(nullptr, 0); });
    EXPECT_EQ(out.flushed + out.unflushed, "consume: 0 bytes\n");
}

// name becomes the test-name suffix, and err is the errno whose text the dying process must print.
struct sink_case {
    const char *name;
    int err;
};

static void PrintTo(const sink_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.name;
}

// The DeathTest suffix makes gtest run these suites before the others.
class EngineDeathTest : public Engine, public testing::WithParamInterface<sink_case> {
protected:
    // Points outFile at a sink that fails with the case's error.
    void failing_sink()
    {
        // The fixture's file is replaced with /dev/full for ENOSPC, or with descriptor 1000,
        // assumed unopened, for EBADF.
        close(outFile);
        if (GetParam().err == ENOSPC)
            outFile = open("/dev/full", O_WRONLY);
        else
            outFile = 1000;  // not open
        // Only the /dev/full case can fail to open, so only that case is checked.
        ASSERT_TRUE(GetParam().err != ENOSPC || outFile >= 0) << "no /dev/full";
    }
};

// A payload that cannot be written ends the process with status 1 before
// anything is acknowledged or counted as consumed.
TEST_P(EngineDeathTest, UnwritableSegmentIsNeverAcknowledged)
{
    open_at(33);
    // 34 is stored first, so a delivery of 33 would go on to drain it.
    feed(DAT, 34, "stored");
    answers();
    failing_sink();
    // The child's stdout goes to this file, so the parent can check after the exit that no consume
    // line or ACK line was printed.
    const std::string child_out = dir_ + "/stdout";
    // The datagram is built by hand, as feed would, because feed's stdout capture would run inside
    // the child.
    std::vector<unsigned char> buf(DREL_MAX_PACKET, 0);
    std::vector<unsigned char> image = unit_datagram(DAT, 0, 33, "hello");
    std::memcpy(buf.data(), image.data(), image.size());
    const std::string msg =
        std::string("^outputFile: ") + std::strerror(GetParam().err) + "\n$";
    // EXPECT_EXIT runs the statement in a child process. It must exit with status 1 and write
    // "outputFile: " and the error text to stderr.
    EXPECT_EXIT(
        {
            unit_stdout_to(child_out);
            drel_recv(conn_, buf.data(), static_cast<int>(image.size()));
        },
        testing::ExitedWithCode(1), msg);
    EXPECT_EQ(unit_read_file(child_out), "");
    // No ACK reached the peer socket, so the unwritten segment was never acknowledged.
    EXPECT_EQ(answers(), heads{});
}

TEST_P(EngineDeathTest, ConsumeFailureExitsOne)
{
    failing_sink();
    // drel_consume alone, outside any connection, exits with status 1 and the same message.
    EXPECT_EXIT(drel_consume(reinterpret_cast<const unsigned char *>("abc"), 3),
                testing::ExitedWithCode(1),
                std::string("^outputFile: ") + std::strerror(GetParam().err) + "\n$");
}

// The third argument names each instance "full" or "closed".
INSTANTIATE_TEST_SUITE_P(Sinks, EngineDeathTest,
                         testing::Values(sink_case{"full", ENOSPC}, sink_case{"closed", EBADF}),
                         [](const testing::TestParamInfo<sink_case> &i) { return i.param.name; });
