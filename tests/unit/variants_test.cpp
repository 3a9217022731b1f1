// SPDX-License-Identifier: MIT
// The rules of brisko (a window drawn per datagram) and olvek (lossy
// acknowledgements), run in the engine with a pinned seed and checked
// against the C library's own rand() sequence; and the reset of every
// program on a protocol error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "variants.h"

using lines = std::vector<std::string>;
using heads = std::vector<unit_header>;

// ==== the draws =========================================================

struct draw_case {
    int r;
    int value;
};

static void PrintTo(const draw_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << "r " << c.r;
}

class BriskoWindowOf : public testing::TestWithParam<draw_case> {};

TEST_P(BriskoWindowOf, TopSevenBitsPlusOne)
{
    EXPECT_EQ(brisko_window_of(GetParam().r), GetParam().value) << GetParam().r;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, BriskoWindowOf,
                         testing::Values(draw_case{0, 1}, draw_case{16777215, 1},
                                         draw_case{16777216, 2}, draw_case{33554431, 2},
                                         draw_case{127 * 16777216 - 1, 127},
                                         draw_case{127 * 16777216, 128},
                                         draw_case{2147483647, 128}));

class OlvekDrawOf : public testing::TestWithParam<draw_case> {};

TEST_P(OlvekDrawOf, HundredthsPlusOne)
{
    EXPECT_EQ(olvek_draw_of(GetParam().r), GetParam().value) << GetParam().r;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, OlvekDrawOf,
                         testing::Values(draw_case{0, 1}, draw_case{21474836, 1},
                                         draw_case{21474837, 2}, draw_case{1073741823, 50},
                                         draw_case{1073741824, 51}, draw_case{2126008811, 99},
                                         draw_case{2126008812, 100}, draw_case{2147483647, 100}));

// Both draws are exact integer quotients, over the whole range of rand().
TEST(Draws, ExactQuotientsOverASample)
{
    std::vector<std::int64_t> rs;
    for (std::int64_t r = 0; r <= 2147483647; r += 999983)  // a prime stride
        rs.push_back(r);
    for (std::int64_t k = 1; k < 100; k++) {  // both sides of every olvek step
        std::int64_t edge = (k * 2147483648LL + 99) / 100;
        rs.push_back(edge - 1);
        rs.push_back(edge);
    }
    for (std::int64_t k = 1; k < 128; k++) {  // both sides of every brisko step
        rs.push_back(k * 16777216 - 1);
        rs.push_back(k * 16777216);
    }
    for (std::int64_t r : rs) {
        const int ri = static_cast<int>(r);
        ASSERT_EQ(olvek_draw_of(ri), static_cast<int>((100 * r) >> 31) + 1) << r;
        ASSERT_EQ(brisko_window_of(ri), static_cast<int>(r >> 24) + 1) << r;
    }
}

// ==== brisko in the engine ==============================================

constexpr unsigned seed = 20240611u;

class Brisko : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        drel_program = brisko_rules;
        vals_ = unit_rand_sequence(seed, 20000);
    }
    // Skips values of the sequence so that the next datagram draws window w.
    void next_draw_is(int w)
    {
        std::size_t j = drawn_;
        while (j < vals_.size() && brisko_window_of(vals_[j]) != w)
            j++;
        ASSERT_LT(j, vals_.size()) << "no draw of " << w << " in the sequence";
        for (; drawn_ < j; drawn_++)
            ASSERT_EQ(rand(), vals_[drawn_]);
    }
    // Feeds one datagram and checks that it took exactly the next draw.
    lines feed_drawn(std::uint32_t type, std::uint32_t seq, const std::string &payload = "",
                     int len = unit_natural)
    {
        lines got = feed(type, seq, payload, len);
        EXPECT_EQ(conn_->window, brisko_window_of(vals_[drawn_])) << "datagram " << drawn_;
        drawn_++;
        return got;
    }
    int window_of(std::size_t k) const { return brisko_window_of(vals_[k]); }
    std::vector<int> vals_;
    std::size_t drawn_ = 0;
};

