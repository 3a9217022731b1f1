// SPDX-License-Identifier: MIT
// Unit tests of drel-trace's pieces: the line parser, the unwrapping of
// sequence numbers, reading, whose trace it is, and the figures.
#include "trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

trace_log log_of(const std::string &text)
{
    trace_log log;
    std::FILE *f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    EXPECT_EQ(trace_read(f, &log), 0);
    std::fclose(f);
    return log;
}

trace_summary summary_of(const std::string &text)
{
    trace_summary s;
    trace_summarize(log_of(text), &s, nullptr);
    return s;
}

// ---- parsing ---------------------------------------------------------------

struct good_line {
    const char *text;
    std::int64_t ticks;
    char dir;
    int type;
    std::uint32_t seq, win;
    std::int32_t len;
};

TEST(TraceParse, PacketLines)
{
    const good_line cases[] = {
        {" 0.0000 r syn seq 7 win 0 len 12", 0, 'r', TRACE_SYN, 7, 0, 12},
        {" 0.0001 s ack seq 7 win 128 len 12", 1, 's', TRACE_ACK, 7, 128, 12},
        {" 12.3457 l ack seq 0 win 128 len 12", 123457, 'l', TRACE_ACK, 0, 128, 12},
        {" 123.4568 r dat seq 4294967295 win 4294967295 len 1024", 1234568, 'r', TRACE_DAT, 4294967295u,
         4294967295u, 1024},
        {"-0.0012 r fin seq 1 win 2 len 5", -12, 'r', TRACE_FIN, 1, 2, 5},
        {"-3.5000 s rst seq 0 win 0 len 12", -35000, 's', TRACE_RST, 0, 0, 12},
        {" 0.0002 r ??? seq 8 win 1862270976 len -2147483648", 2, 'r', TRACE_OTHER, 8, 1862270976u,
         -2147483647 - 1},
        {" 99999.9999 r dat seq 10 win 0 len 2147483647", 999999999, 'r', TRACE_DAT, 10, 0, 2147483647},
    };
    for (const good_line &c : cases) {
        trace_record r;
        ASSERT_EQ(trace_parse_line(c.text, std::strlen(c.text), &r), TRACE_LINE_PACKET) << c.text;
        EXPECT_EQ(r.ticks, c.ticks) << c.text;
        EXPECT_EQ(r.dir, c.dir) << c.text;
        EXPECT_EQ(r.type, c.type) << c.text;
        EXPECT_EQ(r.seq, c.seq) << c.text;
        EXPECT_EQ(r.win, c.win) << c.text;
        EXPECT_EQ(r.len, c.len) << c.text;
        // What the record prints back is the line, minus its leading blank.
        std::string back = trace_format_record(r);
        EXPECT_EQ(c.text[0] == ' ' ? " " + back : back, c.text);
    }
}

TEST(TraceParse, ConsumeLines)
{
    const std::pair<const char *, std::int32_t> cases[] = {
        {"consume: 0 bytes", 0}, {"consume: 1012 bytes", 1012}, {"consume: -5 bytes", -5}};
    for (const auto &[text, n] : cases) {
        trace_record r;
        ASSERT_EQ(trace_parse_line(text, std::strlen(text), &r), TRACE_LINE_CONSUME) << text;
        EXPECT_EQ(r.dir, TRACE_CONSUME);
        EXPECT_EQ(r.len, n);
    }
}

