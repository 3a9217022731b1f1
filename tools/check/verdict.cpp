// SPDX-License-Identifier: MIT
// drel-check: what the receiver's and the relay's traces, the output file and
// the sender's exit say about one run.
#include "check_verdict.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <drel/drel.h>

#include "tool.h"
#include "trace.h"

namespace {

// Sequence numbers of data segments on a line that does not wrap, so that a
// copy is recognised across 4294967295 -> 0.
std::int64_t check_unwrap(check_trace *t, std::uint32_t seq)
{
    // The first sequence number is taken as is; each later one is unwrapped against the previous
    // result, which then becomes the new reference.
    t->ref = t->have_ref ? trace_unwrap(t->ref, seq) : seq;
    t->have_ref = true;
    return t->ref;
}

void check_progress(check_trace *t)
{
    t->progress_ticks = t->last_ticks;
}

void check_read(check_trace *t, const drel_trace_line &l)
{
    // Only check_answer clears pending_read, so a read followed by another read with no answer
    // line between them counts once as unanswered.
    if (t->pending_read)
        t->unanswered++;
    t->datagrams++;
    t->pending_read = true;
    t->pending_fin = false;
    t->pending_new = false;
    // Short datagrams still count in datagrams and still reset the pending flags, so an answer
    // after one matches no FIN or new segment.
    if (l.len < DREL_HEADER)
        return;  // the receiver ignores it
    // Until a SYN, every other datagram, FIN and data included, is ignored; syn_seq is what
    // check_relative measures from.
    if (t->state == CHECK_WAIT_SYN) {
        if (l.type == DREL_SYN) {
            t->state = CHECK_OPEN;
            t->have_syn = true;
            t->syn_seq = l.seq;
            check_progress(t);
        }
        return;
    }
    // Taken before the state test, so a FIN read while closed is still pending and a later ACK can
    // match it again; only the latest fin_seq is kept.
    if (l.type == DREL_FIN) {
        t->pending_fin = true;
        t->fin_seq = l.seq;
        return;
    }
    if (t->state != CHECK_OPEN || l.type == DREL_SYN)
        return;
    t->data_reads++;
    // insert reports false for a sequence number already seen, so only a first copy is new, and
    // data_reads minus the size of seen counts the copies.
    if (t->seen.insert(check_unwrap(t, l.seq)).second) {
        t->pending_new = true;
        t->pending_seq = l.seq;
    }
    // The receiver accepts up to seq + win inclusive: the edge itself is allowed.
    if (!t->have_edge || drel_seq_diff(l.seq, t->edge) > 0) {
        // Only the first violation's numbers are kept for the message; the count covers all. With
        // the edge at 100, seq 100 passes and seq 101 counts; before any edge, every data segment
        // counts.
        if (t->window_violations == 0) {
            t->first_violation_seq = l.seq;
            t->first_violation_had_edge = t->have_edge;
            t->first_violation_edge = t->edge;
        }
        t->window_violations++;
    }
}

// Every packet line whose dir is not 'r' ends the pending read; lines marked 'l' are also counted
// in withheld.
void check_answer(check_trace *t, const drel_trace_line &l)
{
    t->pending_read = false;
    if (l.dir == 'l')
        t->withheld++;
    if (l.type == DREL_RST && l.dir == 's')
        t->rst_sent = true;
    if (l.type == DREL_ACK) {
        if (l.dir == 's') {
            // The edge is seq plus win modulo 2^32 and moves only forward in serial order: after
            // seq 10 win 5 sets 15, an ACK giving 12 leaves 15.
            std::uint32_t e = l.seq + l.win;
            if (!t->have_edge || drel_seq_diff(e, t->edge) > 0)
                t->edge = e;
            t->have_edge = true;
        }
        // A new segment that the answer leaves wanted but within its window
        // waits ahead of a gap: taken, if not yet delivered.
        if (t->pending_new && drel_seq_diff(t->pending_seq, l.seq) > 0 &&
            drel_seq_diff(t->pending_seq, l.seq + l.win) <= 0)
            check_progress(t);
        t->have_wanted = true;
        t->wanted = l.seq;
        // An ACK whose seq equals the pending FIN's accepts it; progress is marked only the first
        // time, and fin_answered, once set by an 's' ACK, stays set.
        if (t->pending_fin && l.seq == t->fin_seq) {
            if (!t->fin_accepted)
                check_progress(t);
            t->fin_accepted = true;
            t->fin_answered = t->fin_answered || l.dir == 's';
            t->state = CHECK_CLOSED;
        }
    }
    t->pending_fin = false;
    t->pending_new = false;
}

}  // namespace

