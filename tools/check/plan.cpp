// SPDX-License-Identifier: MIT
// drel-check: scenario files, in TOML, read with toml++ (header-only, built
// without exceptions) and written back in the one layout the built-in table
// has too. Every mistake is reported with its file and line.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "check_plan.h"
#include "check_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "relay.h"

namespace {

// KiB and MiB are the only units check_get_size accepts and check_size_text writes, so the two
// stay in step.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

// Bounds of what a file may ask: each run writes its file to disk and keeps
// a process alive for its limit.
constexpr std::size_t CHECK_MAX_SCENARIOS = 1000;
// Each bound is checked where its key is read. A value outside it becomes a mistake and is never
// clamped.
constexpr std::size_t CHECK_MAX_NAME = 64;
// One GiB. check_get_size compares a scaled string against this by dividing it by the unit, so v
// times scale is never computed before it is known to fit.
constexpr std::uint64_t CHECK_MAX_SIZE = 1024 * MiB;
constexpr double CHECK_MAX_LIMIT_S = 3600;
constexpr double CHECK_MAX_POINTS = 1000000;
constexpr std::int64_t CHECK_MAX_SEED = 1000000;
constexpr std::int64_t CHECK_MAX_CASES = 10000;
// Mistakes reported before the rest are left unsaid.
constexpr std::size_t CHECK_MAX_MISTAKES = 50;

// Each array's order must match its enum's values. check_get_choice casts a matched index straight
// to the enum, and the *_name functions index these arrays by enum value.
const char *const check_visibility_names[] = {"visible", "hidden", "after_due_date", "after_published"};
const char *const check_timebase_names[] = {"real", "virtual"};

// A mistake keeps only the line where its node begins. check_read_plan sorts mistakes by that line
// and prefixes the path.
struct check_mistake_at {
    unsigned line;
    std::string what;
};

// Where the reader is, for its messages.
struct check_reader {
    std::string path;
    std::vector<check_mistake_at> mistakes;
    // When false, relay strings are kept as given and never go through check_relay_words.
    bool check_relay;
};

void check_mistake(check_reader *rd, const toml::source_region &at, const std::string &what)
{
    // Only begin.line is kept, so a mistake about a whole table is reported at the table's first
    // line.
    rd->mistakes.push_back({at.begin.line, what});
}

std::string check_quote(std::string_view s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// What a value is, in a message: its TOML type.
const char *check_type_name(const toml::node &n)
{
    // Used after a type mismatch, to say in the message what was given instead.
    switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a decimal number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    case toml::node_type::none: return "a date or time";
    }
    return "a date or time";
}

bool check_get_string(check_reader *rd, const toml::node &n, const char *key, std::string *out)
{
    // Only a TOML string is accepted. A bare number or table is reported with its type, and out is
    // left untouched.
    if (const auto *v = n.as_string()) {
        *out = v->get();
        return true;
    }
    check_mistake(rd, n.source(), std::string(key) + ": a string in quotes, not " + check_type_name(n));
    return false;
}

// An integer or a decimal number from lo to hi.
bool check_get_number(check_reader *rd, const toml::node &n, const char *key, double lo, double hi,
                      const char *unit, double *out)
{
    double v = 0;
    // Integers are converted to double so one range check covers both forms: points = 2 and points
    // = 2.0 read the same.
    if (const auto *i = n.as_integer())
        v = static_cast<double>(i->get());
    else if (const auto *f = n.as_floating_point())
        v = f->get();
    else {
        check_mistake(rd, n.source(), std::string(key) + ": a number, not " + check_type_name(n));
        return false;
    }
    // The test is written as a negation so NaN, which compares false both ways, is refused too.
    // Example: time_limit = 0.05 against 0.1 to 3600 gives "time_limit: 0.05 is out of range (0.1
    // to 3600 seconds)".
    if (!(v >= lo && v <= hi)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: %g is out of range (%g to %g%s)", key, v, lo, hi, unit);
        check_mistake(rd, n.source(), text);
        return false;
    }
    *out = v;
    return true;
}

// One of names, by its index.
bool check_get_index(check_reader *rd, const toml::node &n, const char *key, const char *const *names, int count,
                     int *out)
{
    std::string s;
    if (!check_get_string(rd, n, key, &s))
        return false;
    // The list of choices is built during the search but used only when nothing matched. With four
    // names it reads "a", "b", "c" or "d".
    std::string all;
    for (int i = 0; i < count; i++) {
        if (s == names[i]) {
            *out = i;
            return true;
        }
        all += std::string(i ? (i + 1 == count ? " or " : ", ") : "") + "\"" + names[i] + "\"";
    }
    check_mistake(rd, n.source(), std::string(key) + ": \"" + s + "\" is none of " + all);
    return false;
}

// One of an enum's names, as its value.
template <typename E>
bool check_get_choice(check_reader *rd, const toml::node &n, const char *key, const char *const *names, int count,
                      E *out)
{
    // The index is cast as is, so names must follow the enum's value order.
    int i = 0;
    if (!check_get_index(rd, n, key, names, count, &i))
        return false;
    *out = static_cast<E>(i);
    return true;
}

// "N", "N B", "N KiB" or "N MiB" as a string; or a plain integer.
bool check_get_size(check_reader *rd, const toml::node &n, std::uint64_t *out)
{
    const char *range = "size: bytes from 0 to 1 GiB, as a number or a string such as \"512 KiB\" or \"10 MiB\"";
    // A plain integer counts as bytes. Its sign is tested before the cast, so a negative value is
    // never wrapped into a huge unsigned one.
    if (const auto *i = n.as_integer()) {
        if (i->get() < 0 || static_cast<std::uint64_t>(i->get()) > CHECK_MAX_SIZE) {
            check_mistake(rd, n.source(), std::string(range) + ", not " + std::to_string(i->get()));
            return false;
        }
        *out = static_cast<std::uint64_t>(i->get());
        return true;
    }
    const auto *s = n.as_string();
    if (!s) {
        check_mistake(rd, n.source(), std::string(range) + ", not " + check_type_name(n));
        return false;
    }
    const std::string &text = s->get();
    // Counts the leading decimal digits. What follows, less one optional space, must be empty,
    // "B", "KiB" or "MiB", matched case-sensitively. Example: "512 KiB" gives 3 digits, unit "KiB"
    // and scale 1024, so 524288 bytes. "10MiB" is accepted too; "1.5 MiB" is not.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        digits++;
    std::string unit = text.substr(digits);
    if (!unit.empty() && unit[0] == ' ')
        unit.erase(0, 1);
    // A scale of 0 marks an unknown unit and fails the ok test below.
    std::uint64_t scale = unit.empty() || unit == "B" ? 1 : unit == "KiB" ? KiB : unit == "MiB" ? MiB : 0;
    std::uint64_t v = 0;
    // At most ten digits keep strtoull well inside 64 bits. Comparing with CHECK_MAX_SIZE / scale
    // caps the product without forming it: "1025 MiB" fails because 1025 > 1024.
    bool ok = digits > 0 && digits <= 10 && scale != 0;
    if (ok) {
        v = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
        ok = v <= CHECK_MAX_SIZE / scale;
    }
    if (!ok) {
        check_mistake(rd, n.source(), std::string(range) + ", not \"" + text + "\"");
        return false;
    }
    *out = v * scale;
    return true;
}

// "quelmo", "brisko" or "olvek P".
bool check_get_receiver(check_reader *rd, const toml::node &n, check_scenario *sc)
{
    std::string s;
    if (!check_get_string(rd, n, "receiver", &s))
        return false;
    // quelmo and brisko take no percentage. That is marked by percent -1, which tells
    // check_write_plan to leave the number off.
    if (s == "quelmo" || s == "brisko") {
        sc->receiver = s == "quelmo" ? CHECK_QUELMO : CHECK_BRISKO;
        sc->percent = -1;
        return true;
    }
    // rfind at position 0 is a starts-with test. The text after "olvek " must pass tool_parse_u64
    // as a whole number from 0 to 99, so "olvek 30" sets percent to 30.
    if (s.rfind("olvek ", 0) == 0) {
        std::uint64_t p = 0;
        if (tool_parse_u64(s.c_str() + 6, 0, 99, &p) == 0) {
            sc->receiver = CHECK_OLVEK;
            sc->percent = static_cast<int>(p);
            return true;
        }
        check_mistake(rd, n.source(),
                      "receiver: olvek's percentage of acknowledgements withheld is a whole number from 0 to 99 "
                      "(at 100 it answers nothing), not \"" +
                          s.substr(6) + "\"");
        return false;
    }
    // A bare "olvek" gets its own message naming the missing percentage, instead of the general
    // list.
    if (s == "olvek")
        check_mistake(rd, n.source(), "receiver: olvek needs the percentage it withholds: \"olvek 30\"");
    else
        check_mistake(rd, n.source(), "receiver: \"" + s + "\" is none of \"quelmo\", \"brisko\" or \"olvek PERCENT\"");
    return false;
}

}  // namespace

