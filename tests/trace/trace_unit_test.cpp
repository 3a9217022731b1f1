// SPDX-License-Identifier: MIT
// Unit tests of drel-trace's pieces: records of the lines read, the
// unwrapping of sequence numbers, reading, whose trace it is, the figures,
// text from outside in JSON and XML, and a diagram bounded on any times.
#include "trace.h"

#include <gtest/gtest.h>

#include "svg_finite.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Runs trace_read on text as if it were a file: the text goes into a temporary file, which is
// rewound and read into a fresh trace_log. A failed read is recorded as a test failure, but the
// log is still returned.
trace_log log_of(const std::string &text)
{
    trace_log log;
    // The file is removed when it is closed, so no file is left behind on a failed test.
    std::FILE *f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    // fwrite leaves the position at the end; without the rewind, trace_read would see an empty
    // file.
    std::rewind(f);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(trace_read(f, &log), 0);
    std::fclose(f);
    return log;
}

// Reads the text and summarises it with no marks vector; tests that check marks call
// trace_summarize themselves.
trace_summary summary_of(const std::string &text)
{
    trace_summary s;
    trace_summarize(log_of(text), &s, nullptr);
    return s;
}

// ---- reading lines into records -------------------------------------------

// The packet layer parses each line (tests/unit); a record keeps every field,
// so that it prints back as its line, less the leading blank.
TEST(TraceRecord, PrintsBackAsItsLine)
{
    const char *lines[] = {
        " 0.0000 r syn seq 7 win 0 len 12",
        " 12.3457 l ack seq 0 win 128 len 12",
        " 123.4568 r dat seq 4294967295 win 4294967295 len 1024",
        "-0.0012 r fin seq 1 win 2 len 5",
        " 0.0002 r ??? seq 8 win 1862270976 len -2147483648",
        " 99999999999999.9999 s rst seq 0 win 0 len 2147483647",
        "consume: -5 bytes",
    };
    std::string text;
    for (const char *l : lines)
        text += std::string(l) + "\n";
    trace_log log = log_of(text);
    ASSERT_EQ(log.records.size(), std::size(lines));
    EXPECT_EQ(log.unknown, 0);
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        std::string back = trace_format_record(log.records[i]);
        // A formatted record has no leading blank, so lines that start with one are compared with
        // a blank put in front; "-0.0012" and "consume:" lines start without one and are compared
        // as they are.
        EXPECT_EQ(lines[i][0] == ' ' ? " " + back : back, lines[i]);
        // Record i came from line i + 1: line numbers count from 1.
        EXPECT_EQ(log.records[i].line, static_cast<std::int64_t>(i + 1));
    }
    // Index 6 is the seventh line, "consume: -5 bytes".
    EXPECT_EQ(log.records[6].dir, TRACE_CONSUME);
}

// A clock a moment before the first line prints "-0.0000": the same tick as
// "0.0000", which is how the record prints.
TEST(TraceRecord, AMinusZeroTimeIsTickZero)
{
    trace_log log = log_of("-0.0000 s syn seq 1 win 0 len 12\n");
    ASSERT_EQ(log.records.size(), 1u);
    // The tick count is the only thing that decides how the time prints, so -0.0000 and 0.0000
    // give the same text.
    EXPECT_EQ(log.records[0].ticks, 0);
    EXPECT_EQ(trace_format_record(log.records[0]), "0.0000 s syn seq 1 win 0 len 12");
}

// ---- unwrapping ------------------------------------------------------------------

