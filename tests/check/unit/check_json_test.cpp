// SPDX-License-Identifier: MIT
// Unit tests of the JSON reader behind --summarize: what it reads, and each
// kind of text it refuses, with the line it says.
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

#include <string>
#include <vector>

namespace {

TEST(CheckJson, ReadsEveryKindOfValue)
{
    check_json v;
    std::string error;
    ASSERT_EQ(check_json_parse(" {\"a\": [1, -2.5e3, 0, true, false, null],\n \"b\": {}, \"c\": [],"
                               " \"s\": \"q\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"} ",
                               &v, &error),
              0)
        << error;
    ASSERT_EQ(v.kind, CHECK_JSON_OBJECT);
    // keys holds the member names in the order the text gives them, so an object can be walked in
    // its written order and not only looked up by name.
    EXPECT_EQ(v.keys, (std::vector<std::string>{"a", "b", "c", "s"}));
    const check_json *a = check_json_member(v, "a");
    ASSERT_TRUE(a && a->kind == CHECK_JSON_ARRAY && a->items.size() == 6u);
    // Every numeric form lands in the one number field. For -2.5e3 the exponent is applied to the
    // mantissa, giving -2500.
    EXPECT_EQ(a->items[0].number, 1);
    EXPECT_EQ(a->items[1].number, -2500);
    EXPECT_EQ(a->items[2].number, 0);
    EXPECT_TRUE(a->items[3].kind == CHECK_JSON_BOOL && a->items[3].boolean);
    EXPECT_TRUE(a->items[4].kind == CHECK_JSON_BOOL && !a->items[4].boolean);
    EXPECT_EQ(a->items[5].kind, CHECK_JSON_NULL);
    // An empty object still parses as an object, and an empty array as an array with no items;
    // neither comes back as null.
    EXPECT_EQ(check_json_member(v, "b")->kind, CHECK_JSON_OBJECT);
    EXPECT_EQ(check_json_member(v, "c")->items.size(), 0u);
    EXPECT_EQ(check_json_member(v, "s")->text, "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    // check_json_member returns nullptr for a name the object lacks, so callers test the pointer
    // instead of expecting a failure code.
    EXPECT_EQ(check_json_member(v, "none"), nullptr);
    EXPECT_EQ(check_json_member(*a, "a"), nullptr);  // an array has no members
}

// Each malformed text must make check_json_parse return -1 and leave exactly the given message,
// prefixed with the line the reader had reached when it stopped.
TEST(CheckJson, RefusesWhatIsNoJsonAtItsLine)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "line 1: the text ends where a value was due"},
        {"{\"a\":1,}", "line 1: a member's name in quotes was due"},
        {"[1,\n2,\n]", "line 3: not a value"},
        {"[1 2]", "line 1: ',' or ']' was due"},
        {"{\"a\" 1}", "line 1: ':' after a member's name was due"},
        {"{\"a\":1 \"b\":2}", "line 1: ',' or '}' was due"},
        {"\"abc", "line 1: a string without its closing quote"},
        {"\"a\nb\"", "line 2: a control character inside a string"},
        {"\"\\x\"", "line 1: an unknown escape \\x"},
        {"\"\\u12\"", "line 1: \\u without four hexadecimal digits"},
        {"\"\\ud800\"", "line 1: a lone surrogate in a \\u escape"},
        {"\"\\udc00\"", "line 1: a lone surrogate in a \\u escape"},
        {"01", "line 1: more after the value"},
        {"1.", "line 1: not a value"},
        {"-", "line 1: not a value"},
        {"1e", "line 1: not a value"},
        {"0x10", "line 1: more after the value"},
        {"nan", "line 1: not a value"},
        {"tru", "line 1: not a value"},
        {"{} {}", "line 1: more after the value"},
        {std::string(65, '[') + std::string(65, ']'), "line 1: nested more than 64 deep"},
    };
    for (const auto &[text, want] : cases) {
        check_json v;
        std::string error;
        // The text is streamed into each failure so that a failing row names itself.
        EXPECT_EQ(check_json_parse(text, &v, &error), -1) << text;
        EXPECT_EQ(error, want) << text;
    }
    check_json v;
    std::string error;
    // Exactly 64 levels still parse, so the depth limit of 64 is inclusive.
    EXPECT_EQ(check_json_parse(std::string(64, '[') + std::string(64, ']'), &v, &error), 0) << error;
}

}  // namespace

