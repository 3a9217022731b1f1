// SPDX-License-Identifier: MIT
// Unit tests of the JSON reader behind --summarize: what it reads, and each
// kind of text it refuses, with the line it says.
#include "check.h"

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
    EXPECT_EQ(v.keys, (std::vector<std::string>{"a", "b", "c", "s"}));
    const check_json *a = check_json_member(v, "a");
    ASSERT_TRUE(a && a->kind == CHECK_JSON_ARRAY && a->items.size() == 6u);
    EXPECT_EQ(a->items[0].number, 1);
    EXPECT_EQ(a->items[1].number, -2500);
    EXPECT_EQ(a->items[2].number, 0);
    EXPECT_TRUE(a->items[3].kind == CHECK_JSON_BOOL && a->items[3].boolean);
    EXPECT_TRUE(a->items[4].kind == CHECK_JSON_BOOL && !a->items[4].boolean);
    EXPECT_EQ(a->items[5].kind, CHECK_JSON_NULL);
    EXPECT_EQ(check_json_member(v, "b")->kind, CHECK_JSON_OBJECT);
    EXPECT_EQ(check_json_member(v, "c")->items.size(), 0u);
    EXPECT_EQ(check_json_member(v, "s")->text, "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(check_json_member(v, "none"), nullptr);
    EXPECT_EQ(check_json_member(*a, "a"), nullptr);  // an array has no members
}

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
        EXPECT_EQ(check_json_parse(text, &v, &error), -1) << text;
        EXPECT_EQ(error, want) << text;
    }
    check_json v;
    std::string error;
    EXPECT_EQ(check_json_parse(std::string(64, '[') + std::string(64, ']'), &v, &error), 0) << error;
}

}  // namespace
