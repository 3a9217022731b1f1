// SPDX-License-Identifier: MIT
// drel-check: a reader of JSON (RFC 8259), for the results that --summarize
// gathers: the whole text into one tree of plain records, every mistake
// reported with its line, nesting and size bounded.
#include "check_json.h"

#include <cstdlib>
#include <cstring>

namespace {

// Depth counts enclosing containers from 0 at the top, so 64 nested empty arrays are read but any
// value inside the 64th is refused.
constexpr int CHECK_JSON_MAX_DEPTH = 64;

// One cursor and one error shared by every read function; text is held by reference, so the string
// given to check_json_parse must outlive the reader.
struct check_json_reader {
    const std::string &text;
    // Offset of the next unread byte; it reaches text.size() at the end and no reader moves it
    // past that.
    std::size_t at = 0;
    // Stays empty until the first failure; later failures leave it as it is.
    std::string error;
};

int check_json_fail(check_json_reader *rd, const std::string &what)
{
    if (rd->error.empty()) {
        std::size_t line = 1;
        for (std::size_t i = 0; i < rd->at && i < rd->text.size(); i++)
            line += rd->text[i] == '\n';
        rd->error = "line " + std::to_string(line) + ": " + what;
    }
    return -1;
}

void check_json_blanks(check_json_reader *rd)
{
    while (rd->at < rd->text.size()) {
        char c = rd->text[rd->at];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            break;
        rd->at++;
    }
}

// Matches word at the cursor and moves past it only on a match; near the end compare clamps its
// count, so a short remainder simply differs.
bool check_json_take(check_json_reader *rd, const char *word)
{
    std::size_t n = std::strlen(word);
    if (rd->text.compare(rd->at, n, word) != 0)
        return false;
    rd->at += n;
    return true;
}

// Encodes cp as UTF-8 in one to four bytes by its range; e.g. U+00E9 gives 0xC3 0xA9 (0xC0 | 0xE9
// >> 6, 0x80 | 0xE9 & 0x3F).
void check_json_utf8(std::string *out, unsigned cp)
{
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xc0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xe0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Four hex digits after "\u". -1 when they are not.
long check_json_hex4(check_json_reader *rd)
{
    // Fewer than four bytes left fails; the cursor moves only once all four are digits.
    if (rd->at + 4 > rd->text.size())
        return -1;
    long v = 0;
    for (int i = 0; i < 4; i++) {
        char c = rd->text[rd->at + static_cast<std::size_t>(i)];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    rd->at += 4;
    return v;
}

int check_json_read_string(check_json_reader *rd, std::string *out)
{
    rd->at++;  // the opening quote
    out->clear();
    while (rd->at < rd->text.size()) {
        // Read as unsigned so bytes from 0x80 up, already UTF-8, are copied as they are instead of
        // counting as control characters.
        unsigned char c = static_cast<unsigned char>(rd->text[rd->at++]);
        if (c == '"')
            return 0;
        if (c < 0x20)
            return check_json_fail(rd, "a control character inside a string");
        if (c != '\\') {
            *out += static_cast<char>(c);
            continue;
        }
        // A backslash as the last byte falls out of the loop to the unclosed-string error.
        if (rd->at >= rd->text.size())
            break;
        char e = rd->text[rd->at++];
        const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
        // strchr would match the terminator for a NUL escape byte and index past the table, hence
        // the guard.
        const char *k = e != '\0' ? std::strchr(from, e) : nullptr;
        if (k) {
            *out += to[k - from];
        } else if (e == 'u') {
            long cp = check_json_hex4(rd);
            if (cp < 0)
                return check_json_fail(rd, "\\u without four hexadecimal digits");
            if (cp >= 0xd800 && cp < 0xdc00) {
                long lo = check_json_take(rd, "\\u") ? check_json_hex4(rd) : -1;
                if (lo < 0xdc00 || lo >= 0xe000)
                    return check_json_fail(rd, "a lone surrogate in a \\u escape");
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else if (cp >= 0xdc00 && cp < 0xe000) {
                return check_json_fail(rd, "a lone surrogate in a \\u escape");
            }
            check_json_utf8(out, static_cast<unsigned>(cp));
        } else {
            return check_json_fail(rd, std::string("an unknown escape \\") + e);
        }
    }
    // Reached when the text ends inside the string.
    return check_json_fail(rd, "a string without its closing quote");
}

int check_json_read_number(check_json_reader *rd, double *out)
{
    // The grammar's own shape first: strtod takes more (hex, inf, nan).
    std::size_t start = rd->at, i = rd->at;
    const std::string &t = rd->text;
    auto digits = [&] {
        std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            i++;
        return i > from;
    };
    if (i < t.size() && t[i] == '-')
        i++;
    // A leading 0 is taken alone, so "01" reads 0 and leaves "1", which then fails as more after
    // the value or a missing ',' in a container; ".5", "1." and "+1" fail here.
    bool ok = i < t.size() && t[i] == '0' ? (i++, true) : digits();
    if (ok && i < t.size() && t[i] == '.') {
        i++;
        ok = digits();
    }
    if (ok && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            i++;
        ok = digits();
    }
    // Any unknown word also lands here, as the value reader tries a number last.
    if (!ok)
        return check_json_fail(rd, "not a value");
    *out = std::strtod(t.substr(start, i - start).c_str(), nullptr);
    rd->at = i;
    return 0;
}

// Sets v->kind before reading the contents, so on failure v is left partly filled.
int check_json_read_value(check_json_reader *rd, check_json *v, int depth)
{
    check_json_blanks(rd);
    if (depth >= CHECK_JSON_MAX_DEPTH)
        return check_json_fail(rd, "nested more than 64 deep");
    if (rd->at >= rd->text.size())
        return check_json_fail(rd, "the text ends where a value was due");
    char c = rd->text[rd->at];
    if (c == '{' || c == '[') {
        bool object = c == '{';
        v->kind = object ? CHECK_JSON_OBJECT : CHECK_JSON_ARRAY;
        rd->at++;
        check_json_blanks(rd);
        // An empty container closes right after its bracket; "[1,]" fails because after a comma a
        // value is always read.
        if (check_json_take(rd, object ? "}" : "]"))
            return 0;
        for (;;) {
            check_json_blanks(rd);
            if (object) {
                // keys[i] names items[i]: the key is pushed only after its colon and the item
                // right after, keeping the two in step; duplicate names are both kept.
                if (rd->at >= rd->text.size() || rd->text[rd->at] != '"')
                    return check_json_fail(rd, "a member's name in quotes was due");
                std::string key;
                if (check_json_read_string(rd, &key) != 0)
                    return -1;
                check_json_blanks(rd);
                if (!check_json_take(rd, ":"))
                    return check_json_fail(rd, "':' after a member's name was due");
                v->keys.push_back(key);
            }
            // The item is appended first and read in place, so a failed read leaves it in the
            // tree.
            v->items.emplace_back();
            if (check_json_read_value(rd, &v->items.back(), depth + 1) != 0)
                return -1;
            check_json_blanks(rd);
            if (check_json_take(rd, ","))
                continue;
            if (check_json_take(rd, object ? "}" : "]"))
                return 0;
            return check_json_fail(rd, object ? "',' or '}' was due" : "',' or ']' was due");
        }
    }
    if (c == '"') {
        v->kind = CHECK_JSON_STRING;
        return check_json_read_string(rd, &v->text);
    }
    if (check_json_take(rd, "true") || check_json_take(rd, "false")) {
        v->kind = CHECK_JSON_BOOL;
        // Either word matched; the first byte tells which.
        v->boolean = c == 't';
        return 0;
    }
    if (check_json_take(rd, "null")) {
        v->kind = CHECK_JSON_NULL;
        return 0;
    }
    v->kind = CHECK_JSON_NUMBER;
    return check_json_read_number(rd, &v->number);
}

}  // namespace

// Resets *out, reads one value and allows only blanks after it; *error is written only on failure.
int check_json_parse(const std::string &text, check_json *out, std::string *error)
{
    *out = check_json{};
    check_json_reader rd{text, 0, {}};
    if (check_json_read_value(&rd, out, 0) == 0) {
        check_json_blanks(&rd);
        if (rd.at == text.size())
            return 0;
        check_json_fail(&rd, "more after the value");
    }
    *error = rd.error;
    return -1;
}

// Linear scan; with duplicate names the first wins; anything not an object gives nullptr.
const check_json *check_json_member(const check_json &v, const char *key)
{
    if (v.kind != CHECK_JSON_OBJECT)
        return nullptr;
    for (std::size_t i = 0; i < v.keys.size(); i++)
        if (v.keys[i] == key)
            return &v.items[i];
    return nullptr;
}

// The kind must match too, so a string "3" under a number's name gives nullptr.
const check_json *check_member_of(const check_json &v, const char *key, check_json_kind kind)
{
    const check_json *m = check_json_member(v, key);
    return m && m->kind == kind ? m : nullptr;
}

double check_number_of(const check_json &v, const char *key, double otherwise)
{
    const check_json *m = check_member_of(v, key, CHECK_JSON_NUMBER);
    return m ? m->number : otherwise;
}

std::string check_text_of(const check_json &v, const char *key)
{
    const check_json *m = check_member_of(v, key, CHECK_JSON_STRING);
    // A missing member and an empty string both give "".
    return m ? m->text : "";
}

// A null pointer or a non-array gives no words; an element that is not a string adds its text
// field, which the reader fills only for strings.
std::vector<std::string> check_words_of(const check_json *v)
{
    std::vector<std::string> words;
    if (v && v->kind == CHECK_JSON_ARRAY)
        for (const check_json &w : v->items)
            words.push_back(w.text);
    return words;
}