namespace {

// A result with every field away from its default, as a run, a grading and
// a comparison with the reference leave it.
check_result every_field()
{
    check_result r;
    // The embedded quotes make the writer escape them and the reader undo the escaping.
    r.name = "relay-\"loss\"";
    r.tier = CHECK_HARD;
    r.pass = false;
    r.reasons = {{CHECK_RULE_OUTPUT, "output differs at byte 7"}, {CHECK_RULE_NO_FIN, "no fin accepted by the receiver"}};
    r.setup = CHECK_SETUP_OK;
    // One third has no short decimal form. The job codec must therefore carry every digit, while
    // the report rounds it to 0.333333.
    r.seconds = 1.0 / 3;
    r.limit_s = 37.5;
    // The report rounds this to 123456.8, as the report test checks; the job codec keeps it exact.
    r.goodput = 123456.789;
    r.datagrams = 1234;
    r.retransmissions = 56;
    r.unanswered = 7;
    r.acks_lost = 8;
    r.have_syn = true;
    // These sequence numbers lie above 2^31 but below 2^32. They would not survive a pass through
    // a signed 32-bit integer.
    r.syn_seq = 4294967000u;
    r.window_violations = 3;
    r.violation_seq = 4294967100u;
    r.violation_had_edge = true;
    r.violation_edge = 50;
    r.stuck = true;
    r.wanted = 4294967200u;
    r.clock = 1800000000;
    r.timebase = CHECK_VIRTUAL_TIME;
    r.cpu_s = 0.25;
    r.compared = true;
    r.ref_pass = false;
    r.ref_goodput = 99.5;
    r.ref_cpu_s = 0.125;
    r.ref_reasons = "exit status 1";
    r.points = 1.5;
    r.max_points = 3;
    r.group = "network";
    r.visibility = CHECK_AFTER_PUBLISHED;
    // The newline must be written as an escape and read back as a real newline.
    r.what = "a line\nand another";
    r.rerun = "drel-check --case 12:d0 -- s";
    // 4u << 20 is 4194304 bytes, that is 4 MiB.
    r.size = 4u << 20;
    r.case_id = "12:d0";
    r.block = "explored";
    return r;
}

// Compares every field except seconds, goodput and ref_goodput. The callers check those three by
// each codec's own rule, because the report rounds them.
void expect_same(const check_result &a, const check_result &b)
{
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.tier, b.tier);
    EXPECT_EQ(a.pass, b.pass);
    // ASSERT stops here when the counts differ, so the loop below never indexes past the shorter
    // list.
    ASSERT_EQ(a.reasons.size(), b.reasons.size());
    for (std::size_t k = 0; k < a.reasons.size(); k++) {
        EXPECT_EQ(a.reasons[k].rule, b.reasons[k].rule);
        EXPECT_EQ(a.reasons[k].text, b.reasons[k].text);
    }
    EXPECT_EQ(a.setup, b.setup);
    EXPECT_EQ(a.setup_error, b.setup_error);
    EXPECT_EQ(a.limit_s, b.limit_s);
    EXPECT_EQ(a.datagrams, b.datagrams);
    EXPECT_EQ(a.retransmissions, b.retransmissions);
    EXPECT_EQ(a.unanswered, b.unanswered);
    EXPECT_EQ(a.acks_lost, b.acks_lost);
    EXPECT_EQ(a.have_syn, b.have_syn);
    EXPECT_EQ(a.syn_seq, b.syn_seq);
    EXPECT_EQ(a.window_violations, b.window_violations);
    EXPECT_EQ(a.violation_seq, b.violation_seq);
    EXPECT_EQ(a.violation_had_edge, b.violation_had_edge);
    EXPECT_EQ(a.violation_edge, b.violation_edge);
    EXPECT_EQ(a.stuck, b.stuck);
    EXPECT_EQ(a.wanted, b.wanted);
    EXPECT_EQ(a.clock, b.clock);
    EXPECT_EQ(a.timebase, b.timebase);
    EXPECT_EQ(a.cpu_s, b.cpu_s);
    EXPECT_EQ(a.compared, b.compared);
    EXPECT_EQ(a.ref_pass, b.ref_pass);
    EXPECT_EQ(a.ref_cpu_s, b.ref_cpu_s);
    EXPECT_EQ(a.ref_reasons, b.ref_reasons);
    EXPECT_EQ(a.points, b.points);
    EXPECT_EQ(a.max_points, b.max_points);
    EXPECT_EQ(a.group, b.group);
    EXPECT_EQ(a.visibility, b.visibility);
    EXPECT_EQ(a.what, b.what);
    EXPECT_EQ(a.rerun, b.rerun);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.case_id, b.case_id);
    EXPECT_EQ(a.block, b.block);
}

