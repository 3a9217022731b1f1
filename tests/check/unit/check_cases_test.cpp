// SPDX-License-Identifier: MIT
// Tests of explored cases: what a seed draws, the ids that name a case
// again, the moves that shrink one and the scenarios made of them.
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

#include <set>
#include <string>

namespace {

bool has_word(const std::string &relay, const std::string &word)
{
    for (const std::string &w : check_split(relay))
        if (w == word)
            return true;
    return false;
}

// The same fields of two scenarios, as a run uses them.
void expect_same_run(const check_scenario &a, const check_scenario &b)
{
    EXPECT_EQ(a.tier, b.tier);
    EXPECT_EQ(a.receiver, b.receiver);
    EXPECT_EQ(a.percent, b.percent);
    EXPECT_EQ(a.relay, b.relay);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.limit_s, b.limit_s);
    EXPECT_EQ(a.start, b.start);
}

TEST(CheckCases, ASeedDrawsOneCaseOnEveryMachine)
{
    // The id a report printed runs the same case under any later build:
    // the draws are the project's own generator, not the C library's.
    std::uint64_t seed = check_case_seed(1, 3, false);
    EXPECT_EQ(seed, 4324814794853518928u);
    EXPECT_EQ(check_case_about(check_draw_case(seed)),
              "quelmo, 717 bytes, through drel-relay --data-loss 4.7 --ack-reorder 2.2 --ack-reorder-gap 4 "
              "--ack-hold-max 98");
    expect_same_run(check_case_scenario(check_draw_case(seed), "a"), check_case_scenario(check_draw_case(seed), "b"));
    EXPECT_NE(check_case_seed(1, 4, false), seed);
    EXPECT_NE(check_case_seed(2, 0, false), seed);
}

TEST(CheckCases, TheHardKindsComeWithAllOnly)
{
    // Over many cases: duplication, the targeted drops and answers lost
    // on the way to quelmo or brisko only where the seed says --all;
    // corruption never.
    std::set<std::string> hard_seen;
    for (bool all : {false, true}) {
        for (std::uint64_t i = 0; i < 3000; i++) {
            std::uint64_t seed = check_case_seed(7, i, all);
            ASSERT_EQ(seed & 1, all ? 1u : 0u);
            check_scenario sc = check_case_scenario(check_draw_case(seed), "c");
            EXPECT_EQ(sc.tier, all ? CHECK_HARD : CHECK_REQUIRED);
            EXPECT_EQ(sc.relay.find("corrupt"), std::string::npos) << sc.relay;
            bool answers_lost = sc.receiver != CHECK_OLVEK && (has_word(sc.relay, "--ack-loss") ||
                                                           has_word(sc.relay, "--ack-burst-enter") ||
                                                           has_word(sc.relay, "--ack-rate"));
            for (const char *w : {"--data-dup", "--ack-dup", "--drop-ack", "--drop-final-acks"})
                if (has_word(sc.relay, w)) {
                    EXPECT_TRUE(all) << sc.relay;
                    hard_seen.insert(w);
                }
            if (answers_lost) {
                EXPECT_TRUE(all) << check_receiver_name(sc.receiver) << " " << sc.relay;
                hard_seen.insert("answers lost");
            }
            EXPECT_LE(sc.size, 4u << 20);
            EXPECT_GT(sc.limit_s, 20);
            EXPECT_LE(sc.limit_s, 900);
            if (sc.receiver == CHECK_OLVEK) {
                EXPECT_GE(sc.percent, 0);
                EXPECT_LE(sc.percent, 95);
            } else {
                EXPECT_EQ(sc.percent, -1);
            }
        }
    }
    EXPECT_EQ(hard_seen.size(), 5u);
}

TEST(CheckCases, TheRelayTakesEveryDrawnImpairment)
{
    for (std::uint64_t i = 0; i < 40; i++) {
        check_scenario sc = check_case_scenario(check_draw_case(check_case_seed(3, i, i % 2 == 1)), "c");
        std::string why;
        if (!sc.relay.empty()) {
            EXPECT_EQ(check_relay_words(sc.relay, &why), 0) << sc.relay << ": " << why;
        }
    }
}

