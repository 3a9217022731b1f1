// SPDX-License-Identifier: MIT
// Unit tests of scenario files: the built-in table read from its own text and
// written back to the same text, a round trip of every field, and each kind
// of mistake reported at its line.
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
#include <string>
#include <vector>

// The built-in table's text. The first test expects the plan writer to reproduce it byte for byte
// from check_builtin_plan().
extern const char check_builtin_text[];

namespace {

// Renders a plan through check_write_plan into an in-memory stream. buf and n are read only after
// fclose, because open_memstream updates them on flush or close. The buffer is then released with
// free.
std::string written(const check_plan &plan)
{
    char *buf = nullptr;
    std::size_t n = 0;
    std::FILE *f = open_memstream(&buf, &n);
    check_write_plan(f, plan);
    std::fclose(f);
    std::string s(buf, n);
    std::free(buf);
    return s;
}

// Compares one scenario field by field and tags each failure with the scenario's name, so that in
// a loop the failing scenario is named.
void expect_same(const check_scenario &a, const check_scenario &b)
{
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.tier, b.tier) << a.name;
    EXPECT_EQ(a.group, b.group) << a.name;
    EXPECT_EQ(a.points, b.points) << a.name;
    EXPECT_EQ(a.receiver, b.receiver) << a.name;
    EXPECT_EQ(a.percent, b.percent) << a.name;
    EXPECT_EQ(a.relay, b.relay) << a.name;
    EXPECT_EQ(a.size, b.size) << a.name;
    EXPECT_EQ(a.limit_s, b.limit_s) << a.name;
    EXPECT_EQ(a.start, b.start) << a.name;
    EXPECT_EQ(a.seed, b.seed) << a.name;
    EXPECT_EQ(a.visibility, b.visibility) << a.name;
    EXPECT_EQ(a.what, b.what) << a.name;
}

// The plan text reads as, or the mistakes it is refused for.
check_plan read_ok(const std::string &text)
{
    check_plan plan;
    std::vector<std::string> errors;
    EXPECT_EQ(check_read_plan(text, "course.toml", true, &plan, &errors), 0) << text;
    for (const std::string &e : errors)
        ADD_FAILURE() << e;
    return plan;
}

// Expects the read to fail with -1 and hands back every message, for the caller to search.
std::vector<std::string> mistakes(const std::string &text)
{
    check_plan plan;
    std::vector<std::string> errors;
    EXPECT_EQ(check_read_plan(text, "course.toml", true, &plan, &errors), -1) << text;
    return errors;
}

// The writer's text must equal the built-in text exactly, so the table and its text cannot drift
// apart. The indices below pin particular rows of the 21.
TEST(CheckPlan, TheBuiltInTableIsWhatTheWriterWritesOfIt)
{
    const check_plan &plan = check_builtin_plan();
    EXPECT_EQ(written(plan), std::string(check_builtin_text));
    ASSERT_EQ(plan.scenarios.size(), 21u);
    const check_scenario &olvek = plan.scenarios[8];
    EXPECT_EQ(olvek.name, "olvek-90");
    EXPECT_EQ(olvek.receiver, CHECK_OLVEK);
    EXPECT_EQ(olvek.percent, 90);
    // 64u * 1024 is 65536 bytes.
    EXPECT_EQ(olvek.size, 64u * 1024);
    EXPECT_EQ(plan.scenarios[9].start, CHECK_LATE);
    EXPECT_EQ(plan.scenarios[14].name, "relay-dup");
    EXPECT_EQ(plan.scenarios[14].seed, 21);
    EXPECT_EQ(plan.scenarios[14].tier, CHECK_HARD);
    // Every relay of the table is one drel-relay takes.
    for (const check_scenario &sc : plan.scenarios) {
        std::string why;
        if (!sc.relay.empty()) {
            EXPECT_EQ(check_relay_words(sc.relay, &why), 0) << sc.name << ": " << why;
        }
    }
}

