// SPDX-License-Identifier: MIT
// What a trace tells: whose trace it is, the figures of the transfer, and
// their table and JSON forms.
#include "trace.h"

#include <algorithm>
#include <cinttypes>
#include <unordered_map>
#include <unordered_set>

// ---- whose trace ------------------------------------------------------------------

// A receiver sends ACK and RST and reads DAT, SYN and FIN; a sender the other
// way round. The sent lines decide; a trace without them is judged by what it
// read, then by the receiver-only lines ("l", consume).
int trace_role(const trace_log &log)
{
    // Each record counts once, by direction. Sent and read lines count only when their type is a
    // data or answer type, so TRACE_OTHER lines add to neither tally. Withheld and consume lines
    // go to receiver_only.
    std::int64_t sent_data = 0, sent_answers = 0, read_data = 0, read_answers = 0, receiver_only = 0;
    for (const trace_record &r : log.records) {
        bool data_type = r.type == DREL_DAT || r.type == DREL_SYN || r.type == DREL_FIN;
        bool answer_type = r.type == DREL_ACK || r.type == DREL_RST;
        if (r.dir == 's') {
            sent_data += data_type;
            sent_answers += answer_type;
        } else if (r.dir == 'r') {
            read_data += data_type;
            read_answers += answer_type;
        } else {
            ++receiver_only;
        }
    }
    // The sent lines decide, and a tie goes to the receiver. For example, 3 DAT sent and 3 ACK
    // sent gives TRACE_ROLE_RECEIVER.
    if (sent_data + sent_answers > 0)
        return sent_data > sent_answers ? TRACE_ROLE_SENDER : TRACE_ROLE_RECEIVER;
    // With nothing sent, the read lines decide, and a tie again goes to the receiver. For example,
    // 2 ACK read and 1 DAT read gives TRACE_ROLE_SENDER.
    if (read_data + read_answers > 0)
        return read_answers > read_data ? TRACE_ROLE_SENDER : TRACE_ROLE_RECEIVER;
    // A trace of only withheld or consume lines is a receiver's, and an empty one has no role.
    return receiver_only > 0 ? TRACE_ROLE_RECEIVER : TRACE_ROLE_NONE;
}

// ---- the figures -----------------------------------------------------------------------