TEST(TraceParse, NeitherKind)
{
    const char *cases[] = {
        "",
        " ",
        "0.0000 r syn seq 7 win 0 len 12",
        "  0.0000 r syn seq 7 win 0 len 12",
        " .0000 r syn seq 7 win 0 len 12",
        " 0.000 r syn seq 7 win 0 len 12",
        " 0.00000 r syn seq 7 win 0 len 12",
        " 01.0000 r syn seq 7 win 0 len 12",
        " 0,0000 r syn seq 7 win 0 len 12",
        " 0.0000 S syn seq 7 win 0 len 12",
        " 0.0000 c syn seq 7 win 0 len 12",
        " 0.0000 r sin seq 7 win 0 len 12",
        " 0.0000 r ?? seq 7 win 0 len 12",
        " 0.0000 r syn seq 07 win 0 len 12",
        " 0.0000 r syn seq +7 win 0 len 12",
        " 0.0000 r syn seq 4294967296 win 0 len 12",
        " 0.0000 r syn seq 99999999999 win 0 len 12",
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
        "consume: bytes",
        "consume: 1 bytes ",
        "consume: 01 bytes",
        "consume: -0 bytes",
        "consume:  1 bytes",
        "Consume: 1 bytes",
        "consume: 1 byte",
    };
    for (const char *text : cases) {
        trace_record r;
        EXPECT_EQ(trace_parse_line(text, std::strlen(text), &r), TRACE_LINE_UNKNOWN) << '"' << text << '"';
    }
    // A NUL inside the line is not its end.
    const char nul[] = " 0.0000 r syn seq 7 win 0 len 12\0junk";
    trace_record r;
    EXPECT_EQ(trace_parse_line(nul, sizeof nul - 1, &r), TRACE_LINE_UNKNOWN);
    EXPECT_EQ(trace_parse_line(nul, std::strlen(nul), &r), TRACE_LINE_PACKET);
}

// ---- unwrapping ------------------------------------------------------------------

TEST(TraceUnwrap, NearestBySignedDifference)
{
    constexpr std::int64_t W = std::int64_t{1} << 32;
    const struct {
        std::int64_t ref;
        std::uint32_t seq;
        std::int64_t want;
    } cases[] = {
        {7, 8, 8},
        {7, 7, 7},
        {7, 3, 3},
        {4294967295, 0, W},
        {4294967290, 5, W + 5},
        {W + 5, 4294967290u, 4294967290},
        {0, 4294967295u, -1},
        {W * 3 + 10, 12, W * 3 + 12},
        {100, 100 + 2147483647u, 100 + 2147483647LL},
        {100, 100 + 2147483648u, 100 - 2147483648LL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trace_unwrap(c.ref, c.seq), c.want) << c.ref << " " << c.seq;
}

TEST(TraceUnwrap, AcrossRecordsAnchoredByTrustworthyLines)
{
    trace_log log = log_of(" 0.0000 r syn seq 4294967294 win 0 len 12\n"
                           " 0.0001 s ack seq 4294967295 win 1 len 12\n"
                           " 0.0002 r dat seq 0 win 0 len 1024\n"
                           " 0.0003 s rst seq 0 win 0 len 12\n"         // 0: anchors nothing
                           " 0.0004 r ??? seq 2000000000 win 0 len 5\n"  // stale header
                           " 0.0005 r ??? seq 2000000000 win 0 len 12\n" // anyone's guess
                           " 0.0006 r dat seq 1 win 0 len 1024\n");
    ASSERT_EQ(log.records.size(), 7u);
    constexpr std::int64_t W = std::int64_t{1} << 32;
    EXPECT_EQ(log.records[0].useq, 4294967294);
    EXPECT_EQ(log.records[1].useq, 4294967295);
    EXPECT_EQ(log.records[2].useq, W);
    EXPECT_EQ(log.records[3].useq, W);
    EXPECT_EQ(log.records[6].useq, W + 1);
}

// ---- reading ---------------------------------------------------------------------

TEST(TraceRead, LinesAcrossBufferBoundariesAndALastLineWithoutNewline)
{
    std::string text;
    int n = 0;
    while (text.size() < 300000) {
        text += " 0.0001 r dat seq " + std::to_string(n) + " win 0 len 1024\nconsume: 1012 bytes\n";
        ++n;
    }
    text += std::string(70000, 'x') + "\n";  // a line longer than the read buffer
    text += " 0.0002 s ack seq 9 win 128 len 12";  // cut short of its newline
    trace_log log = log_of(text);
    EXPECT_EQ(log.lines, 2 * n + 2);
    EXPECT_EQ(log.unknown, 1);
    EXPECT_EQ(log.first_unknown, 2 * n + 1);
    EXPECT_EQ(log.first_unknown_text.substr(0, 5), "xxxxx");
    EXPECT_LT(log.first_unknown_text.size(), 70u);
    ASSERT_EQ(log.records.size(), static_cast<std::size_t>(2 * n + 1));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(log.records[2 * static_cast<std::size_t>(i)].seq, static_cast<std::uint32_t>(i));
        ASSERT_EQ(log.records[2 * static_cast<std::size_t>(i)].line, 2 * i + 1);
    }
    EXPECT_EQ(log.records.back().dir, 's');
    EXPECT_EQ(log.records.back().line, 2 * n + 2);
}