// Consume lines add their length to delivered; lines other than packets and consumes are ignored.
// A packet's ticks are stored before dispatch, so progress is dated at that line.
void check_trace_line(check_trace *t, const char *text, std::size_t n)
{
    drel_trace_line l;
    int kind = drel_parse_trace(text, n, &l);
    if (kind == DREL_TRACE_CONSUME) {
        t->delivered += l.len;
        check_progress(t);
        return;
    }
    if (kind != DREL_TRACE_PACKET)
        return;
    t->last_ticks = l.ticks;
    if (l.dir == 'r')
        check_read(t, l);
    else
        check_answer(t, l);
}

// Each piece up to '\n' is parsed, a last one without a newline too; a text ending in '\n' gives
// no empty call after it, though empty lines inside do.
void check_trace_text(check_trace *t, const char *text, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        const char *nl = static_cast<const char *>(std::memchr(text + i, '\n', n - i));
        std::size_t end = nl ? static_cast<std::size_t>(nl - text) : n;
        check_trace_line(t, text + i, end - i);
        i = end + 1;
    }
}

// Offsets from the SYN in unsigned arithmetic, so they wrap: syn 4294967290 and seq 5 give 11;
// without a SYN the number is returned as is.
std::uint32_t check_relative(const check_trace &t, std::uint32_t seq)
{
    return t.have_syn ? seq - t.syn_seq : seq;
}

namespace {

// No trace line is this long: whatever it is, it is not one.
constexpr std::size_t CHECK_MAX_LINE = 4096;

// Every line is judged; the copy for the log stops once bytes read pass log_limit, and the log is
// emptied then rather than kept in part.
void check_trace_reader_line(check_trace_reader *rd, check_trace *t, const char *text, std::size_t n)
{
    check_trace_line(t, text, n);
    if (!rd->log || rd->log_dropped)
        return;
    if (rd->bytes > rd->log_limit) {
        *rd->log = trace_log();
        rd->log_dropped = true;
        return;
    }
    trace_add_line(rd->log, text, n);
}

}  // namespace

// Opens the trace lazily: a missing file is not a failure, so a later call tries again. Reads to
// end of file, joining lines split across reads in partial.
void check_follow(check_trace_reader *rd, check_trace *t, bool at_end)
{
    if (rd->fd < 0 && !rd->failed) {
        rd->fd = open(rd->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (rd->fd < 0 && errno != ENOENT)
            rd->failed = true;
    }
    // Taken before reading, so every line read was written no later than read_at; the smallest
    // origin over all calls is kept.
    std::int64_t read_at = tool_clock_us();
    char buf[1 << 16];
    while (rd->fd >= 0) {
        ssize_t got = read(rd->fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            rd->failed = rd->failed || got < 0;
            break;
        }
        rd->bytes += got;
        std::size_t n = static_cast<std::size_t>(got), i = 0;
        while (i < n) {
            const char *nl = static_cast<const char *>(std::memchr(buf + i, '\n', n - i));
            if (!nl) {
                rd->partial.append(buf + i, n - i);
                break;
            }
            std::size_t end = static_cast<std::size_t>(nl - buf);
            if (rd->partial.empty()) {
                check_trace_reader_line(rd, t, buf + i, end - i);
            } else {
                rd->partial.append(buf + i, end - i);
                check_trace_reader_line(rd, t, rd->partial.data(), rd->partial.size());
                rd->partial.clear();
            }
            i = end + 1;
        }
        if (rd->partial.size() > CHECK_MAX_LINE)
            rd->partial.clear();
    }
    // The last line read was written before this read began.
    if (t->last_ticks >= 0) {
        // Ticks become microseconds through an integer step: at 1000 ticks per second, last_ticks
        // 500 and read_at 2000000 give an origin of 1500000.
        std::int64_t origin = read_at - t->last_ticks * (1000000 / DREL_TICKS_PER_SECOND);
        if (!rd->have_origin || origin < rd->origin_us)
            rd->origin_us = origin;
        rd->have_origin = true;
    }
    if (at_end) {
        if (!rd->partial.empty())
            check_trace_reader_line(rd, t, rd->partial.data(), rd->partial.size());
        rd->partial.clear();
        if (rd->fd >= 0)
            close(rd->fd);
        rd->fd = -1;
    }
}

std::int64_t check_trace_time_us(const check_trace_reader &rd, std::int64_t ticks)
{
    if (!rd.have_origin || ticks < 0)
        return -1;
    return rd.origin_us + ticks * (1000000 / DREL_TICKS_PER_SECOND);
}

// Reads of data minus distinct sequence numbers: 12 reads of 10 numbers give 2.
std::int64_t check_retransmissions(const check_trace &t)
{
    return t.data_reads - static_cast<std::int64_t>(t.seen.size());
}

// Counts relay trace lines whose second field is exactly '<' and that contain " dropped"; -1 when
// the file cannot be opened.
std::int64_t check_relay_acks_dropped(const char *path)
{
    std::FILE *in = std::fopen(path, "r");
    if (!in)
        return -1;
    std::int64_t n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, in)) {
        // " 0.0413 < ack seq 8 win 128 len 12 dropped (loss)"
        const char *p = line;
        while (*p == ' ')
            p++;
        const char *dir = std::strchr(p, ' ');
        if (dir && dir[1] == '<' && dir[2] == ' ' && std::strstr(dir, " dropped"))
            n++;
        // The rest of a line longer than the buffer is not a new line.
        while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, in)) {
        }
    }
    std::fclose(in);
    return n;
}