TEST(TraceUnwrap, NearestBySignedDifference)
{
    // W is 2^32, the span of a raw 32-bit sequence number.
    constexpr std::int64_t W = std::int64_t{1} << 32;
    // ref is an already unwrapped number, seq a raw one, and want the 64-bit value ending in seq
    // that lies nearest ref.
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
    // Worked cases: ref 4294967295 with seq 0 is a signed step of +1, giving W. Ref 0 with seq
    // 4294967295 is a step of -1, giving -1. A step of exactly 2^31 reads as -2^31, so 100 +
    // 2147483648u unwraps to 100 - 2^31.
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
    // More than 300000 bytes of alternating DAT and consume lines, so that lines fall across the
    // read buffer's boundaries wherever those are.
    while (text.size() < 300000) {
        text += " 0.0001 r dat seq " + std::to_string(n) + " win 0 len 1024\nconsume: 1012 bytes\n";
        ++n;
    }
    text += std::string(70000, 'x') + "\n";  // a line longer than the read buffer
    text += " 0.0002 s ack seq 9 win 128 len 12";  // cut short of its newline
    trace_log log = log_of(text);
    // 2n lines from the loop, plus the long line and the unterminated last line.
    EXPECT_EQ(log.lines, 2 * n + 2);
    EXPECT_EQ(log.unknown, 1);
    EXPECT_EQ(log.first_unknown, 2 * n + 1);
    EXPECT_EQ(log.first_unknown_text.substr(0, 5), "xxxxx");
    // Only a short prefix of the 70000-byte line is kept as its text.
    EXPECT_LT(log.first_unknown_text.size(), 70u);
    // Every line except the long one becomes a record: the 2n paired lines plus the final ack.
    ASSERT_EQ(log.records.size(), static_cast<std::size_t>(2 * n + 1));
    for (int i = 0; i < n; ++i) {
        // Even indices are the DAT lines, whose seq is the loop counter and whose line number is
        // 2i + 1.
        ASSERT_EQ(log.records[2 * static_cast<std::size_t>(i)].seq, static_cast<std::uint32_t>(i));
        ASSERT_EQ(log.records[2 * static_cast<std::size_t>(i)].line, 2 * i + 1);
    }
    // The last line is parsed even though no newline ends it.
    EXPECT_EQ(log.records.back().dir, 's');
    EXPECT_EQ(log.records.back().line, 2 * n + 2);
}

TEST(TraceRead, UnprintableBytesAreShownEscaped)
{
    // 0x01 and 0xff are shown as \x escapes in lowercase hex; printable bytes stay as they are.
    trace_log log = log_of(std::string("ab\x01\xff", 4) + "\n");
    EXPECT_EQ(log.first_unknown_text, "ab\\x01\\xff");
}

// ---- whose trace --------------------------------------------------------------------

TEST(TraceRole, FromTheLinesThemselves)
{
    // Reading an ack means the trace is a sender's. Sending or withholding one ("l"), or
    // delivering bytes ("consume:"), means it is a receiver's. Empty or unparsable text gives no
    // role.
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
    // Each case parses its text afresh; the text is printed if the case fails.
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
    // There are six DAT lines read, but the len-3 one is shorter than a header plus payload, so it
    // does not count as data read.
    EXPECT_EQ(s.data_read, 5);
    // The five DAT segments split up as in order (seq 1 first, seq 2 last), one repeat and two
    // early, so 2 + 1 + 2 = 5.
    EXPECT_EQ(s.in_order, 2);
    EXPECT_EQ(s.repeats, 1);
    EXPECT_EQ(s.early, 2);
    // The repeat, seq 200 and the final line are the three reads with no answer; seq 3 was
    // answered by the reset.
    EXPECT_EQ(s.no_answer, 3);
    EXPECT_EQ(s.read_short, 1);
    // Seven lines read in all: the SYN and six DAT lines, the short one included.
    EXPECT_EQ(s.read_total, 7);
    // The per-type count leaves out the short DAT, so it is 5 while read_total is 7.
    EXPECT_EQ(s.read[DREL_DAT], 5);
    EXPECT_EQ(s.acks_sent, 1);
    EXPECT_EQ(s.acks_withheld, 1);
    EXPECT_EQ(s.resets_sent, 1);
    EXPECT_EQ(s.segments_delivered, 1);
    EXPECT_EQ(s.bytes_delivered, 88);
    // Time runs from 0.0000 to 0.0006, which is 6 ticks of 0.1 ms.
    EXPECT_EQ(trace_duration_ticks(s), 6);
    double g = 0;
    ASSERT_TRUE(trace_goodput(s, &g));
    // Goodput is bytes per second: 88 delivered bytes times 10000 ticks per second, divided by 6
    // ticks.
    EXPECT_DOUBLE_EQ(g, 88 * 10000.0 / 6);
}

TEST(TraceSummary, WindowsAreThoseOfTheAcknowledgementsSent)
{
    // Only the acks sent ("s") count: 17, 3 and 90. The SYN's 999 and the withheld ack's 500 are
    // left out.
    trace_summary s = summary_of(" 0.0000 r syn seq 1 win 999 len 12\n"
                                 " 0.0000 s ack seq 1 win 17 len 12\n"
                                 " 0.0001 l ack seq 1 win 500 len 12\n"
                                 " 0.0002 s ack seq 1 win 3 len 12\n"
                                 " 0.0003 s ack seq 1 win 90 len 12\n");
    ASSERT_TRUE(s.have_window);
    EXPECT_EQ(s.window_min, 3u);
    EXPECT_EQ(s.window_max, 90u);
    // With no ack sent, there is no window to report.
    EXPECT_FALSE(summary_of(" 0.0000 r syn seq 1 win 9 len 12\n").have_window);
}

