// SPDX-License-Identifier: MIT
// Reading a trace line back: what drel_format_trace writes, drel_parse_trace
// reads exactly; consume lines; and every near miss is neither kind.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "drel.h"

namespace {

// ==== what the formatter writes, read back ==============================

struct round_trip {
    double t;
    std::int64_t ticks;  // the time as printed, in ticks
    int dir;
    std::uint32_t type;  // the code in the header
    std::uint32_t win, seq;
    int len;
};

// Edge values, several a row: times negative, rounded and of 14 whole
// digits, all-ones words, codes that print "???", lengths from INT_MIN to
// INT_MAX.
const round_trip round_trips[] = {
    {0.0, 0, 's', ACK, 128, 7, 12},
    {12.34567, 123457, 'r', DAT, 0xffffffffu, 0xffffffffu, 1036},
    {123.45678, 1234568, 'l', ACK, 0, 0, 0},
    {-1.5, -15000, 'r', SYN, 0, 1, 5},
    {-0.00001, 0, 's', RST, 0, 0, 12},  // printed "-0.0000"
    {0.9999, 9999, 'r', FIN, 1, 2147483648u, -1},
    {4294967296.25, 42949672962500, 'r', 0, 1, 2, INT_MIN},
    {99999999999999.0, 999999999999990000, 's', 6, 0xffffffffu, 0, INT_MAX},
    {-99999999999999.0, -999999999999990000, 'l', 0xffffffffu, 3, 4, 2000},
    {1.0, 10000, 'r', 0x01000000u, 5, 6, 1024},  // DAT in the wrong byte order
};

TEST(TraceParse, ReadsBackWhatTheFormatterWrites)
{
    for (const round_trip &c : round_trips) {
        unsigned char head[DREL_HEADER];
        drel_put32(head, 0, c.type);
        drel_put32(head, 4, c.win);
        drel_put32(head, 8, c.seq);
        char line[512];
        int n = drel_format_trace(line, sizeof line, c.t, c.dir, head, c.len);
        ASSERT_GT(n, 0);
        drel_trace_line r;
        ASSERT_EQ(drel_parse_trace(line, static_cast<std::size_t>(n), &r), DREL_TRACE_PACKET) << line;
        EXPECT_EQ(r.ticks, c.ticks) << line;
        EXPECT_EQ(r.dir, c.dir) << line;
        // "???" names no code: read back as 0.
        EXPECT_EQ(r.type, c.type <= RST ? c.type : 0u) << line;
        EXPECT_EQ(r.win, c.win) << line;
        EXPECT_EQ(r.seq, c.seq) << line;
        EXPECT_EQ(r.len, c.len) << line;
    }
}

// Times the formatter can write that no trace line of a real run holds:
// beyond 14 whole digits (a difference of two would not fit in 64 bits),
// and what printf makes of a number that is not finite.
TEST(TraceParse, TimesBeyondTheTraceAreNeither)
{
    unsigned char head[DREL_HEADER];
    drel_put32(head, 0, ACK);
    drel_put32(head, 4, 128);
    drel_put32(head, 8, 7);
    for (double t : {1e14, -1e14, 1e300, HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        char line[512];
        int n = drel_format_trace(line, sizeof line, t, 's', head, 12);
        drel_trace_line r;
        r.seq = 99;
        EXPECT_EQ(drel_parse_trace(line, static_cast<std::size_t>(n), &r), DREL_TRACE_NONE) << line;
        EXPECT_EQ(r.seq, 0u) << "a line of neither kind leaves the record zero";
    }
}

// ==== consume lines =====================================================

TEST(TraceParse, ConsumeLines)
{
    const std::pair<const char *, std::int32_t> cases[] = {{"consume: 0 bytes", 0},
                                                           {"consume: 1012 bytes", 1012},
                                                           {"consume: -5 bytes", -5},
                                                           {"consume: 2147483647 bytes", INT_MAX},
                                                           {"consume: -2147483648 bytes", INT_MIN}};
    for (const auto &[text, n] : cases) {
        drel_trace_line r;
        ASSERT_EQ(drel_parse_trace(text, std::strlen(text), &r), DREL_TRACE_CONSUME) << text;
        EXPECT_EQ(r.len, n) << text;
        EXPECT_EQ(r.dir, 0) << text;
        EXPECT_EQ(r.ticks, 0) << text;
    }
}

// ==== near misses =======================================================

TEST(TraceParse, AnythingElseIsNeither)
{
    const char *cases[] = {
        "",
        " ",
        "0.0000 r syn seq 7 win 0 len 12",     // no blank before the time
        "  0.0000 r syn seq 7 win 0 len 12",   // two
        " .0000 r syn seq 7 win 0 len 12",
        " 0.000 r syn seq 7 win 0 len 12",     // three decimals
        " 0.00000 r syn seq 7 win 0 len 12",   // five
        " 01.0000 r syn seq 7 win 0 len 12",   // a leading zero
        " 0,0000 r syn seq 7 win 0 len 12",
        " -0.0000 r syn seq 7 win 0 len 12",
        " 100000000000000.0000 r syn seq 7 win 0 len 12",  // 15 whole digits
        " 0.0000 S syn seq 7 win 0 len 12",
        " 0.0000 c syn seq 7 win 0 len 12",
        " 0.0000 > dat seq 7 win 0 len 12",    // the relay's direction
        " 0.0000 r sin seq 7 win 0 len 12",
        " 0.0000 r ?? seq 7 win 0 len 12",
        " 0.0000 r DAT seq 7 win 0 len 12",
        " 0.0000 r syn seq 07 win 0 len 12",
        " 0.0000 r syn seq +7 win 0 len 12",
        " 0.0000 r syn seq 4294967296 win 0 len 12",
        " 0.0000 r syn seq 99999999999 win 0 len 12",
        " 0.0000 r syn seq -1 win 0 len 12",
        " 0.0000 r syn seq 7 win -1 len 12",
        " 0.0000 r syn seq 7 win 0 len -0",
        " 0.0000 r syn seq 7 win 0 len 2147483648",
        " 0.0000 r syn seq 7 win 0 len -2147483649",
        " 0.0000 r syn seq 7 win 0 len 12 ",
        " 0.0000 r syn seq 7 win 0 len 12\r",
        " 0.0000 r syn seq 7 win 0 len 12x",
        " 0.0000 r syn seq 7 win 0 len",
        " 0.0000 r syn seq 7 win 0",
        " 0.0000 r syn  seq 7 win 0 len 12",
        " 0.0000\tr syn seq 7 win 0 len 12",
        " 0.0000 r syn win 0 seq 7 len 12",    // the wire's order, not the trace's
        "consume: bytes",
        "consume: 1 bytes ",
        "consume: 01 bytes",
        "consume: -0 bytes",
        "consume:  1 bytes",
        "consume: 2147483648 bytes",
        "Consume: 1 bytes",
        "consume: 1 byte",
    };
    for (const char *text : cases) {
        drel_trace_line r;
        EXPECT_EQ(drel_parse_trace(text, std::strlen(text), &r), DREL_TRACE_NONE) << '"' << text << '"';
    }
    // The line is the n bytes given: a NUL inside it is not its end, and
    // nothing past n is read.
    const char nul[] = " 0.0000 r syn seq 7 win 0 len 12\0junk";
    drel_trace_line r;
    EXPECT_EQ(drel_parse_trace(nul, sizeof nul - 1, &r), DREL_TRACE_NONE);
    EXPECT_EQ(drel_parse_trace(nul, std::strlen(nul), &r), DREL_TRACE_PACKET);
    EXPECT_EQ(drel_parse_trace(nul, std::strlen(nul) - 1, &r), DREL_TRACE_PACKET);
    EXPECT_EQ(r.len, 1);
}

}  // namespace
