// SPDX-License-Identifier: MIT
// The sender's rules, driven by scripted events: every packet the core
// leaves to send and every time it asks to wake, checked exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "send_core.h"

namespace {

using packets = std::vector<std::string>;

constexpr std::uint32_t ISN = 1000;
constexpr std::int64_t MS = 1000;

struct SendCore : ::testing::Test {
    std::unique_ptr<send_core> core = std::make_unique<send_core>();
    send_core *c = core.get();
    send_config cfg = {ISN, 100, 4, 100 * MS, 10000 * MS};
    std::vector<unsigned char> file;
    std::vector<std::pair<std::uint32_t, std::vector<unsigned char>>> payloads;

    void start(std::size_t bytes, std::int64_t t = 0)
    {
        file.resize(bytes);
        for (std::size_t i = 0; i < bytes; i++)
            file[i] = static_cast<unsigned char>(i * 7 + i / 251);
        send_core_start(c, &cfg, t);
        std::size_t at = 0;
        while (at < bytes) {
            int room = 0;
            unsigned char *to = send_core_room(c, &room);
            ASSERT_NE(to, nullptr);
            int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(room),
                                                           bytes - at));
            std::memcpy(to, file.data() + at, static_cast<std::size_t>(n));
            send_core_input(c, n, t);
            at += static_cast<std::size_t>(n);
        }
        send_core_input(c, 0, t);
    }

    void ack(std::uint32_t seq, std::int64_t t, std::uint32_t win = 128,
             std::uint32_t type = DREL_ACK)
    {
        unsigned char b[DREL_HEADER];
        drel_put32(b, 0, type);
        drel_put32(b, 4, win);
        drel_put32(b, 8, seq);
        send_core_datagram(c, b, DREL_HEADER, t);
    }

    void at(std::int64_t t)
    {
        send_core_time(c, t);
    }

    // What the core left to send, as "syn 1000", "dat 1001 100", "fin 1012".
    packets out()
    {
        packets v;
        for (int k = 0; k < c->nout; k++) {
            const send_packet &p = c->out[static_cast<std::size_t>(k)];
            // Appended, not "literal" + a temporary: GCC 12 warns on that at -O3.
            std::string s = drel_type_name(p.type);
            s += ' ';
            s += std::to_string(p.seq);
            if (p.type == DREL_DAT) {
                s += ' ';
                s += std::to_string(p.len);
            }
            v.push_back(s);
            payloads.push_back({p.seq, std::vector<unsigned char>(p.data, p.data + p.len)});
        }
        send_core_sent(c);
        return v;
    }

    // The file's bytes of data segment k (from 1), as the core must send them.
    std::vector<unsigned char> segment(std::size_t k)
    {
        std::size_t from = (k - 1) * static_cast<std::size_t>(cfg.size);
        std::size_t to = std::min(file.size(), from + static_cast<std::size_t>(cfg.size));
        return std::vector<unsigned char>(file.begin() + static_cast<long>(from),
                                          file.begin() + static_cast<long>(to));
    }

    std::vector<unsigned char> last_payload_of(std::uint32_t seq)
    {
        for (auto it = payloads.rbegin(); it != payloads.rend(); ++it)
            if (it->first == seq)
                return it->second;
        ADD_FAILURE() << "no packet with seq " << seq;
        return {};
    }

    // Acknowledges one number at a time until the FIN goes out, then the FIN.
    void finish(std::uint32_t from, std::uint32_t fin, std::int64_t t)
    {
        for (std::uint32_t s = from; s != fin + 1; s++) {
            ack(s, t);
            out();
        }
        ASSERT_EQ(c->phase, SEND_DRAIN);
        const std::int64_t quiet = c->timers[SEND_TIMER_QUIET];
        at(quiet);
        ASSERT_EQ(out(), packets{"fin " + std::to_string(fin)});
        ack(fin, quiet + c->rtt.min_us);
        ASSERT_EQ(out(), packets{"fin " + std::to_string(fin)});  // the second round
        ack(fin, quiet + 2 * c->rtt.min_us);
        EXPECT_EQ(c->phase, SEND_DONE);
    }
};

TEST_F(SendCore, OpensWithTheFirstSegmentEmptyAtTheSynsNumber)
{
    start(1000);
    EXPECT_EQ(out(), packets{"syn 1000"});
    EXPECT_EQ(send_core_wake(c), 100 * MS);
    ack(1000, 1 * MS);
    EXPECT_EQ(c->phase, SEND_DATA);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 100", "dat 1002 100", "dat 1003 100"}));
    // One round trip of 1 ms: RTO = SRTT + 4 RTTVAR = 1 + 4 * 0.5 ms, more
    // than twice SRTT and the floor.
    EXPECT_EQ(c->rtt.rto_us, 3 * MS);
    EXPECT_EQ(send_core_wake(c), 4 * MS);
    EXPECT_EQ(last_payload_of(1001), segment(1));
}

// The handshake's acknowledgement lost: the SYN goes again with the next
// number. What the receiver then answers depends on which SYNs it took:
// olvek only acknowledges a SYN at its expected number, quelmo and brisko
// take it as an empty segment. Each answer leaves the data at 1002.
struct FirstAckLost {
    std::uint32_t acked;
    packets sent;
};

TEST_F(SendCore, FirstAcknowledgementLost)
{
    const FirstAckLost cases[] = {
        {1000, {"dat 1000 0", "dat 1001 0", "dat 1002 100", "dat 1003 100"}},   // olvek
        {1001, {"dat 1001 0", "dat 1002 100", "dat 1003 100", "dat 1004 100"}}, // quelmo
        {1002, {"dat 1002 100", "dat 1003 100", "dat 1004 100", "dat 1005 100"}}, // both taken
    };
    for (const FirstAckLost &k : cases) {
        SCOPED_TRACE(k.acked);
        core = std::make_unique<send_core>();
        c = core.get();
        start(1000);
        EXPECT_EQ(out(), packets{"syn 1000"});
        at(100 * MS - 1);
        EXPECT_EQ(out(), packets{});
        at(100 * MS);
        EXPECT_EQ(out(), packets{"syn 1001"});
        // Backoff stops at the given timeout, where it started.
        EXPECT_EQ(send_core_wake(c), 200 * MS);
        ack(1003, 100 * MS + 500);  // no SYN carried that: not an answer
        EXPECT_EQ(c->phase, SEND_OPENING);
        ack(k.acked, 100 * MS + 600);
        EXPECT_EQ(out(), k.sent);
        // Two SYNs out: the answer is to either, so it measures nothing
        // and the timer stays the given one; the time since the first is
        // all that no answer can beat.
        EXPECT_FALSE(c->rtt.measured);
        EXPECT_EQ(c->rtt.rto_us, 100 * MS);
        EXPECT_EQ(c->rtt.min_us, 100 * MS + 600);
        EXPECT_EQ(last_payload_of(1002), segment(1));
    }
}

