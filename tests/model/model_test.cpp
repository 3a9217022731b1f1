// SPDX-License-Identifier: MIT
// The reference model against the receivers' edge cases, so the
// fuzzer and the soak run compare the engine with something known to be right.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel_model.h"

// ==== fixtures ==========================================================

// A datagram for the model: a header and a payload, or a bare length for
// reads that carry no packet (-1, 0..11) or one too long for the buffer.
struct model_dgram {
    std::uint32_t type;
    std::uint32_t seq;
    std::string payload;
    int len = -1000;  // -1000: 12 + the payload's length
};

struct model_expect {
    // One of the MODEL_ answers; the ACK fields are compared only for SENT and WITHHELD.
    int answer;
    std::uint32_t ack_seq = 0;
    int ack_win = 0;
    std::string delivered = "";  // payloads joined with '|'
};

struct model_case {
    const char *name;
    int program;
    int lost_rate;
    // The rand() values the model may draw, in order; the test fails unless every one is taken and
    // no more.
    std::vector<int> rands;
    std::vector<model_dgram> in;
    std::vector<model_expect> out;
    // Final state, expected and discarded count after the last datagram.
    int state;
    std::uint32_t expected;
    int discarded;
};

// Named by its case, so the test list shows names, not bytes of the record.
static void PrintTo(const model_case &c, std::ostream *os)
{
    *os << c.name;
}

struct model_rands {
    std::vector<int> v;
    // Index of the next value to hand out; the test compares it with the model's draw count.
    std::size_t next = 0;
};

static int model_test_rand(void *ctx)
{
    model_rands *r = static_cast<model_rands *>(ctx);
    // Past the end it returns 0 without advancing, so an extra draw leaves draws above next and
    // the final check fails.
    return r->next < r->v.size() ? r->v[r->next++] : 0;
}

static std::vector<unsigned char> model_bytes(const model_dgram &g)
{
    // Zeroed and larger than the largest packet, so a stated length above 1036, such as 1037,
    // still points inside the buffer.
    std::vector<unsigned char> d(MODEL_MAX_PACKET + 100, 0);
    // The second header word is always written as zero, since the model never reads it.
    const std::uint32_t words[3] = {g.type, 0, g.seq};
    for (int w = 0; w < 3; w++)
        for (int b = 0; b < 4; b++)
            d[static_cast<std::size_t>(4 * w + b)] =
                static_cast<unsigned char>(words[w] >> (24 - 8 * b));
    for (std::size_t i = 0; i < g.payload.size(); i++)
        d[12 + i] = static_cast<unsigned char>(g.payload[i]);
    return d;
}

static std::string model_join(const std::vector<std::string> &v)
{
    std::string s;
    for (std::size_t i = 0; i < v.size(); i++)
        s += (i ? "|" : "") + v[i];
    return s;
}

// Each model_case runs as its own test, named by its name field through the generator given to the
// instantiation.
class Model : public testing::TestWithParam<model_case> {};

TEST_P(Model, FollowsTheStateTable)
{
    const model_case &c = GetParam();
    model_rands r{c.rands};
    model_conn m = model_open(c.program, c.lost_rate, model_test_rand, &r);
    ASSERT_EQ(c.in.size(), c.out.size());
    for (std::size_t i = 0; i < c.in.size(); i++) {
        std::vector<unsigned char> d = model_bytes(c.in[i]);
        // The sentinel -1000 means a real packet: 12 plus the payload's length, so "abc" gives 15.
        int len = c.in[i].len == -1000 ? 12 + static_cast<int>(c.in[i].payload.size()) : c.in[i].len;
        model_step s = model_recv(m, d.data(), len);
        EXPECT_EQ(s.answer, c.out[i].answer) << "datagram " << i;
        // A RST or no answer carries no ACK fields, so they are compared only when an ACK was sent
        // or withheld.
        if (s.answer == MODEL_SENT || s.answer == MODEL_WITHHELD) {
            EXPECT_EQ(s.ack_seq, c.out[i].ack_seq) << "datagram " << i;
            EXPECT_EQ(s.ack_win, c.out[i].ack_win) << "datagram " << i;
        }
        EXPECT_EQ(model_join(s.delivered), c.out[i].delivered) << "datagram " << i;
    }
    EXPECT_EQ(m.state, c.state);
    EXPECT_EQ(m.expected, c.expected);
    EXPECT_EQ(m.discarded, c.discarded);
    // Every supplied value was drawn and no more, since next stops at the end of the list while
    // draws keeps counting.
    EXPECT_EQ(static_cast<std::size_t>(m.draws), r.next);
}