// A case with a knob of every kind the moves treat differently.
check_case every_knob()
{
    check_case c;
    c.seed = 42;
    c.receiver = CHECK_OLVEK;
    c.size = 3000;
    c.late = true;
    auto knob = [&](check_knob_kind kind, bool ack, double a, double b = 0, double cc = 0) {
        check_knob k;
        k.kind = kind;
        k.ack = ack;
        k.a = a;
        k.b = b;
        k.c = cc;
        c.knobs.push_back(k);
    };
    knob(CHECK_KNOB_WITHHOLD, true, 45);
    knob(CHECK_KNOB_LOSS, false, 30);
    knob(CHECK_KNOB_DELAY, true, 10, 4);
    knob(CHECK_KNOB_LINK, false, 500000, 8);
    knob(CHECK_KNOB_DROP_FINAL, true, 3);
    return c;
}

TEST(CheckCases, MovesShrinkOneThingAtATime)
{
    check_case c = every_knob();
    EXPECT_EQ(check_shrink_moves(c),
              (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "l", "f", "h0", "h1", "h2", "h4"}));
    check_scenario sc = check_case_scenario(c, "c");
    EXPECT_EQ(sc.percent, 45);
    EXPECT_EQ(sc.relay, "--data-loss 30 --ack-delay 10 --ack-jitter 4 --data-rate 500000 --data-queue 8 "
                        "--drop-final-acks 3");
    struct {
        const char *move;
        int percent;
        const char *relay;
        std::uint64_t size;
        int start;
    } steps[] = {
        {"h0", 22, "--data-loss 30 --ack-delay 10 --ack-jitter 4 --data-rate 500000 --data-queue 8 --drop-final-acks 3",
         3000, CHECK_LATE},
        {"h1", 22, "--data-loss 15 --ack-delay 10 --ack-jitter 4 --data-rate 500000 --data-queue 8 --drop-final-acks 3",
         3000, CHECK_LATE},
        {"h2", 22, "--data-loss 15 --ack-delay 5 --ack-jitter 2 --data-rate 500000 --data-queue 8 --drop-final-acks 3",
         3000, CHECK_LATE},
        {"h4", 22, "--data-loss 15 --ack-delay 5 --ack-jitter 2 --data-rate 500000 --data-queue 8 --drop-final-acks 1",
         3000, CHECK_LATE},
        {"d3", 22, "--data-loss 15 --ack-delay 5 --ack-jitter 2 --drop-final-acks 1", 3000, CHECK_LATE},
        {"f", 22, "--data-loss 15 --ack-delay 5 --ack-jitter 2 --drop-final-acks 1", 1500, CHECK_LATE},
        {"l", 22, "--data-loss 15 --ack-delay 5 --ack-jitter 2 --drop-final-acks 1", 1500, CHECK_DIRECT},
        {"d0", 0, "--data-loss 15 --ack-delay 5 --ack-jitter 2 --drop-final-acks 1", 1500, CHECK_DIRECT},
        {"d1", 0, "--ack-delay 5 --ack-jitter 2 --drop-final-acks 1", 1500, CHECK_DIRECT},
        {"d2", 0, "--drop-final-acks 1", 1500, CHECK_DIRECT},
        {"d4", 0, "", 1500, CHECK_DIRECT},  // nothing left to impair: no relay
    };
    for (const auto &s : steps) {
        ASSERT_EQ(check_apply_move(&c, s.move), 0) << s.move;
        sc = check_case_scenario(c, "c");
        EXPECT_EQ(sc.percent, s.percent) << s.move;
        EXPECT_EQ(sc.relay, s.relay) << s.move;
        EXPECT_EQ(sc.size, s.size) << s.move;
        EXPECT_EQ(sc.start, s.start) << s.move;
    }
    EXPECT_EQ(c.moves, "h0.h1.h2.h4.d3.f.l.d0.d1.d2.d4");
    EXPECT_EQ(check_shrink_moves(c), std::vector<std::string>{"f"});
    // What no longer applies is refused and leaves the case as it was.
    for (const char *m : {"d0", "h0", "l", "d9", "x", "d", "h-1", ""})
        EXPECT_EQ(check_apply_move(&c, m), -1) << m;
    EXPECT_EQ(c.moves, "h0.h1.h2.h4.d3.f.l.d0.d1.d2.d4");
}