TEST_F(SendCore, SynsCountUpThenRepeatTheLastNumber)
{
    cfg.rto_us = 1 * MS;
    start(10);
    out();
    std::int64_t t = 0;
    for (std::uint32_t k = 1; k < SEND_SYN_NUMBERS + 3; k++) {
        t = send_core_wake(c);
        at(t);
        std::uint32_t want = ISN + std::min(k, SEND_SYN_NUMBERS - 1);
        ASSERT_EQ(out(), packets{"syn " + std::to_string(want)}) << k;
    }
    // An answer to the last number opens; the data follows all the SYNs'.
    ack(ISN + SEND_SYN_NUMBERS, t + 1);
    EXPECT_EQ(out(), packets{"dat " + std::to_string(ISN + SEND_SYN_NUMBERS) + " 10"});
}

// quelmo takes a duplicated SYN, which arrives at its expected number, as an
// empty segment and answers 1001: that covers the sender's own empty segment
// at 1000, never the file's first one.
TEST_F(SendCore, DuplicatedSynShiftsNothing)
{
    start(1000);
    out();
    ack(1000, 1 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 100", "dat 1002 100", "dat 1003 100"}));
    ack(1001, 1 * MS + 500);
    EXPECT_EQ(out(), packets{"dat 1004 100"});
    EXPECT_EQ(c->base, 1u);
    EXPECT_EQ(last_payload_of(1001), segment(1));
    // Ten data segments from 1001: the FIN carries 1011.
    finish(1002, 1011, 2 * MS);
    EXPECT_EQ(c->count.data_segments, 10u);
    EXPECT_EQ(c->count.bytes, 1000u);
}

TEST_F(SendCore, FinalAcknowledgementLost)
{
    start(100);
    out();
    ack(1000, 1 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 100"}));
    ack(1002, 2 * MS);
    EXPECT_EQ(c->phase, SEND_DRAIN);
    // Quiet for as long as an answer takes: SRTT 1 ms + 4 RTTVAR of 0.375 ms.
    EXPECT_EQ(send_core_wake(c), 4500);
    at(4500 - 1);
    EXPECT_EQ(out(), packets{});
    at(4500);
    EXPECT_EQ(out(), packets{"fin 1002"});
    EXPECT_EQ(send_core_wake(c), 7 * MS);
    // Its answer lost: the same FIN, after as long again; a silence of one
    // datagram, where each answer took two, is no reason to back off.
    at(7 * MS);
    EXPECT_EQ(out(), packets{"fin 1002"});
    EXPECT_EQ(send_core_wake(c), 9500);
    ack(1002, 7500);  // a round trip after the first FIN
    EXPECT_EQ(c->phase, SEND_CLOSING);
    EXPECT_EQ(out(), packets{"fin 1002"});  // once more, to be answered again
    EXPECT_EQ(send_core_wake(c), 10 * MS);
    ack(1002, 8500);
    EXPECT_EQ(c->phase, SEND_DONE);
    EXPECT_EQ(out(), packets{});
}

// The answer to the last data segment carries the number the FIN will
// carry. A late copy of it is no answer to the FIN.
TEST_F(SendCore, StaleAckOfTheFinsNumber)
{
    start(100);
    out();
    ack(1000, 1 * MS);
    out();
    ack(1002, 2 * MS);
    ack(1002, 3 * MS);  // a duplicate: the quiet time starts again
    EXPECT_EQ(c->phase, SEND_DRAIN);
    at(4500);
    EXPECT_EQ(out(), packets{});
    at(5500);
    EXPECT_EQ(out(), packets{"fin 1002"});
    ASSERT_EQ(c->rtt.min_us, 1 * MS);
    ack(1002, 6500 - 1);  // sooner than any round trip: it left before the FIN
    EXPECT_EQ(c->phase, SEND_CLOSING);
    ack(1001, 6500);  // older: nothing
    EXPECT_EQ(c->phase, SEND_CLOSING);
    ack(1002, 6500);
    EXPECT_EQ(out(), packets{"fin 1002"});
    // A late data segment, let go as the FIN passed it while the FIN was
    // lost, draws the same answer from olvek: it must come again, for the
    // FIN just sent and no sooner than a round trip.
    ack(1002, 7000);
    EXPECT_EQ(c->phase, SEND_CLOSING);
    ack(1002, 7500);
    EXPECT_EQ(c->phase, SEND_DONE);
}

// olvek behind a link that holds a datagram back until 14 later ones have
// passed it. The first copy of 1001 (datagram 3) and its resend on three
// repeats (8) are held; the resend at the timeout and a probe at 1006 (9,
// 10) arrive, and everything is acknowledged. Then every FIN is lost, but
// FINs are later datagrams too: datagrams 17 and 22 let the held copies go,
// and olvek, which has not read the FIN, answers each with 1007, the FIN's
// number, 1 ms after the datagram that let it go left. With one FIN per
// timeout those two answers came among the FINs, a round trip after one
// that was lost, each in a round of its own: the sender exited 0 with no
// FIN read. The FINs that must follow the last copy sent again go back to
// back, so the copies come, and are answered, while the drain still waits.
TEST_F(SendCore, HeldBackCopiesPushedOutByTheFinsAreNoAnswer)
{
    cfg.window = 8;
    start(500);
    EXPECT_EQ(out(), packets{"syn 1000"});
    ack(1000, 1 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 100", "dat 1002 100", "dat 1003 100",
                              "dat 1004 100", "dat 1005 100"}));
    ack(1001, 2 * MS);  // 1000
    ack(1001, 2 * MS + 100);  // 1002, 1003, 1004
    ack(1001, 2 * MS + 200);
    ack(1001, 2 * MS + 300);
    EXPECT_EQ(out(), packets{"dat 1001 100"});
    ack(1001, 2 * MS + 400);  // 1005
    ASSERT_EQ(send_core_wake(c), 4900);
    at(4900);
    EXPECT_EQ(out(), (packets{"dat 1001 100", "dat 1006 0"}));
    ack(1006, 5900);
    ack(1007, 5900);
    ASSERT_EQ(c->phase, SEND_DRAIN);
    ASSERT_EQ(c->rtt.min_us, 1 * MS);

    // The link from here on, in datagrams sent since the start.
    std::uint64_t sent = 10;
    std::vector<std::int64_t> answers;  // olvek's answers to the held copies, when they come
    std::vector<send_phase> phase_then;       // the sender's phase as each came
    auto link = [&](const packets &p, std::int64_t t) {
        for (std::size_t k = 0; k < p.size(); k++)
            if (++sent == 3 + 14 || sent == 8 + 14)
                answers.push_back(t + 1 * MS);
    };
    // 32 datagrams follow the resend (9): the probe and 31 FINs at once.
    packets burst = out();
    EXPECT_EQ(burst, packets(31, "fin 1007"));
    link(burst, 5900);
    EXPECT_EQ(answers, (std::vector<std::int64_t>{6900, 6900}));
    std::size_t next = 0;
    for (std::int64_t t = 5900; t < 200 * MS && !send_core_over(c);) {
        const std::int64_t wake = send_core_wake(c);
        if (next < answers.size() && answers[next] <= wake) {
            t = answers[next++];
            ack(1007, t);
            phase_then.push_back(c->phase);
        } else {
            t = wake;
            at(t);
        }
        link(out(), t);
    }
    // Both came while the drain waited, and restarted it: the FIN's rounds
    // began after them, and no answer has come to a FIN since.
    EXPECT_EQ(phase_then, (std::vector<send_phase>{SEND_DRAIN, SEND_DRAIN}));
    EXPECT_EQ(c->phase, SEND_CLOSING);
    EXPECT_EQ(c->end.fin_answers, 0);
    EXPECT_EQ(c->end.fin_sent_us, 6900 + 2124);  // the quiet time: SRTT 1 ms + 4 RTTVAR of 281 us
    // A FIN that arrives ends it as ever: two rounds, each answered a round
    // trip after its FIN.
    const std::int64_t t = send_core_wake(c);
    at(t);
    EXPECT_EQ(out(), packets{"fin 1007"});
    ack(1007, t + 1 * MS);
    EXPECT_EQ(out(), packets{"fin 1007"});
    ack(1007, t + 2 * MS);
    EXPECT_EQ(c->phase, SEND_DONE);
}