// Packet types as the model and its trace lines number them: data 1, ack 2, syn 3, fin 4, rst 5.
constexpr std::uint32_t D = 1, A = 2, S = 3, F = 4, R = 5;
constexpr int Q = MODEL_QUELMO, B = MODEL_BRISKO, O = MODEL_OLVEK;
constexpr int NONE = MODEL_NONE, SENT = MODEL_SENT, HELD = MODEL_WITHHELD, RSTA = MODEL_RST;
// 2^32 - 16: after a SYN here, seq 0 is offset 16, 112 is offset 128 at the window's edge, and 113
// falls outside.
constexpr std::uint32_t WRAP = 4294967280u;

// rand() values for brisko windows 1 and 128, and olvek draws 1 and 100.
constexpr int R_W1 = 0, R_W128 = 2147483647, R_D1 = 0, R_D100 = 2147483647;

// In BriskoDrawsForEveryDatagram each of the five datagrams takes one value, the discarded one
// too: window 1 drops seq 3 at offset 2 unanswered and holds seq 2 at offset 1, then 5 << 24 gives
// window 6 for seq 7 at offset 6. OlvekRstTakesNoDraw needs one value because the FIN at 9 resets
// without a draw, and in OlvekWithheldStillDelivers the 4-byte read is discarded without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Model,
    testing::Values(
        model_case{"OpenAndFirstSegment", Q, 0, {},
                   {{S, 7, "ignored"}, {D, 7, "abc"}},
                   {{SENT, 7, 128}, {SENT, 8, 128, "abc"}}, MODEL_OPEN, 8, 0},
        model_case{"FirstDatagramNotSyn", Q, 0, {}, {{D, 7, "x"}}, {{RSTA}}, MODEL_WAIT_SYN, 1, 0},
        model_case{"ShortAndEmptyInWaitSyn", Q, 0, {},
                   {{D, 0, "", 5}, {D, 0, "", 0}, {D, 0, "", -1}, {S, 3, ""}},
                   {{NONE}, {NONE}, {NONE}, {SENT, 3, 128}}, MODEL_OPEN, 3, 3},
        model_case{"Reordering", Q, 0, {},
                   {{S, 10, ""}, {D, 12, "c"}, {D, 11, "b"}, {D, 10, "a"}},
                   {{SENT, 10, 128}, {SENT, 10, 128}, {SENT, 10, 128}, {SENT, 13, 128, "a|b|c"}},
                   MODEL_OPEN, 13, 0},
        model_case{"WindowEdges", Q, 0, {},
                   {{S, 1000, ""}, {D, 1128, "e"}, {D, 1129, "x"}, {D, 999, "y"}},
                   {{SENT, 1000, 128}, {SENT, 1000, 128}, {NONE}, {NONE}}, MODEL_OPEN, 1000, 0},
        model_case{"RepeatedSynIsDataInQuelmo", Q, 0, {},
                   {{S, 5, ""}, {S, 5, "p"}, {D, 5, "late"}},
                   {{SENT, 5, 128}, {SENT, 6, 128, "p"}, {NONE}}, MODEL_OPEN, 6, 0},
        model_case{"OtherTypesAreData", Q, 0, {},
                   {{S, 1, ""}, {R, 1, "r"}, {A, 2, "a"}, {9, 3, "n"}},
                   {{SENT, 1, 128}, {SENT, 2, 128, "r"}, {SENT, 3, 128, "a"}, {SENT, 4, 128, "n"}},
                   MODEL_OPEN, 4, 0},
        model_case{"SecondCopyReplaces", Q, 0, {},
                   {{S, 1, ""}, {D, 2, "old"}, {D, 2, "new"}, {D, 1, "a"}},
                   {{SENT, 1, 128}, {SENT, 1, 128}, {SENT, 1, 128}, {SENT, 3, 128, "a|new"}},
                   MODEL_OPEN, 3, 0},
        model_case{"Wrap", Q, 0, {},
                   {{S, WRAP, ""}, {D, 0, "z"}, {D, 112, "t"}, {D, 113, "x"}},
                   {{SENT, WRAP, 128}, {SENT, WRAP, 128}, {SENT, WRAP, 128}, {NONE}},
                   MODEL_OPEN, WRAP, 0},
        model_case{"NothingStoredAtAllOnes", Q, 0, {},
                   {{S, 4294967294u, ""}, {D, 4294967294u, "a"}},
                   {{SENT, 4294967294u, 128}, {SENT, 4294967295u, 128, "a"}}, MODEL_OPEN,
                   4294967295u, 0},
        model_case{"DeliveryAcrossTheWrap", Q, 0, {},
                   {{S, 4294967295u, ""}, {D, 0, "b"}, {D, 4294967295u, "a"}},
                   {{SENT, 4294967295u, 128}, {SENT, 4294967295u, 128}, {SENT, 1, 128, "a|b"}},
                   MODEL_OPEN, 1, 0},
        model_case{"FinAboveExpected", Q, 0, {}, {{S, 1, ""}, {F, 2, ""}}, {{SENT, 1, 128}, {RSTA}},
                   MODEL_OPEN, 1, 0},
        model_case{"FinWithSegmentsStoredThenRepeated", Q, 0, {},
                   {{S, 1, ""}, {D, 3, "s"}, {F, 1, ""}, {F, 1, ""}, {D, 1, "x"}, {F, 2, ""}},
                   {{SENT, 1, 128}, {SENT, 1, 128}, {SENT, 1, 128}, {SENT, 1, 128}, {NONE}, {RSTA}},
                   MODEL_FIN_SEEN, 1, 1},
        model_case{"LongerThanAnyPacket", Q, 0, {},
                   {{S, 1, ""}, {D, 1, "", 1037}, {D, 1, std::string(1024, 'q')}},
                   {{SENT, 1, 128}, {NONE}, {SENT, 2, 128, std::string(1024, 'q')}}, MODEL_OPEN, 2, 1},
        model_case{"BriskoDrawsForEveryDatagram", B, 0, {R_W128, R_W1, R_W1, R_W1, 5 << 24},
                   {{S, 1, ""}, {D, 0, "", 3}, {D, 3, "x"}, {D, 2, "b"}, {D, 7, "y"}},
                   {{SENT, 1, 128}, {NONE}, {NONE}, {SENT, 1, 1}, {SENT, 1, 6}}, MODEL_OPEN, 1, 1},
        model_case{"OlvekAnswersOutsideAndRepeatedSyn", O, 50, {R_D100, R_D1, R_D100, R_D100},
                   {{S, 1, ""}, {S, 1, "p"}, {D, 0, "old"}, {D, 130, "far"}},
                   {{SENT, 1, 128}, {HELD, 1, 128}, {SENT, 1, 128}, {SENT, 1, 128}}, MODEL_OPEN, 1, 0},
        model_case{"OlvekWithheldStillDelivers", O, 100, {R_D100, R_D100, R_D100},
                   {{S, 1, ""}, {D, 1, "a"}, {D, 1, "a"}, {D, 9, "", 4}},
                   {{HELD, 1, 128}, {HELD, 2, 128, "a"}, {HELD, 2, 128}, {NONE}}, MODEL_OPEN, 2, 1},
        model_case{"OlvekNegativeRateNeverWithholds", O, -5, {R_D1},
                   {{S, 1, ""}}, {{SENT, 1, 128}}, MODEL_OPEN, 1, 0},
        model_case{"OlvekRstTakesNoDraw", O, 0, {R_D1},
                   {{S, 1, ""}, {F, 9, ""}}, {{SENT, 1, 128}, {RSTA}}, MODEL_OPEN, 1, 0}),
    [](const testing::TestParamInfo<model_case> &i) { return std::string(i.param.name); });

