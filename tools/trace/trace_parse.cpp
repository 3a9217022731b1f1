// SPDX-License-Identifier: MIT
// Reading a trace: its lines through the packet layer's parser, and the
// unwrapping of sequence numbers across 4294967295 -> 0.
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// ---- sequence numbers across the wrap ---------------------------------------------

// The unwrapped value of seq nearest to ref: ref plus the signed 32-bit
// difference, the order that the protocol itself uses.
std::int64_t trace_unwrap(std::int64_t ref, std::uint32_t seq)
{
    return ref + drel_seq_diff(seq, static_cast<std::uint32_t>(ref));
}

// Whether a record's seq can anchor the unwrapping: an RST carries 0, a
// short datagram's header is stale and "???" is anyone's guess.
static bool trace_anchors(const trace_record &r)
{
    if (r.type == TRACE_OTHER || r.type == DREL_RST)
        return false;
    return r.dir != 'r' || r.len >= DREL_HEADER;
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
    drel_trace_line l;
    int kind = drel_parse_trace(text, n, &l);
    if (kind == DREL_TRACE_NONE) {
        if (log->unknown++ == 0) {
            log->first_unknown = log->lines;
            log->first_unknown_text = trace_shorten(text, n);
        }
        return;
    }
    trace_record r;
    r.line = log->lines;
    r.len = l.len;
    if (kind == DREL_TRACE_CONSUME) {
        r.dir = TRACE_CONSUME;
    } else {
        r.ticks = l.ticks;
        r.dir = static_cast<char>(l.dir);
        r.type = static_cast<std::uint8_t>(l.type);
        r.seq = l.seq;
        r.win = l.win;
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