// Every datagram takes exactly one value, whatever it is and whether it is
// answered; every answer advertises the draw of its own datagram.
TEST_F(Brisko, OneDrawPerDatagram)
{
    const std::uint32_t s = 1000;
    EXPECT_EQ(conn_->window, 128);  // until the first datagram
    EXPECT_EQ(feed_drawn(SYN, s), lines{unit_ack_line(s, window_of(0))});
    EXPECT_EQ(feed_drawn(DAT, s, "", 0), lines{});
    EXPECT_EQ(feed_drawn(DAT, s, "", 5), lines{});
    EXPECT_EQ(feed_drawn(DAT, s, "", -1), lines{});
    EXPECT_EQ(feed_drawn(DAT, s, "a"), (lines{unit_consume_line(1), unit_ack_line(s + 1, window_of(4))}));
    EXPECT_EQ(feed_drawn(DAT, s + 1 + 129, "far"), lines{});
    EXPECT_EQ(feed_drawn(DAT, s, "again"), lines{});
    // Accepted only if the draw of its own arrival reaches it.
    const bool fits = 40 <= window_of(7);
    EXPECT_EQ(feed_drawn(DAT, s + 1 + 40, "q"), fits ? lines{unit_ack_line(s + 1, window_of(7))} : lines{});
    EXPECT_EQ(conn_->slots[(s + 41) & 0xff].filled, fits);
    EXPECT_EQ(feed_drawn(DAT, s + 1, std::string(1100, 'L'), 2000), lines{});
    EXPECT_EQ(feed_drawn(DAT, s + 2, "b"), lines{unit_ack_line(s + 1, window_of(9))});
    EXPECT_EQ(feed_drawn(DAT, s + 1, "c"),
              (lines{unit_consume_line(1), unit_consume_line(1), unit_ack_line(s + 3, window_of(10))}));
    EXPECT_EQ(feed_drawn(FIN, s + 3), lines{unit_ack_line(s + 3, window_of(11))});
    EXPECT_EQ(feed_drawn(DAT, s + 3, "x"), lines{});
    EXPECT_EQ(feed_drawn(FIN, s + 3), lines{unit_ack_line(s + 3, window_of(13))});
    EXPECT_EQ(drawn_, 14u);
    EXPECT_EQ(rand(), vals_[14]) << "a datagram took more than one value";
    EXPECT_EQ(conn_->discarded, 5);
    EXPECT_EQ(conn_->state, FIN_SEEN);
    EXPECT_EQ(file(), "acb");
    heads want{unit_ack(s, window_of(0)), unit_ack(s + 1, window_of(4))};
    if (fits)
        want.push_back(unit_ack(s + 1, window_of(7)));
    for (const unit_header &h : {unit_ack(s + 1, window_of(9)), unit_ack(s + 3, window_of(10)),
                                 unit_ack(s + 3, window_of(11)), unit_ack(s + 3, window_of(13))})
        want.push_back(h);
    EXPECT_EQ(answers(), want);
}

enum class fate { delivered, stored, dropped };

struct brisko_edge {
    int window;
    int offset;
    fate f;
};

static void PrintTo(const brisko_edge &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << "window " << c.window << " offset " << c.offset;
}

class BriskoWindow : public Brisko, public testing::WithParamInterface<brisko_edge> {};