// Scenarios and explore blocks with values at the ends of their ranges must be written, read back
// equal, and then written again to the same text.
TEST(CheckPlan, EveryFieldSurvivesTheRoundTrip)
{
    check_plan plan;
    plan.visibility = CHECK_AFTER_PUBLISHED;
    plan.timebase = CHECK_VIRTUAL_TIME;
    check_scenario a;
    a.name = "A_1.x-y";
    a.tier = CHECK_HARD;
    // A quote, a backslash, a tab, a newline and multi-byte UTF-8 all have to pass through the
    // writer's escaping and the reader's unescaping.
    a.group = "loss \"and\" \\ more\ttabs\nnew line, \xc3\xa9t\xc3\xa9";
    a.points = 2.5;
    a.receiver = CHECK_OLVEK;
    // 0 is the lowest percentage olvek accepts; the range is 0 to 99.
    a.percent = 0;
    a.relay = "--data-loss 12.5 --ack-delay 3";
    a.size = 1025;
    // 0.1 s here and 3600 s in b are the two ends of the accepted time_limit range.
    a.limit_s = 0.1;
    a.start = CHECK_LATE;
    // 1000000 is the highest scenario seed the reader accepts.
    a.seed = 1000000;
    a.visibility = CHECK_HIDDEN;
    a.what = "";
    check_scenario b;
    b.name = "b";
    // Zero points is the lowest allowed value, and b leaves percent, relay, start and seed at
    // their defaults.
    b.points = 0;
    b.receiver = CHECK_BRISKO;
    b.size = 3 * 1024 * 1024;
    b.limit_s = 3600;
    b.visibility = CHECK_AFTER_DUE_DATE;
    b.what = "plain";
    check_scenario c = b;
    c.name = "c";
    // A third of a point must be written with enough digits for EXPECT_EQ on the read-back double
    // to hold.
    c.points = 1.0 / 3;
    c.receiver = CHECK_QUELMO;
    c.size = 1024;
    c.limit_s = 12.75;
    c.visibility = CHECK_VISIBLE;
    plan.scenarios = {a, b, c};
    check_explore_block x;
    x.name = "explored";
    x.group = "drawn";
    x.points = 7.5;
    // 10000 cases is the top of the range, and INT64_MAX, 9223372036854775807, is the top of an
    // explore block's seed range.
    x.cases = 10000;
    x.seed = INT64_MAX;
    x.visibility = CHECK_AFTER_DUE_DATE;
    x.what = "a \"few\" cases";
    check_explore_block y;
    y.name = "y";
    y.tier = CHECK_HARD;
    y.points = 0;
    // One case and seed 0 are the bottom of their ranges; all_or_nothing set is the non-default
    // scoring.
    y.cases = 1;
    y.seed = 0;
    y.all_or_nothing = true;
    y.timebase = CHECK_REAL_TIME;  // against the file's virtual
    check_explore_block z = y;
    z.name = "z";
    // z's clock equals the file's. Whatever the writer does with a clock that matches the file, y
    // must come back real and z virtual.
    z.timebase = CHECK_VIRTUAL_TIME;
    plan.blocks = {x, y, z};

    std::string text = written(plan);
    check_plan back = read_ok(text);
    EXPECT_EQ(back.visibility, CHECK_AFTER_PUBLISHED);
    EXPECT_EQ(back.timebase, CHECK_VIRTUAL_TIME);
    ASSERT_EQ(back.scenarios.size(), 3u);
    for (std::size_t i = 0; i < 3; i++)
        expect_same(back.scenarios[i], plan.scenarios[i]);
    ASSERT_EQ(back.blocks.size(), 3u);
    for (std::size_t i = 0; i < 3; i++) {
        const check_explore_block &got = back.blocks[i], &want = plan.blocks[i];
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.tier, want.tier);
        EXPECT_EQ(got.group, want.group);
        EXPECT_EQ(got.points, want.points);
        EXPECT_EQ(got.cases, want.cases);
        EXPECT_EQ(got.seed, want.seed);
        EXPECT_EQ(got.all_or_nothing, want.all_or_nothing);
        EXPECT_EQ(got.timebase, want.timebase);
        EXPECT_EQ(got.visibility, want.visibility);
        EXPECT_EQ(got.what, want.what);
    }
    // Writing what was read gives the same text again, so read then write is the identity on the
    // writer's own output.
    EXPECT_EQ(written(back), text);
}