// ==== draws =============================================================

TEST(ModelDraws, BriskoWindowEdges)
{
    // Edges of the shift: one below 1 << 24 still gives 1, and both 127 << 24 and the largest
    // rand() value give 128.
    EXPECT_EQ(model_brisko_window(0), 1);
    EXPECT_EQ(model_brisko_window((1 << 24) - 1), 1);
    EXPECT_EQ(model_brisko_window(1 << 24), 2);
    EXPECT_EQ(model_brisko_window(127 << 24), 128);
    EXPECT_EQ(model_brisko_window(2147483647), 128);
}

TEST(ModelDraws, OlvekDrawEdges)
{
    EXPECT_EQ(model_olvek_draw(0), 1);
    EXPECT_EQ(model_olvek_draw(21474836), 1);   // 100 r < 2^31
    EXPECT_EQ(model_olvek_draw(21474837), 2);   // 100 r >= 2^31
    // 2147483647 * 100 >> 31 is 99, so the top value draws exactly 100.
    EXPECT_EQ(model_olvek_draw(2147483647), 100);
}

TEST(ModelTrace, Lines)
{
    EXPECT_EQ(model_trace_line('s', 2, 7, 128, 12), "s ack seq 7 win 128 len 12");
    EXPECT_EQ(model_trace_line('r', 0, 4294967295u, 0, 5), "r ??? seq 4294967295 win 0 len 5");
    EXPECT_EQ(model_trace_line('r', 6, 0, 0, 1024), "r ??? seq 0 win 0 len 1024");
    model_step s;
    s.answer = MODEL_WITHHELD;
    s.ack_seq = 9;
    s.ack_win = 128;
    s.delivered = {"ab", ""};
    // Consume lines, one per delivered payload in order, even an empty one, come before the
    // withheld ACK's "l" line.
    EXPECT_EQ(model_step_lines(s),
              (std::vector<std::string>{"consume: 2 bytes", "consume: 0 bytes", "l ack seq 9 win 128 len 12"}));
    s.answer = MODEL_RST;
    s.delivered.clear();
    // A RST prints with seq 0 and win 0, whatever ack_seq and ack_win hold.
    EXPECT_EQ(model_step_lines(s), (std::vector<std::string>{"s rst seq 0 win 0 len 12"}));
}
