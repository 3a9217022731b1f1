// SPDX-License-Identifier: MIT
// Unit tests of drel-check's verdict rules on small receiver traces written
// by hand, of the comparison of the file sent with outputFile, of the
// relay's dropped acknowledgements and of the sender's placeholders.
#include "check_batch.h"
#include "check_explore.h"
#include "check_files.h"
#include "check_grading.h"
#include "check_jobs.h"
#include "check_json.h"
#include "check_plan.h"
#include "check_report.h"
#include "check_summary.h"
#include "check_text.h"
#include "check_verdict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The texts of a result's reasons.
std::vector<std::string> texts(const check_result &r)
{
    // Only each reason's text is kept, in the order the reasons were added, so that a test can
    // compare the whole list with one vector of strings.
    std::vector<std::string> out;
    for (const check_reason &reason : r.reasons)
        out.push_back(reason.text);
    return out;
}

check_trace trace_of(const std::string &text)
{
    check_trace t;
    // The whole text goes in a single call, unlike check_follow further down, which reads the
    // trace in pieces as a file grows.
    check_trace_text(&t, text.data(), text.size());
    return t;
}

// The reasons of a sender that exited 0 with the file whole, for the trace.
std::vector<std::string> reasons_of(const std::string &text)
{
    check_trace t = trace_of(text);
    check_exit ex;
    ex.exited = true;
    // Since fin_answered mirrors the trace, a trace without an accepted FIN also yields "exited
    // before fin acknowledged", as CheckFin's reset case expects. A trace with one never does.
    ex.fin_answered = t.fin_accepted;
    check_result r;
    // The empty string is the comparison result for an output file that matched:
    // check_compare_files returns it for equal files.
    check_judge(ex, "", t, &r);
    return texts(r);
}

bool has_reason(const std::vector<std::string> &reasons, const std::string &key)
{
    // rfind with a start of 0 can only match at position 0, so this is a prefix test. It lets a
    // reason's tail carry extra detail.
    for (const std::string &r : reasons)
        if (r.rfind(key, 0) == 0)
            return true;
    return false;
}

// A handshake at seq 10, window 4: data up to seq 14 is within the window.
const std::string opening = " 0.0000 r syn seq 10 win 0 len 12\n"
                            " 0.0001 s ack seq 10 win 4 len 12\n";
// The FIN carries seq 12, the number after data segments 10 and 11. Its ack echoes 12, which is
// what makes the FIN accepted.
const std::string closing = " 0.0009 r fin seq 12 win 0 len 12\n"
                            " 0.0009 s ack seq 12 win 4 len 12\n";

TEST(CheckWindow, DataAtTheEdgeIsWithinIt)
{
    // Seq 14 is 10 + win 4, exactly the edge. It arrives first, out of order, and is acked with
    // 10. Then 10 and 11 fill the gap, 8 bytes are consumed and the FIN closes, so no reason at
    // all is expected.
    auto reasons = reasons_of(opening +
                              " 0.0002 r dat seq 14 win 0 len 20\n"
                              " 0.0002 s ack seq 10 win 4 len 12\n"
                              " 0.0003 r dat seq 10 win 0 len 20\n"
                              "consume: 8 bytes\n"
                              " 0.0003 s ack seq 11 win 4 len 12\n"
                              " 0.0004 r dat seq 11 win 0 len 20\n"
                              " 0.0004 s ack seq 12 win 4 len 12\n" +
                              closing);
    // gtest evaluates the streamed message only when the expectation fails, and then the vector is
    // not empty, so reasons[0] is never read out of range.
    EXPECT_TRUE(reasons.empty()) << reasons[0];
}

TEST(CheckWindow, OneAboveTheEdgeExceedsIt)
{
    auto reasons = reasons_of(opening +
                              " 0.0002 r dat seq 15 win 0 len 20\n"
                              " 0.0003 r dat seq 10 win 0 len 20\n"
                              " 0.0003 s ack seq 11 win 4 len 12\n"
                              " 0.0004 r dat seq 11 win 0 len 20\n"
                              " 0.0004 s ack seq 12 win 4 len 12\n" +
                              closing);
    // There is exactly one reason. The unanswered read at seq 15 only adds to a figure, as
    // CheckJudge.FiguresOfTheRun shows with a pass.
    ASSERT_EQ(reasons.size(), 1u);
    // Counted from the SYN's number, 10.
    EXPECT_EQ(reasons[0], "window exceeded: seq 5 above edge 4 (1 segments)");
}

