// SPDX-License-Identifier: MIT
// Reading a trace: exact parsing of the trace and consume lines, and the
// unwrapping of sequence numbers across 4294967295 -> 0.
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// ---- parsing one line ----------------------------------------------------------

namespace {

constexpr std::array<const char *, TRACE_TYPES> trace_names = {"???", "dat", "ack",
                                                               "syn", "fin", "rst"};

// A cursor over one line; every reader advances it only on success.
struct trace_cursor {
    const char *p;
    const char *end;
};

bool trace_take(trace_cursor *c, const char *word)
{
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(c->end - c->p) < n || std::memcmp(c->p, word, n) != 0)
        return false;
    c->p += n;
    return true;
}

bool trace_is_digit(char ch)
{
    return ch >= '0' && ch <= '9';
}

// Decimal digits as printf writes them: "0", or no leading zero. At most
// max_digits of them, so that the value cannot overflow.
bool trace_take_digits(trace_cursor *c, int max_digits, std::uint64_t *value)
{
    const char *q = c->p;
    std::uint64_t v = 0;
    int n = 0;
    while (q < c->end && trace_is_digit(*q)) {
        if (++n > max_digits)
            return false;
        v = v * 10 + static_cast<std::uint64_t>(*q - '0');
        ++q;
    }
    if (n == 0 || (n > 1 && *c->p == '0'))
        return false;
    c->p = q;
    *value = v;
    return true;
}

// %u of a 32-bit value.
bool trace_take_u32(trace_cursor *c, std::uint32_t *value)
{
    std::uint64_t v = 0;
    if (!trace_take_digits(c, 10, &v) || v > 0xffffffffULL)
        return false;
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// %d of a 32-bit int: printf never writes "-0".
bool trace_take_i32(trace_cursor *c, std::int32_t *value)
{
    trace_cursor t = *c;
    bool negative = trace_take(&t, "-");
    std::uint64_t v = 0;
    if (!trace_take_digits(&t, 10, &v))
        return false;
    if (negative ? (v == 0 || v > 2147483648ULL) : v > 2147483647ULL)
        return false;
    *value = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(v)
                                                : static_cast<std::int64_t>(v));
    *c = t;
    return true;
}

// "% 3.04f": a blank or a minus sign, the whole seconds, a point and exactly
// four decimals. Kept as ticks of 1/10000 s.
bool trace_take_time(trace_cursor *c, std::int64_t *ticks)
{
    trace_cursor t = *c;
    bool negative;
    if (trace_take(&t, " "))
        negative = false;
    else if (trace_take(&t, "-"))
        negative = true;
    else
        return false;
    std::uint64_t whole = 0;
    if (!trace_take_digits(&t, 14, &whole) || !trace_take(&t, "."))
        return false;
    if (t.end - t.p < 4)
        return false;
    std::int64_t frac = 0;
    for (int i = 0; i < 4; ++i) {
        if (!trace_is_digit(t.p[i]))
            return false;
        frac = frac * 10 + (t.p[i] - '0');
    }
    t.p += 4;
    std::int64_t v = static_cast<std::int64_t>(whole) * TRACE_TICKS_PER_S + frac;
    *ticks = negative ? -v : v;
    *c = t;
    return true;
}

}  // namespace

const char *trace_type_name(int type)
{
    if (type < 0 || type >= TRACE_TYPES)
        return trace_names[TRACE_OTHER];
    return trace_names[static_cast<std::size_t>(type)];
}