// Writes r with codec c, parses the text and decodes it into a fresh result. EXPECT is used rather
// than ASSERT, so that after a failed step the defaults still come back and expect_same reports
// each field that differs.
check_result read_back(const check_result &r, check_codec c)
{
    check_json doc;
    std::string error;
    EXPECT_EQ(check_json_parse(check_result_json(r, c), &doc, &error), 0) << error;
    check_result back;
    EXPECT_EQ(check_result_of_json(doc, &back, c), 0);
    return back;
}

TEST(CheckResultCodec, TheJobsFileCarriesEveryFieldExactly)
{
    check_result r = every_field();
    check_result back = read_back(r, CHECK_CODEC_JOB);
    expect_same(r, back);
    // Figures exactly, where the report rounds them.
    EXPECT_EQ(back.seconds, r.seconds);
    EXPECT_EQ(back.goodput, r.goodput);
    EXPECT_EQ(back.ref_goodput, r.ref_goodput);
    // A set-up failure with its kind, the reasons it had.
    r.setup = CHECK_SETUP_SENDER;
    r.setup_error = "cannot run ./s: No such file or directory";
    expect_same(r, read_back(r, CHECK_CODEC_JOB));
}

TEST(CheckResultCodec, TheReportReadsBackAsWritten)
{
    check_result r = every_field();
    check_result back = read_back(r, CHECK_CODEC_REPORT);
    expect_same(r, back);
    // The report's rounding in numbers: 1/3 reads back as 0.333333, and 123456.789 reads back as
    // 123456.8.
    EXPECT_EQ(back.seconds, 0.333333);
    EXPECT_EQ(back.goodput, 123456.8);
    // The report says a set-up failure as its one reason, of its own rule.
    r.setup = CHECK_SETUP_FAILED;
    r.setup_error = "port 9000: Address in use";
    back = read_back(r, CHECK_CODEC_REPORT);
    EXPECT_EQ(back.setup, CHECK_SETUP_OK);
    ASSERT_EQ(back.reasons.size(), 1u);
    EXPECT_EQ(back.reasons[0].rule, CHECK_RULE_SETUP);
    EXPECT_EQ(back.reasons[0].text, "set-up error: port 9000: Address in use");
    // Written again, it is the same text.
    EXPECT_EQ(check_result_json(back, CHECK_CODEC_REPORT), check_result_json(r, CHECK_CODEC_REPORT));
}

// check_rule_of maps a reason's text back to its rule, and any text it does not recognize becomes
// CHECK_RULE_OTHER.
TEST(CheckResultCodec, EachReasonTextNamesItsRule)
{
    // Both exit rows begin with "exit status". "exit status signal 9" must still come out as
    // CHECK_RULE_EXIT_SIGNAL and not as CHECK_RULE_EXIT_STATUS.
    const std::pair<const char *, check_rule> rows[] = {
        {"stalled: nothing delivered or accepted within the 3 s limit", CHECK_RULE_STALLED},
        {"too slow: delivered 1 of 2 bytes; last progress 0.1 s before the limit", CHECK_RULE_TOO_SLOW},
        {"exit status signal 9", CHECK_RULE_EXIT_SIGNAL},
        {"exit status 1", CHECK_RULE_EXIT_STATUS},
        {"output differs: 0 of 3 bytes", CHECK_RULE_OUTPUT},
        {"rst sent", CHECK_RULE_RST},
        {"window exceeded: seq 3 above edge 2 (1 segments)", CHECK_RULE_WINDOW},
        {"no fin accepted by the receiver", CHECK_RULE_NO_FIN},
        {"exited before fin acknowledged", CHECK_RULE_EARLY_EXIT},
        {"set-up error: not run", CHECK_RULE_SETUP},
        {"2 of 5 cases failed: x-1, x-3", CHECK_RULE_CASES},
        {"something else", CHECK_RULE_OTHER},
    };
    for (const auto &[text, rule] : rows) {
        EXPECT_EQ(check_rule_of(text), rule) << text;
        // For CHECK_RULE_CASES and CHECK_RULE_OTHER the kind is the whole text. "2 of 5 cases
        // failed: x-1, x-3" is thus counted under its own words, and every other row under
        // check_rule_name.
        check_reason reason{rule, text};
        // --summarize counts a rule by its name, a block's by its text.
        EXPECT_EQ(check_rule_kind(reason), rule == CHECK_RULE_CASES || rule == CHECK_RULE_OTHER
                                               ? std::string(text)
                                               : std::string(check_rule_name(rule)));
    }
}

}  // namespace