namespace {

// There is one row per receiver, indexed by its check_receiver value, so the rows must follow the
// enum's order.
struct check_receiver_row {
    const char *name;
    bool clock;  // seeds its generator with the clock at its start
};

// These names are the ones check_get_receiver accepts and check_write_plan writes back.
const check_receiver_row check_receiver_rows[CHECK_RECEIVERS] = {
    {"quelmo", false},
    {"brisko", true},
    {"olvek", true},
};

}  // namespace

const char *check_receiver_name(check_receiver r)
{
    // r must be one of the enum's values, since it indexes the table directly.
    return check_receiver_rows[r].name;
}

bool check_receiver_has_clock(check_receiver r)
{
    return check_receiver_rows[r].clock;
}

// A linear search by exact name. It returns 0 and sets *r on a match; otherwise it returns -1 and
// leaves *r untouched.
int check_receiver_of(const std::string &name, check_receiver *r)
{
    for (int k = 0; k < CHECK_RECEIVERS; k++)
        if (name == check_receiver_rows[k].name) {
            *r = static_cast<check_receiver>(k);
            return 0;
        }
    return -1;
}

const char *check_timebase_name(check_timebase t)
{
    return check_timebase_names[t];
}

// Loops over the enum's own range, so check_timebase_names must list the names in those values'
// order. Returns 0 on a match and -1 otherwise.
int check_timebase_of(const std::string &name, check_timebase *t)
{
    for (int k = CHECK_REAL_TIME; k <= CHECK_VIRTUAL_TIME; k++)
        if (name == check_timebase_names[k]) {
            *t = static_cast<check_timebase>(k);
            return 0;
        }
    return -1;
}