TEST(CheckCases, TheLimitGrowsWithTheFileAndTheLosses)
{
    check_case c = every_knob();
    c.size = 1 << 20;
    double limit = check_case_limit(c);
    check_case big = c;
    big.size *= 100;
    EXPECT_GT(check_case_limit(big), limit);
    check_case kinder = c;
    check_apply_move(&kinder, "d1");
    EXPECT_LT(check_case_limit(kinder), limit);
}

TEST(CheckCases, AnIdNamesTheCaseWithItsVariantAndMoves)
{
    std::uint64_t seed = check_case_seed(5, 17, true);
    check_case c = check_draw_case(seed);
    c.variant = 3;
    for (const std::string &m : check_shrink_moves(c)) {
        if (m[0] == 'd')
            continue;  // the halving moves, the late start and the file
        ASSERT_EQ(check_apply_move(&c, m), 0) << m;
    }
    std::string id = check_case_id(c);
    EXPECT_EQ(id.rfind(std::to_string(seed) + "+3:", 0), 0u) << id;
    check_case again;
    std::string error;
    ASSERT_EQ(check_case_of(id, &again, &error), 0) << error;
    EXPECT_EQ(check_case_id(again), id);
    EXPECT_EQ(again.variant, 3u);
    expect_same_run(check_case_scenario(again, "a"), check_case_scenario(c, "b"));

    ASSERT_EQ(check_case_of(std::to_string(seed), &again, &error), 0) << error;
    EXPECT_EQ(again.variant, 0u);
    EXPECT_TRUE(again.moves.empty());
    for (const char *bad : {"", "x", "-1", "12+", "12+x", "12:", "12:zz", "12:d999", "18446744073709551616"})
        EXPECT_EQ(check_case_of(bad, &again, &error), -1) << bad;
}



// ==== the shrinking, on scripted runs ====================================================

// A case of a loss, a delay and a late start, made by hand.
check_case hand_case()
{
    check_case c;
    c.seed = 42;
    c.size = 4000;
    c.late = true;
    check_knob loss, delay;
    loss.kind = CHECK_KNOB_LOSS;
    loss.a = 20;
    delay.kind = CHECK_KNOB_DELAY;
    delay.a = 10;
    delay.b = 2;
    c.knobs = {loss, delay};
    return c;
}

bool has_loss(const check_case &c)
{
    return !c.knobs[0].dropped && c.knobs[0].a > 0;
}