// Two SYNs went, and olvek opened at the first: either SYN, and either
// copy of 1000 and 1001, may still be on its way when everything is
// acknowledged. FINs go at once until 32 datagrams have followed the last
// of them (1001's empty segment), then the drain; when the file's segments
// alone were that many, the drain comes alone, as after a transfer where
// every number went once.
struct FlushCase {
    std::size_t segments;
    std::size_t fins;
};

TEST_F(SendCore, FinsFollowTheLastNumberSentTwiceUntil32DatagramsHave)
{
    const FlushCase cases[] = {{0, 32}, {1, 31}, {31, 1}, {32, 0}, {40, 0}};
    for (const FlushCase &k : cases) {
        SCOPED_TRACE(k.segments);
        core = std::make_unique<send_core>();
        c = core.get();
        cfg.window = 64;
        start(100 * k.segments);
        EXPECT_EQ(out(), packets{"syn 1000"});
        at(100 * MS);
        EXPECT_EQ(out(), packets{"syn 1001"});
        ack(1000, 100 * MS + 600);
        packets sent = out();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[1], "dat 1001 0");
        std::int64_t t = 101 * MS;
        while (c->phase == SEND_DATA) {
            ack(send_core_seq(c, c->high), t += 100);
            sent = out();
        }
        ASSERT_EQ(c->phase, SEND_DRAIN);
        const std::string fin = "fin " + std::to_string(1002 + k.segments);
        EXPECT_EQ(sent, packets(k.fins, fin));
        at(c->timers[SEND_TIMER_QUIET]);
        EXPECT_EQ(out(), packets{fin});
    }
}

