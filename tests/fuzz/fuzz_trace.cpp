// SPDX-License-Identifier: MIT
// libFuzzer target: drel-trace's reading, figures, table, JSON and diagram
// of arbitrary input, as drel-trace and drel-check call them.
//
// Input: byte 0 picks the diagram's --from (low four bits) and --to (high
// four bits), each an index into fuzz_times, 0 for none; byte 1 times 16 is
// the number of marks of one kind drawn one by one before they are drawn
// per pixel column; the rest is the trace.
//
// Beyond the sanitizers, every input must give: each packet line read back
// as the very line it came from (the parser takes only what it can print);
// a table and a JSON object of bounded size; a diagram whose size grows at
// most linearly with the records, with no number that is not finite.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <drel/drel.h>
#include "svg_finite.h"
#include "trace.h"

namespace {

constexpr double fuzz_times[16] = {
    0, 0, 0.0001, -0.0001, 0.005, 1, -1, 99999999999999.0, -99999999999999.0, 1e14, 1e16, 1e16 + 10,
    1e300, -1e300, HUGE_VAL, NAN,
};

[[noreturn]] void fuzz_fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "FINDING: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// What a writer of the library produced, in memory.
struct fuzz_out {
    char *buf = nullptr;
    std::size_t size = 0;
    std::FILE *f = nullptr;
};

void fuzz_open(fuzz_out *o)
{
    o->f = open_memstream(&o->buf, &o->size);
    if (!o->f)
        fuzz_fail("open_memstream", std::strerror(errno));
}

std::string fuzz_close(fuzz_out *o)
{
    std::fclose(o->f);
    std::string text(o->buf, o->size);
    std::free(o->buf);
    return text;
}

// Every packet line that the parser takes prints back as itself, less the
// leading blank of a time that is not negative, and reads back as the same
// record. A time of "-0.0000" (the clock a moment before the first line)
// reads as 0, which prints as "0.0000": both mean the same tick.
void fuzz_check_lines(const char *p, std::size_t n)
{
    for (const char *end = p + n; p < end;) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        std::size_t len = static_cast<std::size_t>((nl ? nl : end) - p);
        drel_trace_line l;
        if (drel_parse_trace(p, len, &l) == DREL_TRACE_PACKET) {
            trace_record r;
            r.ticks = l.ticks;
            r.dir = static_cast<char>(l.dir);
            r.type = static_cast<std::uint8_t>(l.type);
            r.seq = l.seq;
            r.win = l.win;
            r.len = l.len;
            std::string back = trace_format_record(r);
            std::string line(p, len);
            std::string want = line.rfind("-0.0000 ", 0) == 0 ? line.substr(1) : line;
            if ((want[0] == ' ' ? " " + back : back) != want)
                fuzz_fail("a packet line that does not print back as itself", line + "\n" + back);
            drel_trace_line again;
            std::string printed = (r.ticks < 0 ? "" : " ") + back;
            if (drel_parse_trace(printed.data(), printed.size(), &again) != DREL_TRACE_PACKET ||
                std::memcmp(&again, &l, sizeof l) != 0)
                fuzz_fail("a packet line printed back that reads as another record", line + "\n" + back);
        }
        p += len + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 2);
    std::size_t n = size - 2;
    fuzz_check_lines(text, n);

    // Through a stream, as a file is read: lines across reads, a last one
    // without its newline, long ones cut.
    trace_log log;
    if (n > 0) {
        std::FILE *in = fmemopen(const_cast<char *>(text), n, "r");
        if (!in)
            fuzz_fail("fmemopen", std::strerror(errno));
        if (trace_read(in, &log) != 0)
            fuzz_fail("trace_read of memory", std::strerror(errno));
        std::fclose(in);
    }
    trace_summary s;
    std::vector<std::uint8_t> marks;
    trace_summarize(log, &s, &marks);
    if (marks.size() != log.records.size())
        fuzz_fail("marks", "one mark a record");

    fuzz_out table, json, svg;
    fuzz_open(&table);
    trace_print_table(table.f, s, "fuzz");
    fuzz_open(&json);
    trace_print_json(json.f, s, "fuzz");
    std::string table_text = fuzz_close(&table), json_text = fuzz_close(&json);
    if (table_text.size() > 4096 || json_text.size() > 4096)
        fuzz_fail("figures of unbounded size", table_text + json_text);

    trace_svg_options o;
    o.title = "fuzz";
    o.have_from = (data[0] & 15) != 0;
    o.have_to = (data[0] >> 4) != 0;
    o.from_s = fuzz_times[data[0] & 15];
    o.to_s = fuzz_times[data[0] >> 4];
    o.individual_limit = data[1] * 16;
    // A small picture: marks drawn per pixel column cost a pass over every
    // pixel, which would make each run slow, and the size changes no path.
    o.width = 400;
    o.height = 400;
    fuzz_open(&svg);
    if (trace_write_svg(svg.f, log, s, marks, o) != 0)
        fuzz_fail("trace_write_svg into memory", "failed");
    std::string picture = fuzz_close(&svg);
    // A fixed part (style, legend, axes, at most 64 wrap lines) and a few
    // hundred bytes for each record at most, whether drawn one by one or per
    // pixel column.
    std::size_t bound = 65536 + 512 * log.records.size();
    if (picture.size() > bound)
        fuzz_fail("a diagram larger than its bound",
                  std::to_string(picture.size()) + " bytes for " + std::to_string(log.records.size()) + " records");
    if (std::size_t at = trace_test_non_finite(picture); at != std::string::npos)
        fuzz_fail("a number that is not finite in the diagram", picture.substr(at > 80 ? at - 80 : 0, 160));
    if (picture.compare(picture.size() - 7, 7, "</svg>\n") != 0)
        fuzz_fail("a diagram cut short", picture.substr(picture.size() - 40));
    return 0;
}