TEST(CheckWindow, TheEdgeIsTheHighestOfEveryAckSentBefore)
{
    // A later ack with a smaller window does not take back what an
    // earlier one allowed; a withheld one ("l") allows nothing.
    std::string t = " 0.0000 r syn seq 10 win 0 len 12\n"
                    " 0.0001 s ack seq 10 win 100 len 12\n"
                    " 0.0002 r dat seq 10 win 0 len 20\n"
                    " 0.0002 s ack seq 11 win 1 len 12\n"
                    " 0.0003 r dat seq 110 win 0 len 20\n"
                    " 0.0003 l ack seq 11 win 128 len 12\n"
                    " 0.0004 r dat seq 111 win 0 len 20\n";
    // The acks sent give edges 10 + 100 = 110 and 11 + 1 = 12, and the highest, 110, stands. The
    // withheld 11 + 128 = 139 does not count, so seq 110 fits and seq 111 is the one violation.
    check_trace tr = trace_of(t);
    EXPECT_EQ(tr.window_violations, 1);
    // first_violation_seq and first_violation_edge are absolute sequence numbers. The relative 1
    // and 0 appear only in check_judge's reason text.
    EXPECT_EQ(tr.first_violation_seq, 111u);
    EXPECT_EQ(tr.first_violation_edge, 110u);
}

TEST(CheckWindow, DataBeforeAnyAckSentExceedsIt)
{
    // olvek withheld the SYN's answer: the sender knew no window yet.
    check_trace tr = trace_of(" 0.0000 r syn seq 10 win 0 len 12\n"
                              " 0.0000 l ack seq 10 win 128 len 12\n"
                              " 0.0001 r dat seq 10 win 0 len 20\n"
                              " 0.0001 s ack seq 11 win 128 len 12\n");
    EXPECT_EQ(tr.window_violations, 1);
    // Without an edge the violation is still counted, but it is flagged so that no edge value is
    // reported for it.
    EXPECT_FALSE(tr.first_violation_had_edge);
}

TEST(CheckWindow, SynFinAndShortDatagramsAreNotData)
{
    check_trace tr = trace_of(opening +
                              " 0.0002 r syn seq 99 win 0 len 12\n"
                              " 0.0002 r dat seq 99 win 0 len 5\n");
    // The second SYN and a 5-byte datagram shorter than the 12-byte header are neither data reads
    // nor checked against the window.
    EXPECT_EQ(tr.window_violations, 0);
    EXPECT_EQ(tr.data_reads, 0);
    // datagrams counts every "r" line: the opening SYN, the second SYN and the short one make 3.
    EXPECT_EQ(tr.datagrams, 3);
    EXPECT_EQ(tr.unanswered, 1);  // the third still waits: counted by check_judge
}

TEST(CheckWindow, EdgeAcrossTheWrapOfSequenceNumbers)
{
    // seq 4294967294 + win 4 wraps to 2: seq 2 is within, seq 3 above.
    std::string t = " 0.0000 r syn seq 4294967294 win 0 len 12\n"
                    " 0.0000 s ack seq 4294967294 win 4 len 12\n"
                    " 0.0001 r dat seq 2 win 0 len 20\n"
                    " 0.0001 s ack seq 4294967294 win 4 len 12\n";
    // 4294967294 + 4 wraps to 2, so seq 2 is at the edge. This holds only if the comparison is
    // done modulo 2^32 and not on plain integers.
    EXPECT_EQ(trace_of(t).window_violations, 0);
    check_trace over = trace_of(t + " 0.0002 r dat seq 3 win 0 len 20\n");
    EXPECT_EQ(over.window_violations, 1);
    // The edge is reported as its wrapped value, 2, not as 4294967298.
    EXPECT_EQ(over.first_violation_edge, 2u);
}

TEST(CheckFigures, RetransmissionsAreReadsOfASeqBeyondTheFirst)
{
    check_trace tr = trace_of(opening +
                              " 0.0002 r dat seq 10 win 0 len 20\n"
                              " 0.0002 s ack seq 11 win 4 len 12\n"
                              " 0.0003 r dat seq 10 win 0 len 20\n"
                              " 0.0003 s ack seq 11 win 4 len 12\n"
                              " 0.0004 r dat seq 11 win 0 len 20\n"
                              " 0.0004 s ack seq 12 win 4 len 12\n"
                              " 0.0005 r dat seq 10 win 0 len 20\n");
    // Four reads of data: seq 10, 10, 11 and 10. Only 2 distinct segments were read, so 4 - 2 = 2
    // retransmissions.
    EXPECT_EQ(tr.data_reads, 4);
    EXPECT_EQ(check_retransmissions(tr), 2);
    // 5 datagrams: the opening SYN plus the four data reads.
    EXPECT_EQ(tr.datagrams, 5);
}