const char *check_visibility_name(check_visibility visibility)
{
    // visibility must be one of the four enum values that index check_visibility_names.
    return check_visibility_names[visibility];
}

const char *check_tier_name(check_tier tier)
{
    // These words must agree with the tiers array in check_read_common, which reads them back by
    // position.
    switch (tier) {
    case CHECK_REQUIRED: return "required";
    case CHECK_HARD: return "hard";
    }
    return "required";
}

// Checks an impairment string with drel-relay's own option parser. Returns 0 when the words parse
// and leave seeding and tracing to drel-check; otherwise returns -1 with a reason in *why.
int check_relay_words(const std::string &words, std::string *why)
{
    // The ports and the address are drel-check's to add, after them.
    std::vector<std::string> argv = {"drel-relay"};
    // The words, split by check_split, follow the program name the way they would on a real
    // command line.
    std::vector<std::string> split = check_split(words);
    argv.insert(argv.end(), split.begin(), split.end());
    // These are appended after the impairment words, where drel-check places the ports and
    // address, so the parse sees a whole command line.
    for (const char *w : {"1", "2", "127.0.0.1", "3"})
        argv.push_back(w);
    // args points into argv's strings, so argv must outlive the parse. The trailing nullptr ends
    // the array and is left out of the count passed to relay_parse.
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    relay_options o;
    relay_parse_error err;
    optind = 0;  // getopt afresh: drel-check's own options were read with it
    int parsed = relay_parse(&o, static_cast<int>(args.size()) - 1, args.data(), &err);
    // A clean parse is still refused when it sets a seed or -q. Help and version requests are
    // refused as not impairments. For a bad parse, err.stray indexes the same args array, so the
    // offending word is named as written; otherwise relay_parse's text is used when non-empty.
    switch (static_cast<relay_parse_status>(parsed)) {
    case RELAY_PARSED:
        if (o.seeded)
            *why = "the relay's seed is drel-check's to give (--seed, and each scenario's seed)";
        else if (o.quiet)
            *why = "-q would leave no relay trace to judge from";
        else
            return 0;
        return -1;
    case RELAY_PARSE_HELP:
    case RELAY_PARSE_VERSION: *why = "not an impairment: it asks drel-relay for its help or version"; return -1;
    case RELAY_PARSE_BAD: break;
    }
    // The options end at the first word that is no option's value: with
    // too many arguments, that word is the one to name.
    if (err.stray >= 0)
        *why = "'" + std::string(args[static_cast<std::size_t>(err.stray)]) + "' is neither an option nor the value of one";
    else
        *why = err.text[0] ? err.text : "drel-relay refuses them";
    return -1;
}