namespace {

// Whether the datagram read at records[i] got an answer: a line sent or
// withheld before the next one read (consume lines stand in between).
bool trace_answered(const trace_log &log, std::size_t i)
{
    // The scan skips consume lines and stops at the next read. A read that is the last packet line
    // of the trace counts as unanswered. Any sent line counts as an answer, not only an ACK.
    for (std::size_t j = i + 1; j < log.records.size(); ++j) {
        char d = log.records[j].dir;
        if (d == 's' || d == 'l')
            return true;
        if (d == 'r')
            return false;
    }
    return false;
}

void trace_note_window(trace_summary *s, std::uint32_t win)
{
    // The first window seeds both bounds, so window_min is never compared against the zero
    // default.
    if (!s->have_window) {
        s->have_window = true;
        s->window_min = s->window_max = win;
        return;
    }
    s->window_min = std::min(s->window_min, win);
    s->window_max = std::max(s->window_max, win);
}

// Receiver's view of one record; returns its mark.
int trace_receiver_record(const trace_log &log, std::size_t i, trace_summary *s, bool *have_ack,
                          std::int64_t *ack)
{
    const trace_record &r = log.records[i];
    // A datagram read shorter than DREL_HEADER gets no mark and no figure, because its header
    // fields are not to be trusted.
    if (r.dir == 'r') {
        if (r.len < DREL_HEADER)
            return TRACE_MARK_NONE;
        switch (r.type) {
        case DREL_DAT: {
            ++s->data_read;
            // A DAT read before any ACK is sent or withheld is counted in data_read but in no
            // class. With an acknowledged number of 10, useq 9 is a repeat, 11 is early and 10 is
            // in order.
            if (*have_ack) {
                if (r.useq < *ack)
                    ++s->repeats;
                else if (r.useq > *ack)
                    ++s->early;
                else
                    ++s->in_order;
            }
            if (trace_answered(log, i))
                return TRACE_MARK_DATA;
            ++s->no_answer;
            return TRACE_MARK_DROPPED;
        }
        case DREL_SYN: return TRACE_MARK_SYN;
        case DREL_FIN: return TRACE_MARK_FIN;
        case DREL_RST: return TRACE_MARK_RESET;
        default: return TRACE_MARK_OTHER;
        }
    }
    // Only ACKs sent move the acknowledged number and feed the window range here. That number is
    // the next segment expected.
    if (r.dir == 's') {
        if (r.type == DREL_ACK) {
            trace_note_window(s, r.win);
            *have_ack = true;
            *ack = r.useq;
            return TRACE_MARK_ACK;
        }
        return r.type == DREL_RST ? TRACE_MARK_RESET : TRACE_MARK_OTHER;
    }
    // A withheld acknowledgement still tells where the receiver stands.
    if (r.type == DREL_ACK) {
        *have_ack = true;
        *ack = r.useq;
        return TRACE_MARK_WITHHELD;
    }
    // Consume lines never get here, since trace_summarize skips them, so only non-ACK 'l' lines
    // remain.
    return TRACE_MARK_OTHER;
}

// Payloads are keyed by unwrapped sequence number, so a segment sent again after a wrap is still a
// different key.
struct trace_sender_state {
    std::unordered_map<std::int64_t, std::int32_t> payload;  // segment -> payload of its last copy
    bool have_ack = false;
    std::int64_t highest_ack = 0;
};

int trace_sender_record(const trace_record &r, trace_summary *s, trace_sender_state *st)
{
    if (r.dir == 's') {
        switch (r.type) {
        case DREL_DAT: {
            ++s->segments_sent;
            // try_emplace inserts only on the first copy, so fresh marks a first send and a later
            // copy counts as a retransmission.
            auto [it, fresh] = st->payload.try_emplace(r.useq, 0);
            // The last copy's payload wins: a datagram of DREL_HEADER + 1000 bytes stores 1000,
            // and one of only a header stores 0.
            it->second = r.len > DREL_HEADER ? r.len - DREL_HEADER : 0;
            if (fresh)
                return TRACE_MARK_DATA;
            ++s->retransmitted;
            return TRACE_MARK_RETRANSMIT;
        }
        case DREL_SYN: return TRACE_MARK_SYN;
        case DREL_FIN: return TRACE_MARK_FIN;
        case DREL_RST: return TRACE_MARK_RESET;
        default: return TRACE_MARK_OTHER;
        }
    }
    if (r.dir == 'r') {
        if (r.len < DREL_HEADER)
            return TRACE_MARK_NONE;
        if (r.type == DREL_ACK) {
            ++s->acks_read;
            trace_note_window(s, r.win);
            // highest_ack only rises, so an older, lower ACK read late does not lower it.
            if (!st->have_ack || r.useq > st->highest_ack)
                st->highest_ack = r.useq;
            st->have_ack = true;
            return TRACE_MARK_ACK;
        }
        return r.type == DREL_RST ? TRACE_MARK_RESET : TRACE_MARK_OTHER;
    }
    // Withheld lines in a sender's trace are marked as other.
    return TRACE_MARK_OTHER;
}

}  // namespace