// Once the whole file is out, no later segment brings answers: the last
// ones lost, the timer waits only as long as an answer takes, and probes
// at once, although answers came since the last timeout.
TEST_F(SendCore, AnswersLostAtTheTail)
{
    start(300);
    out();
    ack(1000, 1 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 100", "dat 1002 100", "dat 1003 100"}));
    ack(1001, 2 * MS);
    EXPECT_EQ(send_core_wake(c), 4500);  // SRTT 1 ms + 4 RTTVAR of 0.375 ms
    at(4500);
    EXPECT_EQ(out(), (packets{"dat 1001 100", "dat 1004 0"}));
    ack(1005, 5 * MS);  // the receiver held it all
    EXPECT_EQ(c->phase, SEND_DRAIN);
}

TEST_F(SendCore, HoleAtTheStart)
{
    start(1000);
    out();
    ack(1000, 1 * MS);
    out();  // 1000..1003
    ack(1001, 2 * MS);
    EXPECT_EQ(out(), packets{"dat 1004 100"});
    // 1001 lost: 1002, 1003 and 1004 each bring 1001 again.
    ack(1001, 2 * MS + 100);
    ack(1001, 2 * MS + 200);
    EXPECT_EQ(out(), packets{});
    ack(1001, 2 * MS + 300);
    EXPECT_EQ(out(), packets{"dat 1001 100"});
    EXPECT_EQ(c->count.retransmissions, 1u);
    ack(1005, 3 * MS);
    EXPECT_FALSE(c->rec.active);
    EXPECT_EQ(out(), (packets{"dat 1005 100", "dat 1006 100", "dat 1007 100", "dat 1008 100"}));
}

// Window 8, 1002 and 1005 lost: repeats show the first hole, the answer to
// its copy the second, which goes at once.
void two_holes(SendCore &t)
{
    t.cfg.window = 8;
    t.start(2000);
    t.out();
    t.ack(1000, 1 * MS);
    t.out();  // 1000..1007
    t.ack(1001, 2 * MS);
    t.ack(1002, 2 * MS);
    EXPECT_EQ(t.out(), (packets{"dat 1008 100", "dat 1009 100"}));
    // 1003, 1004 and 1006 show the first hole.
    t.ack(1002, 2 * MS + 100);
    t.ack(1002, 2 * MS + 200);
    t.ack(1002, 2 * MS + 300);
    EXPECT_EQ(t.out(), packets{"dat 1002 100"});
    t.ack(1002, 2 * MS + 400);  // 1007, 1008, 1009: nothing more fits
    t.ack(1002, 2 * MS + 500);
    t.ack(1002, 2 * MS + 600);
    EXPECT_EQ(t.out(), packets{});
    // The copy of 1002 fills the first hole; the answer stops at the
    // second: 1003 and 1004 arrived and 1006 beyond it, all of them sent
    // before the copy this answers, so it is missing and goes at once, and
    // new segments fill the window again.
    t.ack(1005, 3 * MS);
    EXPECT_EQ(t.out(),
              (packets{"dat 1005 100", "dat 1010 100", "dat 1011 100", "dat 1012 100"}));
}

TEST_F(SendCore, SeveralHolesInOneWindowOneRoundTripEach)
{
    two_holes(*this);
    ack(1013, 4 * MS);
    EXPECT_FALSE(c->rec.active);
    EXPECT_EQ(c->count.retransmissions, 2u);
}

// Answers come back in the order their datagrams left. The copy of 1005
// left right after the answer to the copy of 1002 came, and 1010 after it;
// the copy lost too, the answer of 1010 repeats 1005: an answer to a
// datagram that left after the copy came first, so the copy is lost and
// goes again at once, with no timeout. The next repeat answers 1011, sent
// before the second copy: nothing. A repeat sooner after the
// copy than half a smoothed round trip could not have answered anything
// sent after it: it is a copy of an answer the link duplicated.
TEST_F(SendCore, LostCopyNoticedFromTheRepeatsAfterIt)
{
    two_holes(*this);
    ack(1005, 3 * MS + 100);  // too soon to answer 1010: a copy of the last answer
    EXPECT_EQ(out(), packets{});
    ack(1005, 4 * MS);  // a round trip after 1010 left
    EXPECT_EQ(out(), packets{"dat 1005 100"});
    ack(1005, 4 * MS + 100);
    EXPECT_EQ(out(), packets{});
    ack(1013, 5 * MS);
    EXPECT_FALSE(c->rec.active);
    EXPECT_EQ(c->count.retransmissions, 3u);
    EXPECT_EQ(c->count.timeouts, 0u);
}

// A stall (the receiver descheduled) made the timer run out although
// nothing was lost: the answers to the originals then come in order. The
// first comes sooner after the copy than a quarter of the smallest round
// trip, so it may answer the original: nothing goes again, and nothing new
// while the hole shows no repeat. The second covers only what left before
// the timer ran out: the timer came too soon, recovery ends, and new
// segments go again as answers come. Only the timeout's copy was spent.
TEST_F(SendCore, TimeoutTooSoonSpendsOneCopyNotTheWindow)
{
    cfg.window = 8;
    start(2000);
    out();
    ack(1000, 1 * MS);
    out();  // 1000..1007
    ack(1001, 1 * MS + 500);
    EXPECT_EQ(out(), packets{"dat 1008 100"});
    ASSERT_EQ(c->rtt.min_us, 1 * MS);  // the SYN's
    const std::int64_t t = send_core_wake(c);
    at(t);
    EXPECT_EQ(out(), packets{"dat 1001 100"});
    ack(1002, t + 200);
    EXPECT_EQ(out(), packets{});
    EXPECT_TRUE(c->rec.active);
    ack(1003, t + 220);
    EXPECT_FALSE(c->rec.active);
    EXPECT_EQ(out(), (packets{"dat 1009 100", "dat 1010 100"}));
    for (std::uint32_t s = 1004; s <= 1009; s++) {
        SCOPED_TRACE(s);
        ack(s, t + 200 + (s - 1002) * 20);
        EXPECT_EQ(out(), packets{"dat " + std::to_string(s + 7) + " 100"});
    }
    EXPECT_EQ(c->count.retransmissions, 1u);
}

// brisko drops in silence what lies beyond the window it drew: 1003 to 1010
// went and drew nothing. The timer resends 1003, brisko's expected number,
// and its answer names 1004. That answer may be to the original of 1003,
// with 1004 on its way behind it (a stall that ended), so 1004 waits for
// the next answer; none comes, and the timer sends 1004. Now the silence
// after an answer to the timer's copy shows what was out lost, not late:
// each next hole goes at once, 1005 and 1006, without a timeout. Nothing
// new goes meanwhile:
// no repeat showed that the receiver holds anything above the holes, and
// brisko would drop most of what lies that far above its expected number.
// The first answer measures no round trip: it may be to either copy of 1003.
TEST_F(SendCore, AfterATimeoutNumbersLongOverdueGoAtOnce)
{
    cfg.window = 8;
    start(2000);
    out();
    ack(1000, 1 * MS);
    out();  // 1000..1007
    ack(1001, 2 * MS);
    ack(1002, 2 * MS);
    ack(1003, 2 * MS);
    EXPECT_EQ(out(), (packets{"dat 1008 100", "dat 1009 100", "dat 1010 100"}));
    ASSERT_EQ(c->rtt.rto_us, 2 * MS);
    ASSERT_EQ(send_core_wake(c), 4 * MS);
    at(4 * MS);
    EXPECT_EQ(out(), packets{"dat 1003 100"});
    const std::int64_t rttvar = c->rtt.rttvar_us;
    ack(1004, 5 * MS);
    EXPECT_EQ(out(), packets{});
    EXPECT_EQ(c->rtt.rttvar_us, rttvar);
    ASSERT_EQ(send_core_wake(c), 5 * MS + c->rtt.rto_us);
    at(send_core_wake(c));
    EXPECT_EQ(out(), packets{"dat 1004 100"});
    const std::int64_t t = send_core_wake(c) - c->rtt.rto_us;
    ack(1005, t + 1 * MS);
    EXPECT_EQ(out(), packets{"dat 1005 100"});
    ack(1006, t + 2 * MS);
    EXPECT_EQ(out(), packets{"dat 1006 100"});
    EXPECT_EQ(c->count.timeouts, 2u);
}

// The timer measures silence: every answer starts it again, a repeat too.
TEST_F(SendCore, EveryAnswerStartsTheTimerAgain)
{
    start(1000);
    out();
    ack(1000, 1 * MS);
    out();  // 1000..1003
    EXPECT_EQ(send_core_wake(c), 4 * MS);
    ack(1000, 3 * MS);  // 1000 lost, 1001 arrived
    EXPECT_EQ(send_core_wake(c), 6 * MS);
}

// Four round trips of exactly 1 ms: RTTVAR falls to 157 us, and the
// timeout stays at twice the smoothed round trip.
TEST_F(SendCore, TimeoutNeverBelowTwiceTheRoundTrip)
{
    start(1000);
    out();
    ack(1000, 1 * MS);
    out();  // 1000..1003
    for (std::uint32_t s = 1001; s <= 1004; s++)
        ack(s, 2 * MS);
    EXPECT_EQ(c->rtt.srtt_us, 1 * MS);
    EXPECT_EQ(c->rtt.rttvar_us, 157);
    EXPECT_EQ(c->rtt.rto_us, 2 * MS);
}

TEST_F(SendCore, ReorderingPastThreeDuplicates)
{
    cfg.window = 8;
    start(2000);
    out();
    ack(1000, 1 * MS);
    out();
    ack(1001, 2 * MS);
    EXPECT_EQ(out(), packets{"dat 1008 100"});
    const std::int64_t srtt = c->rtt.srtt_us;
    // 1001 comes late, after 1002, 1003 and 1004: taken for lost.
    ack(1001, 2 * MS + 100);
    ack(1001, 2 * MS + 200);
    ack(1001, 2 * MS + 300);
    EXPECT_EQ(out(), packets{"dat 1001 100"});
    // Everything arrives. The answer covers a segment sent twice, whose
    // first copy the repeats showed lost: its time since the second copy
    // counts for the timer, but not as the smallest round trip.
    const std::int64_t least = c->rtt.min_us;
    ack(1009, 3 * MS);
    EXPECT_EQ(c->rtt.srtt_us, (7 * srtt + 700) / 8);
    EXPECT_EQ(c->rtt.min_us, least);
    EXPECT_FALSE(c->rec.active);
    EXPECT_EQ(c->count.retransmissions, 1u);
}

// brisko may advertise 1: it then admits its expected number and the next.
// The sender sends the first of them only, leaving the last admitted number
// for a probe, should every answer be lost.
TEST_F(SendCore, WindowThatShrinksToOne)
{
    cfg.window = 8;
    start(2000);
    out();
    ack(1000, 1 * MS);
    out();  // 1000..1007
    for (std::uint32_t s = 1001; s < 1008; s++) {
        ack(s, 2 * MS, 1);
        ASSERT_EQ(out(), packets{}) << s;
    }
    ack(1008, 2 * MS, 1);
    EXPECT_EQ(out(), packets{"dat 1008 100"});
    ack(1009, 3 * MS, 1);
    EXPECT_EQ(out(), packets{"dat 1009 100"});
    ack(1009, 3 * MS, 128);  // the same number, a wider window: more may go
    EXPECT_EQ(out(), (packets{"dat 1010 100", "dat 1011 100", "dat 1012 100", "dat 1013 100",
                              "dat 1014 100", "dat 1015 100", "dat 1016 100"}));
}

TEST_F(SendCore, NumberSpaceWraps)
{
    cfg.isn = 4294967294u;
    start(500);
    EXPECT_EQ(out(), packets{"syn 4294967294"});
    ack(4294967294u, 1 * MS);
    EXPECT_EQ(out(), (packets{"dat 4294967294 0", "dat 4294967295 100", "dat 0 100", "dat 1 100"}));
    EXPECT_EQ(last_payload_of(0), segment(2));
    ack(2, 2 * MS);
    EXPECT_EQ(out(), (packets{"dat 2 100", "dat 3 100"}));
    ack(4294967295u, 2 * MS);  // older, from before the wrap: nothing
    EXPECT_EQ(c->base, 4u);
    ack(4, 3 * MS);
    EXPECT_EQ(c->phase, SEND_DRAIN);
    at(c->timers[SEND_TIMER_QUIET]);
    EXPECT_EQ(out(), packets{"fin 4"});
}

// Every answer lost: the timer resends the hole, and something more asks a
// receiver that holds more than was acknowledged where it stands: a probe
// at the next fresh number after the first three silent timeouts and then
// one in four, in between the segments 1, 2, 4... above the hole. One
// answer took one datagram (the SYN) before the silence, so the timer backs
// off once the silence has taken more than seven. The data goes on after
// the probes.
TEST_F(SendCore, ProbesAfterSilence)
{
    start(1000);
    out();
    ack(1000, 1 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 100", "dat 1002 100", "dat 1003 100"}));
    struct step {
        std::int64_t at;
        packets sent;
        std::int64_t next;
    };
    const step steps[] = {
        {4 * MS, {"dat 1000 0", "dat 1004 0"}, 7 * MS},  // RTO 3 ms
        {7 * MS, {"dat 1000 0", "dat 1005 0"}, 10 * MS},
        {10 * MS, {"dat 1000 0", "dat 1006 0"}, 16 * MS},  // 8 unanswered: 6 ms
        {16 * MS, {"dat 1000 0", "dat 1007 0"}, 28 * MS},
        {28 * MS, {"dat 1000 0", "dat 1001 100"}, 52 * MS},  // 1 above the hole
        {52 * MS, {"dat 1000 0", "dat 1002 100"}, 100 * MS},  // 2
        {100 * MS, {"dat 1000 0", "dat 1004 0"}, 196 * MS},  // 4
        {196 * MS, {"dat 1000 0", "dat 1008 0"}, 296 * MS},  // up to the given 100 ms
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.at);
        EXPECT_EQ(send_core_wake(c), s.at);
        at(s.at);
        EXPECT_EQ(out(), s.sent);
        EXPECT_EQ(send_core_wake(c), s.next);
    }
    EXPECT_EQ(c->count.probes, 5u);
    EXPECT_EQ(c->count.retransmissions, 2u);  // 1001 and 1002; the rest are empty
    // The receiver held it all: its answer names the number after the
    // last probe, and the file's fourth segment goes there.
    ack(1009, 297 * MS);
    EXPECT_EQ(c->base, 9u);
    packets sent = out();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "dat 1009 100");
    EXPECT_EQ(last_payload_of(1009), segment(4));
}

