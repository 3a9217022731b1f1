// SPDX-License-Identifier: MIT
// drel-trace: reads the trace of a drel receiver or of drel-send and tells
// what happened, as a table, a JSON object or a time-sequence diagram.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <drel/drel.h>

// ---- one line of a trace ---------------------------------------------------

// Figures by type code: DAT to RST, and TRACE_OTHER, the code that
// drel_parse_trace gives a "???" line.
constexpr int TRACE_OTHER = 0;
constexpr int TRACE_TYPES = DREL_RST + 1;

// Direction of a record: the trace's own 's', 'r', 'l', and 'c' for a
// consume line, kept in the same list so that order is preserved.
constexpr char TRACE_CONSUME = 'c';

// Time is kept in ticks (DREL_TICKS_PER_SECOND), the resolution of the
// trace, so that durations are exact.
struct trace_record {
    std::int64_t ticks = 0;  // time stamp (packet lines only)
    std::int64_t useq = 0;   // seq unwrapped across 4294967295 -> 0
    std::int64_t line = 0;   // 1-based line number in the input
    std::uint32_t seq = 0;
    std::uint32_t win = 0;
    std::int32_t len = 0;    // datagram length, or the consume line's count
    char dir = 0;            // 's', 'r', 'l' or TRACE_CONSUME
    std::uint8_t type = 0;   // DAT .. RST, or TRACE_OTHER
};

struct trace_log {
    std::vector<trace_record> records;
    std::int64_t lines = 0;           // every line read
    std::int64_t unknown = 0;         // lines that are neither kind
    std::int64_t first_unknown = 0;   // line number of the first, 0 if none
    std::string first_unknown_text;   // its text, shortened and escaped
    // Unwrapping state: the last trustworthy sequence number.
    bool have_ref = false;
    std::int64_t ref = 0;
};

std::int64_t trace_unwrap(std::int64_t ref, std::uint32_t seq);
void trace_add_line(trace_log *log, const char *text, std::size_t n);
int trace_read(std::FILE *in, trace_log *log);

// ---- what the trace tells ---------------------------------------------------

constexpr int TRACE_ROLE_NONE = 0;      // nothing to decide from
constexpr int TRACE_ROLE_RECEIVER = 1;  // reads DAT/SYN/FIN, sends ACK/RST
constexpr int TRACE_ROLE_SENDER = 2;    // sends DAT/SYN/FIN, reads ACK/RST

// The kind of mark a record makes in the diagram.
constexpr int TRACE_MARK_NONE = 0;        // consume lines, short datagrams
constexpr int TRACE_MARK_DATA = 1;        // data segment read (receiver) or first sent (sender)
constexpr int TRACE_MARK_DROPPED = 2;     // data segment read that got no answer
constexpr int TRACE_MARK_RETRANSMIT = 3;  // data segment sent again
constexpr int TRACE_MARK_ACK = 4;         // acknowledgement sent (receiver) or read (sender)
constexpr int TRACE_MARK_WITHHELD = 5;    // acknowledgement withheld
constexpr int TRACE_MARK_SYN = 6;
constexpr int TRACE_MARK_FIN = 7;
constexpr int TRACE_MARK_RESET = 8;
constexpr int TRACE_MARK_OTHER = 9;       // any other datagram
constexpr int TRACE_MARKS = 10;

struct trace_summary {
    int role = TRACE_ROLE_NONE;
    std::int64_t trace_lines = 0;
    std::int64_t consume_lines = 0;
    std::int64_t unknown_lines = 0;
    std::int64_t first_unknown = 0;
    bool have_time = false;
    std::int64_t first_ticks = 0;
    std::int64_t last_ticks = 0;
    std::array<std::int64_t, TRACE_TYPES> read{};  // by type, short ones left out
    std::array<std::int64_t, TRACE_TYPES> sent{};
    std::int64_t read_total = 0;
    std::int64_t read_short = 0;
    std::int64_t sent_total = 0;
    std::int64_t acks_sent = 0;
    std::int64_t acks_withheld = 0;
    std::int64_t resets_sent = 0;
    std::int64_t resets_read = 0;
    std::int64_t segments_delivered = 0;
    std::int64_t bytes_delivered = 0;
    // A receiver's trace: data segments read, against the last acknowledged number.
    std::int64_t data_read = 0;
    std::int64_t in_order = 0;
    std::int64_t repeats = 0;
    std::int64_t early = 0;
    std::int64_t no_answer = 0;
    // A sender's trace.
    std::int64_t segments_sent = 0;
    std::int64_t retransmitted = 0;
    std::int64_t acks_read = 0;
    std::int64_t segments_acked = 0;
    std::int64_t bytes_acked = 0;
    // Windows advertised by the receiver.
    bool have_window = false;
    std::uint32_t window_min = 0;
    std::uint32_t window_max = 0;
};

int trace_role(const trace_log &log);
void trace_summarize(const trace_log &log, trace_summary *s, std::vector<std::uint8_t> *marks);
std::int64_t trace_duration_ticks(const trace_summary &s);
bool trace_goodput(const trace_summary &s, double *bytes_per_s);
std::string trace_format_ticks(std::int64_t ticks);
std::string trace_format_record(const trace_record &r);
void trace_print_table(std::FILE *out, const trace_summary &s, const std::string &name);
void trace_print_json(std::FILE *out, const trace_summary &s, const std::string &name);

// ---- the time-sequence diagram ----------------------------------------------

struct trace_svg_options {
    std::string title;
    int width = 1100;
    int height = 700;
    // Above this many marks of one kind, marks are aggregated per pixel column.
    int individual_limit = 4000;
    // The time range shown, in seconds of the trace; the whole trace by default.
    bool have_from = false, have_to = false;
    double from_s = 0, to_s = 0;
    // Label sequence numbers counted from origin (the SYN's, as on the wire)
    // rather than as the trace prints them.
    bool have_origin = false;
    std::uint32_t origin = 0;
};

int trace_write_svg(std::FILE *out, const trace_log &log, const trace_summary &s,
                    const std::vector<std::uint8_t> &marks, const trace_svg_options &o);

// ---- text for the outputs ---------------------------------------------------

std::size_t trace_utf8_length(const unsigned char *s, std::size_t n);
std::string trace_json_string(const std::string &text);
std::string trace_xml_escape(const std::string &text);