// Fills *out and says which kind of line text[0..n) is; a line that is not
// exactly one of the two formats, trailing blank included, is unknown.
int trace_parse_line(const char *text, std::size_t n, trace_record *out)
{
    trace_cursor c{text, text + n};
    trace_record r;
    if (trace_take(&c, "consume: ")) {
        if (!trace_take_i32(&c, &r.len) || !trace_take(&c, " bytes") || c.p != c.end)
            return TRACE_LINE_UNKNOWN;
        r.dir = TRACE_CONSUME;
        *out = r;
        return TRACE_LINE_CONSUME;
    }
    if (!trace_take_time(&c, &r.ticks) || !trace_take(&c, " "))
        return TRACE_LINE_UNKNOWN;
    if (c.p == c.end || (*c.p != 's' && *c.p != 'r' && *c.p != 'l'))
        return TRACE_LINE_UNKNOWN;
    r.dir = *c.p++;
    if (!trace_take(&c, " "))
        return TRACE_LINE_UNKNOWN;
    int type = -1;
    for (int t = 0; t < TRACE_TYPES; ++t) {
        if (trace_take(&c, trace_names[static_cast<std::size_t>(t)])) {
            type = t;
            break;
        }
    }
    if (type < 0)
        return TRACE_LINE_UNKNOWN;
    r.type = static_cast<std::uint8_t>(type);
    if (!trace_take(&c, " seq ") || !trace_take_u32(&c, &r.seq) || !trace_take(&c, " win ") ||
        !trace_take_u32(&c, &r.win) || !trace_take(&c, " len ") || !trace_take_i32(&c, &r.len) ||
        c.p != c.end)
        return TRACE_LINE_UNKNOWN;
    *out = r;
    return TRACE_LINE_PACKET;
}

// ---- sequence numbers across the wrap ---------------------------------------------

// The unwrapped value of seq nearest to ref: ref plus the signed 32-bit
// difference, the order that the protocol itself uses.
std::int64_t trace_unwrap(std::int64_t ref, std::uint32_t seq)
{
    auto diff = static_cast<std::int32_t>(seq - static_cast<std::uint32_t>(ref));
    return ref + diff;
}

// Whether a record's seq can anchor the unwrapping: an RST carries 0, a
// short datagram's header is stale and "???" is anyone's guess.
static bool trace_anchors(const trace_record &r)
{
    if (r.type == TRACE_OTHER || r.type == TRACE_RST)
        return false;
    return r.dir != 'r' || r.len >= TRACE_HEADER;
}

// ---- reading a whole trace -----------------------------------------------------------

static std::string trace_shorten(const char *text, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n && out.size() < 60; ++i) {
        auto ch = static_cast<unsigned char>(text[i]);
        if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += esc;
        }
    }
    if (out.size() >= 60)
        out += "...";
    return out;
}

void trace_add_line(trace_log *log, const char *text, std::size_t n)
{
    ++log->lines;
    trace_record r;
    int kind = trace_parse_line(text, n, &r);
    if (kind == TRACE_LINE_UNKNOWN) {
        if (log->unknown++ == 0) {
            log->first_unknown = log->lines;
            log->first_unknown_text = trace_shorten(text, n);
        }
        return;
    }
    r.line = log->lines;
    if (kind == TRACE_LINE_PACKET) {
        r.useq = log->have_ref ? trace_unwrap(log->ref, r.seq) : static_cast<std::int64_t>(r.seq);
        if (trace_anchors(r)) {
            log->ref = r.useq;
            log->have_ref = true;
        }
    }
    log->records.push_back(r);
}

// No line of either kind is this long, so a longer one is unknown whatever
// follows; keeping only its start bounds memory on a file without newlines.
constexpr std::size_t trace_longest_kept = 4096;

static void trace_keep(std::string *partial, const char *from, const char *to)
{
    std::size_t room = trace_longest_kept - std::min(partial->size(), trace_longest_kept);
    partial->append(from, std::min(room, static_cast<std::size_t>(to - from)));
}

// Reads every line of in. A last line without its newline still counts.
// 0, or -1 with errno set when reading fails.
int trace_read(std::FILE *in, trace_log *log)
{
    std::vector<char> buf(1 << 16);
    std::string partial;
    for (;;) {
        std::size_t got = std::fread(buf.data(), 1, buf.size(), in);
        if (got == 0) {
            if (std::ferror(in))
                return -1;
            break;
        }
        const char *p = buf.data();
        const char *end = p + got;
        while (p < end) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!nl) {
                trace_keep(&partial, p, end);
                break;
            }
            if (partial.empty()) {
                trace_add_line(log, p, static_cast<std::size_t>(nl - p));
            } else {
                trace_keep(&partial, p, nl);
                trace_add_line(log, partial.data(), partial.size());
                partial.clear();
            }
            p = nl + 1;
        }
    }
    if (!partial.empty())
        trace_add_line(log, partial.data(), partial.size());
    return 0;
}