TEST(TraceRead, UnprintableBytesAreShownEscaped)
{
    trace_log log = log_of(std::string("ab\x01\xff", 4) + "\n");
    EXPECT_EQ(log.first_unknown_text, "ab\\x01\\xff");
}

// ---- whose trace --------------------------------------------------------------------

TEST(TraceRole, FromTheLinesThemselves)
{
    const std::pair<const char *, int> cases[] = {
        {"", TRACE_ROLE_NONE},
        {"garbage\n", TRACE_ROLE_NONE},
        {" 0.0000 r syn seq 1 win 0 len 12\n", TRACE_ROLE_RECEIVER},
        {" 0.0000 s syn seq 1 win 0 len 12\n", TRACE_ROLE_SENDER},
        {" 0.0000 r ack seq 1 win 5 len 12\n", TRACE_ROLE_SENDER},
        {" 0.0000 l ack seq 1 win 128 len 12\n", TRACE_ROLE_RECEIVER},
        {"consume: 3 bytes\n", TRACE_ROLE_RECEIVER},
        // A receiver answering a DAT with a reset, before any SYN.
        {" 0.0000 r dat seq 1 win 0 len 12\n 0.0000 s rst seq 0 win 0 len 12\n", TRACE_ROLE_RECEIVER},
        // A sender reset right after its SYN.
        {" 0.0000 s syn seq 1 win 0 len 12\n 0.0001 r rst seq 0 win 0 len 12\n", TRACE_ROLE_SENDER},
        // What was sent outweighs what was read.
        {" 0.0000 s dat seq 1 win 0 len 12\n 0.0000 s dat seq 2 win 0 len 12\n"
         " 0.0001 r dat seq 1 win 0 len 12\n",
         TRACE_ROLE_SENDER},
    };
    for (const auto &[text, role] : cases)
        EXPECT_EQ(trace_role(log_of(text)), role) << text;
}

// ---- the figures ----------------------------------------------------------------------

TEST(TraceSummary, AnAnswerIsTheNextLineSentOrWithheldBeforeTheNextRead)
{
    trace_summary s = summary_of(" 0.0000 r syn seq 1 win 0 len 12\n"
                                 " 0.0000 s ack seq 1 win 128 len 12\n"
                                 " 0.0001 r dat seq 1 win 0 len 100\n"
                                 "consume: 88 bytes\n"
                                 " 0.0001 l ack seq 2 win 128 len 12\n"   // answered, withheld
                                 " 0.0002 r dat seq 1 win 0 len 100\n"   // repeat, no answer
                                 " 0.0003 r dat seq 9 win 0 len 3\n"     // short: not a segment
                                 " 0.0004 r dat seq 200 win 0 len 100\n" // early, no answer
                                 " 0.0005 r dat seq 3 win 0 len 100\n"   // early, answered by a reset
                                 " 0.0005 s rst seq 0 win 0 len 12\n"
                                 " 0.0006 r dat seq 2 win 0 len 100\n"); // last line: no answer
    EXPECT_EQ(s.role, TRACE_ROLE_RECEIVER);
    EXPECT_EQ(s.data_read, 5);
    EXPECT_EQ(s.in_order, 2);
    EXPECT_EQ(s.repeats, 1);
    EXPECT_EQ(s.early, 2);
    EXPECT_EQ(s.no_answer, 3);
    EXPECT_EQ(s.read_short, 1);
    EXPECT_EQ(s.read_total, 7);
    EXPECT_EQ(s.read[TRACE_DAT], 5);
    EXPECT_EQ(s.acks_sent, 1);
    EXPECT_EQ(s.acks_withheld, 1);
    EXPECT_EQ(s.resets_sent, 1);
    EXPECT_EQ(s.segments_delivered, 1);
    EXPECT_EQ(s.bytes_delivered, 88);
    EXPECT_EQ(trace_duration_ticks(s), 6);
    double g = 0;
    ASSERT_TRUE(trace_goodput(s, &g));
    EXPECT_DOUBLE_EQ(g, 88 * 10000.0 / 6);
}

