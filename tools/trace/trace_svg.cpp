// SPDX-License-Identifier: MIT
// The time-sequence diagram: time across, sequence number up. Each data
// segment is a bar one segment high at the moment it was read (or sent), the
// acknowledgements a step line, the window's upper edge a dashed step line.
// Where marks outnumber pixels they are drawn per pixel column, so the file
// stays small whatever the length of the trace.
#include "trace.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>

// ---- plumbing ---------------------------------------------------------------------------

namespace {

__attribute__((format(printf, 2, 3))) void trace_put(std::string *out, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < sizeof buf) {
        out->append(buf, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.pop_back();
    *out += big;
}

constexpr std::int64_t trace_wrap = std::int64_t{1} << 32;

std::uint32_t trace_wrapped(std::int64_t useq)
{
    return static_cast<std::uint32_t>(((useq % trace_wrap) + trace_wrap) % trace_wrap);
}

// ---- scales and ticks ----------------------------------------------------------------

// Both axes count from a whole number (ticks across, unwrapped sequence
// numbers up) kept exact in 64 bits, so that a trace far from zero is drawn
// as finely as one near it.
struct trace_frame {
    double left = 0, right = 0, top = 0, bottom = 0;  // plot area in pixels
    std::int64_t t0 = 0, t1 = 1;                      // ticks across, t0 < t1
    std::int64_t ybase = 0;                           // the sequence number that y0 and y1 count from
    double y0 = 0, y1 = 1;                            // sequence numbers up, less ybase; y0 < y1
    std::int64_t yzero = 0;                           // the unwrapped number the labels count from
    bool relative = false;                            // ... when it is not 0
};

// a - b without overflow: exact whenever it fits, as for any two numbers of
// one trace; nearly so otherwise.
double trace_diff(std::int64_t a, std::int64_t b)
{
    std::int64_t d = 0;
    if (__builtin_sub_overflow(a, b, &d))
        return static_cast<double>(a) - static_cast<double>(b);
    return static_cast<double>(d);
}

double trace_x(const trace_frame &f, std::int64_t ticks)
{
    return f.left + trace_diff(ticks, f.t0) / trace_diff(f.t1, f.t0) * (f.right - f.left);
}

// The height of sequence number useq, plus `above` segments (a bar's top,
// the window's edge).
double trace_y(const trace_frame &f, std::int64_t useq, double above = 0)
{
    double v = trace_diff(useq, f.ybase) + above;
    return f.bottom - (v - f.y0) / (f.y1 - f.y0) * (f.bottom - f.top);
}

// A pixel column or row: v rounded down, within lo to hi.
int trace_pixel(double v, int lo, int hi)
{
    return static_cast<int>(std::clamp(std::floor(v), static_cast<double>(lo), static_cast<double>(hi)));
}

// A whole step of 1, 2 or 5 times a power of ten, at least 1, giving about
// `want` ticks over span.
std::int64_t trace_nice_step(double span, int want)
{
    double raw = span / want;
    if (!(raw > 1))
        return 1;
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double norm = raw / mag;
    double step = norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10;
    return static_cast<std::int64_t>(std::min(step * mag, 1e18));
}

std::int64_t trace_floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return q * b > a ? q - 1 : q;
}

std::int64_t trace_ceil_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return q * b < a ? q + 1 : q;
}

// ---- marks -------------------------------------------------------------------------------

struct trace_style {
    int mark;
    const char *cls;
    const char *receiver_label;
    const char *sender_label;
};

constexpr std::array<trace_style, 9> trace_styles = {{
    {TRACE_MARK_DATA, "data", "data segment read", "data segment sent"},
    {TRACE_MARK_DROPPED, "dropped", "data segment with no answer (outside the window)", ""},
    {TRACE_MARK_RETRANSMIT, "retransmit", "", "data segment sent again"},
    {TRACE_MARK_ACK, "ack", "ACK sent (next segment expected)", "ACK read (next segment expected)"},
    {TRACE_MARK_WITHHELD, "withheld", "ACK withheld", "ACK withheld"},
    {TRACE_MARK_SYN, "syn", "SYN", "SYN"},
    {TRACE_MARK_FIN, "fin", "FIN", "FIN"},
    {TRACE_MARK_RESET, "reset", "RST", "RST"},
    {TRACE_MARK_OTHER, "other", "other datagram", "other datagram"},
}};

const char *trace_class(int mark)
{
    for (const trace_style &s : trace_styles)
        if (s.mark == mark)
            return s.cls;
    return "none";
}

// The marks drawn as a glyph, alike in the plot and in the legend: where
// its path starts, from the mark's centre, and the path from there.
struct trace_glyph {
    int mark;
    double dx, dy;
    const char *path;
};