// brisko's answers admit little: the answer to the SYN with window 1
// admits 1000 and 1001, the sender sends its own empty 1000 and keeps 1001
// for a probe. Should brisko take both and both answers be lost, it
// expects 1002 and stays silent to anything lower: once both went out
// after the last answer and a whole timeout brought nothing, the probe at
// 1002 must go, beyond what the sender heard admitted but admitted by
// brisko's own last answer, or the transfer stalls.
TEST_F(SendCore, ProbesPassWhatWasHeardAdmittedOnceAllOutDrewNothing)
{
    start(1000);
    out();
    ack(1000, 1 * MS, 1);
    EXPECT_EQ(out(), packets{"dat 1000 0"});
    at(5 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 0"}));
    at(13 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1002 0"}));
    EXPECT_EQ(c->count.probes, 2u);
    ack(1003, 14 * MS, 90);  // brisko took the probe: the file follows
    packets sent = out();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "dat 1003 100");
    EXPECT_EQ(last_payload_of(1003), segment(1));
}

// Past the edge heard, a probe waits until every outstanding segment went
// out after the last answer, a timeout ago: a receiver that misses one
// answers it, its expected number, so only silence then points past the
// edge. With few out, the silent turn sends again those that have not
// gone since.
TEST_F(SendCore, ProbesPassTheEdgeOnlyOnceEverySegmentOutWasAskedAgain)
{
    start(1000);
    out();
    ack(1000, 1 * MS, 3);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 100", "dat 1002 100"}));
    at(5 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1003 0"}));  // the probe at the edge
    // 1001 and 1002 went with the answer itself, not since: asked again.
    at(13 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 100", "dat 1002 100"}));
    at(29 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1004 0"}));
    EXPECT_EQ(c->count.probes, 2u);
    // A wider window; -w 4 holds new data back with 1001 .. 1004 out.
    ack(1001, 30 * MS, 100);
    // Still recovering: the answer stops at 1001, the first advance since
    // the timeout, which may be to the original of 1000 with 1001 behind
    // it: 1001 waits for the next answer, or the timer.
    EXPECT_EQ(out(), packets{});
    at(send_core_wake(c));  // not silent: an answer came since the last timeout
    EXPECT_EQ(out(), packets{"dat 1001 100"});
    at(send_core_wake(c));  // silent, well within the edge: a probe at once
    EXPECT_EQ(out(), (packets{"dat 1001 100", "dat 1005 0"}));
    EXPECT_EQ(c->count.probes, 3u);
}

// With many out, a silent turn at the edge heard looks between the hole
// and the top instead, and no probe passes the edge.
TEST_F(SendCore, ManyOutAtTheEdgeHeardNeverProbePastIt)
{
    cfg.window = 64;
    start(10000);
    out();
    ack(1000, 1 * MS, 11);  // admits 1000 .. 1011: ten data segments, 1011 kept
    EXPECT_EQ(out().size(), 11u);
    at(5 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1011 0"}));
    for (int k = 0; k < 6; k++) {
        SCOPED_TRACE(k);
        at(send_core_wake(c));
        packets sent = out();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], "dat 1000 0");
        EXPECT_NE(sent[1], "dat 1012 0");
    }
    EXPECT_EQ(c->count.probes, 1u);
}

// Once a loss has shown, segments unanswered for longer than an answer
// takes (SRTT + 4 RTTVAR) while later answers still come are taken for
// lost: they no longer hold the congestion window closed, so new segments
// keep answers coming while the holes are resent. Time alone opens nothing:
// a receiver that stalls answers nothing, and its buffer must not be
// overrun.
TEST_F(SendCore, OverdueSegmentsLeaveTheWindowOnceALossShows)
{
    cfg.window = 64;
    start(10000);
    out();
    ack(1000, 1 * MS);  // SRTT 1 ms, RTTVAR 0.5 ms: answers are due within 3 ms
    EXPECT_EQ(out().size(), 16u);  // the congestion window: 1000..1015
    EXPECT_EQ(send_core_wake(c), 4 * MS);  // the timeout only
    // 1000 lost: each repeat is one segment arrived, and lets one more go.
    ack(1000, 1 * MS + 500);
    EXPECT_EQ(out(), packets{"dat 1016 100"});
    ack(1000, 1 * MS + 500);
    EXPECT_EQ(out(), packets{"dat 1017 100"});
    ack(1000, 1 * MS + 500);  // the third: the hole goes again
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1018 100"}));
    EXPECT_EQ(send_core_wake(c), 4500);  // the timer, from the last answer
    at(4200);  // 1001..1015 are overdue, but nothing came since
    EXPECT_EQ(out(), packets{});
    ack(1000, 4200);  // a later answer: they are lost, twelve more go
    packets sent = out();
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(sent.front(), "dat 1019 100");
    EXPECT_EQ(sent.back(), "dat 1030 100");
}

TEST_F(SendCore, TimeoutFromMeasuredRoundTrips)
{
    start(1000);
    out();
    ack(1000, 10 * MS);  // the SYN's round trip: 10 ms
    EXPECT_EQ(c->rtt.srtt_us, 10 * MS);
    EXPECT_EQ(c->rtt.rttvar_us, 5 * MS);
    EXPECT_EQ(c->rtt.rto_us, 30 * MS);
    out();
    ack(1001, 20 * MS);  // 1000, sent at 10 ms: 10 ms again
    EXPECT_EQ(c->rtt.rttvar_us, 3750);
    EXPECT_EQ(c->rtt.rto_us, 25 * MS);
    EXPECT_EQ(send_core_wake(c), 45 * MS);
    // Silent timeouts come at the estimate while the silence is short. Two
    // answers took 5 datagrams before it; once it has taken more than
    // seven times 5 / 2 (each timeout sends the hole and a probe or a
    // look above it), backoff doubles the timeout up to the given 100 ms.
    struct step {
        std::int64_t at;
        std::int64_t rto;
    };
    const step steps[] = {{45 * MS, 25 * MS},   {70 * MS, 25 * MS},  {95 * MS, 25 * MS},
                          {120 * MS, 25 * MS},  {145 * MS, 25 * MS}, {170 * MS, 25 * MS},
                          {195 * MS, 25 * MS},  {220 * MS, 25 * MS}, {245 * MS, 25 * MS},
                          {270 * MS, 50 * MS},  {320 * MS, 100 * MS}, {420 * MS, 100 * MS}};
    for (const step &k : steps) {
        SCOPED_TRACE(k.at);
        ASSERT_EQ(send_core_wake(c), k.at);
        at(k.at);
        EXPECT_EQ(c->rtt.rto_us, k.rto);
    }
    EXPECT_EQ(c->silence.unanswered, 24u);  // the hole and one more at each of the twelve
    // An answer ends the silence: the timer is the estimate again. Fewer
    // than half of all datagrams were answered, so the answer may be to any
    // of them: its round trip is taken as the 10 ms since the last one left,
    // RTTVAR falls to 2812 us, and the timeout is SRTT + 4 RTTVAR.
    ack(1002, 430 * MS);
    EXPECT_EQ(c->rtt.srtt_us, 10 * MS);
    EXPECT_EQ(c->rtt.rto_us, 21248);
    EXPECT_EQ(send_core_wake(c), 430 * MS + 21248);
}

TEST_F(SendCore, ResetAndGiveUp)
{
    start(100);
    out();
    ack(0, 1 * MS, 0, DREL_RST);
    EXPECT_EQ(c->phase, SEND_RESET);

    core = std::make_unique<send_core>();
    c = core.get();
    cfg.giveup_us = 1000 * MS;
    start(100);
    out();
    std::int64_t t = 0;
    while (c->phase == SEND_OPENING) {
        t = send_core_wake(c);
        at(t);
    }
    EXPECT_EQ(c->phase, SEND_GAVE_UP);
    EXPECT_EQ(t, 1000 * MS);  // the give-up time after the first SYN, to the microsecond
    EXPECT_EQ(send_core_wake(c), INT64_MAX);  // nothing more to wake for
}

// Input from a slow pipe: a read that gives less than it was offered goes
// out at once, and while everything sent is acknowledged and the input is
// silent there is nothing to give up on; the give-up time counts again from
// the next bytes.
TEST_F(SendCore, SlowInputGoesOutAsItComesAndNeverGivesUp)
{
    cfg.giveup_us = 1000 * MS;
    send_core_start(c, &cfg, 0);
    int room = 0;
    unsigned char *to = send_core_room(c, &room);
    ASSERT_EQ(room, 100);
    std::memset(to, 'a', 30);
    send_core_input(c, 30, 0);
    EXPECT_EQ(out(), packets{"syn 1000"});
    ack(1000, 1 * MS);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1001 30"}));
    ack(1001, 2 * MS);
    ack(1002, 2 * MS);
    EXPECT_EQ(out(), packets{});
    at(5000 * MS);  // far past the give-up time, the input still silent
    EXPECT_EQ(c->phase, SEND_DATA);
    EXPECT_GT(send_core_wake(c), 1000000 * MS);
    to = send_core_room(c, &room);
    std::memset(to, 'b', 20);
    send_core_input(c, 20, 6000 * MS);
    EXPECT_EQ(out(), packets{"dat 1002 20"});
    EXPECT_EQ(send_core_wake(c) <= 6000 * MS + 1000 * MS, true);
    at(7000 * MS);  // now a segment is out and unanswered: the give-up counts
    EXPECT_EQ(c->phase, SEND_GAVE_UP);
}

TEST_F(SendCore, IgnoresWhatIsNoAnswer)
{
    start(1000);
    out();
    ack(1000, 1 * MS, 128, DREL_DAT);  // not an ACK
    ack(1000, 1 * MS, 128, DREL_SYN);
    unsigned char short_one[5] = {0, 0, 0, 2, 0};
    send_core_datagram(c, short_one, 5, 1 * MS);
    // An acknowledgement's header on a datagram longer than any packet.
    std::vector<unsigned char> long_one(DREL_MAX_PACKET + 1);
    drel_put32(long_one.data(), 0, DREL_ACK);
    drel_put32(long_one.data(), 4, 128);
    drel_put32(long_one.data(), 8, 1000);
    send_core_datagram(c, long_one.data(), DREL_MAX_PACKET + 1, 1 * MS);
    EXPECT_EQ(c->phase, SEND_OPENING);
    ack(1000, 1 * MS);
    out();
    ack(1009, 2 * MS);  // beyond every number sent
    EXPECT_EQ(c->base, 0u);
    EXPECT_EQ(out(), packets{});
}

// A link that duplicates answers repeats the acknowledged number more often
// than segments are out; counted as arrivals, the copies must never make
// the sender resend once everything is acknowledged.
TEST_F(SendCore, DuplicatedAnswersNeverOutnumberWhatIsOut)
{
    cfg.window = 8;
    start(700);
    out();
    ack(1000, 1 * MS);
    EXPECT_EQ(out().size(), 8u);  // 1000..1007: all of the file
    ack(1001, 2 * MS);
    for (int k = 0; k < 12; k++)
        ack(1001, 2 * MS);
    const std::uint64_t resent = c->count.retransmissions;
    EXPECT_GE(resent, 1u);  // repeats do show 1001 missing
    out();
    ack(1008, 3 * MS);
    EXPECT_EQ(c->phase, SEND_DRAIN);
    // 1001 went again last: FINs follow it at once, and no data.
    EXPECT_EQ(out(), packets(SEND_FLUSH, "fin 1008"));
    EXPECT_EQ(c->count.retransmissions, resent);
    at(c->timers[SEND_TIMER_QUIET]);
    EXPECT_EQ(out(), packets{"fin 1008"});
}

TEST_F(SendCore, EmptyFileIsSynEmptySegmentFin)
{
    start(0);
    EXPECT_EQ(out(), packets{"syn 1000"});
    ack(1000, 1 * MS);
    EXPECT_EQ(out(), packets{"dat 1000 0"});
    finish(1001, 1001, 2 * MS);
    EXPECT_EQ(c->count.data_segments, 0u);
}

// drel-check --case 11557678914593421053: olvek behind a relay that delays
// the data by 17.8 ms, jittered by 3.2, and a timer of 10 ms. The first
// SYN's answer came after the third SYN had left, 0.3 ms before it. Taken
// for the third SYN's round trip, that set the timer to 0.6 ms on a path of
// some 20: it ran out again and again before any answer could come, and
// every silent expiry spent a fresh number on a probe. With three SYNs out
// the answer times none of them: the timer stays the given one until a
// segment sent once is answered.
TEST_F(SendCore, AnswerToOneOfSeveralSynsMeasuresNothing)
{
    cfg.window = 16;
    cfg.rto_us = 10 * MS;
    start(3000);
    EXPECT_EQ(out(), packets{"syn 1000"});
    at(10 * MS);
    EXPECT_EQ(out(), packets{"syn 1001"});
    at(20 * MS);
    EXPECT_EQ(out(), packets{"syn 1002"});
    ack(1000, 20 * MS + 300);
    packets burst = out();
    ASSERT_EQ(burst.size(), 16u);  // the SYNs' three numbers, then 13 segments
    EXPECT_EQ(burst.front(), "dat 1000 0");
    EXPECT_EQ(burst.back(), "dat 1015 100");
    EXPECT_FALSE(c->rtt.measured);
    EXPECT_EQ(c->rtt.min_us, 20 * MS + 300);
    EXPECT_EQ(send_core_wake(c), 30 * MS + 300);
    // One expiry before the answers, where there were some thirty.
    at(30 * MS + 300);
    EXPECT_EQ(out(), (packets{"dat 1000 0", "dat 1016 0"}));
    EXPECT_EQ(send_core_wake(c), 40 * MS + 300);
    // The answers to the first copies come a round trip after them, one
    // for each. The one that covers 1000, sent twice, measures nothing
    // either; it may be to the copy, which left after 1001, or to the
    // original with 1001 behind it: 1001 waits for the next answer. That
    // one covers 1001, sent once, 20 ms before: the round trip.
    ack(1001, 40 * MS + 300);
    EXPECT_EQ(out(), packets{});
    ack(1002, 40 * MS + 350);
    EXPECT_TRUE(c->rtt.measured);
    EXPECT_EQ(c->rtt.srtt_us, 20 * MS + 50);
    EXPECT_EQ(c->count.timeouts, 1u);
    EXPECT_EQ(c->count.probes, 1u);
}

// brisko, 4 MB straight to it on a busy machine, in a run that took 6 s
// instead of 0.2: a stall of 13 ms (brisko descheduled) made the answers
// to the first window late, and its round trips inflated the smoothed one
// to some 6 ms and the timer to 35. Then brisko dropped in silence what
// lay beyond the windows it drew, 1005 and all after it. The timer resends
// 1005; its answer names 1006, which left before that copy; the timer
// sends 1006 too, and its answer names 1007. That was taken for lost only
// when the answer came half a smoothed round trip after the copy, 3 ms,
// where a copy alone comes back in 0.1: every hole waited for the timer,
// whose copies measured nothing, and new segments far above the hole were
// dropped in turn, one more hole each (2982 of 3953 segments went twice).
// Now, once a silence after an answer to the timer's copy has shown what
// was out lost, a quarter of the smallest round trip tells an answer to a
// copy: each hole goes at once, the copies' answers bring the timer down,
// and nothing new goes while the holes show no repeat.
TEST_F(SendCore, StallInflatedTimerDoesNotHoldBriskosHoles)
{
    cfg.window = 16;
    cfg.rto_us = 10 * MS;
    start(6400);
    EXPECT_EQ(out(), packets{"syn 1000"});
    ack(1000, 100);
    EXPECT_EQ(out().size(), 16u);  // 1000 (the SYN's number) .. 1015
    for (std::uint32_t k = 1001; k <= 1004; k++)
        ack(k, 13 * MS);
    EXPECT_EQ(out(), (packets{"dat 1016 100", "dat 1017 100", "dat 1018 100", "dat 1019 100"}));
    ack(1005, 13 * MS + 100);
    EXPECT_EQ(out(), packets{"dat 1020 100"});
    EXPECT_EQ(c->rtt.rto_us, 34710);
    EXPECT_EQ(c->rtt.min_us, 100);
    ASSERT_EQ(send_core_wake(c), 47810);
    at(47810);
    EXPECT_EQ(out(), packets{"dat 1005 100"});
    // The first answer after the timeout may be to the original of 1005:
    // 1006 waits for the next answer. None comes: the timer sends 1006.
    ack(1006, 47910);
    EXPECT_EQ(out(), packets{});
    ASSERT_EQ(send_core_wake(c), 47910 + 34710);
    at(47910 + 34710);
    EXPECT_EQ(out(), packets{"dat 1006 100"});
    std::int64_t t = 47910 + 34710;
    for (std::uint32_t k = 1007; k <= 1012; k++) {
        SCOPED_TRACE(k);
        t += 100;
        ack(k, t);
        EXPECT_EQ(out(), packets{"dat " + std::to_string(k) + " 100"});
    }
    EXPECT_EQ(c->rtt.srtt_us, 3302);  // from 6346, by the copies alone
    EXPECT_EQ(c->count.timeouts, 2u);
    EXPECT_EQ(c->count.retransmissions, 8u);
}

}  // namespace