// Compares in 64 KiB chunks, keeping the first differing offset within the common length and
// reading both files to the end for their sizes; an empty string means equal.
std::string check_compare_files(const char *want, const char *got)
{
    std::FILE *a = std::fopen(want, "rb");
    if (!a)
        return std::string("output differs: cannot read the file sent: ") + std::strerror(errno);
    std::FILE *b = std::fopen(got, "rb");
    if (!b) {
        std::string r = std::string("output differs: no outputFile: ") + std::strerror(errno);
        std::fclose(a);
        return r;
    }
    static unsigned char x[1 << 16], y[1 << 16];
    long long at = 0, want_n = 0, got_n = 0;
    long long first = -1;
    for (;;) {
        std::size_t na = std::fread(x, 1, sizeof x, a);
        std::size_t nb = std::fread(y, 1, sizeof y, b);
        // fread returns short only at end of file or on error, so both chunks start at offset at
        // and only their common part is compared.
        std::size_t n = na < nb ? na : nb;
        if (first < 0)
            for (std::size_t i = 0; i < n; i++)
                if (x[i] != y[i]) {
                    first = at + static_cast<long long>(i);
                    break;
                }
        want_n += static_cast<long long>(na);
        got_n += static_cast<long long>(nb);
        at += static_cast<long long>(n);
        if (na == 0 && nb == 0)
            break;
    }
    bool bad = std::ferror(a) || std::ferror(b);
    std::fclose(a);
    std::fclose(b);
    if (bad)
        return "output differs: read error";
    if (first < 0 && want_n == got_n)
        return "";
    char text[160];
    // A file cut short with no differing byte gives "output differs: 60 of 100 bytes"; equal sizes
    // differing at 7 give "output differs at byte 7".
    if (first < 0 || first >= got_n)
        std::snprintf(text, sizeof text, "output differs: %lld of %lld bytes", got_n, want_n);
    else if (got_n == want_n)
        std::snprintf(text, sizeof text, "output differs at byte %lld", first);
    else
        std::snprintf(text, sizeof text, "output differs at byte %lld (%lld of %lld bytes)", first, got_n, want_n);
    return text;
}