TEST(CheckFigures, RetransmissionsAcrossTheWrap)
{
    // 4294967295 and 0 are two segments; a copy of each, after the wrap, is one retransmission each.
    check_trace tr = trace_of(" 0.0000 r syn seq 4294967295 win 0 len 12\n"
                              " 0.0000 s ack seq 4294967295 win 128 len 12\n"
                              " 0.0001 r dat seq 4294967295 win 0 len 20\n"
                              " 0.0001 s ack seq 0 win 128 len 12\n"
                              " 0.0002 r dat seq 0 win 0 len 20\n"
                              " 0.0002 s ack seq 1 win 128 len 12\n"
                              " 0.0003 r dat seq 4294967295 win 0 len 20\n"
                              " 0.0004 r dat seq 0 win 0 len 20\n"
                              " 0.0005 r dat seq 1 win 0 len 20\n"
                              " 0.0005 s ack seq 2 win 128 len 12\n");
    // Five reads cover three distinct segments, 4294967295, 0 and 1, so 5 - 3 = 2 retransmissions.
    // The copies at 0.0003 and 0.0004 got no ack, which makes the 2 unanswered.
    EXPECT_EQ(tr.data_reads, 5);
    EXPECT_EQ(check_retransmissions(tr), 2);
    EXPECT_EQ(tr.unanswered, 2);
}

TEST(CheckFin, AFinAnsweredWithItsSeqIsAccepted)
{
    // The FIN is accepted when an ack with the FIN's own seq follows it. A withheld answer ("l")
    // counts as well as one sent ("s").
    EXPECT_TRUE(trace_of(opening + " 0.0002 r fin seq 10 win 0 len 12\n"
                                   " 0.0002 s ack seq 10 win 4 len 12\n")
                    .fin_accepted);
    // Withheld by olvek, it was accepted all the same.
    EXPECT_TRUE(trace_of(opening + " 0.0002 r fin seq 10 win 0 len 12\n"
                                   " 0.0002 l ack seq 10 win 128 len 12\n")
                    .fin_accepted);
}

TEST(CheckFin, AFinThatIsResetOrUnansweredIsNot)
{
    // A FIN at seq 11 after an opening at 10, answered by an RST, yields three separate reasons.
    // Each is matched by prefix.
    auto reset = reasons_of(opening + " 0.0002 r fin seq 11 win 0 len 12\n"
                                      " 0.0002 s rst seq 0 win 0 len 12\n");
    EXPECT_TRUE(has_reason(reset, "rst sent"));
    EXPECT_TRUE(has_reason(reset, "no fin"));
    EXPECT_TRUE(has_reason(reset, "exited before fin acknowledged"));
    // A FIN read as the very first datagram is no FIN of a connection.
    EXPECT_FALSE(trace_of(" 0.0000 r fin seq 1 win 0 len 12\n"
                          " 0.0000 s rst seq 0 win 0 len 12\n")
                     .fin_accepted);
    // Without any answer after it, a FIN read in an open connection is still not accepted.
    EXPECT_FALSE(trace_of(opening + " 0.0002 r fin seq 10 win 0 len 12\n").fin_accepted);
    // The opening alone, with no FIN ever read, gives the "no fin" reason.
    EXPECT_TRUE(has_reason(reasons_of(opening), "no fin"));
}

TEST(CheckJudge, ExitBeforeTheFinWasAcknowledged)
{
    // When the sender exited the receiver had not answered the FIN yet; it
    // did only afterwards.
    check_trace t = trace_of(opening + " 0.0002 r fin seq 10 win 0 len 12\n"
                                       " 0.0002 s ack seq 10 win 4 len 12\n");
    check_exit ex;
    ex.exited = true;
    check_result r;
    // fin_answered is left at its default. The exit therefore counts as coming before the
    // receiver's answer, even though the trace later shows that answer.
    check_judge(ex, "", t, &r);
    ASSERT_EQ(r.reasons.size(), 1u);
    EXPECT_EQ(r.reasons[0].text, "exited before fin acknowledged");
    EXPECT_FALSE(r.pass);

    // The same trace passes once the exit is known to have followed the FIN's answer.
    ex.fin_answered = true;
    check_result ok;
    check_judge(ex, "", t, &ok);
    EXPECT_TRUE(ok.pass);
    EXPECT_TRUE(ok.reasons.empty());
}

TEST(CheckJudge, HowTheSenderEnded)
{
    check_trace t = trace_of(opening + closing);
    struct {
        bool exited, signaled;
        int code;
        // A null want marks the row that must pass. Every other row must give exactly that one
        // reason.
        const char *want;  // the first reason, nullptr for a pass
    } cases[] = {
        {true, false, 0, nullptr},
        {true, false, 3, "exit status 3"},
        {true, true, 9, "exit status signal 9"},
        {false, false, 0, "stalled: its fin taken and answered, it did not exit within the 30 s limit"},
    };
    for (const auto &c : cases) {
        check_exit ex;
        ex.exited = c.exited;
        ex.signaled = c.signaled;
        ex.code = c.code;
        // fin_answered follows exited. The row that never exited must still be told apart by the
        // FIN that the trace shows taken and answered.
        ex.fin_answered = c.exited;
        // The limit appears in the stalled reason as "30 s".
        ex.limit_s = 30;
        check_result r;
        check_judge(ex, "", t, &r);
        if (!c.want) {
            EXPECT_TRUE(r.pass);
            continue;
        }
        EXPECT_FALSE(r.pass) << c.want;
        ASSERT_EQ(r.reasons.size(), 1u) << c.want;
        EXPECT_EQ(r.reasons[0].text, c.want);
    }
}