TEST(TraceSummary, WindowsAreThoseOfTheAcknowledgementsSent)
{
    trace_summary s = summary_of(" 0.0000 r syn seq 1 win 999 len 12\n"
                                 " 0.0000 s ack seq 1 win 17 len 12\n"
                                 " 0.0001 l ack seq 1 win 500 len 12\n"
                                 " 0.0002 s ack seq 1 win 3 len 12\n"
                                 " 0.0003 s ack seq 1 win 90 len 12\n");
    ASSERT_TRUE(s.have_window);
    EXPECT_EQ(s.window_min, 3u);
    EXPECT_EQ(s.window_max, 90u);
    EXPECT_FALSE(summary_of(" 0.0000 r syn seq 1 win 9 len 12\n").have_window);
}

TEST(TraceSummary, SenderRetransmissionsAndAcknowledgedBytesAcrossTheWrap)
{
    trace_summary s = summary_of(" 0.0000 s syn seq 4294967295 win 0 len 12\n"
                                 " 0.0001 r ack seq 4294967295 win 4 len 12\n"
                                 " 0.0002 s dat seq 4294967295 win 0 len 112\n"
                                 " 0.0002 s dat seq 0 win 0 len 62\n"
                                 " 0.0002 s dat seq 1 win 0 len 13\n"
                                 " 0.0003 r ack seq 1 win 2 len 12\n"
                                 " 0.0004 r ack seq 0 win 9 len 12\n"      // an old one, out of order
                                 " 0.0004 r ack seq 0 win 9 len 7\n"       // short: no ack
                                 " 0.0005 s dat seq 1 win 0 len 22\n"      // sent again, 10 bytes now
                                 " 0.0006 s dat seq 2 win 0 len 1036\n"    // never acknowledged
                                 " 0.0100 r rst seq 0 win 0 len 12\n");
    EXPECT_EQ(s.role, TRACE_ROLE_SENDER);
    EXPECT_EQ(s.segments_sent, 5);
    EXPECT_EQ(s.retransmitted, 1);
    EXPECT_EQ(s.acks_read, 3);
    EXPECT_EQ(s.read_short, 1);
    EXPECT_EQ(s.resets_read, 1);
    EXPECT_EQ(s.segments_acked, 2);
    EXPECT_EQ(s.bytes_acked, 150);
    EXPECT_EQ(s.window_min, 2u);
    EXPECT_EQ(s.window_max, 9u);
    double g = 0;
    ASSERT_TRUE(trace_goodput(s, &g));
    EXPECT_DOUBLE_EQ(g, 150 * 10000.0 / 100);
}

TEST(TraceSummary, MarksFollowTheRole)
{
    trace_log log = log_of(" 0.0000 s syn seq 5 win 0 len 12\n"
                           " 0.0001 r ack seq 5 win 4 len 12\n"
                           " 0.0002 s dat seq 5 win 0 len 20\n"
                           " 0.0003 s dat seq 5 win 0 len 20\n"
                           " 0.0004 r ??? seq 5 win 0 len 12\n"
                           " 0.0005 s fin seq 6 win 0 len 12\n"
                           " 0.0006 s rst seq 0 win 0 len 12\n");
    trace_summary s;
    std::vector<std::uint8_t> marks;
    trace_summarize(log, &s, &marks);
    const std::vector<std::uint8_t> want = {TRACE_MARK_SYN,        TRACE_MARK_ACK,   TRACE_MARK_DATA,
                                            TRACE_MARK_RETRANSMIT, TRACE_MARK_OTHER, TRACE_MARK_FIN,
                                            TRACE_MARK_RESET};
    EXPECT_EQ(marks, want);
}

TEST(TraceSummary, NoTimeNoGoodput)
{
    trace_summary s = summary_of(" 0.0000 r syn seq 1 win 0 len 12\n 0.0000 s ack seq 1 win 128 len 12\n");
    double g = 0;
    EXPECT_FALSE(trace_goodput(s, &g));
    EXPECT_EQ(trace_format_ticks(-12), "-0.0012");
    EXPECT_EQ(trace_format_ticks(123457), "12.3457");
}

TEST(TraceXml, Escaped)
{
    EXPECT_EQ(trace_xml_escape("a<b>&\"c\x01"), "a&lt;b&gt;&amp;&quot;c?");
}

}  // namespace