TEST(CheckShrink, TriesEachMoveInOrderKeepsWhatFailsAndSkipsWhatPassed)
{
    // Fails while the loss is there and the file has 1000 bytes or more.
    std::vector<std::string> tried;
    check_shrink_runs r;
    r.any_fails = [&](const std::vector<check_case> &cs) {
        EXPECT_EQ(cs.size(), 3u);
        for (std::size_t k = 0; k < cs.size(); k++) {
            EXPECT_EQ(cs[k].moves, cs[0].moves);
            EXPECT_EQ(cs[k].variant, cs[0].variant + k) << "each run under a variant of its own";
        }
        tried.push_back(cs[0].moves);
        // The last of the three fails: its variant is the one kept.
        return has_loss(cs[0]) && cs[0].size >= 1000 ? 2 : -1;
    };
    int reruns = 0;
    r.fails_again = [&](const check_case &) { return ++reruns > 0; };
    r.stop = [] { return false; };
    check_shrinking sh = check_shrink(hand_case(), 3, r);
    // The loss dropped passes and is not tried again; the delay goes, the
    // late start, the file halved twice (500 bytes pass), then the loss
    // halved until it is too small to halve again (below 1 %).
    EXPECT_EQ(tried, (std::vector<std::string>{"d0", "d1", "d1.l", "d1.l.f", "d1.l.f.f", "d1.l.f.f.f",
                                               "d1.l.f.f.h0", "d1.l.f.f.h0.h0", "d1.l.f.f.h0.h0.h0",
                                               "d1.l.f.f.h0.h0.h0.h0", "d1.l.f.f.h0.h0.h0.h0.h0"}));
    ASSERT_EQ(sh.kept.size(), 10u);
    EXPECT_EQ(sh.kept.back().moves, "d1.l.f.f.h0.h0.h0.h0.h0");
    EXPECT_EQ(sh.kept.back().knobs[0].a, 0.625);
    EXPECT_EQ(sh.kept.back().variant, 18u) << "2 more for each of the nine kept";
    EXPECT_EQ(check_case_id(sh.kept.back()), "42+18:d1.l.f.f.h0.h0.h0.h0.h0");
    EXPECT_EQ(sh.candidates, 11);
    EXPECT_EQ(reruns, 1) << "the last kept fails again: no step back";
    EXPECT_EQ(sh.told, 9u);
    EXPECT_FALSE(sh.stopped);
}

TEST(CheckShrink, StepsBackWhileTheRerunsPassDownToTheCaseItself)
{
    check_shrink_runs r;
    r.any_fails = [](const std::vector<check_case> &cs) { return cs[0].size >= 1000 ? 0 : -1; };
    r.stop = [] { return false; };
    for (std::size_t fails_from : {std::size_t{2}, std::size_t{0}}) {
        // Only the kept cases of 4000 >> fails_from bytes or more fail again;
        // with 0, none does.
        std::vector<std::uint64_t> rerun;
        r.fails_again = [&](const check_case &c) {
            rerun.push_back(c.size);
            return c.size >= (4000u >> fails_from) && fails_from > 0;
        };
        check_shrinking sh = check_shrink(hand_case(), 1, r);
        // Kept: the delay, the loss and the late start dropped, then 2000 and 1000 bytes.
        ASSERT_EQ(sh.kept.size(), 6u);
        EXPECT_EQ(sh.kept.back().size, 1000u);
        if (fails_from == 2) {
            EXPECT_EQ(rerun, (std::vector<std::uint64_t>{1000}));
            EXPECT_EQ(sh.told, 5u);
        } else {
            // None fails again: back to the case it began with.
            EXPECT_EQ(rerun, (std::vector<std::uint64_t>{1000, 2000, 4000, 4000, 4000, 4000}));
            EXPECT_EQ(sh.told, 0u);
        }
    }
}

TEST(CheckShrink, EndsAtTheMostCandidatesOrWhenStopped)
{
    check_case c = hand_case();
    c.size = 1ULL << 62;
    c.knobs[0].a = 1e300;
    // Fails while the loss is there: the file halves 62 times, then the loss.
    int calls = 0;
    check_shrink_runs r;
    r.any_fails = [&](const std::vector<check_case> &cs) {
        calls++;
        return has_loss(cs[0]) ? 0 : -1;
    };
    r.fails_again = [](const check_case &) { return true; };
    r.stop = [] { return false; };
    check_shrinking sh = check_shrink(c, 2, r);
    EXPECT_EQ(calls, CHECK_MAX_CANDIDATES);
    EXPECT_EQ(sh.candidates, CHECK_MAX_CANDIDATES);
    EXPECT_FALSE(sh.stopped);

    // Interrupted after three candidates: no reruns, nothing told.
    calls = 0;
    bool reran = false;
    r.fails_again = [&](const check_case &) { return reran = true; };
    r.stop = [&] { return calls >= 3; };
    sh = check_shrink(c, 2, r);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(sh.stopped);
    EXPECT_FALSE(reran);
}

}  // namespace