TEST(CheckJudge, FiguresOfTheRun)
{
    // Seq 10 is read three times. Its first answer is withheld ("l"), its second read gets none,
    // and its third is answered.
    check_trace t = trace_of(opening +
                             " 0.0002 r dat seq 10 win 0 len 20\n"
                             " 0.0002 l ack seq 11 win 4 len 12\n"
                             " 0.0003 r dat seq 10 win 0 len 20\n"
                             " 0.0004 r dat seq 10 win 0 len 20\n"
                             " 0.0004 s ack seq 11 win 4 len 12\n" +
                             closing);
    check_exit ex;
    ex.exited = true;
    ex.fin_answered = true;
    check_result r;
    r.acks_lost = 2;  // what the relay dropped
    check_judge(ex, "", t, &r);
    EXPECT_TRUE(r.pass);
    // 5 datagrams: the SYN, three reads of seq 10 and the FIN. Three reads of one segment make 2
    // retransmissions.
    EXPECT_EQ(r.datagrams, 5);
    EXPECT_EQ(r.retransmissions, 2);
    // Only the read at 0.0003 got no answer. The withheld ack of the first read counts as an
    // answer here.
    EXPECT_EQ(r.unanswered, 1);
    // check_judge adds the one ack withheld in the trace to the relay's 2 already in r, giving 3.
    EXPECT_EQ(r.acks_lost, 3);
}

std::string temp_file(const std::string &content)
{
    // mkstemp replaces the XXXXXX in place, so name holds the real path that is returned. The
    // caller must unlink it.
    char name[] = "/tmp/check-unit-XXXXXX";
    int fd = mkstemp(name);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return name;
}

TEST(CheckFiles, ComparisonOfTheFileWithOutputFile)
{
    // A one-byte change at 150001 in a 200000-byte file checks that the reported offset stays
    // exact far into a large file.
    std::string big(200000, 'a');
    std::string changed = big;
    changed[150001] = 'b';
    struct {
        std::string want, got, reason;
    } cases[] = {
        {"abc", "abc", ""},
        {"", "", ""},
        {"abc", "abd", "output differs at byte 2"},
        {"abc", "ab", "output differs: 2 of 3 bytes"},
        {"abc", "abcd", "output differs: 4 of 3 bytes"},
        {"abc", "", "output differs: 0 of 3 bytes"},
        {"abc", "xbcd", "output differs at byte 0 (4 of 3 bytes)"},
        {big, changed, "output differs at byte 150001"},
    };
    // The reason names the first differing byte, counted from 0. A size mismatch alone gives "got
    // of want bytes". Both together give the byte, then the sizes in brackets. A prefix such as
    // "ab" against "abc" has no differing byte, only a size mismatch.
    for (const auto &c : cases) {
        std::string a = temp_file(c.want), b = temp_file(c.got);
        EXPECT_EQ(check_compare_files(a.c_str(), b.c_str()), c.reason);
        unlink(a.c_str());
        unlink(b.c_str());
    }
    std::string a = temp_file("x");
    // A missing outputFile is a difference in its own right. Only the reason's prefix is fixed;
    // the rest of it is not checked.
    EXPECT_EQ(check_compare_files(a.c_str(), "/nonexistent/outputFile").rfind("output differs: no outputFile", 0), 0u);
    unlink(a.c_str());
}