// One pass over the records. marks, when given, gets one mark kind per record.
void trace_summarize(const trace_log &log, trace_summary *s, std::vector<std::uint8_t> *marks)
{
    *s = trace_summary{};
    // The role must be known first, because it chooses which per-record view runs for every
    // record.
    s->role = trace_role(log);
    s->unknown_lines = log.unknown;
    s->first_unknown = log.first_unknown;
    // Marks are indexed like records, so consume lines keep TRACE_MARK_NONE.
    if (marks)
        marks->assign(log.records.size(), TRACE_MARK_NONE);

    // The receiver's acknowledged number and the sender's state both live across the whole pass,
    // but only the one matching the role is used.
    bool have_ack = false;
    std::int64_t ack = 0;
    trace_sender_state st;
    for (std::size_t i = 0; i < log.records.size(); ++i) {
        const trace_record &r = log.records[i];
        // A consume line has no time stamp, so it is counted as delivery but never moves
        // first_ticks or last_ticks.
        if (r.dir == TRACE_CONSUME) {
            ++s->consume_lines;
            ++s->segments_delivered;
            s->bytes_delivered += r.len;
            continue;
        }
        ++s->trace_lines;
        // first_ticks comes from the first packet line and last_ticks from the last one in file
        // order, not from the smallest and largest values.
        if (!s->have_time)
            s->first_ticks = r.ticks;
        s->have_time = true;
        s->last_ticks = r.ticks;
        // A short read goes to read_short and not to read[], so read_total equals read_short plus
        // the sum of read.
        if (r.dir == 'r') {
            ++s->read_total;
            if (r.len < DREL_HEADER)
                ++s->read_short;
            else
                ++s->read[r.type];
        } else if (r.dir == 's') {
            ++s->sent_total;
            ++s->sent[r.type];
        } else {
            ++s->acks_withheld;
        }
        // A trace with no role is treated as a receiver's.
        int mark = s->role == TRACE_ROLE_SENDER ? trace_sender_record(r, s, &st)
                                                : trace_receiver_record(log, i, s, &have_ack, &ack);
        if (marks)
            (*marks)[i] = static_cast<std::uint8_t>(mark);
    }
    s->acks_sent = s->sent[DREL_ACK];
    s->resets_sent = s->sent[DREL_RST];
    s->resets_read = s->read[DREL_RST];
    // A segment is acknowledged when its sequence number lies below the highest ACK read. With
    // highest ACK 5 and segments 3, 4 and 5 sent, segments 3 and 4 count, with their last copies'
    // payloads.
    if (st.have_ack) {
        for (const auto &[seq, len] : st.payload) {
            if (seq < st.highest_ack) {
                ++s->segments_acked;
                s->bytes_acked += len;
            }
        }
    }
}

std::int64_t trace_duration_ticks(const trace_summary &s)
{
    // The duration is 0 when the trace has no packet lines.
    return s.have_time ? s.last_ticks - s.first_ticks : 0;
}

// Payload bytes that got through per second: delivered for a receiver's
// trace, acknowledged for a sender's. False when no time has passed.
bool trace_goodput(const trace_summary &s, double *bytes_per_s)
{
    // A single packet line, or equal first and last stamps, gives no goodput instead of dividing
    // by zero. For example, 1,000,000 bytes over 2 s of ticks gives 500,000 bytes/s.
    std::int64_t ticks = trace_duration_ticks(s);
    if (ticks <= 0)
        return false;
    std::int64_t bytes = s.role == TRACE_ROLE_SENDER ? s.bytes_acked : s.bytes_delivered;
    *bytes_per_s = static_cast<double>(bytes) * DREL_TICKS_PER_SECOND / static_cast<double>(ticks);
    return true;
}

std::string trace_format_ticks(std::int64_t ticks)
{
    char buf[40];
    // Negating in unsigned arithmetic keeps INT64_MIN exact. For example, -12345 ticks prints as
    // "-1.2345".
    std::uint64_t mag = ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%04" PRIu64, ticks < 0 ? "-" : "",
                  mag / DREL_TICKS_PER_SECOND, mag % DREL_TICKS_PER_SECOND);
    return buf;
}

// The record as its trace line read, for tooltips.
std::string trace_format_record(const trace_record &r)
{
    char buf[128];
    if (r.dir == TRACE_CONSUME) {
        std::snprintf(buf, sizeof buf, "consume: %d bytes", r.len);
        return buf;
    }
    // The record prints its raw seq as the trace showed it, not the unwrapped useq.
    std::snprintf(buf, sizeof buf, "%s %c %s seq %u win %u len %d", trace_format_ticks(r.ticks).c_str(),
                  r.dir, drel_type_name(r.type), r.seq, r.win, r.len);
    return buf;
}

// ---- the table ----------------------------------------------------------------------