TEST(TraceSummary, SenderRetransmissionsAndAcknowledgedBytesAcrossTheWrap)
{
    // The SYN at 4294967295 makes the DAT seq 0 and seq 1 lines unwrap to W and W + 1, so the
    // cumulative ack of 1 covers 4294967295 and 0.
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
    // Five DAT lines were sent; the second seq 1 counts as a retransmission and as a segment sent.
    EXPECT_EQ(s.segments_sent, 5);
    EXPECT_EQ(s.retransmitted, 1);
    // The acks after the SYN, of 1 and of the old 0 are read; the 7-byte one is counted as short
    // instead.
    EXPECT_EQ(s.acks_read, 3);
    EXPECT_EQ(s.read_short, 1);
    EXPECT_EQ(s.resets_read, 1);
    EXPECT_EQ(s.segments_acked, 2);
    // (112 - 12) + (62 - 12) = 150 payload bytes acknowledged. Seq 1 and seq 2 are never covered.
    EXPECT_EQ(s.bytes_acked, 150);
    // The windows come from the acks read: 4, 2 and 9.
    EXPECT_EQ(s.window_min, 2u);
    EXPECT_EQ(s.window_max, 9u);
    double g = 0;
    ASSERT_TRUE(trace_goodput(s, &g));
    // 150 bytes over 100 ticks (0.0000 to 0.0100) is 15000 bytes per second.
    EXPECT_DOUBLE_EQ(g, 150 * 10000.0 / 100);
}

// Any length a line can hold, INT_MIN included, is counted without overflow.
TEST(TraceSummary, LengthsOfTheWholeRangeOfInt)
{
    trace_summary s = summary_of(" 0.0000 s syn seq 1 win 0 len 12\n"
                                 " 0.0001 s dat seq 1 win 0 len -2147483648\n"
                                 " 0.0001 s dat seq 2 win 0 len 2147483647\n"
                                 " 0.0002 r ack seq 3 win 5 len 12\n");
    EXPECT_EQ(s.segments_acked, 2);
    // The total is just the INT_MAX segment's payload, 2147483635, so the INT_MIN segment adds
    // nothing.
    EXPECT_EQ(s.bytes_acked, 2147483647 - 12);
    s = summary_of("consume: -2147483648 bytes\nconsume: -2147483648 bytes\n");
    // Two deliveries of INT_MIN add up to -2^32, beyond the range of int, so the sum must be kept
    // wider.
    EXPECT_EQ(s.bytes_delivered, -4294967296);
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
    // One mark per record, in record order.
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
    // Both lines are at tick 0, so the duration is zero and no goodput is given.
    EXPECT_FALSE(trace_goodput(s, &g));
    // Ticks print with four decimals: -12 gives -0.0012 and 123457 gives 12.3457.
    EXPECT_EQ(trace_format_ticks(-12), "-0.0012");
    EXPECT_EQ(trace_format_ticks(123457), "12.3457");
}

TEST(TraceXml, Escaped)
{
    // The control byte 0x01 becomes '?', while the markup characters become entities.
    EXPECT_EQ(trace_xml_escape("a<b>&\"c\x01"), "a&lt;b&gt;&amp;&quot;c?");
}

// ---- text from outside ---------------------------------------------------------------

// File names are bytes: each byte that is not part of well-formed UTF-8
// becomes U+FFFD, in JSON as the escape, in XML as the character itself.
struct text_case {
    // The raw bytes, then the expected JSON string with its quotes, then the expected XML text.
    const char *text;
    const char *json;
    const char *xml;
};