TEST(CheckFollow, ATraceReadAsItGrowsCountsWholeLinesOnly)
{
    std::string text = opening + closing;
    // Removing the last five characters cuts the FIN's ack mid-line. The first three lines stay
    // whole.
    std::size_t cut = text.size() - 5;  // inside the FIN's answer
    std::string path = temp_file(text.substr(0, cut));
    check_trace_reader rd;
    rd.path = path;
    trace_log log;
    rd.log = &log;
    check_trace t;
    // With false, a trailing line without its newline is left for later. Only the whole lines
    // count: 2 read datagrams and 3 log records.
    check_follow(&rd, &t, false);
    EXPECT_FALSE(t.fin_accepted);
    EXPECT_EQ(t.datagrams, 2);
    EXPECT_EQ(log.records.size(), 3u);
    // have_origin becomes true once whole lines have been read. A reader that has read nothing has
    // none, and check_trace_time_us then returns -1, as the nonexistent trace below shows.
    EXPECT_TRUE(rd.have_origin);
    // The rest of the line, and one without its newline, which counts at the end.
    std::FILE *f = std::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs((text.substr(cut) + " 0.0010 r fin seq 12 win 0 len 12").c_str(), f);
    std::fclose(f);
    // The cut line is now complete, so the FIN's ack is seen. The new unterminated FIN line is
    // still held back, leaving datagrams at 2.
    check_follow(&rd, &t, false);
    EXPECT_TRUE(t.fin_accepted);
    EXPECT_EQ(t.datagrams, 2);
    // With true, the unterminated last line counts as well, giving 3 datagrams and 5 records. The
    // reader's descriptor is then closed and set to -1.
    check_follow(&rd, &t, true);
    EXPECT_EQ(t.datagrams, 3);
    EXPECT_EQ(log.records.size(), 5u);
    EXPECT_EQ(rd.fd, -1);
    unlink(path.c_str());

    // A trace that is not there yet is no failure: the receiver may not have started.
    check_trace_reader none;
    none.path = "/nonexistent/receiver.trace";
    check_trace empty;
    check_follow(&none, &empty, true);
    // A path that does not exist leaves failed false and the trace empty.
    EXPECT_FALSE(none.failed);
    EXPECT_EQ(empty.datagrams, 0);
    EXPECT_EQ(check_trace_time_us(none, 0), -1);
}

TEST(CheckProgress, TheTransferMovesWhenItOpensDeliversTakesANewSegmentOrCloses)
{
    struct {
        const char *line;
        bool moves;
    } lines[] = {
        {" 0.0001 r syn seq 10 win 0 len 12", true},
        {" 0.0002 s ack seq 10 win 4 len 12", false},
        {" 0.0003 r dat seq 11 win 0 len 20", false},
        {" 0.0003 s ack seq 10 win 4 len 12", true},   // taken ahead of the gap at 10
        {" 0.0004 r dat seq 11 win 0 len 20", false},
        {" 0.0004 s ack seq 10 win 4 len 12", false},  // the same one again
        {" 0.0005 r dat seq 15 win 0 len 20", false},
        {" 0.0005 s ack seq 10 win 4 len 12", false},  // beyond the window (olvek answers it)
        {" 0.0006 r dat seq 10 win 0 len 20", false},
        {"consume: 8 bytes", true},
        {" 0.0006 s ack seq 12 win 4 len 12", false},
        {" 0.0007 r fin seq 12 win 0 len 12", false},
        {" 0.0007 l ack seq 12 win 4 len 12", true},   // the FIN accepted, its answer withheld
        {" 0.0008 r fin seq 12 win 0 len 12", false},
        {" 0.0008 s ack seq 12 win 4 len 12", false},
    };
    check_trace t;
    // Starting at -1 means the first line must change progress_ticks, which the opening SYN does.
    std::int64_t last = -1;
    for (const auto &l : lines) {
        check_trace_line(&t, l.line, std::strlen(l.line));
        // A line "moves" when progress_ticks differs from its value after the previous line. The
        // table's second column gives, line by line, which events count as progress.
        EXPECT_EQ(t.progress_ticks != last, l.moves) << l.line;
        last = t.progress_ticks;
    }
    // delivered counts only the consume line's 8 bytes. wanted is 12 after the gap at 10 is
    // filled, with 11 already taken ahead.
    EXPECT_EQ(t.delivered, 8);
    EXPECT_EQ(t.syn_seq, 10u);
    EXPECT_EQ(t.wanted, 12u);
}

TEST(CheckJudge, AStalledSenderIsToldFromASlowOne)
{
    // Stopped at the limit, 2 of 3 segments delivered: the receiver wants seq 12.
    check_trace t = trace_of(opening +
                             " 0.0002 r dat seq 10 win 0 len 1024\n"
                             "consume: 1012 bytes\n"
                             " 0.0002 s ack seq 11 win 4 len 12\n"
                             " 0.0003 r dat seq 11 win 0 len 1024\n"
                             "consume: 1012 bytes\n"
                             " 0.0003 s ack seq 12 win 4 len 12\n");
    struct {
        double quiet_s;
        const char *want;
    } cases[] = {
        {-1, "stalled: nothing delivered or accepted within the 60 s limit"},
        {12.5, "stalled: nothing delivered or accepted in the last 12.5 s of the 60 s limit; delivered 2024 of "
               "3036 bytes; the receiver wants seq 2"},
        {0.1, "too slow: delivered 2024 of 3036 bytes; last progress 0.1 s before the limit"},
        {11.9, "too slow: delivered 2024 of 3036 bytes; last progress 11.9 s before the limit"},
    };
    // 2024 = 2 x 1012 consumed bytes of size 3036. "wants seq 2" is 12 relative to the SYN's 10.
    // The quiet times of 0.1 and 11.9 s are judged too slow, 12.5 s a stall, and -1 leaves no time
    // of last progress.
    for (const auto &c : cases) {
        check_exit ex;
        ex.limit_s = 60;
        ex.quiet_s = c.quiet_s;
        ex.size = 3036;
        check_result r;
        // Whichever verdict comes out must be the first reason, ahead of the comparison text
        // passed in. In every row the run is marked stuck, with the receiver's wanted seq copied
        // to the result.
        check_judge(ex, "output differs: 2024 of 3036 bytes", t, &r);
        ASSERT_FALSE(r.reasons.empty());
        EXPECT_EQ(r.reasons[0].text, c.want);
        EXPECT_TRUE(r.stuck);
        EXPECT_EQ(r.wanted, 12u);
        EXPECT_FALSE(r.pass);
    }
}