// The draw of a segment's own arrival decides: from expected to expected
// plus the draw, inclusive; the ACK advertises that draw.
TEST_P(BriskoWindow, DrawDecidesAcceptance)
{
    const brisko_edge c = GetParam();
    const std::uint32_t s = 70000;
    feed_drawn(SYN, s);
    answers();
    next_draw_is(c.window);
    lines got = feed_drawn(DAT, s + static_cast<std::uint32_t>(c.offset), "e");
    const drel_slot &slot = conn_->slots[(s + static_cast<std::uint32_t>(c.offset)) & 0xff];
    const std::uint32_t w = static_cast<std::uint32_t>(c.window);
    switch (c.f) {
    case fate::delivered:
        EXPECT_EQ(got, (lines{unit_consume_line(1), unit_ack_line(s + 1, w)}));
        EXPECT_EQ(answers(), heads{unit_ack(s + 1, w)});
        break;
    case fate::stored:
        EXPECT_EQ(got, lines{unit_ack_line(s, w)});
        EXPECT_TRUE(slot.filled);
        EXPECT_EQ(answers(), heads{unit_ack(s, w)});
        break;
    case fate::dropped:
        EXPECT_EQ(got, lines{});
        EXPECT_FALSE(slot.filled);
        EXPECT_EQ(answers(), heads{});
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, BriskoWindow,
    testing::Values(brisko_edge{1, 0, fate::delivered}, brisko_edge{1, 1, fate::stored},
                    brisko_edge{1, 2, fate::dropped}, brisko_edge{2, 2, fate::stored},
                    brisko_edge{2, 3, fate::dropped}, brisko_edge{37, 37, fate::stored},
                    brisko_edge{37, 38, fate::dropped}, brisko_edge{128, 128, fate::stored},
                    brisko_edge{128, 129, fate::dropped}, brisko_edge{128, -1, fate::dropped}));

// The window limits admission only: a segment stored under a large draw is
// delivered when the gap fills, though every later draw is 1.
TEST_F(Brisko, StoredSegmentSurvivesSmallDraws)
{
    const std::uint32_t s = 9;
    const std::uint32_t gap = 40;
    feed_drawn(SYN, s);
    next_draw_is(128);
    EXPECT_EQ(feed_drawn(DAT, s + gap, "late"), lines{unit_ack_line(s, 128)});
    for (std::uint32_t n = s; n != s + gap; n++) {
        next_draw_is(1);
        lines want{unit_consume_line(0)};
        if (n + 1 == s + gap)
            want.push_back(unit_consume_line(4));
        want.push_back(unit_ack_line(n + 1 == s + gap ? s + gap + 1 : n + 1, 1));
        ASSERT_EQ(feed_drawn(DAT, n, ""), want) << n;
    }
    EXPECT_EQ(file(), "late");
}

// ==== olvek in the engine ===============================================

constexpr unsigned olvek_seed = 1234567u;

class OlvekBase : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        drel_program = olvek_rules;
        saved_lost_ = lost_rate;
        vals_ = unit_rand_sequence(olvek_seed, 1000);
    }
    void TearDown() override
    {
        lost_rate = saved_lost_;
        Engine::TearDown();
    }
    // Feeds a datagram that makes one acknowledgement attempt and checks
    // the attempt against the next value of the sequence: an ACK on the
    // wire and an "s" line, or no datagram and an "l" line with the same
    // fields. Returns the lines before the attempt's.
    lines feed_attempt(std::uint32_t type, std::uint32_t seq, const std::string &payload = "")
    {
        lines got = feed(type, seq, payload);
        const bool sent = olvek_draw_of(vals_[drawn_++]) > lost_rate;
        (sent ? sent_ : withheld_)++;
        EXPECT_FALSE(got.empty());
        if (got.empty())
            return got;
        EXPECT_EQ(got.back(), unit_ack_line(conn_->expected, 128, sent ? 's' : 'l'));
        EXPECT_EQ(answers(), sent ? heads{unit_ack(conn_->expected)} : heads{});
        got.pop_back();
        return got;
    }
    // Feeds a datagram that must make no attempt.
    lines feed_silent(std::uint32_t type, std::uint32_t seq, const std::string &payload = "",
                      int len = unit_natural)
    {
        lines got = feed(type, seq, payload, len);
        EXPECT_EQ(answers(), heads{});
        return got;
    }
    int saved_lost_ = 0;
    std::vector<int> vals_;
    std::size_t drawn_ = 0;
    int sent_ = 0;
    int withheld_ = 0;
};

// The parameter is lost_rate.
class Olvek : public OlvekBase, public testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        OlvekBase::SetUp();
        lost_rate = GetParam();
    }
};

// A draw equal to lost_rate withholds; one above it sends.
TEST_F(OlvekBase, DrawAtLostRateIsWithheld)
{
    lost_rate = olvek_draw_of(vals_[0]);
    EXPECT_EQ(feed_attempt(SYN, 8), lines{});
    EXPECT_EQ(withheld_, 1);
    lost_rate = olvek_draw_of(vals_[1]) - 1;
    EXPECT_EQ(feed_attempt(SYN, 8), lines{});
    EXPECT_EQ(sent_, 1);
}