constexpr std::array<trace_glyph, 4> trace_glyphs = {{
    {TRACE_MARK_WITHHELD, -4.5, 0, "l4.5-4.5 4.5 4.5-4.5 4.5z"},  // a diamond
    {TRACE_MARK_SYN, -6, 5, "l6-11 6 11z"},                         // a triangle
    {TRACE_MARK_FIN, -5, -5, "h10v10h-10z"},                        // a square
    {TRACE_MARK_OTHER, -3.5, -3.5, "l7 7m0-7l-7 7"},                // a cross
}};

const trace_glyph &trace_glyph_of(int mark)
{
    for (const trace_glyph &g : trace_glyphs)
        if (g.mark == mark)
            return g;
    return trace_glyphs[0];
}

// The glyph's path from its centre: the move to where it starts, then it.
std::string trace_glyph_from_centre(int mark)
{
    const trace_glyph &g = trace_glyph_of(mark);
    char move[48];
    std::snprintf(move, sizeof move, "m%g%s%g", g.dx, g.dy < 0 ? "" : " ", g.dy);
    return move + std::string(g.path);
}

bool trace_is_bar(int mark)
{
    return mark == TRACE_MARK_DATA || mark == TRACE_MARK_DROPPED || mark == TRACE_MARK_RETRANSMIT;
}

// Whether a mark's sequence number says where it stands; an RST's does not,
// and a datagram of another kind may carry anything.
bool trace_is_placed(int mark)
{
    return mark != TRACE_MARK_NONE && mark != TRACE_MARK_RESET && mark != TRACE_MARK_OTHER;
}

// How far a mark reaches above its sequence number: a bar one segment.
double trace_height(int mark)
{
    return trace_is_bar(mark) ? 1 : 0;
}

// The window's upper edge above the acknowledged number: the segment at
// ACK + win is the last one that the receiver accepts, so the edge is the
// top of its bar.
double trace_window_edge(const trace_record &r)
{
    return static_cast<double>(r.win) + 1;
}

// Per pixel column, the rows that marks of one kind cover and how many marks
// each run of rows stands for.
struct trace_grid {
    int w = 0, h = 0;
    std::vector<std::uint32_t> count;  // at the first row of each mark
    std::vector<std::uint8_t> covered;
};

constexpr int trace_run_gap = 2;   // rows of gap merged into one run
constexpr int trace_max_runs = 24; // runs kept per column

void trace_grid_add(trace_grid *g, int col, int row0, int row1)
{
    col = std::clamp(col, 0, g->w - 1);
    row0 = std::clamp(row0, 0, g->h - 1);
    row1 = std::clamp(row1, row0, g->h - 1);
    auto base = static_cast<std::size_t>(col) * static_cast<std::size_t>(g->h);
    ++g->count[base + static_cast<std::size_t>(row0)];
    for (int r = row0; r <= row1; ++r)
        g->covered[base + static_cast<std::size_t>(r)] = 1;
}

struct trace_run {
    int row0, row1;
    std::uint64_t n;
};

std::vector<trace_run> trace_column_runs(const trace_grid &g, int col)
{
    auto base = static_cast<std::size_t>(col) * static_cast<std::size_t>(g.h);
    std::vector<trace_run> runs;
    for (int r = 0; r < g.h; ++r) {
        if (!g.covered[base + static_cast<std::size_t>(r)])
            continue;
        std::uint64_t n = g.count[base + static_cast<std::size_t>(r)];
        if (!runs.empty() && r - runs.back().row1 <= trace_run_gap + 1) {
            runs.back().row1 = r;
            runs.back().n += n;
        } else {
            runs.push_back({r, r, n});
        }
    }
    // Too many runs: close the smallest gaps until few enough are left.
    while (runs.size() > static_cast<std::size_t>(trace_max_runs)) {
        std::size_t best = 1;
        for (std::size_t i = 1; i < runs.size(); ++i)
            if (runs[i].row0 - runs[i - 1].row1 < runs[best].row0 - runs[best - 1].row1)
                best = i;
        runs[best - 1].row1 = runs[best].row1;
        runs[best - 1].n += runs[best].n;
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(best));
    }
    return runs;
}

struct trace_plot {
    const trace_log *log;
    const trace_summary *s;
    const std::vector<std::uint8_t> *marks;
    trace_frame f;
    std::array<std::int64_t, TRACE_MARKS> counts{};
    // The last acknowledgement before the time range shown, which the step
    // lines start from at its left edge; -1 when there is none.
    std::ptrdiff_t carry = -1;
    bool any_aggregated = false;
    int limit = 0;
};

void trace_title_of(std::string *out, const trace_record &r, const char *what)
{
    trace_put(out, "<title>line %" PRId64 ": %s%s%s</title>", r.line, trace_format_record(r).c_str(),
              *what ? " - " : "", what);
}

