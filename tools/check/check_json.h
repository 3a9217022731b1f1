// SPDX-License-Identifier: MIT
// drel-check: a JSON reader, for the results read back.
#pragma once

#include <string>
#include <vector>

enum check_json_kind { CHECK_JSON_NULL, CHECK_JSON_BOOL, CHECK_JSON_NUMBER, CHECK_JSON_STRING, CHECK_JSON_ARRAY,
                       CHECK_JSON_OBJECT };

// A JSON value read back.
struct check_json {
    check_json_kind kind = CHECK_JSON_NULL;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<std::string> keys;   // an object's member names, in order
    std::vector<check_json> items;   // an array's items, or an object's values
};

// Reads text, which must hold one value and nothing else. 0, or -1 with
// *error set to "line N: what is wrong".
int check_json_parse(const std::string &text, check_json *out, std::string *error);
// An object's member of that name; nullptr when none (or v is no object).
const check_json *check_json_member(const check_json &v, const char *key);
// An object's member of that name and kind; nullptr when none.
const check_json *check_member_of(const check_json &v, const char *key, check_json_kind kind);
// An object's number of that name; otherwise when it has none.
double check_number_of(const check_json &v, const char *key, double otherwise);
// An object's string of that name; "" when it has none.
std::string check_text_of(const check_json &v, const char *key);
// The strings of an array; none for no array.
std::vector<std::string> check_words_of(const check_json *v);