TEST(CheckRelay, DroppedAcknowledgementsAreCounted)
{
    std::string path = temp_file(" 0.0000 > syn seq 5 win 0 len 12 forwarded\n"
                                 " 0.0001 < ack seq 5 win 128 len 12 dropped (target)\n"
                                 " 0.0002 > dat seq 5 win 0 len 1024 dropped (loss)\n"
                                 " 0.0003 < ack seq 6 win 128 len 12 duplicated\n"
                                 " 0.0004 < ack seq 6 win 128 len 12 dropped (final ack)\n");
    // Only "<" ack lines marked dropped count: the target and the final ack make 2. The dropped
    // ">" data line and the duplicated ack do not.
    EXPECT_EQ(check_relay_acks_dropped(path.c_str()), 2);
    unlink(path.c_str());
    // A relay trace that cannot be read gives -1, not 0.
    EXPECT_EQ(check_relay_acks_dropped("/nonexistent/relay.trace"), -1);
}

TEST(CheckPlaces, PlaceholdersAreReplacedAnywhereInAWord)
{
    // The fields are the values for {host}, {port}, {lport} and {file}, in that order, as the
    // cases below show.
    check_places p{"127.0.0.1", "4000", "4001", "/tmp/x/file"};
    struct {
        const char *word, *want;
    } cases[] = {
        {"{host}", "127.0.0.1"},
        {"{port}", "4000"},
        {"{lport}", "4001"},
        {"{file}", "/tmp/x/file"},
        {"--to={host}:{port}", "--to=127.0.0.1:4000"},
        {"{port}{lport}{port}", "400040014000"},
        {"{ports}", "{ports}"},
        {"{", "{"},
        {"{{host}}", "{127.0.0.1}"},
        {"{HOST}", "{HOST}"},
        {"plain", "plain"},
        {"", ""},
    };
    // Only the four exact lowercase names in braces are replaced, wherever they occur and as often
    // as they occur. Unknown names, a lone brace and upper case stay as written. In {{host}} the
    // inner name is replaced and the outer braces stay.
    for (const auto &c : cases)
        EXPECT_EQ(check_substitute(c.word, p), c.want) << c.word;
}

TEST(CheckScenarios, NamesAreUniqueAndTheRequiredTierComesFirst)
{
    const auto &all = check_scenarios();
    // The built-in table holds 21 scenarios, and names must be unique across all of them.
    ASSERT_EQ(all.size(), 21u);
    int required = 0;
    for (std::size_t i = 0; i < all.size(); i++) {
        for (std::size_t k = 0; k < i; k++)
            EXPECT_NE(all[i].name, all[k].name);
        if (all[i].tier == CHECK_REQUIRED) {
            // Each required scenario's index must equal the count of required ones seen so far.
            // Otherwise some other tier came before it.
            EXPECT_EQ(static_cast<int>(i), required) << all[i].name;
            required++;
        }
        // Every scenario needs a positive time limit.
        EXPECT_GT(all[i].limit_s, 0) << all[i].name;
    }
    EXPECT_EQ(required, 14);
}

TEST(CheckFiles, TheFileIsTheSameForTheSameSeed)
{
    char dir[] = "/tmp/check-unit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b", c = std::string(dir) + "/c";
    // Two writes with seed 7 must match byte for byte, and seed 8 must give a different file.
    // 100001 is the size in bytes.
    ASSERT_EQ(check_write_file(a.c_str(), 100001, 7), 0);
    ASSERT_EQ(check_write_file(b.c_str(), 100001, 7), 0);
    ASSERT_EQ(check_write_file(c.c_str(), 100001, 8), 0);
    EXPECT_EQ(check_compare_files(a.c_str(), b.c_str()), "");
    EXPECT_NE(check_compare_files(a.c_str(), c.c_str()), "");
    // check_remove_tree removes the directory together with the three files in it. access then
    // fails because the directory is gone.
    EXPECT_EQ(check_remove_tree(dir), 0);
    EXPECT_NE(access(dir, F_OK), 0);
}