void trace_individual(std::string *out, const trace_plot &p, int mark)
{
    const trace_frame &f = p.f;
    const char *cls = trace_class(mark);
    trace_put(out, "<g class=\"%s-marks\">\n", cls);
    for (std::size_t i = 0; i < p.log->records.size(); ++i) {
        if ((*p.marks)[i] != mark)
            continue;
        const trace_record &r = p.log->records[i];
        double x = trace_x(f, r.ticks);
        double yb = trace_y(f, r.useq), yt = trace_y(f, r.useq, trace_height(mark));
        const char *what = mark == TRACE_MARK_DROPPED ? "no answer" : "";
        switch (mark) {
        case TRACE_MARK_DATA:
        case TRACE_MARK_DROPPED:
        case TRACE_MARK_RETRANSMIT: {
            double h = yb - yt;
            if (h < 3) {
                yt = (yb + yt) / 2 - 1.5;
                h = 3;
            }
            trace_put(out, "<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"3\" height=\"%.1f\" data-n=\"1\">", cls,
                      x - 1.5, yt, h);
            trace_title_of(out, r, what);
            out->append("</rect>\n");
            break;
        }
        case TRACE_MARK_WITHHELD:
        case TRACE_MARK_SYN:
        case TRACE_MARK_FIN:
            trace_put(out, "<path class=\"%s\" d=\"M%.1f %.1f%s\" data-n=\"1\">", cls, x, yb,
                      trace_glyph_from_centre(mark).c_str());
            trace_title_of(out, r, "");
            out->append("</path>\n");
            break;
        case TRACE_MARK_OTHER: {
            // Drawn on the line of the plot's bottom edge when its number
            // lies outside the plot.
            double y = std::clamp(yb, f.top, f.bottom);
            trace_put(out, "<path class=\"%s\" d=\"M%.1f %.1f%s\" data-n=\"1\">", cls, x, y,
                      trace_glyph_from_centre(mark).c_str());
            trace_title_of(out, r, "");
            out->append("</path>\n");
            break;
        }
        case TRACE_MARK_RESET:
            trace_put(out, "<line class=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" data-n=\"1\">", cls, x,
                      f.top, x, f.bottom);
            trace_title_of(out, r, r.dir == 's' ? "reset sent" : "reset read");
            out->append("</line>\n");
            trace_put(out, "<text class=\"reset-label\" x=\"%.1f\" y=\"%.1f\">RST</text>\n", x + 3, f.top + 12);
            break;
        default: break;
        }
    }
    out->append("</g>\n");
}

void trace_aggregated(std::string *out, const trace_plot &p, int mark)
{
    const trace_frame &f = p.f;
    const char *cls = trace_class(mark);
    trace_grid g;
    g.w = std::max(1, static_cast<int>(f.right - f.left));
    g.h = std::max(1, static_cast<int>(f.bottom - f.top));
    auto cells = static_cast<std::size_t>(g.w) * static_cast<std::size_t>(g.h);
    g.count.assign(cells, 0);
    g.covered.assign(cells, 0);
    for (std::size_t i = 0; i < p.log->records.size(); ++i) {
        if ((*p.marks)[i] != mark)
            continue;
        const trace_record &r = p.log->records[i];
        int col = trace_pixel(trace_x(f, r.ticks) - f.left, 0, g.w - 1);
        if (mark == TRACE_MARK_RESET || mark == TRACE_MARK_OTHER) {
            int row = mark == TRACE_MARK_OTHER ? trace_pixel(trace_y(f, r.useq) - f.top, 0, g.h - 1) : 0;
            trace_grid_add(&g, col, row, mark == TRACE_MARK_RESET ? g.h - 1 : row);
            continue;
        }
        double yt = trace_y(f, r.useq, trace_height(mark)) - f.top, yb = trace_y(f, r.useq) - f.top;
        if (!trace_is_bar(mark)) {
            yt -= 1;
            yb += 1;
        }
        trace_grid_add(&g, col, trace_pixel(yt, 0, g.h - 1), trace_pixel(yb, 0, g.h - 1));
    }
    trace_put(out, "<g class=\"%s-marks\">\n", cls);
    for (int c = 0; c < g.w; ++c) {
        for (const trace_run &run : trace_column_runs(g, c)) {
            trace_put(out,
                      "<rect class=\"%s agg\" x=\"%.1f\" y=\"%.1f\" width=\"1\" height=\"%d\" data-n=\"%" PRIu64
                      "\"/>\n",
                      cls, f.left + c, f.top + run.row0, run.row1 - run.row0 + 1, run.n);
        }
    }
    out->append("</g>\n");
}