TEST_P(Olvek, EachAttemptTakesOneDraw)
{
    const std::uint32_t s = 500;
    EXPECT_EQ(feed_attempt(SYN, s), lines{});
    // A SYN at expected is only answered, before any delivery ...
    EXPECT_EQ(feed_attempt(SYN, s, "syn payload"), lines{});
    EXPECT_EQ(conn_->expected, s);
    // ... and the first segment with that number is delivered all the same.
    EXPECT_EQ(feed_attempt(DAT, s, "ab"), lines{unit_consume_line(2)});
    EXPECT_EQ(conn_->expected, s + 1);
    // Below the window: answered with the advanced number, not written twice.
    EXPECT_EQ(feed_attempt(DAT, s, "ab"), lines{});
    // Beyond the window: answered, not stored.
    EXPECT_EQ(feed_attempt(DAT, s + 1 + 129, "far"), lines{});
    EXPECT_FALSE(conn_->slots[(s + 1 + 129) & 0xff].filled);
    EXPECT_EQ(feed_attempt(DAT, s + 1 + 128, "edge"), lines{});
    EXPECT_TRUE(conn_->slots[(s + 1 + 128) & 0xff].filled);
    // No attempt for what is not a packet.
    EXPECT_EQ(feed_silent(DAT, s + 1, "x", 5), lines{});
    EXPECT_EQ(feed_silent(DAT, s + 1, "x", 0), lines{});
    EXPECT_EQ(feed_silent(DAT, s + 1, "x", -1), lines{});
    EXPECT_EQ(feed_silent(DAT, s + 1, std::string(1100, 'L'), 2000), lines{});
    // A SYN above expected within the window is stored like any segment.
    EXPECT_EQ(feed_attempt(SYN, s + 2, "s"), lines{});
    EXPECT_EQ(feed_attempt(DAT, s + 1, "c"), (lines{unit_consume_line(1), unit_consume_line(1)}));
    EXPECT_EQ(conn_->expected, s + 3);
    EXPECT_EQ(feed_attempt(SYN, s + 3, "again"), lines{});
    EXPECT_EQ(conn_->expected, s + 3);
    EXPECT_EQ(feed_attempt(FIN, s + 3), lines{});
    EXPECT_EQ(conn_->state, FIN_SEEN);
    EXPECT_EQ(feed_silent(DAT, s + 3, "after"), lines{});
    EXPECT_EQ(feed_attempt(FIN, s + 3), lines{});
    EXPECT_EQ(feed_silent(SYN, s + 3), lines{});
    EXPECT_EQ(rand(), vals_[drawn_]) << "draws beyond one per attempt";
    EXPECT_EQ(drawn_, 11u);
    EXPECT_EQ(conn_->window, 128);
    EXPECT_EQ(conn_->discarded, 6);
    EXPECT_EQ(file(), "abcs");
    if (lost_rate <= 0) {
        EXPECT_EQ(withheld_, 0);
    }
    if (lost_rate >= 100) {
        EXPECT_EQ(sent_, 0);
    }
    if (lost_rate > 0 && lost_rate < 100) {
        // Otherwise the seed would not tell the draw from a constant.
        EXPECT_GT(sent_, 0);
        EXPECT_GT(withheld_, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(LostRates, Olvek, testing::Values(50, 30, 0, -5, 100, 150));

// ==== protocol errors, in every program =================================

enum class program { quelmo, brisko, olvek };

static void PrintTo(program p, std::ostream *os)
{
    *os << (p == program::quelmo ? "quelmo" : p == program::brisko ? "brisko" : "olvek");
}

struct reset_case {
    const char *name;
    int setup;            // 0: WAIT_SYN; 1: OPEN after one segment; 2: FIN_SEEN
    std::uint32_t type;
    std::int64_t offset;  // seq: from expected, or absolute in WAIT_SYN
};

static void PrintTo(const reset_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.name;
}

class ProtocolErrorDeathTest : public Engine,
                       public testing::WithParamInterface<std::tuple<program, reset_case>> {
protected:
    void TearDown() override
    {
        lost_rate = saved_lost_;
        Engine::TearDown();
    }
    int saved_lost_ = lost_rate;
};

// What the process's generator yields next, once it is ending.
static void report_next_rand()
{
    std::fprintf(stderr, "next rand %d\n", rand());
}

// The protocol-error line, an RST that is traced and sent (never withheld),
// status 0; brisko's draw for the datagram comes first, olvek makes no
// attempt for it, quelmo never draws.
TEST_P(ProtocolErrorDeathTest, ResetsTheConnection)
{
    const program p = std::get<0>(GetParam());
    const reset_case c = std::get<1>(GetParam());
    drel_program = p == program::brisko ? brisko_rules
                   : p == program::olvek ? olvek_rules
                                         : unit_plain_rules();
    lost_rate = p == program::olvek ? 100 : 0;
    std::vector<int> vals = unit_rand_sequence(seed, 8);
    const std::uint32_t s = 3000;
    int setup_datagrams = 0;
    if (c.setup >= 1) {
        feed(SYN, s);
        feed(DAT, s, "d");
        setup_datagrams = 2;
        ASSERT_EQ(conn_->state, OPEN);
    }
    if (c.setup == 2) {
        feed(FIN, s + 1);
        setup_datagrams = 3;
        ASSERT_EQ(conn_->state, FIN_SEEN);
    }
    answers();
    const int draws = p == program::quelmo  ? 0
                      : p == program::brisko ? setup_datagrams + 1
                                             : setup_datagrams;
    const std::uint32_t seq = c.setup == 0 ? static_cast<std::uint32_t>(c.offset)
                                           : conn_->expected + static_cast<std::uint32_t>(c.offset);
    std::vector<unsigned char> buf(DREL_MAX_PACKET, 0);
    std::vector<unsigned char> image = unit_datagram(c.type, 0, seq, "xyz");
    std::memcpy(buf.data(), image.data(), image.size());
    const std::string child_out = dir_ + "/stdout";
    EXPECT_EXIT(
        {
            unit_stdout_to(child_out);
            std::atexit(report_next_rand);
            drel_recv(conn_, buf.data(), static_cast<int>(image.size()));
        },
        testing::ExitedWithCode(0),
        std::string(unit_reset_regex()) + "next rand " + std::to_string(vals[static_cast<std::size_t>(draws)]) +
            "\n$");
    EXPECT_EQ(unit_lines(unit_read_file(child_out)), lines{"s rst seq 0 win 0 len 12"});
    EXPECT_EQ(answers(), heads{(unit_header{RST, 0, 0, 12})});
    EXPECT_EQ(file(), c.setup == 0 ? "" : "d");
}

static std::string reset_case_name(
    const testing::TestParamInfo<std::tuple<program, reset_case>> &i)
{
    static const char *const names[] = {"quelmo", "brisko", "olvek"};
    return std::string(names[static_cast<int>(std::get<0>(i.param))]) + "_" +
           std::get<1>(i.param).name;
}

// Every error in the plain receiver; one of each state in the other two,
// whose differences lie in the draws around the reset.
static std::vector<std::tuple<program, reset_case>> reset_cases()
{
    const reset_case all[] = {
        {"WaitSynDat", 0, DAT, 5},        {"WaitSynFin", 0, FIN, 1},
        {"WaitSynAck", 0, ACK, 1},        {"WaitSynRst", 0, RST, 0},
        {"WaitSynCode0", 0, 0, 1},        {"WaitSynCode9", 0, 9, 1},
        {"OpenFinAbove", 1, FIN, 1},      {"OpenFinBelow", 1, FIN, -1},
        {"OpenFinFar", 1, FIN, 200},      {"FinSeenFinAbove", 2, FIN, 1},
        {"FinSeenFinBelow", 2, FIN, -1},
    };
    std::vector<std::tuple<program, reset_case>> v;
    for (const reset_case &c : all)
        v.emplace_back(program::quelmo, c);
    for (program p : {program::brisko, program::olvek})
        for (int k : {0, 6, 10})
            v.emplace_back(p, all[k]);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Errors, ProtocolErrorDeathTest, testing::ValuesIn(reset_cases()),
                         reset_case_name);