TEST(CheckScenarios, OnlyPicksByRegexWithinTheTiers)
{
    // The built-in table and two blocks of explored cases, one a tier each.
    check_plan plan = check_builtin_plan();
    check_explore_block easy, hard;
    easy.name = "explored";
    hard.name = "explored-hard";
    hard.tier = CHECK_HARD;
    plan.blocks = {easy, hard};
    // Results come back as scenario names in table order, then block names. That is why
    // "empty-file" precedes "one-byte" whatever the regex's order.
    auto names = [&plan](const char *only, bool all) {
        std::vector<int> scenarios, blocks;
        std::string error;
        EXPECT_EQ(check_select(plan, only, all, &scenarios, &blocks, &error), 0) << only;
        std::vector<std::string> out;
        for (int i : scenarios)
            out.push_back(plan.scenarios[static_cast<std::size_t>(i)].name);
        for (int i : blocks)
            out.push_back(plan.blocks[static_cast<std::size_t>(i)].name);
        return out;
    };
    using v = std::vector<std::string>;
    EXPECT_EQ(names("^(one-byte|empty-file)$", false), (v{"empty-file", "one-byte"}));
    // With all false, hard-tier scenarios are never picked, even when the regex matches them.
    EXPECT_EQ(names("ack-loss", false), v{});  // hard only
    EXPECT_EQ(names("ack-loss", true), (v{"ack-loss-quelmo", "ack-loss-brisko"}));
    EXPECT_EQ(names("^brisko$", true), v{"brisko"});
    EXPECT_EQ(names("multiple-10[0-9]{2}", false), (v{"multiple-1012", "multiple-1024"}));
    EXPECT_EQ(names("explored", false), v{"explored"});
    EXPECT_EQ(names("explored", true), (v{"explored", "explored-hard"}));
    // 15 = the 14 required scenarios + the "explored" block. 23 = all 21 scenarios + both blocks.
    EXPECT_EQ(names(nullptr, false).size(), 15u);
    EXPECT_EQ(names(nullptr, true).size(), 23u);
    std::vector<int> scenarios, blocks;
    std::string error;
    // "(" is not a valid regex. check_select returns -1 and fills in error.
    EXPECT_EQ(check_select(plan, "(", true, &scenarios, &blocks, &error), -1);
    EXPECT_FALSE(error.empty());
}

TEST(CheckGrading, ABlockScoresItsCasesByTheFractionOrAllOrNothing)
{
    // Every case is worth 1 point on its own. A failing case gets a single "no fin" reason.
    auto cases = [](std::vector<bool> pass) {
        std::vector<check_result> rs;
        for (std::size_t i = 0; i < pass.size(); i++) {
            check_result r;
            r.name = "x-" + std::to_string(i);
            r.pass = pass[i];
            r.points = r.max_points = 1;
            if (!r.pass)
                r.reasons = {{CHECK_RULE_NO_FIN, "no fin accepted by the receiver"}};
            rs.push_back(r);
        }
        return rs;
    };
    std::vector<std::string> sender = {"./s", "{host}"};
    check_grading g;
    g.sender = &sender;
    check_explore_block b;
    b.name = "x";
    b.points = 6;
    b.cases = 4;
    b.seed = 9;
    struct {
        bool all_or_nothing;
        std::vector<bool> pass;
        double points;
        std::string reason;
    } rows[] = {
        {false, {true, true, true, true}, 6, ""},
        {false, {true, false, true, false}, 3, "2 of 4 cases failed: x-1, x-3"},
        {false, {false, false, false, true}, 1.5, "3 of 4 cases failed: x-0, x-1, x-2"},
        {true, {true, true, true, true}, 6, ""},
        {true, {true, true, false, true}, 0, "1 of 4 cases failed: x-2"},
    };
    for (const auto &row : rows) {
        b.all_or_nothing = row.all_or_nothing;
        std::vector<check_result> rs = cases(row.pass);
        // The block's 6 points scale with the fraction passed: 2 of 4 gives 3, 1 of 4 gives 1.5.
        // With all_or_nothing, one failure gives 0.
        check_result block = check_grade_block(b, g, &rs);
        EXPECT_EQ(block.points, row.points) << row.reason;
        EXPECT_EQ(block.max_points, 6);
        EXPECT_EQ(block.pass, row.reason.empty());
        EXPECT_EQ(texts(block), row.reason.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{row.reason});
        // The rerun line repeats the case count, the seed and the sender's words after "--". The
        // hard tier adds --all.
        EXPECT_EQ(block.rerun, "drel-check --explore 4 --seed 9 -- ./s {host}");
        // check_grade_block moves every case into the block and clears the case's own points and
        // max_points. The cases' score then adds nothing, and the block's points are the whole
        // score.
        for (const check_result &r : rs)
            EXPECT_TRUE(r.block == "x" && r.points == 0 && r.max_points == 0) << r.name;
        EXPECT_EQ(check_score(rs) + block.points, row.points);
    }
    // More than ten failures are counted, not all named; the hard tier draws
    // with --all.
    b.tier = CHECK_HARD;
    b.all_or_nothing = false;
    b.cases = 12;
    std::vector<check_result> rs = cases(std::vector<bool>(12, false));
    check_result block = check_grade_block(b, g, &rs);
    EXPECT_EQ(block.reasons[0].text,
              "12 of 12 cases failed: x-0, x-1, x-2, x-3, x-4, x-5, x-6, x-7, x-8, x-9 and 2 more");
    EXPECT_EQ(block.rerun, "drel-check --explore 12 --seed 9 --all -- ./s {host}");
}