namespace {

// The keys a scenario and an explore block both have.
struct check_common {
    // These point into the scenario or block being read, so one reader, check_read_common, fills
    // either kind.
    std::string *name, *group, *what;
    check_tier *tier;
    check_visibility *visibility;
    double *points;
    // Set only for a name that passed its checks. The missing-key message then names the table by
    // it.
    bool have_name = false;
};

// Reads key if it is one of the common ones: true when it was (even with a
// mistake in its value).
bool check_read_common(check_reader *rd, const std::string &k, const toml::node &node, check_common *c)
{
    // The position in this array is the check_tier value: "required" is 0 and "hard" is 1.
    static const char *const tiers[] = {"required", "hard"};
    double v = 0;
    if (k == "name") {
        if (!check_get_string(rd, node, "name", c->name))
            return true;
        const std::string &n = *c->name;
        // Example: "tcp-loss_2.a" passes, while ".x", "-x", an empty name and a 65-character name
        // fail. isalnum gets an unsigned char so bytes above 0x7f are never passed as negative
        // values.
        bool ok = !n.empty() && n.size() <= CHECK_MAX_NAME && n[0] != '.' && n[0] != '-';
        for (char ch : n)
            ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-');
        if (ok)
            c->have_name = true;
        else
            check_mistake(rd, node.source(),
                          "name: \"" + n +
                              "\": 1 to 64 letters, digits, '.', '_' and '-', not starting with '.' or '-' "
                              "(it names the scenario's folder)");
    } else if (k == "tier") {
        check_get_choice(rd, node, "tier", tiers, 2, c->tier);
    } else if (k == "group") {
        check_get_string(rd, node, "group", c->group);
    } else if (k == "points") {
        if (check_get_number(rd, node, "points", 0, CHECK_MAX_POINTS, "", &v))
            *c->points = v;
    } else if (k == "visibility") {
        check_get_choice(rd, node, "visibility", check_visibility_names, 4, c->visibility);
    } else if (k == "description") {
        check_get_string(rd, node, "description", c->what);
    } else {
        // Returning false hands the key back to the caller, which checks its own keys and reports
        // anything else as unknown. A bad value in a common key is not also called unknown.
        return false;
    }
    return true;
}

// A whole number from lo to hi.
bool check_get_count(check_reader *rd, const toml::node &n, const char *key, std::int64_t lo, std::int64_t hi,
                     std::uint64_t *out)
{
    // The range is tested on the 64-bit integer before any cast, so a negative value is never
    // wrapped. A decimal such as 3.0 is refused because only TOML integers count.
    const auto *i = n.as_integer();
    if (!i || i->get() < lo || i->get() > hi) {
        check_mistake(rd, n.source(),
                      std::string(key) + ": a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                          (i ? ", not " + std::to_string(i->get()) : std::string(", not ") + check_type_name(n)));
        return false;
    }
    *out = static_cast<std::uint64_t>(i->get());
    return true;
}

// Says each required key the table does not give.
void check_say_missing(check_reader *rd, const toml::table &t, const std::string &who,
                       std::initializer_list<const char *> keys)
{
    // Each missing key is its own mistake at the table's first line. A key that is present with a
    // bad value counts as given, since its value was reported already.
    for (const char *key : keys)
        if (!t.contains(key))
            check_mistake(rd, t.source(), who + ": no " + key + " given");
}

void check_read_scenario(check_reader *rd, const toml::table &t, std::size_t index, check_scenario *sc)
{
    // Defaults come before the keys are read: seed is the table's position (0 for the first) and
    // points is 1. Keys present override both.
    sc->seed = static_cast<int>(index);
    sc->points = 1;
    check_common c{&sc->name, &sc->group, &sc->what, &sc->tier, &sc->visibility, &sc->points};
    static const char *const starts[] = {"direct", "late"};
    for (auto &&[key, node] : t) {
        std::string k(key.str());
        std::uint64_t n = 0;
        // Common keys go first, and for them check_read_common reports any bad value itself.
        if (check_read_common(rd, k, node, &c))
            continue;
        if (k == "receiver") {
            check_get_receiver(rd, node, sc);
        } else if (k == "relay") {
            std::string words, why;
            if (!check_get_string(rd, node, "relay", &words))
                continue;
            // Words that split to nothing are refused, since leaving the key out already means no
            // relay. The string is stored only when it passed check_relay_words, or when relay
            // checking is off.
            if (check_split(words).empty())
                check_mistake(rd, node.source(), "relay: no impairment given (leave the key out for no relay)");
            else if (rd->check_relay && check_relay_words(words, &why) != 0)
                check_mistake(rd, node.source(), "relay: \"" + words + "\": " + why);
            else
                sc->relay = words;
        } else if (k == "size") {
            check_get_size(rd, node, &sc->size);
        } else if (k == "time_limit") {
            check_get_number(rd, node, "time_limit", 0.1, CHECK_MAX_LIMIT_S, " seconds", &sc->limit_s);
        } else if (k == "start") {
            check_get_choice(rd, node, "start", starts, 2, &sc->start);
        } else if (k == "seed") {
            // The seed is capped at CHECK_MAX_SEED, so the cast to int cannot overflow.
            if (check_get_count(rd, node, "seed", 0, CHECK_MAX_SEED, &n))
                sc->seed = static_cast<int>(n);
        } else {
            check_mistake(rd, key.source(),
                          "unknown key '" + k +
                              "' in a scenario (its keys: name, tier, group, points, receiver, relay, size, "
                              "time_limit, start, seed, visibility, description)");
        }
    }
    // The message names the scenario when its name was valid, as in "scenario 'x': no size given";
    // otherwise it says "a scenario".
    check_say_missing(rd, t, c.have_name ? "scenario '" + sc->name + "'" : "a scenario",
                      {"name", "receiver", "size", "time_limit"});
}

void check_read_block(check_reader *rd, const toml::table &t, check_explore_block *b)
{
    check_common c{&b->name, &b->group, &b->what, &b->tier, &b->visibility, &b->points};
    static const char *const scorings[] = {"fraction", "all"};
    for (auto &&[key, node] : t) {
        std::string k(key.str());
        // scoring is read as an index, 0 for fraction and 1 for all. Only a valid choice changes
        // all_or_nothing.
        int scoring = 0;
        if (check_read_common(rd, k, node, &c))
            continue;
        if (k == "cases") {
            // cases starts at 1, so a block of zero cases is refused.
            check_get_count(rd, node, "cases", 1, CHECK_MAX_CASES, &b->cases);
        } else if (k == "seed") {
            // Unlike a scenario's seed, a block's seed may be any non-negative 64-bit value.
            check_get_count(rd, node, "seed", 0, INT64_MAX, &b->seed);
        } else if (k == "scoring") {
            if (check_get_choice(rd, node, "scoring", scorings, 2, &scoring))
                b->all_or_nothing = scoring == 1;
        } else if (k == "clock") {
            // Overrides the file-wide clock, which check_read_root copied into the block before
            // reading.
            check_get_choice(rd, node, "clock", check_timebase_names, 2, &b->timebase);
        } else {
            check_mistake(rd, key.source(),
                          "unknown key '" + k +
                              "' in an explore block (its keys: name, tier, group, points, cases, seed, scoring, "
                              "clock, visibility, description)");
        }
    }
    check_say_missing(rd, t, c.have_name ? "explore block '" + b->name + "'" : "an explore block",
                      {"name", "cases"});
}

// The array of tables under key: nullptr, after saying so, when it is not one
// or holds too many.
const toml::array *check_tables(check_reader *rd, const toml::node &node, const char *key)
{
    // A non-array and an array holding anything but tables both fail this test, with one mistake
    // for the key. The size bound applies to scenarios and blocks separately.
    const toml::array *list = node.as_array();
    if (!list || !list->is_array_of_tables()) {
        check_mistake(rd, node.source(), std::string(key) + ": each one a [[" + key + "]] table");
        return nullptr;
    }
    if (list->size() > CHECK_MAX_SCENARIOS) {
        check_mistake(rd, node.source(), std::string("more than 1000 [[") + key + "]] tables");
        return nullptr;
    }
    return list;
}

// Each name once, among the scenarios, the blocks and the blocks' cases.
void check_unique_names(check_reader *rd, const check_plan &plan, const std::vector<toml::source_region> &at)
{
    // names lists scenarios, then blocks, in the same order as at, so at[i] is where names[i] was
    // given.
    std::vector<std::string> names;
    for (const check_scenario &sc : plan.scenarios)
        names.push_back(sc.name);
    for (const check_explore_block &b : plan.blocks)
        names.push_back(b.name);
    for (std::size_t i = 0; i < names.size(); i++) {
        // An empty name has already been reported, as missing or invalid.
        if (names[i].empty())
            continue;
        // Searching only the names before i reports each repeat once, at the later table: three
        // tables named "a" give two mistakes.
        bool again = std::find(names.begin(), names.begin() + static_cast<long>(i), names[i]) !=
                     names.begin() + static_cast<long>(i);
        if (again)
            check_mistake(rd, at[i], "'" + names[i] + "' a second time (each scenario and block needs a name of its own)");
        // A name also clashes with a block's case names, NAME-0 to NAME-(cases-1). Example: block
        // "b" with 5 cases flags "b-4" but not "b-5". "b-" alone is skipped by the size test.
        for (const check_explore_block &b : plan.blocks) {
            const std::string prefix = b.name + "-";
            if (b.name.empty() || names[i].rfind(prefix, 0) != 0 || names[i].size() == prefix.size())
                continue;
            std::string rest = names[i].substr(prefix.size());
            std::uint64_t k = 0;
            if (b.cases > 0 && tool_parse_u64(rest.c_str(), 0, b.cases - 1, &k) == 0)
                check_mistake(rd, at[i], "'" + names[i] + "' is the name of a case of explore block '" + b.name + "'");
        }
    }
}

void check_read_root(check_reader *rd, const std::string &text, check_plan *plan)
{
    // The path is given to toml++ as the source name, so parse errors carry it.
    toml::parse_result parsed = toml::parse(std::string_view(text), std::string_view(rd->path));
    // A syntax error stops the whole read with one mistake. The plan stays empty, and
    // check_read_plan then returns -1.
    if (!parsed) {
        const toml::parse_error &e = parsed.error();
        check_mistake(rd, e.source(), std::string(e.description()));
        return;
    }
    const toml::table &root = parsed.table();
    const toml::array *scenarios = nullptr, *blocks = nullptr;
    // Root keys only record where the two arrays are. Their tables are read after this loop, so
    // plan->timebase is final before any block copies it, whatever order the keys come in.
    for (auto &&[key, node] : root) {
        std::string k(key.str());
        if (k == "visibility") {
            check_get_choice(rd, node, "visibility", check_visibility_names, 4, &plan->visibility);
        } else if (k == "clock") {
            check_get_choice(rd, node, "clock", check_timebase_names, 2, &plan->timebase);
        } else if (k == "scenario" || k == "explore") {
            if (const toml::array *list = check_tables(rd, node, k.c_str()))
                (k == "scenario" ? scenarios : blocks) = list;
        } else {
            check_mistake(rd, key.source(),
                          "unknown key '" + k +
                              "' (the file holds [[scenario]] and [[explore]] tables, a visibility and a clock)");
        }
    }
    // Where each name was given, scenarios first, for the messages.
    std::vector<toml::source_region> at;
    for (std::size_t i = 0; scenarios && i < scenarios->size(); i++) {
        check_scenario sc;
        // as_table is not null here, because check_tables accepted the array only as an array of
        // tables.
        check_read_scenario(rd, *scenarios->get(i)->as_table(), i, &sc);
        // A scenario is kept even when it has mistakes, so names and positions still line up for
        // check_unique_names. Its mistakes make check_read_plan fail anyway.
        plan->scenarios.push_back(sc);
        // at gets the whole table's region, so a duplicate is reported at the table's first line
        // rather than at its name key.
        at.push_back(scenarios->get(i)->source());
    }
    for (std::size_t i = 0; blocks && i < blocks->size(); i++) {
        check_explore_block b;
        b.timebase = plan->timebase;  // the file's, unless the block says
        check_read_block(rd, *blocks->get(i)->as_table(), &b);
        plan->blocks.push_back(b);
        at.push_back(blocks->get(i)->source());
    }
    // This runs even when earlier mistakes exist, so one pass shows the duplicates as well.
    check_unique_names(rd, *plan, at);
}

}  // namespace

int check_read_plan(const std::string &text, const std::string &path, bool check_relay, check_plan *plan,
                    std::vector<std::string> *errors)
{
    *plan = check_plan{};
    // The plan is reset first, so nothing from an earlier read survives. source keeps the path.
    plan->source = path;
    errors->clear();
    // check_relay decides whether each relay string is test-parsed as drel-relay options.
    check_reader rd{path, {}, check_relay};
    check_read_root(&rd, text, plan);
    // In the file's order (a table's keys come sorted by name), the first
    // ones only.
    std::stable_sort(rd.mistakes.begin(), rd.mistakes.end(),
                     [](const check_mistake_at &a, const check_mistake_at &b) { return a.line < b.line; });
    // At most CHECK_MAX_MISTAKES lines are kept, then one summary line. Example: 53 mistakes give
    // 50 lines and "PATH: and 3 more mistakes". The stable sort above keeps mistakes on the same
    // line in the order they were found.
    for (const check_mistake_at &m : rd.mistakes) {
        if (errors->size() == CHECK_MAX_MISTAKES) {
            errors->push_back(path + ": and " + std::to_string(rd.mistakes.size() - CHECK_MAX_MISTAKES) +
                              " more mistakes");
            break;
        }
        errors->push_back(path + ":" + std::to_string(m.line) + ": " + m.what);
    }
    // The empty-file complaint comes only when nothing else was wrong, since a file that failed to
    // parse is empty too.
    if (errors->empty() && plan->scenarios.empty() && plan->blocks.empty())
        errors->push_back(path + ":1: no [[scenario]] and no [[explore]] in the file");
    // Returns 0 when errors is empty and -1 otherwise. plan holds whatever was read either way.
    return errors->empty() ? 0 : -1;
}

namespace {

// The shortest text that reads back as the same number: a whole one as a
// TOML integer.
std::string check_number_text(double v)
{
    char text[40];
    // Whole values below 1e15 print with no point, so they read back as TOML integers, which
    // check_get_number accepts: 1.0 becomes "1". Every whole double below 1e15 is exact, so %.0f
    // loses nothing.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", v);
        return text;
    }
    // Tries more and more significant digits until strtod gives back the same double: 0.1 stops at
    // precision 1 as "0.1", and 2.5 at precision 2. If none matches, the last text written, at 17
    // digits, is kept.
    for (int precision = 1; precision <= 17; precision++) {
        std::snprintf(text, sizeof text, "%.*g", precision, v);
        if (std::strtod(text, nullptr) == v)
            break;
    }
    return text;
}

std::string check_size_text(std::uint64_t size)
{
    // Picks the largest unit that divides evenly, so the text reads back through check_get_size to
    // the same byte count. 1048576 gives "1 MiB", 2048 gives "2 KiB", 1536 stays 1536, and 0 stays
    // 0.
    if (size >= MiB && size % MiB == 0)
        return "\"" + std::to_string(size / MiB) + " MiB\"";
    if (size >= KiB && size % KiB == 0)
        return "\"" + std::to_string(size / KiB) + " KiB\"";
    return std::to_string(size);
}

// Only comments, which the TOML reader skips, so a written file reads back through
// check_read_plan.
const char check_plan_header[] =
    "# drel-check's scenarios. `drel-check --scenarios FILE` runs a file like this\n"
    "# one in place of the built-in table; `drel-check --print-scenarios` prints it.\n"
    "# Each [[scenario]] is one run of the sender, with these keys:\n"
    "#   name         1 to 64 letters, digits, '.', '_', '-': its name in every report\n"
    "#   tier         \"required\" runs by default, \"hard\" only with --all\n"
    "#   group        a label of the course's own, a tag on Gradescope (optional)\n"
    "#   points       what passing it is worth (default 1)\n"
    "#   receiver     \"quelmo\", \"brisko\", or \"olvek P\": olvek withholding P % (0 to 99)\n"
    "#   relay        drel-relay's impairments, as its options; left out: no relay\n"
    "#   size         the file's bytes: a number, or \"N KiB\" or \"N MiB\"\n"
    "#   time_limit   seconds the sender has, from its start to its exit\n"
    "#   start        \"late\": the receiver starts once the first datagram came (optional)\n"
    "#   seed         added to --seed for the relay's draws (default: the position, from 0)\n"
    "#   visibility   \"visible\" (default), \"hidden\", \"after_due_date\" or \"after_published\"\n"
    "#   description  what it checks\n"
    "# Each [[explore]] grades the cases that `drel-check --explore CASES --seed SEED`\n"
    "# draws (with --all for the hard tier), named NAME-0 on as it names them case-0\n"
    "# on: name, tier, group, points, visibility and description as above, and\n"
    "#   cases        how many, 1 to 10000\n"
    "#   seed         the exploration's seed (default 1)\n"
    "#   scoring      \"fraction\" (default): the points times the fraction passed;\n"
    "#                \"all\": all of them when every case passed, else none\n"
    "#   clock        \"real\" or \"virtual\" (default: the file's)\n"
    "# The visibility at the top is the whole result's on Gradescope. The clock at\n"
    "# the top is the scenarios' and, unless they say, the blocks': \"real\" (default)\n"
    "# runs the programs on the machine's clock, \"virtual\" on one simulated clock\n"
    "# (drel-check --clock virtual); --clock on the command line goes over both.\n";

}  // namespace