const text_case text_cases[] = {
    {"plain.trace", "\"plain.trace\"", "plain.trace"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},                     // 2, 3 and 4 bytes, kept
    {"caf\xe9.trace", "\"caf\\ufffd.trace\"", "caf\xef\xbf\xbd.trace"},  // Latin-1 e acute
    {"\xff\xfe", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"\x80x", "\"\\ufffdx\"", "\xef\xbf\xbdx"},                        // a stray continuation byte
    {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong '/'
    {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
    {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
    {"ab\xe2\x82", "\"ab\\ufffd\\ufffd\"", "ab\xef\xbf\xbd\xef\xbf\xbd"},  // cut short at the end
    {"\xef\xbf\xbf", "\"\xef\xbf\xbf\"", "\xef\xbf\xbd"},                // U+FFFF: JSON yes, XML no
    {"a\"b\\c\x01\td", "\"a\\\"b\\\\c\\u0001\\u0009d\"", "a&quot;b\\c?\td"},
    {"<a&b>", "\"<a&b>\"", "&lt;a&amp;b&gt;"},
};

TEST(TraceText, AnyBytesGiveValidJsonAndXml)
{
    for (const text_case &c : text_cases) {
        // The input is printed with each failure.
        EXPECT_EQ(trace_json_string(c.text), c.json) << c.text;
        EXPECT_EQ(trace_xml_escape(c.text), c.xml) << c.text;
    }
    // A NUL byte is text like any other.
    EXPECT_EQ(trace_json_string(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

// ---- the diagram, bounded -------------------------------------------------------------

std::string svg_of(const std::string &text, const trace_svg_options &o)
{
    trace_log log = log_of(text);
    trace_summary s;
    std::vector<std::uint8_t> marks;
    trace_summarize(log, &s, &marks);
    // open_memstream allocates the buffer; buf and size are valid to read only after fclose.
    char *buf = nullptr;
    std::size_t size = 0;
    std::FILE *f = open_memstream(&buf, &size);
    EXPECT_EQ(trace_write_svg(f, log, s, marks, o), 0);
    std::fclose(f);
    std::string svg(buf, size);
    // The caller frees the stream's buffer with free, as open_memstream requires.
    std::free(buf);
    return svg;
}

// The search restarts one byte after each match, so overlapping matches are counted too.
std::size_t count_of(const std::string &svg, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1))
        ++n;
    return n;
}

// Time stamps far from zero, equal first and last times, and ranges beyond
// any time a trace holds, through the library as drel-check calls it: each a
// picture of a few kilobytes with a handful of ticks, every number finite.
TEST(TraceSvg, BoundedForAnyTimesAndRange)
{
    // 1e14 seconds is beyond the exact range of a double in ticks or ms, and lasts 0.01 s.
    const std::string far = " 99999999999999.0000 r syn seq 1 win 0 len 12\n"
                            " 99999999999999.0100 s ack seq 1 win 128 len 12\n";
    // A trace with zero duration.
    const std::string equal = " 99999999999999.0000 r syn seq 1 win 0 len 12\n"
                              " 99999999999999.0000 s ack seq 1 win 128 len 12\n";
    // Times on both sides of zero, each 1e14 s away.
    const std::string negative = "-99999999999999.9999 r syn seq 1 win 0 len 12\n"
                                 " 99999999999999.9999 s ack seq 1 win 128 len 12\n";
    const std::string near = " 0.0000 r syn seq 1 win 0 len 12\n 0.0100 s ack seq 1 win 128 len 12\n";
    const double nan = std::nan("");
    const struct {
        const std::string *trace;
        bool have_from, have_to;
        double from_s, to_s;
    } cases[] = {
        {&far, false, false, 0, 0},
        {&equal, false, false, 0, 0},
        {&negative, false, false, 0, 0},
        {&near, true, true, 1e16, 1e16 + 10},
        {&near, true, true, 1e300, -1e300},
        {&near, true, true, nan, nan},
        {&near, true, false, HUGE_VAL, 0},
        {&far, true, true, 99999999999999.005, 99999999999999.006},
        {&near, true, true, 0.00001, 0.00002},  // one tick after rounding
    };
    for (const auto &c : cases) {
        trace_svg_options o;
        o.title = "bounded";
        o.have_from = c.have_from;
        o.have_to = c.have_to;
        o.from_s = c.from_s;
        o.to_s = c.to_s;
        std::string svg = svg_of(*c.trace, o);
        // Each failure is labelled with the case's trace prefix and its range.
        SCOPED_TRACE(c.trace->substr(0, 20) + " from " + std::to_string(c.from_s) + " to " + std::to_string(c.to_s));
        // The picture stays at a few kilobytes whatever the range asks for.
        EXPECT_LT(svg.size(), 16000u);
        // printf writes nan or inf for a non-finite value; neither word may appear.
        EXPECT_EQ(trace_test_non_finite(svg), std::string::npos) << svg;
        EXPECT_LE(count_of(svg, "class=\"tick-x\""), 25u);
        EXPECT_GE(count_of(svg, "class=\"tick-x\""), 1u);
        EXPECT_LE(count_of(svg, "class=\"tick-y\""), 25u);
        // The document is written in full, up to its closing tag.
        EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    }
}

// The far trace's ticks are as exact as a near one's: 1 ms apart, labelled
// in ms from the trace's own time.
TEST(TraceSvg, TicksOfAFarTraceAreExact)
{
    trace_svg_options o;
    std::string svg = svg_of(" 99999999999999.0000 r syn seq 1 win 0 len 12\n"
                             " 99999999999999.0100 s ack seq 1 win 128 len 12\n",
                             o);
    // 99999999999999 s is 99999999999999000 ms. A double that large has a spacing of 16, so the
    // label ending in 005 can only come from exact integer arithmetic.
    EXPECT_NE(svg.find(">99999999999999000</text>"), std::string::npos);
    EXPECT_NE(svg.find(">99999999999999005</text>"), std::string::npos);
    EXPECT_NE(svg.find(">99999999999999010</text>"), std::string::npos);
    EXPECT_NE(svg.find("(ms)"), std::string::npos);
}

// Sequence numbers that wrap thousands of times: no tick or wrap line for
// each of them.
TEST(TraceSvg, BoundedForSequenceNumbersFarApart)
{
    // Each ack advances by 2147483647, the largest step that unwrapping reads as forward, so the
    // 3000 acks span about 1500 wraps of 2^32.
    std::string text = " 0.0000 r syn seq 0 win 0 len 12\n";
    std::uint32_t seq = 0;
    for (int i = 0; i < 3000; ++i) {
        seq += 2147483647u;  // as far as the unwrapping goes upwards
        text += " 0.0001 s ack seq " + std::to_string(seq) + " win 128 len 12\n";
    }
    trace_svg_options o;
    std::string svg = svg_of(text, o);
    EXPECT_EQ(trace_test_non_finite(svg), std::string::npos) << svg;
    EXPECT_LE(count_of(svg, "class=\"tick-y\""), 25u);
    // With that many wraps, no wrap line is drawn at all.
    EXPECT_EQ(count_of(svg, "class=\"wrap\""), 0u);
    EXPECT_LT(svg.size(), 200000u);
}

TEST(TraceSvg, WrapsAreDrawnWhileFew)
{
    trace_svg_options o;
    std::string svg = svg_of(" 0.0000 r syn seq 4294967290 win 0 len 12\n"
                             " 0.0001 s ack seq 4294967290 win 128 len 12\n"
                             " 0.0002 r dat seq 4294967290 win 0 len 20\n"
                             " 0.0003 s ack seq 5 win 128 len 12\n",
                             o);
    // The ack's seq 5 unwraps to W + 5 after 4294967290, so the numbers cross 2^32 exactly once.
    EXPECT_EQ(count_of(svg, "class=\"wrap\""), 1u);
}

TEST(TraceSvg, NumbersCountedFromTheSynDoNotWrapWhereTheRawOnesDo)
{
    std::string text = " 0.0000 r syn seq 4294967290 win 0 len 12\n"
                       " 0.0001 s ack seq 4294967290 win 8 len 12\n";
    // Sixteen DAT lines at 0.0010 to 0.0025 s, with raw seq 4294967290 + k mod 2^32, so from k = 6
    // onward the raw number is small again.
    for (int k = 0; k < 16; k++)
        text += " 0.00" + std::to_string(10 + k) + " r dat seq " + std::to_string((4294967290u + k) % 4294967296u) +
                " win 0 len 20\n";
    trace_svg_options o;
    // With the origin at the SYN's seq, the numbers shown run from 0 to 15 and never reach 2^32.
    o.have_origin = true;
    o.origin = 4294967290u;
    std::string svg = svg_of(text, o);
    EXPECT_EQ(count_of(svg, "class=\"wrap\""), 0u);
    EXPECT_NE(svg.find(">0</text>"), std::string::npos);
    EXPECT_NE(svg.find(">10</text>"), std::string::npos);
    // No axis label shows a raw number near 2^32.
    EXPECT_EQ(svg.find(">4294967"), std::string::npos);
    EXPECT_NE(svg.find("sequence number relative to the SYN"), std::string::npos);
    o.have_origin = false;
    svg = svg_of(text, o);
    // Without the origin, the raw numbers cross 2^32 once, which gives one wrap line.
    EXPECT_EQ(count_of(svg, "class=\"wrap\""), 1u);
    EXPECT_EQ(svg.find("relative to the SYN"), std::string::npos);
}

}  // namespace
