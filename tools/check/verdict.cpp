// SPDX-License-Identifier: MIT
// drel-check: what the receiver's and the relay's traces, the output file and
// the sender's exit say about one run.
#include "check.h"

#include <cerrno>
#include <cstring>

#include <drel/drel.h>
#include "trace.h"

namespace {

// Sequence numbers of data segments on a line that does not wrap, so that a
// copy is recognised across 4294967295 -> 0.
std::int64_t check_unwrap(check_trace *t, std::uint32_t seq)
{
    t->ref = t->have_ref ? trace_unwrap(t->ref, seq) : seq;
    t->have_ref = true;
    return t->ref;
}

void check_read(check_trace *t, const drel_trace_line &l)
{
    if (t->pending_read)
        t->unanswered++;
    t->datagrams++;
    t->pending_read = true;
    t->pending_fin = false;
    if (l.len < DREL_HEADER)
        return;  // the receiver ignores it
    if (t->state == CHECK_WAIT_SYN) {
        if (l.type == DREL_SYN)
            t->state = CHECK_OPEN;
        return;
    }
    if (l.type == DREL_FIN) {
        t->pending_fin = true;
        t->fin_seq = l.seq;
        return;
    }
    if (t->state != CHECK_OPEN || l.type == DREL_SYN)
        return;
    t->data_reads++;
    t->seen.insert(check_unwrap(t, l.seq));
    // The receiver accepts up to seq + win inclusive: the edge itself is allowed.
    if (!t->have_edge || drel_seq_diff(l.seq, t->edge) > 0) {
        if (t->window_violations == 0) {
            t->first_violation_seq = l.seq;
            t->first_violation_had_edge = t->have_edge;
            t->first_violation_edge = t->edge;
        }
        t->window_violations++;
    }
}

void check_answer(check_trace *t, const drel_trace_line &l)
{
    t->pending_read = false;
    if (l.dir == 'l')
        t->withheld++;
    if (l.type == DREL_RST && l.dir == 's')
        t->rst_sent = true;
    if (l.type == DREL_ACK) {
        if (l.dir == 's') {
            std::uint32_t e = l.seq + l.win;
            if (!t->have_edge || drel_seq_diff(e, t->edge) > 0)
                t->edge = e;
            t->have_edge = true;
        }
        if (t->pending_fin && l.seq == t->fin_seq) {
            t->fin_accepted = true;
            t->state = CHECK_CLOSED;
        }
    }
    t->pending_fin = false;
}

}  // namespace

void check_trace_line(check_trace *t, const char *text, std::size_t n)
{
    drel_trace_line l;
    if (drel_parse_trace(text, n, &l) != DREL_TRACE_PACKET)
        return;
    if (l.dir == 'r')
        check_read(t, l);
    else
        check_answer(t, l);
}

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

int check_trace_file(check_trace *t, const char *path, long long limit)
{
    std::FILE *in = std::fopen(path, "r");
    if (!in)
        return -1;
    std::string line;
    char buf[1 << 16];
    long long left = limit;
    for (;;) {
        std::size_t want = sizeof buf;
        if (limit >= 0 && static_cast<long long>(want) > left)
            want = static_cast<std::size_t>(left);
        if (want == 0)
            break;
        std::size_t got = std::fread(buf, 1, want, in);
        if (got == 0)
            break;
        left -= static_cast<long long>(got);
        std::size_t i = 0;
        while (i < got) {
            const char *nl = static_cast<const char *>(std::memchr(buf + i, '\n', got - i));
            if (!nl) {
                line.append(buf + i, got - i);
                break;
            }
            std::size_t end = static_cast<std::size_t>(nl - buf);
            if (line.empty()) {
                check_trace_line(t, buf + i, end - i);
            } else {
                line.append(buf + i, end - i);
                check_trace_line(t, line.data(), line.size());
                line.clear();
            }
            i = end + 1;
        }
        // No trace line is this long: whatever it is, it is not one.
        if (line.size() > 4096)
            line.clear();
    }
    bool failed = std::ferror(in) != 0;
    int err = errno;
    std::fclose(in);
    if (failed) {
        errno = err;
        return -1;
    }
    // A cut at limit leaves a line that was still being written: not counted.
    if (limit < 0 && !line.empty())
        check_trace_line(t, line.data(), line.size());
    return 0;
}

std::int64_t check_retransmissions(const check_trace &t)
{
    return t.data_reads - static_cast<std::int64_t>(t.seen.size());
}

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
    if (first < 0 || first >= got_n)
        std::snprintf(text, sizeof text, "output differs: %lld of %lld bytes", got_n, want_n);
    else if (got_n == want_n)
        std::snprintf(text, sizeof text, "output differs at byte %lld", first);
    else
        std::snprintf(text, sizeof text, "output differs at byte %lld (%lld of %lld bytes)", first, got_n, want_n);
    return text;
}

void check_judge(const check_exit &ex, const std::string &output_reason, const check_trace &at_exit,
                 const check_trace &whole, check_result *r)
{
    char text[200];
    bool timed_out = !ex.exited;
    bool clean = !timed_out && !ex.signaled && ex.code == 0;
    if (timed_out) {
        std::snprintf(text, sizeof text, "did not exit within %g s: killed", ex.limit_s);
        r->reasons.push_back(text);
    } else if (ex.signaled) {
        r->reasons.push_back("exit status signal " + std::to_string(ex.code));
    } else if (ex.code != 0) {
        r->reasons.push_back("exit status " + std::to_string(ex.code));
    }
    if (!output_reason.empty())
        r->reasons.push_back(output_reason);
    if (whole.rst_sent)
        r->reasons.push_back("rst sent");
    if (whole.window_violations > 0) {
        if (whole.first_violation_had_edge)
            std::snprintf(text, sizeof text, "window exceeded: seq %u above edge %u (%lld segments)",
                          whole.first_violation_seq, whole.first_violation_edge,
                          static_cast<long long>(whole.window_violations));
        else
            std::snprintf(text, sizeof text, "window exceeded: seq %u before any acknowledgement (%lld segments)",
                          whole.first_violation_seq, static_cast<long long>(whole.window_violations));
        r->reasons.push_back(text);
    }
    if (!whole.fin_accepted)
        r->reasons.push_back("no fin accepted by the receiver");
    if (clean && !at_exit.fin_accepted)
        r->reasons.push_back("exited before fin acknowledged");
    r->pass = r->reasons.empty();
    r->datagrams = whole.datagrams;
    r->unanswered = whole.unanswered + (whole.pending_read ? 1 : 0);
    r->retransmissions = check_retransmissions(whole);
    r->acks_lost += whole.withheld;
}

std::string check_substitute(const std::string &word, const check_places &p)
{
    struct place {
        const char *key;
        const std::string *value;
    };
    const place places[] = {{"{host}", &p.host}, {"{port}", &p.port}, {"{lport}", &p.lport}, {"{file}", &p.file}};
    std::string out;
    std::size_t i = 0;
    while (i < word.size()) {
        bool done = false;
        if (word[i] == '{') {
            for (const place &pl : places) {
                std::size_t n = std::strlen(pl.key);
                if (word.compare(i, n, pl.key) == 0) {
                    out += *pl.value;
                    i += n;
                    done = true;
                    break;
                }
            }
        }
        if (!done)
            out += word[i++];
    }
    return out;
}

std::vector<std::string> check_split(const std::string &text)
{
    std::vector<std::string> out;
    std::string w;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!w.empty())
                out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty())
        out.push_back(w);
    return out;
}
