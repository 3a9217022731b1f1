// SPDX-License-Identifier: MIT
// drel-check: one run's result: the rules its reasons name, and its one
// codec, a table of fields that the job's file, the JSON report and the
// JSON reader all go by.
#include "check_result.h"

#include <cinttypes>
#include <cstdio>

#include "check_json.h"
#include "check_text.h"
#include "trace.h"

namespace {

// Each rule's name: what a reason's text begins with, and what --summarize
// counts; the reasons of a block's cases, and of an unknown rule, are
// counted by their whole text.
const char *const check_rule_names[] = {
    "stalled",       "too slow",
    "exit status signal",  // before "exit status": a prefix of it
    "exit status",   "output differs", "rst sent", "window exceeded", "no fin accepted by the receiver",
    "exited before fin acknowledged", "set-up error", "cases failed", "",
};
// One name per rule plus the trailing "" for CHECK_RULE_OTHER, so the table can be indexed by a
// check_rule directly; a rule added without its name stops the build here.
static_assert(sizeof check_rule_names / sizeof check_rule_names[0] == CHECK_RULE_OTHER + 1);

}  // namespace

// Indexes the table with no range check: the rule must lie in 0..CHECK_RULE_OTHER, and
// CHECK_RULE_OTHER gives "".
const char *check_rule_name(check_rule rule)
{
    return check_rule_names[rule];
}

// Recovers a rule from a reason's bare text, as the report's reasons carry no rule of their own.
check_rule check_rule_of(const std::string &text)
{
    // Tested before the prefixes because a block's reason does not begin with the rule's name:
    // "b3: 2 cases failed: ..." still gives CHECK_RULE_CASES.
    if (text.find(" cases failed:") != std::string::npos)
        return CHECK_RULE_CASES;
    // The first prefix in table order wins, so "exit status signal 9" must meet "exit status
    // signal" before "exit status", or it would read as CHECK_RULE_EXIT_STATUS.
    for (int k = 0; k < CHECK_RULE_OTHER; k++) {
        std::string name = check_rule_names[k];
        // An empty name would match every text, since a zero-length compare always succeeds; it is
        // skipped.
        if (!name.empty() && text.compare(0, name.size(), name) == 0)
            return static_cast<check_rule>(k);
    }
    // Text with no known prefix, including an empty one.
    return CHECK_RULE_OTHER;
}

// The key a reason is counted under: fixed rules group by their name, so "too slow: 12s" and "too
// slow: 15s" count together, while block cases and unknown rules count by their whole text.
std::string check_rule_kind(const check_reason &reason)
{
    switch (reason.rule) {
    case CHECK_RULE_STALLED:
    case CHECK_RULE_TOO_SLOW:
    case CHECK_RULE_EXIT_SIGNAL:
    case CHECK_RULE_EXIT_STATUS:
    case CHECK_RULE_OUTPUT:
    case CHECK_RULE_RST:
    case CHECK_RULE_WINDOW:
    case CHECK_RULE_NO_FIN:
    case CHECK_RULE_EARLY_EXIT:
    case CHECK_RULE_SETUP: return check_rule_name(reason.rule);
    case CHECK_RULE_CASES:
    case CHECK_RULE_OTHER: return reason.text;
    }
    // Reached only for a value outside the enumerators.
    return reason.text;
}

// A result for a scenario never started; check_reasons_shown turns its setup into the single
// reason "set-up error: not run".
check_result check_not_run(const check_scenario &sc)
{
    check_result r;
    r.name = sc.name;
    r.tier = sc.tier;
    r.setup = CHECK_SETUP_NOT_RUN;
    r.setup_error = "not run";
    return r;
}

// -1 whenever either side did not pass, was not compared, or has no positive goodput;
// check_json_or_null writes that as null. For example, 2e6 against a reference of 4e6 gives 0.5.
double check_goodput_ratio(const check_result &r)
{
    if (!r.compared || !r.pass || !r.ref_pass || r.goodput <= 0 || r.ref_goodput <= 0)
        return -1;
    return r.goodput / r.ref_goodput;
}

std::vector<check_reason> check_reasons_shown(const check_result &r)
{
    // Any set-up failure hides the judged reasons behind this one reason.
    if (r.setup != CHECK_SETUP_OK)
        return {{CHECK_RULE_SETUP, "set-up error: " + r.setup_error}};
    return r.reasons;
}