namespace {

// A sender stopped at its limit is stalled when nothing moved during this
// last part of it; still moving then, it is too slow.
constexpr double CHECK_STALL_PART = 0.2;

// Why a sender that was stopped at its limit had not ended.
check_reason check_unfinished(const check_exit &ex, const check_trace &t)
{
    // Tested in order: a stall found by the runner, a FIN taken, no progress at all, no progress
    // in the last fifth of the limit; what is left is too slow. With a 10 s limit, 3 s quiet is
    // stalled, 1 s too slow.
    char text[240];
    check_rule rule = CHECK_RULE_STALLED;
    long long got = static_cast<long long>(t.delivered);
    unsigned long long size = static_cast<unsigned long long>(ex.size);
    // The temporary string's c_str stays valid to the end of the full expression, which includes
    // the snprintf call.
    if (ex.stall_s >= 0) {
        // Nothing can ever happen again: said at once, not at the limit.
        std::snprintf(text, sizeof text,
                      "stalled: %s, every program waits with no deadline and nothing in flight from %.6f s of "
                      "virtual time",
                      t.fin_accepted ? (t.fin_answered ? "its fin taken and answered" : "its fin taken, every answer withheld")
                                     : ("delivered " + std::to_string(got) + " of " + std::to_string(size) + " bytes").c_str(),
                      ex.stall_s);
    } else if (t.fin_accepted) {
        std::snprintf(text, sizeof text, "stalled: its fin taken and %s, it did not exit within the %g s limit",
                      t.fin_answered ? "answered" : "every answer withheld", ex.limit_s);
    } else if (ex.quiet_s < 0) {
        std::snprintf(text, sizeof text, "stalled: nothing delivered or accepted within the %g s limit", ex.limit_s);
    } else if (ex.quiet_s > CHECK_STALL_PART * ex.limit_s) {
        char wants[64] = "";
        if (t.have_wanted)
            std::snprintf(wants, sizeof wants, "; the receiver wants seq %u", check_relative(t, t.wanted));
        std::snprintf(text, sizeof text,
                      "stalled: nothing delivered or accepted in the last %.1f s of the %g s limit; delivered %lld of "
                      "%llu bytes%s",
                      ex.quiet_s, ex.limit_s, got, size, wants);
    } else {
        rule = CHECK_RULE_TOO_SLOW;
        std::snprintf(text, sizeof text, "too slow: delivered %lld of %llu bytes; last progress %.1f s before the limit",
                      got, size, ex.quiet_s);
    }
    return {rule, text};
}

}  // namespace

// A sender that did not exit gets one reason from check_unfinished; a signal and a nonzero code
// exclude each other. Each later check adds its own reason, and pass holds only when none was
// added.
void check_judge(const check_exit &ex, const std::string &output_reason, const check_trace &t, check_result *r)
{
    char text[200];
    bool clean = ex.exited && !ex.signaled && ex.code == 0;
    if (!ex.exited)
        r->reasons.push_back(check_unfinished(ex, t));
    else if (ex.signaled)
        r->reasons.push_back({CHECK_RULE_EXIT_SIGNAL, "exit status signal " + std::to_string(ex.code)});
    else if (ex.code != 0)
        r->reasons.push_back({CHECK_RULE_EXIT_STATUS, "exit status " + std::to_string(ex.code)});
    if (!output_reason.empty())
        r->reasons.push_back({CHECK_RULE_OUTPUT, output_reason});
    if (t.rst_sent)
        r->reasons.push_back({CHECK_RULE_RST, "rst sent"});
    if (t.window_violations > 0) {
        if (t.first_violation_had_edge)
            std::snprintf(text, sizeof text, "window exceeded: seq %u above edge %u (%lld segments)",
                          check_relative(t, t.first_violation_seq), check_relative(t, t.first_violation_edge),
                          static_cast<long long>(t.window_violations));
        else
            std::snprintf(text, sizeof text, "window exceeded: seq %u before any acknowledgement (%lld segments)",
                          check_relative(t, t.first_violation_seq), static_cast<long long>(t.window_violations));
        r->reasons.push_back({CHECK_RULE_WINDOW, text});
    }
    if (!t.fin_accepted)
        r->reasons.push_back({CHECK_RULE_NO_FIN, "no fin accepted by the receiver"});
    // Only a normal exit with 0 is blamed for leaving early, so a failing exit is not reported
    // twice.
    if (clean && !ex.fin_answered)
        r->reasons.push_back({CHECK_RULE_EARLY_EXIT, "exited before fin acknowledged"});
    r->pass = r->reasons.empty();
    r->datagrams = t.datagrams;
    // A read still waiting at the end counts as unanswered too.
    r->unanswered = t.unanswered + (t.pending_read ? 1 : 0);
    r->retransmissions = check_retransmissions(t);
    // Added, not assigned, so a count already in r is kept.
    r->acks_lost += t.withheld;
    r->have_syn = t.have_syn;
    r->syn_seq = t.syn_seq;
    r->window_violations = t.window_violations;
    r->violation_seq = t.first_violation_seq;
    r->violation_had_edge = t.first_violation_had_edge;
    r->violation_edge = t.first_violation_edge;
    // Stuck means the sender never exited, an ACK was seen, and no FIN was taken.
    r->stuck = !ex.exited && t.have_wanted && !t.fin_accepted;
    r->wanted = t.wanted;
}