// The acknowledged number (edge = false) or the window's edge (true) as a
// step line; consecutive acknowledgements in one pixel column collapse to
// their first, lowest, highest and last value when aggregating.
void trace_steps(std::string *out, const trace_plot &p, bool edge, bool aggregate)
{
    const trace_frame &f = p.f;
    std::string d;
    std::int64_t n = 0;
    int group_col = -1;
    double first = 0, low = 0, high = 0, last = 0;
    auto flush = [&](bool opening) {
        if (group_col < 0)
            return;
        double x = f.left + group_col + 0.5;
        if (opening) {
            trace_put(&d, "M%.1f %.1f", x, first);
        } else {
            trace_put(&d, "H%.1f", x);
            trace_put(&d, "V%.1f", first);
        }
        if (low != first && low != last)
            trace_put(&d, "V%.1f", low);
        if (high != first && high != last)
            trace_put(&d, "V%.1f", high);
        if (last != first)
            trace_put(&d, "V%.1f", last);
    };
    auto y_of = [&](const trace_record &r) {
        double y = trace_y(f, r.useq, edge ? trace_window_edge(r) : 0);
        return std::clamp(y, f.top - 4, f.bottom + 4);
    };
    bool opened = false;
    if (p.carry >= 0) {
        trace_put(&d, "M%.1f %.1f", f.left - 1, y_of(p.log->records[static_cast<std::size_t>(p.carry)]));
        opened = true;
    }
    for (std::size_t i = 0; i < p.log->records.size(); ++i) {
        if ((*p.marks)[i] != TRACE_MARK_ACK)
            continue;
        const trace_record &r = p.log->records[i];
        double y = y_of(r);
        ++n;
        double x = trace_x(f, r.ticks);
        if (!aggregate) {
            if (!opened)
                trace_put(&d, "M%.1f %.1f", x, y);
            else
                trace_put(&d, "H%.1fV%.1f", x, y);
            opened = true;
            continue;
        }
        int col = trace_pixel(x - f.left, 0, static_cast<int>(f.right - f.left));
        if (col == group_col) {
            low = std::min(low, y);
            high = std::max(high, y);
            last = y;
            continue;
        }
        flush(!opened);
        opened = opened || group_col >= 0;
        group_col = col;
        first = low = high = last = y;
    }
    if (aggregate)
        flush(!opened);
    if (!opened && group_col < 0)
        return;
    // The last acknowledgement holds until the end of the trace.
    trace_put(&d, "H%.1f", f.right);
    trace_put(out, "<path class=\"%s\" d=\"%s\" data-n=\"%" PRId64 "\"/>\n", edge ? "window" : "ack", d.c_str(), n);
}

// ---- the picture ---------------------------------------------------------------------------

// A time in ticks as an axis label in `unit` ticks (10 for ms, 10000 for
// s), with as many decimals as the step between labels needs.
std::string trace_time_label(std::int64_t ticks, std::int64_t unit, std::int64_t step)
{
    int decimals = 0;
    std::int64_t frac_unit = unit;  // ticks per last decimal shown
    while (frac_unit > 1 && step % frac_unit != 0 && decimals < 4) {
        frac_unit /= 10;
        ++decimals;
    }
    std::uint64_t mag = ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
    auto u = static_cast<std::uint64_t>(unit);
    char buf[64];
    if (decimals == 0)
        std::snprintf(buf, sizeof buf, "%s%" PRIu64, ticks < 0 ? "-" : "", mag / u);
    else
        std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%0*" PRIu64, ticks < 0 ? "-" : "", mag / u, decimals,
                      mag % u / static_cast<std::uint64_t>(frac_unit));
    return buf;
}

// Where the step line of sequence numbers would wrap more often than this,
// ticks are not restarted at each wrap nor the wraps drawn: their lines
// would be pixels apart.
constexpr std::int64_t trace_max_wraps = 64;