TEST(CheckPlan, WhatAFileLeavesOutTakesItsDefault)
{
    // The sizes come in four forms: a bare integer, "7 KiB", "9 B", and a number written as a
    // string, "12".
    check_plan plan =
        read_ok("[[scenario]]\nname = \"a\"\nreceiver = \"quelmo\"\nsize = 10\ntime_limit = 5\n"
                "[[scenario]]\nname = \"b\"\nreceiver = \"olvek 30\"\nsize = \"7 KiB\"\ntime_limit = 2.5\n"
                "[[scenario]]\nname = \"c\"\nreceiver = \"brisko\"\nsize = \"9 B\"\ntime_limit = 1\n"
                "[[scenario]]\nname = \"d\"\nreceiver = \"brisko\"\nsize = \"12\"\ntime_limit = 1\n");
    ASSERT_EQ(plan.scenarios.size(), 4u);
    EXPECT_EQ(plan.visibility, CHECK_VISIBLE);
    const check_scenario &a = plan.scenarios[0];
    EXPECT_EQ(a.tier, CHECK_REQUIRED);
    EXPECT_EQ(a.points, 1);
    // percent -1 stands for no withheld percentage; only an "olvek N" receiver sets it.
    EXPECT_EQ(a.percent, -1);
    EXPECT_EQ(a.relay, "");
    EXPECT_EQ(a.group, "");
    EXPECT_EQ(a.start, CHECK_DIRECT);
    EXPECT_EQ(a.visibility, CHECK_VISIBLE);
    EXPECT_EQ(a.what, "");
    // The seed is the position, from 0.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(plan.scenarios[static_cast<std::size_t>(i)].seed, i);
    EXPECT_EQ(plan.scenarios[1].percent, 30);
    // "7 KiB" is read as 7 * 1024 = 7168 bytes.
    EXPECT_EQ(plan.scenarios[1].size, 7u * 1024);
    EXPECT_EQ(plan.scenarios[1].limit_s, 2.5);
    EXPECT_EQ(plan.scenarios[2].size, 9u);
    EXPECT_EQ(plan.scenarios[3].size, 12u);

    // An explore block alone is a table too.
    plan = read_ok("[[explore]]\nname = \"x\"\ncases = 20\n");
    ASSERT_EQ(plan.blocks.size(), 1u);
    const check_explore_block &x = plan.blocks[0];
    EXPECT_EQ(x.tier, CHECK_REQUIRED);
    EXPECT_EQ(x.points, 1);
    EXPECT_EQ(x.cases, 20u);
    EXPECT_EQ(x.seed, 1u);
    EXPECT_FALSE(x.all_or_nothing);
    EXPECT_EQ(x.visibility, CHECK_VISIBLE);
    EXPECT_EQ(x.timebase, CHECK_REAL_TIME);
    // With no clock key anywhere, both the file and the block take real time.
    EXPECT_EQ(plan.timebase, CHECK_REAL_TIME);

    // A block without a clock takes the file's.
    plan = read_ok("clock = \"virtual\"\n[[explore]]\nname = \"x\"\ncases = 20\n"
                   "[[explore]]\nname = \"y\"\ncases = 2\nclock = \"real\"\n");
    EXPECT_EQ(plan.timebase, CHECK_VIRTUAL_TIME);
    ASSERT_EQ(plan.blocks.size(), 2u);
    EXPECT_EQ(plan.blocks[0].timebase, CHECK_VIRTUAL_TIME);
    EXPECT_EQ(plan.blocks[1].timebase, CHECK_REAL_TIME);
}