// Reasons joined with "; ", e.g. "stalled; too slow"; empty when nothing was shown.
std::string check_join_reasons(const check_result &r)
{
    std::string all;
    for (const check_reason &s : check_reasons_shown(r)) {
        if (!all.empty())
            all += "; ";
        all += s.text;
    }
    return all;
}

// ---- the codec ------------------------------------------------------------------------

namespace {

// snprintf truncates anything past 63 characters; a "%.17g" double fits well within that.
std::string check_printed(const char *fmt, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}

// A figure: as the report gives it, or exact for the job's file.
std::string check_figure(double v, const char *report_fmt, check_codec c)
{
    // The job's file keeps 17 significant digits so a double reads back unchanged; the report
    // rounds, e.g. goodput 1234.56 with "%.1f" gives "1234.6". An empty report_fmt is passed only
    // where the caller uses the job codec.
    return check_printed(c == CHECK_CODEC_JOB ? "%.17g" : report_fmt, v);
}

std::string check_json_or_null(double v)
{
    // A negative value stands for "not known" here (cpu_s and the goodput ratio use -1), and is
    // written as null.
    return v < 0 ? "null" : check_json_number(v);
}

std::string check_int(std::int64_t v)
{
    return std::to_string(v);
}

// A sequence number as the reasons give it, from the SYN, and raw.
std::string check_json_seq(const char *key, const check_result &r, std::uint32_t seq)
{
    char text[96];
    // The shown number is counted from the SYN in unsigned 32-bit arithmetic, so it wraps: SYN
    // 4294967290 and seq 5 give 11. The raw value is written beside it.
    std::snprintf(text, sizeof text, "\"%s\":%u,\"%s_raw\":%u", key, r.have_syn ? seq - r.syn_seq : seq, key, seq);
    return text;
}

// A sequence number read back raw.
bool check_seq_of(const check_json *v, const char *key, std::uint32_t *out)
{
    // Only the "_raw" member is read, so reading back needs no SYN; the relative number is for
    // people.
    std::string raw = std::string(key) + "_raw";
    // A missing object (v null) or a missing number returns false and leaves *out untouched.
    const check_json *n = v ? check_member_of(*v, raw.c_str(), CHECK_JSON_NUMBER) : nullptr;
    if (n)
        *out = static_cast<std::uint32_t>(n->number);
    return n != nullptr;
}

std::string check_reasons_json(const check_result &r, check_codec c)
{
    std::string out = "[";
    // The job's file keeps the judged reasons as they are, since it also carries setup and
    // setup_error; the report shows the set-up reason in their place.
    const std::vector<check_reason> rs = c == CHECK_CODEC_JOB ? r.reasons : check_reasons_shown(r);
    for (std::size_t k = 0; k < rs.size(); k++) {
        out += k ? "," : "";
        // The job's file keeps each reason's rule; the report, the text alone.
        if (c == CHECK_CODEC_JOB)
            out += "{\"rule\":" + trace_json_string(check_rule_name(rs[k].rule)) +
                   ",\"text\":" + trace_json_string(rs[k].text) + "}";
        else
            out += trace_json_string(rs[k].text);
    }
    return out + "]";
}

void check_reasons_read(const check_json &o, check_result *r)
{
    // Cleared first so reading into a used result does not append.
    r->reasons.clear();
    const check_json *v = check_member_of(o, "reasons", CHECK_JSON_ARRAY);
    for (std::size_t k = 0; v && k < v->items.size(); k++) {
        const check_json &w = v->items[k];
        // A report's reason is a bare string, and its rule is recovered from the text.
        if (w.kind == CHECK_JSON_STRING) {
            r->reasons.push_back({check_rule_of(w.text), w.text});
            continue;
        }
        // A job's reason is an object; an unknown or missing rule name stays CHECK_RULE_OTHER.
        check_reason reason{CHECK_RULE_OTHER, check_text_of(w, "text")};
        std::string rule = check_text_of(w, "rule");
        for (int n = 0; n < CHECK_RULE_OTHER; n++)
            if (rule == check_rule_names[n])
                reason.rule = static_cast<check_rule>(n);
        r->reasons.push_back(reason);
    }
}

std::string check_window_json(const check_result &r)
{
    // null when nothing exceeded the window; the "edge" pair is written only when one was
    // recorded.
    if (r.window_violations <= 0)
        return "null";
    return "{\"segments\":" + std::to_string(r.window_violations) + "," + check_json_seq("seq", r, r.violation_seq) +
           (r.violation_had_edge ? "," + check_json_seq("edge", r, r.violation_edge) : "") + "}";
}

void check_window_read(const check_json &o, check_result *r)
{
    // With no "window_exceeded" object, the fields keep whatever r already held.
    if (const check_json *w = check_member_of(o, "window_exceeded", CHECK_JSON_OBJECT)) {
        r->window_violations = static_cast<std::int64_t>(check_number_of(*w, "segments", 0));
        check_seq_of(w, "seq", &r->violation_seq);
        // A missing "edge_raw" reads as had_edge false.
        r->violation_had_edge = check_seq_of(w, "edge", &r->violation_edge);
    }
}

std::string check_reference_json(const check_result &r, check_codec c)
{
    // null when there was no reference run; reading then leaves compared as it was.
    if (!r.compared)
        return "null";
    // cpu_per_mb and goodput_ratio are derived from other fields and are never read back.
    return "{\"verdict\":\"" + std::string(r.ref_pass ? "pass" : "fail") +
           "\",\"reasons\":" + trace_json_string(r.ref_reasons) + ",\"goodput\":" + check_figure(r.ref_goodput, "%.1f", c) +
           ",\"cpu_s\":" + check_json_or_null(r.ref_cpu_s) +
           ",\"cpu_per_mb\":" + check_json_or_null(check_cpu_per_mb(r.ref_cpu_s, r.size)) +
           ",\"goodput_ratio\":" + check_json_or_null(check_goodput_ratio(r)) + "}";
}

void check_reference_read(const check_json &o, check_result *r)
{
    if (const check_json *ref = check_member_of(o, "reference", CHECK_JSON_OBJECT)) {
        // The object's presence alone marks the result as compared.
        r->compared = true;
        r->ref_pass = check_text_of(*ref, "verdict") == "pass";
        r->ref_reasons = check_text_of(*ref, "reasons");
        r->ref_goodput = check_number_of(*ref, "goodput", 0);
        // -1 when absent, the same "not known" value the writer turns into null.
        r->ref_cpu_s = check_number_of(*ref, "cpu_s", -1);
    }
}

std::int64_t check_int_of(const check_json &o, const char *key)
{
    // The number is truncated toward zero, and a missing key reads as 0.
    return static_cast<std::int64_t>(check_number_of(o, key, 0));
}

// Which codecs carry a field.
enum check_carried { CHECK_IN_BOTH, CHECK_IN_JOB, CHECK_IN_REPORT };

// One field of a result: its key, the codecs that carry it, its value
// written (std::nullopt-like: "" leaves it out) and read back.
struct check_field {
    const char *key;
    check_carried in;
    // Returning "" leaves the key out of the object altogether.
    std::string (*write)(const check_result &r, check_codec c);
    // Given the whole object, not just this field's member, so one field can read several keys.
    void (*read)(const check_json &o, check_result *r);
};

// The fields in the order the reports write them. A derived one (CPU per
// MB) is written and never read; the job's own (its set-up) is last.
const check_field check_fields[] = {
    {"name", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return trace_json_string(r.name); },
     [](const check_json &o, check_result *r) { r->name = check_text_of(o, "name"); }},
    {"tier", CHECK_IN_BOTH,
     [](const check_result &r, check_codec) { return "\"" + std::string(check_tier_name(r.tier)) + "\""; },
     [](const check_json &o, check_result *r) {
         // Any tier other than "hard", a missing one included, reads as CHECK_REQUIRED.
         r->tier = check_text_of(o, "tier") == "hard" ? CHECK_HARD : CHECK_REQUIRED;
     }},
    {"verdict", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return std::string(r.pass ? "\"pass\"" : "\"fail\""); },
     [](const check_json &o, check_result *r) { r->pass = check_text_of(o, "verdict") == "pass"; }},
    {"reasons", CHECK_IN_BOTH, check_reasons_json, check_reasons_read},
    {"seconds", CHECK_IN_BOTH, [](const check_result &r, check_codec c) { return check_figure(r.seconds, "%.6f", c); },
     [](const check_json &o, check_result *r) { r->seconds = check_number_of(o, "seconds", 0); }},
    {"time_limit", CHECK_IN_BOTH,
     [](const check_result &r, check_codec c) {
         // The report prints the limit as a plain JSON number; the job's file keeps all 17 digits.
         return c == CHECK_CODEC_JOB ? check_figure(r.limit_s, "", c) : check_json_number(r.limit_s);
     },
     [](const check_json &o, check_result *r) { r->limit_s = check_number_of(o, "time_limit", 0); }},
    {"goodput", CHECK_IN_BOTH, [](const check_result &r, check_codec c) { return check_figure(r.goodput, "%.1f", c); },
     [](const check_json &o, check_result *r) { r->goodput = check_number_of(o, "goodput", 0); }},
    {"datagrams", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return check_int(r.datagrams); },
     [](const check_json &o, check_result *r) { r->datagrams = check_int_of(o, "datagrams"); }},
    {"retransmissions", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return check_int(r.retransmissions); },
     [](const check_json &o, check_result *r) { r->retransmissions = check_int_of(o, "retransmissions"); }},
    {"unanswered", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return check_int(r.unanswered); },
     [](const check_json &o, check_result *r) { r->unanswered = check_int_of(o, "unanswered"); }},
    {"acks_lost", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return check_int(r.acks_lost); },
     [](const check_json &o, check_result *r) { r->acks_lost = check_int_of(o, "acks_lost"); }},
    {"syn_seq", CHECK_IN_BOTH,
     [](const check_result &r, check_codec) { return r.have_syn ? std::to_string(r.syn_seq) : std::string("null"); },
     [](const check_json &o, check_result *r) {
         // A null "syn_seq" is not a number, so have_syn keeps its prior value.
         if (const check_json *syn = check_member_of(o, "syn_seq", CHECK_JSON_NUMBER)) {
             r->have_syn = true;
             r->syn_seq = static_cast<std::uint32_t>(syn->number);
         }
     }},
    {"window_exceeded", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return check_window_json(r); },
     check_window_read},
    {"wanted", CHECK_IN_BOTH,
     [](const check_result &r, check_codec) {
         // Written only for a stuck run: the sequence number the receiver still wanted.
         return r.stuck ? "{" + check_json_seq("seq", r, r.wanted) + "}" : std::string("null");
     },
     [](const check_json &o, check_result *r) {
         // stuck is true exactly when a "wanted" object with "seq_raw" is present.
         r->stuck = check_seq_of(check_member_of(o, "wanted", CHECK_JSON_OBJECT), "seq", &r->wanted);
     }},
    {"clock", CHECK_IN_BOTH,
     [](const check_result &r, check_codec) { return r.clock != 0 ? std::to_string(r.clock) : std::string("null"); },
     [](const check_json &o, check_result *r) { r->clock = check_int_of(o, "clock"); }},
    // Written for a run in virtual time only: the seconds and the goodput
    // are then virtual, the same on every run.
    {"timebase", CHECK_IN_BOTH,
     [](const check_result &r, check_codec) {
         // In real time the field is omitted, since "" drops the key.
         return r.timebase == CHECK_REAL_TIME ? std::string() : trace_json_string(check_timebase_name(r.timebase));
     },
     [](const check_json &o, check_result *r) {
         // A missing or unknown timebase, assuming nonzero means not recognised, reads as real
         // time.
         if (check_timebase_of(check_text_of(o, "timebase"), &r->timebase) != 0)
             r->timebase = CHECK_REAL_TIME;
     }},
    {"score", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return check_json_number(r.points); },
     [](const check_json &o, check_result *r) { r->points = check_number_of(o, "score", r->pass ? 1 : 0); }},
    {"max_score", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return check_json_number(r.max_points); },
     [](const check_json &o, check_result *r) { r->max_points = check_number_of(o, "max_score", 1); }},
    {"group", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return trace_json_string(r.group); },
     [](const check_json &o, check_result *r) { r->group = check_text_of(o, "group"); }},
    {"visibility", CHECK_IN_BOTH,
     [](const check_result &r, check_codec) { return "\"" + std::string(check_visibility_name(r.visibility)) + "\""; },
     [](const check_json &o, check_result *r) {
         // An unknown or missing name leaves r->visibility as it was.
         std::string v = check_text_of(o, "visibility");
         // Tries each enumerator from CHECK_VISIBLE to CHECK_AFTER_PUBLISHED by its printed name.
         for (int k = CHECK_VISIBLE; k <= CHECK_AFTER_PUBLISHED; k++)
             if (v == check_visibility_name(static_cast<check_visibility>(k)))
                 r->visibility = static_cast<check_visibility>(k);
     }},
    {"description", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return trace_json_string(r.what); },
     [](const check_json &o, check_result *r) { r->what = check_text_of(o, "description"); }},
    {"rerun", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return trace_json_string(r.rerun); },
     [](const check_json &o, check_result *r) { r->rerun = check_text_of(o, "rerun"); }},
    {"size", CHECK_IN_BOTH, [](const check_result &r, check_codec) { return std::to_string(r.size); },
     [](const check_json &o, check_result *r) { r->size = static_cast<std::uint64_t>(check_number_of(o, "size", 0)); }},
    {"cpu_s", CHECK_IN_BOTH,
     [](const check_result &r, check_codec c) {
         // In the job's file an unknown -1 is written as "-1" and so reads back as -1; the report
         // writes null.
         return c == CHECK_CODEC_JOB ? check_figure(r.cpu_s, "", c) : check_json_or_null(r.cpu_s);
     },
     [](const check_json &o, check_result *r) { r->cpu_s = check_number_of(o, "cpu_s", -1); }},
    {"cpu_per_mb", CHECK_IN_REPORT,
     [](const check_result &r, check_codec) { return check_json_or_null(check_cpu_per_mb(r.cpu_s, r.size)); },
     [](const check_json &, check_result *) {}},
    {"reference", CHECK_IN_BOTH, check_reference_json, check_reference_read},
    {"case", CHECK_IN_BOTH,
     [](const check_result &r, check_codec) { return r.case_id.empty() ? "" : trace_json_string(r.case_id); },
     [](const check_json &o, check_result *r) { r->case_id = check_text_of(o, "case"); }},
    {"block", CHECK_IN_BOTH,
     [](const check_result &r, check_codec) { return r.block.empty() ? "" : trace_json_string(r.block); },
     [](const check_json &o, check_result *r) { r->block = check_text_of(o, "block"); }},
    {"setup", CHECK_IN_JOB, [](const check_result &r, check_codec) { return std::to_string(r.setup); },
     [](const check_json &o, check_result *r) {
         // A missing "setup" defaults to CHECK_SETUP_OK.
         int k = static_cast<int>(check_number_of(o, "setup", CHECK_SETUP_OK));
         // A number outside CHECK_SETUP_OK..CHECK_SETUP_NOT_RUN reads as CHECK_SETUP_FAILED.
         r->setup = k >= CHECK_SETUP_OK && k <= CHECK_SETUP_NOT_RUN ? static_cast<check_setup>(k) : CHECK_SETUP_FAILED;
     }},
    {"setup_error", CHECK_IN_JOB, [](const check_result &r, check_codec) { return trace_json_string(r.setup_error); },
     [](const check_json &o, check_result *r) { r->setup_error = check_text_of(o, "setup_error"); }},
};