void trace_axes(std::string *out, const trace_frame &f)
{
    // Time: milliseconds for short traces, seconds otherwise; ticks on
    // whole multiples of a round step, counted exactly.
    std::int64_t span = f.t1 - f.t0;
    bool ms = span < 2 * DREL_TICKS_PER_SECOND;
    std::int64_t unit = ms ? DREL_TICKS_PER_SECOND / 1000 : DREL_TICKS_PER_SECOND;
    std::int64_t step = trace_nice_step(static_cast<double>(span), 10);
    out->append("<g class=\"grid\">\n");
    for (std::int64_t k = trace_ceil_div(f.t0, step), k_end = trace_floor_div(f.t1, step); k <= k_end; ++k) {
        double x = trace_x(f, k * step);
        trace_put(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", x, f.top, x, f.bottom);
        trace_put(out, "<text class=\"tick-x\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", x, f.bottom + 16,
                  trace_time_label(k * step, unit, step).c_str());
    }
    // Sequence numbers: ticks on round values as the trace prints them, so
    // that a label can be searched for in the trace (or as counted from
    // yzero); past a wrap the count starts again from 0, and a tick too
    // close to the one before is left out. Values here are less yzero.
    std::int64_t ylo = f.ybase - f.yzero + static_cast<std::int64_t>(std::ceil(f.y0));
    std::int64_t yhi = f.ybase - f.yzero + static_cast<std::int64_t>(std::floor(f.y1));
    // Counted from the SYN, nothing lies below 0 but the margin.
    if (f.relative)
        ylo = std::max<std::int64_t>(ylo, 0);
    std::int64_t ystep = trace_nice_step(f.y1 - f.y0, 8);
    std::int64_t era_lo = trace_floor_div(ylo, trace_wrap), era_hi = trace_floor_div(yhi, trace_wrap);
    bool per_era = era_hi - era_lo <= trace_max_wraps;
    if (!per_era)
        era_lo = era_hi = 0;  // one run of ticks over the whole range
    double last_y = 1e300;
    for (std::int64_t era = era_lo; era <= era_hi; ++era) {
        std::int64_t base = per_era ? era * trace_wrap : 0;
        std::int64_t from = per_era ? std::max(ylo, base) : ylo;
        std::int64_t to = per_era ? std::min(yhi, base + trace_wrap - 1) : yhi;
        for (std::int64_t v = base + trace_ceil_div(from - base, ystep) * ystep; v <= to; v += ystep) {
            double y = trace_y(f, v + f.yzero);
            if (last_y - y < 14)
                continue;
            last_y = y;
            trace_put(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", f.left, y, f.right, y);
            trace_put(out, "<text class=\"tick-y\" x=\"%.1f\" y=\"%.1f\">%u</text>\n", f.left - 6, y + 4,
                      trace_wrapped(v));
        }
    }
    out->append("</g>\n");
    // Where the numbers wrap, the plot keeps climbing; say so on the line.
    std::int64_t k_lo = trace_ceil_div(ylo, trace_wrap);
    if (f.relative)
        k_lo = std::max<std::int64_t>(k_lo, 1);
    std::int64_t k_hi = trace_floor_div(yhi, trace_wrap);
    for (std::int64_t k = k_lo; k <= k_hi && k_hi - k_lo < trace_max_wraps; ++k) {
        double y = trace_y(f, k * trace_wrap + f.yzero);
        trace_put(out, "<line class=\"wrap\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", f.left, y, f.right, y);
        trace_put(out, "<text class=\"wrap-label\" x=\"%.1f\" y=\"%.1f\">sequence numbers wrap here: 4294967295, then 0</text>\n",
                  f.left + 6, y - 5);
    }
    trace_put(out, "<rect class=\"frame\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", f.left, f.top,
              f.right - f.left, f.bottom - f.top);
    trace_put(out, "<text class=\"axis-title\" x=\"%.1f\" y=\"%.1f\">time since the first trace line (%s)</text>\n",
              (f.left + f.right) / 2, f.bottom + 38, ms ? "ms" : "s");
    trace_put(out,
              "<text class=\"axis-title\" transform=\"translate(18 %.1f) rotate(-90)\">sequence number%s "
              "(segments)</text>\n",
              (f.top + f.bottom) / 2, f.relative ? " relative to the SYN" : "");
}

// The figures that matter most, as phrases for the lines under the title.
std::vector<std::string> trace_subtitle(const trace_summary &s)
{
    std::vector<std::string> parts;
    std::string part;
    double goodput = 0;
    std::string dur = trace_format_ticks(trace_duration_ticks(s));
    char rate[48] = "";
    if (trace_goodput(s, &goodput))
        std::snprintf(rate, sizeof rate, ", %.2f MB/s", goodput / 1e6);
    if (s.role == TRACE_ROLE_SENDER) {
        trace_put(&part, "%" PRId64 " bytes acknowledged in %s s%s", s.bytes_acked, dur.c_str(), rate);
        parts.push_back(part);
        part.clear();
        trace_put(&part, "%" PRId64 " data segments sent, %" PRId64 " of them again", s.segments_sent,
                  s.retransmitted);
        parts.push_back(part);
        part.clear();
        trace_put(&part, "%" PRId64 " ACKs read", s.acks_read);
        parts.push_back(part);
    } else {
        trace_put(&part, "%" PRId64 " segments (%" PRId64 " bytes) delivered in %s s%s", s.segments_delivered,
                  s.bytes_delivered, dur.c_str(), rate);
        parts.push_back(part);
        part.clear();
        trace_put(&part, "%" PRId64 " ACKs sent, %" PRId64 " withheld", s.acks_sent, s.acks_withheld);
        parts.push_back(part);
        part.clear();
        trace_put(&part, "%" PRId64 " data segments without answer", s.no_answer);
        parts.push_back(part);
    }
    part.clear();
    if (s.have_window && s.window_min == s.window_max)
        trace_put(&part, "window %u", s.window_min);
    else if (s.have_window)
        trace_put(&part, "windows %u to %u", s.window_min, s.window_max);
    if (!part.empty())
        parts.push_back(part);
    if (s.resets_sent + s.resets_read > 0) {
        part.clear();
        trace_put(&part, "%" PRId64 " resets", s.resets_sent + s.resets_read);
        parts.push_back(part);
    }
    return parts;
}

// Text in rows that fit the width, at a rough average glyph width; returns
// the baseline below the last row.
double trace_text_rows(std::string *out, const std::vector<std::string> &parts, const char *cls, double x,
                       double y, double width, double glyph)
{
    std::string row;
    auto emit = [&]() {
        out->append("<text class=\"");
        out->append(cls);
        trace_put(out, "\" x=\"%.1f\" y=\"%.1f\">", x, y);
        out->append(trace_xml_escape(row));
        out->append("</text>\n");
        y += 17;
        row.clear();
    };
    for (const std::string &part : parts) {
        std::string next = row.empty() ? part : row + "; " + part;
        if (!row.empty() && static_cast<double>(next.size()) * glyph > width) {
            emit();
            next = part;
        }
        row = next;
    }
    if (!row.empty())
        emit();
    return y;
}

// A small drawing of a mark at (x, y), for the legend; the window's edge
// goes by TRACE_MARKS.
void trace_swatch(std::string *out, int mark, double x, double y)
{
    switch (mark) {
    case TRACE_MARK_ACK: trace_put(out, "<path class=\"ack\" d=\"M%.1f %.1fh7v-6h7\"/>\n", x, y + 3); break;
    case TRACE_MARKS: trace_put(out, "<path class=\"window\" d=\"M%.1f %.1fh7v-6h7\"/>\n", x, y + 3); break;
    case TRACE_MARK_WITHHELD:
    case TRACE_MARK_SYN:
    case TRACE_MARK_FIN:
    case TRACE_MARK_OTHER: {
        // The glyph drawn about the swatch's centre, 7 to the right.
        const trace_glyph &g = trace_glyph_of(mark);
        trace_put(out, "<path class=\"%s\" d=\"M%.1f %.1f%s\"/>\n", trace_class(mark), x + (7 + g.dx), y + g.dy,
                  g.path);
        break;
    }
    case TRACE_MARK_RESET: trace_put(out, "<path class=\"reset\" d=\"M%.1f %.1fv14\"/>\n", x + 7, y - 7); break;
    default:
        trace_put(out, "<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"5\"/>\n", trace_class(mark),
                  x, y - 2.5);
    }
}

// The marks that occur, each with its drawing and label, in rows under the title.
double trace_legend(std::string *out, const trace_plot &p, const trace_svg_options &o, double y)
{
    double x = p.f.left;
    auto entry = [&](int mark, const char *label) {
        double w = 22 + 6.4 * static_cast<double>(std::string(label).size()) + 18;
        if (x + w > o.width - 10) {
            x = p.f.left;
            y += 18;
        }
        trace_swatch(out, mark, x, y);
        trace_put(out, "<text class=\"legend\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 20, y + 4, label);
        x += w;
    };
    bool sender = p.s->role == TRACE_ROLE_SENDER;
    for (const trace_style &st : trace_styles) {
        if (p.counts[static_cast<std::size_t>(st.mark)] == 0)
            continue;
        const char *label = sender ? st.sender_label : st.receiver_label;
        if (!*label)
            label = st.receiver_label[0] ? st.receiver_label : st.sender_label;
        entry(st.mark, label);
        if (st.mark == TRACE_MARK_ACK)
            entry(TRACE_MARKS, "window edge (ACK + win: last segment accepted)");
    }
    return y;
}

const char *trace_css =
    "text{font-family:'DejaVu Sans',Verdana,Arial,sans-serif;font-size:12px;fill:#222}"
    ".title{font-size:17px;font-weight:bold}.subtitle{font-size:12.5px;fill:#555}"
    ".legend{font-size:12px}.note{font-size:11px;fill:#777;text-anchor:end}"
    ".axis-title{font-size:13px;text-anchor:middle}.tick-x{text-anchor:middle;font-size:11px}"
    ".tick-y{text-anchor:end;font-size:11px}"
    ".grid line{stroke:#e4e4e4;stroke-width:1}.frame{fill:none;stroke:#888;stroke-width:1}"
    ".wrap{stroke:#b0b0b0;stroke-width:1.2;stroke-dasharray:8 4}.wrap-label{font-size:11px;fill:#666}.wrap-label,.reset-label{paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-linejoin:round}"
    ".data{fill:#1f6fb4}.dropped{fill:#f28e2b}.retransmit{fill:#d62728}"
    ".ack{fill:none;stroke:#2a9d3a;stroke-width:1.6}"
    ".window{fill:none;stroke:#5cb85c;stroke-width:.9;stroke-dasharray:4 3;opacity:.55}"
    ".withheld{fill:#fff;stroke:#9b4dca;stroke-width:1.6}"
    ".syn{fill:#111}.fin{fill:#111}"
    ".reset{stroke:#b00020;stroke-width:1.6;stroke-dasharray:6 3}.reset-label{fill:#b00020;font-weight:bold;font-size:11px}"
    ".other{fill:none;stroke:#777;stroke-width:1.4}"
    ".agg{stroke:none}rect.withheld.agg{fill:#9b4dca}rect.reset.agg{fill:#b00020}rect.other.agg{fill:#777}"
    ".empty{font-size:15px;fill:#888;text-anchor:middle}";

// A bound of the time range, seconds, as ticks within the times a trace
// can hold; false when there is none (not asked for, or not a number).
bool trace_range_ticks(bool have, double seconds, std::int64_t *ticks)
{
    if (!have || std::isnan(seconds))
        return false;
    constexpr double limit = 1e18;  // 14 whole digits of seconds
    *ticks = std::llround(std::clamp(seconds * DREL_TICKS_PER_SECOND, -limit, limit));
    return true;
}

}  // namespace

// ---- writing the diagram ----------------------------------------------------------------------

int trace_write_svg(std::FILE *out, const trace_log &log, const trace_summary &s,
                    const std::vector<std::uint8_t> &marks, const trace_svg_options &options)
{
    // The options within what the picture can hold: a size of sane pixels,
    // and a time range within the times a trace can hold (a bound that is
    // not a number is no bound).
    trace_svg_options o = options;
    o.width = std::clamp(o.width, 320, 4096);
    o.height = std::clamp(o.height, 320, 4096);
    std::int64_t from = 0, to = 0;
    bool have_from = trace_range_ticks(o.have_from, o.from_s, &from);
    bool have_to = trace_range_ticks(o.have_to, o.to_s, &to);

    // Only the marks of the time range asked for; the figures stay those
    // of the whole trace.
    std::vector<std::uint8_t> shown = marks;
    trace_plot p;
    if (have_from || have_to) {
        for (std::size_t i = 0; i < log.records.size(); ++i) {
            if (shown[i] == TRACE_MARK_NONE)
                continue;
            std::int64_t t = log.records[i].ticks;
            if (have_from && t < from) {
                if (shown[i] == TRACE_MARK_ACK)
                    p.carry = static_cast<std::ptrdiff_t>(i);
                shown[i] = TRACE_MARK_NONE;
            } else if (have_to && t > to) {
                shown[i] = TRACE_MARK_NONE;
            }
        }
    }
    p.log = &log;
    p.s = &s;
    p.marks = &shown;
    p.limit = o.individual_limit;
    p.f.left = 96;
    p.f.right = o.width - 28;
    p.f.bottom = o.height - 60;

    // The time range of the marks shown, and the lowest sequence number of
    // those placed by it, which the heights count from.
    auto placed = [&](std::size_t i) {
        int mark = static_cast<std::ptrdiff_t>(i) == p.carry ? TRACE_MARK_ACK : shown[i];
        return trace_is_placed(mark) ? mark : TRACE_MARK_NONE;
    };
    bool have_t = false, have_y = false;
    std::int64_t tmin = 0, tmax = 0;
    for (std::size_t i = 0; i < log.records.size(); ++i) {
        const trace_record &r = log.records[i];
        if (shown[i] != TRACE_MARK_NONE) {
            ++p.counts[shown[i]];
            tmin = have_t ? std::min(tmin, r.ticks) : r.ticks;
            tmax = have_t ? std::max(tmax, r.ticks) : r.ticks;
            have_t = true;
        }
        if (placed(i) != TRACE_MARK_NONE) {
            p.f.ybase = have_y ? std::min(p.f.ybase, r.useq) : r.useq;
            have_y = true;
        }
    }
    if (o.have_origin) {
        p.f.yzero = trace_unwrap(p.f.ybase, o.origin);
        p.f.relative = true;
    }
    double ymin = 0, ymax = 0, edge_max = 0;
    bool have_edge = false;
    for (std::size_t i = 0; i < log.records.size(); ++i) {
        int mark = placed(i);
        if (mark == TRACE_MARK_NONE)
            continue;
        const trace_record &r = log.records[i];
        double v = trace_diff(r.useq, p.f.ybase);
        ymax = std::max(ymax, v + trace_height(mark));
        if (mark == TRACE_MARK_ACK) {
            edge_max = have_edge ? std::max(edge_max, v + trace_window_edge(r)) : v + trace_window_edge(r);
            have_edge = true;
        }
    }
    // At least a millisecond across, and a margin of 1.5 % each side.
    std::int64_t span = std::max<std::int64_t>(tmax - tmin, DREL_TICKS_PER_SECOND / 1000);
    auto pad = static_cast<std::int64_t>(std::ceil(static_cast<double>(span) * 0.015));
    p.f.t0 = have_from ? from : tmin - pad;
    p.f.t1 = have_to ? to : tmin + span + pad;
    if (p.f.t1 <= p.f.t0)
        p.f.t1 = p.f.t0 + 1;
    if (!have_y)
        ymax = 10;
    // The window's edge may lift the top by half the span of the rest, so
    // that a short trace is not squeezed under a window of 128; beyond
    // that the dashed line leaves the plot.
    if (have_edge)
        ymax = std::max(ymax, std::min(edge_max, ymax + std::max(4.0, (ymax - ymin) * 0.5)));
    if (ymax - ymin < 4) {
        double mid = (ymin + ymax) / 2;
        ymin = mid - 2;
        ymax = mid + 2;
    }
    double ypad = (ymax - ymin) * 0.03;
    p.f.y0 = ymin - ypad;
    p.f.y1 = ymax + ypad;

    std::string svg;
    trace_put(&svg,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n",
              o.width, o.height, o.width, o.height);
    svg += "<style>";
    svg += trace_css;
    svg += "</style>\n";
    trace_put(&svg, "<rect width=\"%d\" height=\"%d\" fill=\"#fff\"/>\n", o.width, o.height);
    svg += "<text class=\"title\" x=\"96\" y=\"30\">" + trace_xml_escape(o.title) + "</text>\n";
    double y = trace_text_rows(&svg, trace_subtitle(s), "subtitle", p.f.left, 52, p.f.right - p.f.left, 6.9);
    y = trace_legend(&svg, p, o, y + 6);
    p.f.top = y + 22;
    trace_axes(&svg, p.f);
    trace_put(&svg, "<clipPath id=\"plot\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/></clipPath>\n",
              p.f.left, p.f.top - 1, p.f.right - p.f.left, p.f.bottom - p.f.top + 2);
    svg += "<g clip-path=\"url(#plot)\">\n";
    // Back to front: the window and acknowledgements under the segments,
    // the rare marks on top.
    bool ack_aggregated = p.counts[TRACE_MARK_ACK] > p.limit;
    trace_steps(&svg, p, true, ack_aggregated);
    trace_steps(&svg, p, false, ack_aggregated);
    p.any_aggregated = ack_aggregated;
    // Withheld acknowledgements sit where the data arrives: behind it, or
    // in a long trace they would hide it.
    for (int mark : {TRACE_MARK_WITHHELD, TRACE_MARK_DATA, TRACE_MARK_RETRANSMIT, TRACE_MARK_DROPPED,
                     TRACE_MARK_OTHER, TRACE_MARK_SYN, TRACE_MARK_FIN, TRACE_MARK_RESET}) {
        std::int64_t n = p.counts[static_cast<std::size_t>(mark)];
        if (n == 0)
            continue;
        if (n > p.limit) {
            trace_aggregated(&svg, p, mark);
            p.any_aggregated = true;
        } else {
            trace_individual(&svg, p, mark);
        }
    }
    svg += "</g>\n";
    if (!have_t)
        trace_put(&svg, "<text class=\"empty\" x=\"%.1f\" y=\"%.1f\">no packets in this %s</text>\n",
                  (p.f.left + p.f.right) / 2, (p.f.top + p.f.bottom) / 2,
                  have_from || have_to ? "time range" : "trace");
    std::string note = p.any_aggregated ? "marks denser than the pixels are drawn per pixel column, lowest to highest"
                                        : "hover over a mark to see its trace line";
    if (have_from || have_to)
        note = "time " + trace_format_ticks(p.f.t0) + " s to " + trace_format_ticks(p.f.t1) + " s of the trace; " + note;
    trace_put(&svg, "<text class=\"note\" x=\"%d\" y=\"%d\">%s</text>\n", o.width - 28, o.height - 8,
              note.c_str());
    svg += "</svg>\n";
    if (std::fwrite(svg.data(), 1, svg.size(), out) != svg.size())
        return -1;
    return 0;
}