namespace {

// Printed as the label left-aligned, the value right-aligned, then the note if it is not empty.
struct trace_row {
    std::string label;
    std::string value;
    std::string note;
};

std::string trace_num(std::int64_t v)
{
    return std::to_string(v);
}

// "syn 1, dat 2" for the types that occur, in the order of a connection.
std::string trace_breakdown(const std::array<std::int64_t, TRACE_TYPES> &by_type)
{
    // Types with a zero count are left out, so a direction with no datagrams gives an empty
    // breakdown.
    static constexpr std::array<int, TRACE_TYPES> order = {DREL_SYN, DREL_DAT, DREL_FIN,
                                                           DREL_ACK, DREL_RST, TRACE_OTHER};
    std::string out;
    for (int t : order) {
        std::int64_t n = by_type[static_cast<std::size_t>(t)];
        if (n == 0)
            continue;
        if (!out.empty())
            out += ", ";
        out += drel_type_name(t);
        out += ' ';
        out += trace_num(n);
    }
    return out;
}

const char *trace_role_text(int role)
{
    switch (role) {
    case TRACE_ROLE_RECEIVER: return "receiver";
    case TRACE_ROLE_SENDER: return "sender";
    default: return "none";
    }
}

// The rows depend on the role: a trace with no role gets the receiver's rows.
std::vector<trace_row> trace_rows(const trace_summary &s)
{
    std::vector<trace_row> rows;
    rows.push_back({"duration", trace_format_ticks(trace_duration_ticks(s)), "s"});
    rows.push_back({"trace lines", trace_num(s.trace_lines), ""});
    rows.push_back({"consume lines", trace_num(s.consume_lines), ""});
    rows.push_back({"lines not understood", trace_num(s.unknown_lines),
                    s.unknown_lines ? "first at line " + trace_num(s.first_unknown) : ""});
    rows.push_back({"datagrams read", trace_num(s.read_total), trace_breakdown(s.read)});
    rows.push_back({"short datagrams", trace_num(s.read_short), "fewer than 12 bytes"});
    rows.push_back({"datagrams sent", trace_num(s.sent_total), trace_breakdown(s.sent)});
    bool sender = s.role == TRACE_ROLE_SENDER;
    if (sender) {
        rows.push_back({"segments sent", trace_num(s.segments_sent), ""});
        rows.push_back({"retransmitted", trace_num(s.retransmitted), "copies of a segment sent before"});
        rows.push_back({"acknowledgements read", trace_num(s.acks_read), ""});
        rows.push_back({"segments acknowledged", trace_num(s.segments_acked), "below the highest ack read"});
        rows.push_back({"bytes acknowledged", trace_num(s.bytes_acked), ""});
    } else {
        rows.push_back({"acknowledgements sent", trace_num(s.acks_sent), ""});
        rows.push_back({"acknowledgements withheld", trace_num(s.acks_withheld), "traced \"l\", never sent"});
    }
    rows.push_back({"resets sent", trace_num(s.resets_sent), ""});
    rows.push_back({"resets read", trace_num(s.resets_read), ""});
    if (!sender) {
        rows.push_back({"segments delivered", trace_num(s.segments_delivered), ""});
        rows.push_back({"bytes delivered", trace_num(s.bytes_delivered), ""});
        rows.push_back({"data segments read", trace_num(s.data_read), ""});
        rows.push_back({"  in order", trace_num(s.in_order), "at the acknowledged number"});
        rows.push_back({"  repeats", trace_num(s.repeats), "below the acknowledged number"});
        rows.push_back({"  early", trace_num(s.early), "above the acknowledged number"});
        rows.push_back({"  no answer", trace_num(s.no_answer), "outside the window"});
    }
    // A single value is shown when every advertised window was the same.
    if (s.have_window) {
        std::string range = std::to_string(s.window_min);
        if (s.window_max != s.window_min)
            range += " to " + std::to_string(s.window_max);
        rows.push_back({"windows advertised", range, "segments"});
    } else {
        rows.push_back({"windows advertised", "none", ""});
    }
    double goodput = 0;
    if (trace_goodput(s, &goodput)) {
        char mb[32];
        std::snprintf(mb, sizeof mb, "bytes/s (%.2f MB/s)", goodput / 1e6);
        // Adding 0.5 before truncating rounds the non-negative rate to the nearest whole byte.
        rows.push_back({"goodput", trace_num(static_cast<std::int64_t>(goodput + 0.5)), mb});
    } else {
        rows.push_back({"goodput", "-", "no time elapsed"});
    }
    return rows;
}

}  // namespace