TEST(CheckWindow, NothingAfterTheFinIsData)
{
    check_trace tr = trace_of(opening + closing +
                              " 0.0010 r dat seq 99 win 0 len 20\n"
                              " 0.0011 r fin seq 12 win 0 len 12\n"
                              " 0.0011 s ack seq 12 win 4 len 12\n");
    // Once the FIN is accepted, a later data read is neither data nor a window violation. The
    // unanswered dat at seq 99 is the 1 unanswered.
    EXPECT_TRUE(tr.fin_accepted);
    EXPECT_EQ(tr.window_violations, 0);
    EXPECT_EQ(tr.data_reads, 0);
    EXPECT_EQ(tr.unanswered, 1);
}

// Ports that n picks in a process of its own hold; the picks' holds are
// closed when it ends.
std::set<int> ports_picked_by_a_child(int n)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    // In the child, each picked port is written as a raw int through the pipe. _exit skips the
    // atexit handlers and stdio flushing of the copied test process.
    if (pid == 0) {
        close(fds[0]);
        for (int i = 0; i < n; i++) {
            int hold = -1;
            int p = check_free_port(&hold);
            // A short write makes the child exit 1, which the parent's status check reports.
            if (write(fds[1], &p, sizeof p) != sizeof p)
                _exit(1);
        }
        _exit(0);
    }
    // The parent must close its own write end. Otherwise read would never see end of file and the
    // loop would block after the child's last port.
    close(fds[1]);
    std::set<int> out;
    int p;
    while (read(fds[0], &p, sizeof p) == sizeof p)
        out.insert(p);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // The child must end normally with status 0, meaning every port was written.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    return out;
}

// Below the ephemeral range, so that no bind to port 0 elsewhere can take a
// port between its choice and the bind of the program it is meant for; and
// while held, never handed out again, by this process or another.
TEST(CheckPorts, HeldPortsAreNeverHandedOutAgainNorFromTheEphemeralRange)
{
    int ephemeral = 32768;
    // The first number in this file is the lowest ephemeral port. 32768 is used when the file
    // cannot be read.
    if (std::FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        ASSERT_EQ(std::fscanf(f, "%d", &ephemeral), 1);
        std::fclose(f);
    }
    std::set<int> mine;
    std::vector<int> holds;
    // All 300 holds stay open during the loop, so each pick must differ from every earlier pick
    // still held.
    for (int i = 0; i < 300; i++) {
        int hold = -1;
        int p = check_free_port(&hold);
        ASSERT_GE(p, 1024);
        ASSERT_GE(hold, 0);
        holds.push_back(hold);
        EXPECT_LT(p, ephemeral);
        EXPECT_TRUE(mine.insert(p).second) << p;
    }
    // A separate process picks 300 while these are held. Its picks must be distinct and must avoid
    // all of ours.
    std::set<int> theirs = ports_picked_by_a_child(300);
    EXPECT_EQ(theirs.size(), 300u);
    for (int p : theirs)
        EXPECT_EQ(mine.count(p), 0u) << p << " was handed out while held";
    // The holds are closed only after the child's picks were compared with them.
    for (int fd : holds)
        close(fd);
}

TEST(CheckPorts, ARunsPortsAreLetGo)
{
    check_ports ports;
    std::string why;
    ASSERT_EQ(check_take_ports(&ports, &why), 0) << why;
    // A run needs four distinct ports: receiver, sender, and the relay's front and back.
    std::set<int> four = {ports.receiver, ports.sender, ports.front, ports.back};
    EXPECT_EQ(four.size(), 4u);
    for (int fd : ports.hold)
        EXPECT_GE(fd, 0);
    int held = ports.hold[0];
    // Release closes each hold and sets it to -1.
    check_release_ports(&ports);
    for (int fd : ports.hold)
        EXPECT_EQ(fd, -1);
    // F_GETFD on a closed descriptor fails with -1, which shows the first hold really was closed
    // and not just forgotten.
    EXPECT_EQ(fcntl(held, F_GETFD), -1);
}

}  // namespace