void check_write_plan(std::FILE *out, const check_plan &plan)
{
    // The file-wide visibility and clock come first, as keys of the root table, since any key
    // after a [[...]] header would belong to that table.
    std::fputs(check_plan_header, out);
    std::fprintf(out, "\nvisibility = \"%s\"\nclock = \"%s\"\n", check_visibility_name(plan.visibility),
                 check_timebase_name(plan.timebase));
    for (const check_scenario &sc : plan.scenarios) {
        std::fprintf(out, "\n[[scenario]]\nname = %s\ntier = \"%s\"\n", check_quote(sc.name).c_str(),
                     check_tier_name(sc.tier));
        // Optional keys are written only when set: group and relay when non-empty, and start only
        // when it is late.
        if (!sc.group.empty())
            std::fprintf(out, "group = %s\n", check_quote(sc.group).c_str());
        std::fprintf(out, "points = %s\n", check_number_text(sc.points).c_str());
        std::string receiver = check_receiver_name(sc.receiver);
        // A percent of -1 means no percentage, as for quelmo and brisko. olvek is written as
        // "olvek 30", which check_get_receiver reads back.
        if (sc.percent >= 0)
            receiver += " " + std::to_string(sc.percent);
        std::fprintf(out, "receiver = %s\n", check_quote(receiver).c_str());
        if (!sc.relay.empty())
            std::fprintf(out, "relay = %s\n", check_quote(sc.relay).c_str());
        std::fprintf(out, "size = %s\ntime_limit = %s\n", check_size_text(sc.size).c_str(),
                     check_number_text(sc.limit_s).c_str());
        if (sc.start == CHECK_LATE)
            std::fputs("start = \"late\"\n", out);
        // The seed is always written, even when it equals the position, so moving a table later
        // keeps that scenario's draws.
        std::fprintf(out, "seed = %d\nvisibility = \"%s\"\ndescription = %s\n", sc.seed,
                     check_visibility_name(sc.visibility), check_quote(sc.what).c_str());
    }
    for (const check_explore_block &b : plan.blocks) {
        std::fprintf(out, "\n[[explore]]\nname = %s\ntier = \"%s\"\n", check_quote(b.name).c_str(),
                     check_tier_name(b.tier));
        if (!b.group.empty())
            std::fprintf(out, "group = %s\n", check_quote(b.group).c_str());
        // Every key of a block is written, clock included, so each block names its own timebase
        // even when it matches the file's.
        std::fprintf(out, "points = %s\ncases = %llu\nseed = %llu\nscoring = \"%s\"\nclock = \"%s\"\n"
                          "visibility = \"%s\"\ndescription = %s\n",
                     check_number_text(b.points).c_str(), static_cast<unsigned long long>(b.cases),
                     static_cast<unsigned long long>(b.seed), b.all_or_nothing ? "all" : "fraction",
                     check_timebase_name(b.timebase), check_visibility_name(b.visibility), check_quote(b.what).c_str());
    }
}