void trace_print_table(std::FILE *out, const trace_summary &s, const std::string &name)
{
    const char *whose = s.role == TRACE_ROLE_SENDER     ? "a sender's trace"
                        : s.role == TRACE_ROLE_RECEIVER ? "a receiver's trace"
                                                        : "no packets";
    std::fprintf(out, "%s: %s\n", name.c_str(), whose);
    std::vector<trace_row> rows = trace_rows(s);
    // The column widths come from the longest label and the longest value across all rows.
    std::size_t lw = 0, vw = 0;
    for (const trace_row &r : rows) {
        lw = std::max(lw, r.label.size());
        vw = std::max(vw, r.value.size());
    }
    for (const trace_row &r : rows) {
        // Each label gets two spaces after the longest label's end, and values are padded on the
        // left so that they line up on the right.
        std::string line = r.label + std::string(lw - r.label.size() + 2, ' ') +
                           std::string(vw - r.value.size(), ' ') + r.value;
        if (!r.note.empty())
            line += "  " + r.note;
        std::fprintf(out, "%s\n", line.c_str());
    }
}

// ---- JSON ---------------------------------------------------------------------------

static std::string trace_json_types(const std::array<std::int64_t, TRACE_TYPES> &by_type)
{
    std::string out = "{";
    // Unlike the table's breakdown, every type is listed, zeros included, so the JSON keys never
    // vary. The test out.size() > 1 detects that a key already follows the "{".
    for (int t : {int{DREL_DAT}, int{DREL_ACK}, int{DREL_SYN}, int{DREL_FIN}, int{DREL_RST}, TRACE_OTHER}) {
        if (out.size() > 1)
            out += ", ";
        out += t == TRACE_OTHER ? "\"other\"" : trace_json_string(drel_type_name(t));
        out += ": " + std::to_string(by_type[static_cast<std::size_t>(t)]);
    }
    return out + "}";
}

void trace_print_json(std::FILE *out, const trace_summary &s, const std::string &name)
{
    // The whole object is built in one string and written with a single fputs at the end.
    std::string j = "{\n";
    auto field = [&j](const char *key, const std::string &value) {
        // A size above 2 means a field already follows the opening "{\n" and needs a separating
        // comma.
        if (j.size() > 2)
            j += ",\n";
        j += "  \"";
        j += key;
        j += "\": ";
        j += value;
    };
    auto num = [](std::int64_t v) { return std::to_string(v); };
    field("trace", trace_json_string(name));
    field("role", trace_json_string(trace_role_text(s.role)));
    // The duration is written straight from trace_format_ticks, for example 1.2345 or -0.5000, and
    // both are valid JSON numbers.
    field("duration_s", trace_format_ticks(trace_duration_ticks(s)));
    field("trace_lines", num(s.trace_lines));
    field("consume_lines", num(s.consume_lines));
    field("lines_not_understood", num(s.unknown_lines));
    // JSON null stands where there is no figure, here and for the windows and goodput below.
    field("first_line_not_understood", s.unknown_lines ? num(s.first_unknown) : "null");
    field("datagrams_read", num(s.read_total));
    field("datagrams_read_by_type", trace_json_types(s.read));
    field("short_datagrams", num(s.read_short));
    field("datagrams_sent", num(s.sent_total));
    field("datagrams_sent_by_type", trace_json_types(s.sent));
    bool sender = s.role == TRACE_ROLE_SENDER;
    if (sender) {
        field("segments_sent", num(s.segments_sent));
        field("retransmitted", num(s.retransmitted));
        field("acks_read", num(s.acks_read));
        field("segments_acknowledged", num(s.segments_acked));
        field("bytes_acknowledged", num(s.bytes_acked));
    } else {
        field("acks_sent", num(s.acks_sent));
        field("acks_withheld", num(s.acks_withheld));
    }
    field("resets_sent", num(s.resets_sent));
    field("resets_read", num(s.resets_read));
    if (!sender) {
        field("segments_delivered", num(s.segments_delivered));
        field("bytes_delivered", num(s.bytes_delivered));
        field("data_segments_read", num(s.data_read));
        field("in_order", num(s.in_order));
        field("repeats", num(s.repeats));
        field("early", num(s.early));
        field("no_answer", num(s.no_answer));
    }
    field("window_min", s.have_window ? std::to_string(s.window_min) : "null");
    field("window_max", s.have_window ? std::to_string(s.window_max) : "null");
    double goodput = 0;
    field("goodput_bytes_per_s",
          trace_goodput(s, &goodput) ? num(static_cast<std::int64_t>(goodput + 0.5)) : "null");
    j += "\n}\n";
    std::fputs(j.c_str(), out);
}