bool check_carries(const check_field &f, check_codec c)
{
    // Decides whether the codec c writes and reads the field f.
    switch (f.in) {
    case CHECK_IN_BOTH: return true;
    case CHECK_IN_JOB: return c == CHECK_CODEC_JOB;
    case CHECK_IN_REPORT: return c == CHECK_CODEC_REPORT;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

}  // namespace

std::string check_result_json(const check_result &r, check_codec c)
{
    std::string out = "{";
    // Fields are written in table order, which fixes the key order of both outputs.
    for (const check_field &f : check_fields) {
        if (!check_carries(f, c))
            continue;
        std::string value = f.write(r, c);
        // A field whose writer returned "" is left out entirely.
        if (value.empty())
            continue;
        // A comma goes before every member but the first; out.size() > 1 means something already
        // follows "{". The key is written unescaped.
        out += (out.size() > 1 ? ",\"" : "\"") + std::string(f.key) + "\":" + value;
    }
    return out + "}";
}

int check_result_of_json(const check_json &o, check_result *r, check_codec c)
{
    // Fields are read in table order, so "score" can default from the verdict already read. A
    // field absent from o may keep r's earlier value (window, reference, syn_seq, visibility).
    for (const check_field &f : check_fields)
        if (check_carries(f, c))
            f.read(o, r);
    std::string verdict = check_text_of(o, "verdict");
    // All fields are read even on failure; -1 when the name is empty or the verdict is neither
    // "pass" nor "fail".
    return r->name.empty() || (verdict != "pass" && verdict != "fail") ? -1 : 0;
}