// Every kind of mistake must produce a message that starts with the file name and the line of the
// key at fault.
TEST(CheckPlan, EachMistakeIsReportedAtItsLine)
{
    struct mistake_case {
        std::string text;
        std::string want;  // one of the messages is this, or starts with it
    };
    const std::string head = "[[scenario]]\nname = \"a\"\nreceiver = \"quelmo\"\n";  // lines 1 to 3
    const std::string rest = "size = 10\ntime_limit = 5\n";                         // lines 4 and 5
    const std::vector<mistake_case> cases = {
        // toml++'s own words, after the place.
        {"[[scenario]\n", "course.toml:1: Error while parsing "},
        {head + rest + "name = \"b\"\n", "course.toml:6: Error while parsing "},
        {"", "course.toml:1: no [[scenario]] and no [[explore]] in the file"},
        {"visibility = \"secret\"\n" + head + rest,
         "course.toml:1: visibility: \"secret\" is none of \"visible\", \"hidden\", \"after_due_date\" or "
         "\"after_published\""},
        {"colour = 3\n" + head + rest,
         "course.toml:1: unknown key 'colour' (the file holds [[scenario]] and [[explore]] tables, a visibility and a clock)"},
        {"scenario = 3\n", "course.toml:1: scenario: each one a [[scenario]] table"},
        {head + rest + "colour = 3\n",
         "course.toml:6: unknown key 'colour' in a scenario (its keys: name, tier, group, points, receiver, "
         "relay, size, time_limit, start, seed, visibility, description)"},
        {"[[scenario]]\nname = \"a b\"\nreceiver = \"quelmo\"\n" + rest,
         "course.toml:2: name: \"a b\": 1 to 64 letters, digits, '.', '_' and '-', not starting with '.' or '-' "
         "(it names the scenario's folder)"},
        {"[[scenario]]\nname = \"-a\"\nreceiver = \"quelmo\"\n" + rest,
         "course.toml:2: name: \"-a\": 1 to 64 letters, digits, '.', '_' and '-', not starting with '.' or '-' "
         "(it names the scenario's folder)"},
        {"[[scenario]]\nname = 3\nreceiver = \"quelmo\"\n" + rest,
         "course.toml:2: name: a string in quotes, not an integer"},
        {head + rest + head + rest,
         "course.toml:6: 'a' a second time (each scenario and block needs a name of its own)"},
        {"[[scenario]]\nname = \"a\"\n", "course.toml:1: scenario 'a': no receiver given"},
        {"[[scenario]]\nname = \"a\"\n", "course.toml:1: scenario 'a': no size given"},
        {"[[scenario]]\nname = \"a\"\n", "course.toml:1: scenario 'a': no time_limit given"},
        {"[[scenario]]\nreceiver = \"quelmo\"\n" + rest, "course.toml:1: a scenario: no name given"},
        {head + rest + "tier = \"easy\"\n", "course.toml:6: tier: \"easy\" is none of \"required\" or \"hard\""},
        {head + rest + "points = -1\n", "course.toml:6: points: -1 is out of range (0 to 1e+06)"},
        {head + rest + "points = \"ten\"\n", "course.toml:6: points: a number, not a string"},
        {"[[scenario]]\nname = \"a\"\nreceiver = \"olvek\"\n" + rest,
         "course.toml:3: receiver: olvek needs the percentage it withholds: \"olvek 30\""},
        {"[[scenario]]\nname = \"a\"\nreceiver = \"olvek 100\"\n" + rest,
         "course.toml:3: receiver: olvek's percentage of acknowledgements withheld is a whole number from 0 to "
         "99 (at 100 it answers nothing), not \"100\""},
        {"[[scenario]]\nname = \"a\"\nreceiver = \"quelmo 30\"\n" + rest,
         "course.toml:3: receiver: \"quelmo 30\" is none of \"quelmo\", \"brisko\" or \"olvek PERCENT\""},
        {head + "size = \"3 GB\"\ntime_limit = 5\n",
         "course.toml:4: size: bytes from 0 to 1 GiB, as a number or a string such as \"512 KiB\" or \"10 MiB\", "
         "not \"3 GB\""},
        {head + "size = -1\ntime_limit = 5\n",
         "course.toml:4: size: bytes from 0 to 1 GiB, as a number or a string such as \"512 KiB\" or \"10 MiB\", "
         "not -1"},
        {head + "size = \"1025 MiB\"\ntime_limit = 5\n",
         "course.toml:4: size: bytes from 0 to 1 GiB, as a number or a string such as \"512 KiB\" or \"10 MiB\", "
         "not \"1025 MiB\""},
        {head + "size = 10\ntime_limit = 0\n", "course.toml:5: time_limit: 0 is out of range (0.1 to 3600 seconds)"},
        {head + rest + "start = \"early\"\n", "course.toml:6: start: \"early\" is none of \"direct\" or \"late\""},
        {head + rest + "seed = 2.5\n", "course.toml:6: seed: a whole number from 0 to 1000000, not a decimal number"},
        {head + rest + "visibility = true\n", "course.toml:6: visibility: a string in quotes, not a boolean"},
        {head + rest + "description = [1]\n", "course.toml:6: description: a string in quotes, not an array"},
        // The relay's impairments, as drel-relay's own parser takes them.
        {head + rest + "relay = \"--data-loss 200\"\n",
         "course.toml:6: relay: \"--data-loss 200\": --data-loss: '200' is not a percentage from 0 to 100"},
        {head + rest + "relay = \"--data-loss 10 5\"\n",
         "course.toml:6: relay: \"--data-loss 10 5\": '5' is neither an option nor the value of one"},
        {head + rest + "relay = \"--no-such 1\"\n",
         "course.toml:6: relay: \"--no-such 1\": unknown option '--no-such'"},
        {head + rest + "relay = \"--seed 3\"\n",
         "course.toml:6: relay: \"--seed 3\": the relay's seed is drel-check's to give (--seed, and each "
         "scenario's seed)"},
        {head + rest + "relay = \"-q\"\n", "course.toml:6: relay: \"-q\": -q would leave no relay trace to judge from"},
        {head + rest + "relay = \"--help\"\n",
         "course.toml:6: relay: \"--help\": not an impairment: it asks drel-relay for its help or version"},
        {head + rest + "relay = \" \"\n",
         "course.toml:6: relay: no impairment given (leave the key out for no relay)"},
        // Explore blocks.
        {"[[explore]]\nname = \"x\"\n", "course.toml:1: explore block 'x': no cases given"},
        {"[[explore]]\ncases = 3\n", "course.toml:1: an explore block: no name given"},
        {"[[explore]]\nname = \"x\"\ncases = 0\n", "course.toml:3: cases: a whole number from 1 to 10000, not 0"},
        {"[[explore]]\nname = \"x\"\ncases = 10001\n",
         "course.toml:3: cases: a whole number from 1 to 10000, not 10001"},
        {"[[explore]]\nname = \"x\"\ncases = 2.5\n",
         "course.toml:3: cases: a whole number from 1 to 10000, not a decimal number"},
        {"[[explore]]\nname = \"x\"\ncases = 3\nseed = -1\n",
         "course.toml:4: seed: a whole number from 0 to 9223372036854775807, not -1"},
        {"[[explore]]\nname = \"x\"\ncases = 3\nscoring = \"most\"\n",
         "course.toml:4: scoring: \"most\" is none of \"fraction\" or \"all\""},
        {"[[explore]]\nname = \"x\"\ncases = 3\nsize = 3\n",
         "course.toml:4: unknown key 'size' in an explore block (its keys: name, tier, group, points, cases, seed, "
         "scoring, clock, visibility, description)"},
        {"[[explore]]\nname = \"x\"\ncases = 3\nclock = \"fast\"\n",
         "course.toml:4: clock: \"fast\" is none of \"real\" or \"virtual\""},
        {"clock = 1\n[[explore]]\nname = \"x\"\ncases = 3\n", "course.toml:1: clock: a string in quotes, not an integer"},
        {"[[explore]]\nname = \"x\"\ncases = 3\npoints = -2\n", "course.toml:4: points: -2 is out of range"},
        {head + rest + "[[explore]]\nname = \"a\"\ncases = 3\n",
         "course.toml:6: 'a' a second time (each scenario and block needs a name of its own)"},
        {"[[scenario]]\nname = \"x-2\"\nreceiver = \"quelmo\"\n" + rest + "[[explore]]\nname = \"x\"\ncases = 3\n",
         "course.toml:1: 'x-2' is the name of a case of explore block 'x'"},
        {"explore = 1\n", "course.toml:1: explore: each one a [[explore]] table"},
    };
    // A row passes when any message starts with want. rfind(want, 0) == 0 is a prefix test, so a
    // message may add more words after the wanted part.
    for (const mistake_case &c : cases) {
        std::vector<std::string> got = mistakes(c.text);
        bool found = false;
        for (const std::string &e : got)
            found = found || e.rfind(c.want, 0) == 0;
        // On failure every message that did arise is listed, one to a line.
        std::string all;
        for (const std::string &e : got)
            all += "\n  " + e;
        EXPECT_TRUE(found) << "want: " << c.want << "\ngot:" << all;
    }
}

TEST(CheckPlan, MistakesComeInTheFilesOrderAndAreBounded)
{
    // A table's keys come sorted by name; the messages, by line.
    std::vector<std::string> got =
        mistakes("[[scenario]]\nname = \"a\"\ntier = \"x\"\nreceiver = \"y\"\nsize = \"z\"\ntime_limit = 5\n"
                 "seed = -1\npoints = \"p\"\n");
    ASSERT_EQ(got.size(), 5u);
    const char *lines[] = {":3:", ":4:", ":5:", ":7:", ":8:"};
    for (std::size_t i = 0; i < got.size(); i++)
        EXPECT_NE(got[i].find(lines[i]), std::string::npos) << got[i];

    // Each of the 80 scenarios lacks receiver, size and time_limit, which makes 240 mistakes. The
    // reader keeps the first 50 and adds one line for the other 240 - 50 = 190.
    std::string many;
    for (int i = 0; i < 80; i++)
        many += "[[scenario]]\nname = \"n" + std::to_string(i) + "\"\n";
    got = mistakes(many);
    // 51 is the 50 messages kept plus the closing count line.
    ASSERT_EQ(got.size(), 51u);
    EXPECT_EQ(got.back(), "course.toml: and 190 more mistakes");
}

}  // namespace
