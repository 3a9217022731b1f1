// SPDX-License-Identifier: MIT
// drel-check: explored cases: drawn at random from a seed, named by it,
// shrunk one move at a time, and made into scenarios to run.
#include "check_cases.h"
#include "check_rng.h"
#include "check_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "tool.h"

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t CHECK_PAYLOAD = 1012;  // a segment's largest payload that every receiver takes

// The same draws on every machine for one seed.
struct check_rng {
    std::uint64_t x;
};

std::uint64_t check_next(check_rng *r)
{
    return check_splitmix64(&r->x);
}

// Uniform in [0, 1).
double check_unit(check_rng *r)
{
    return static_cast<double>(check_next(r) >> 11) * (1.0 / 9007199254740992.0);
}

bool check_chance(check_rng *r, double p)
{
    return check_unit(r) < p;
}

// A whole number from lo to hi, both included.
std::int64_t check_between(check_rng *r, std::int64_t lo, std::int64_t hi)
{
    return lo + static_cast<std::int64_t>(check_next(r) % static_cast<std::uint64_t>(hi - lo + 1));
}

// Spread evenly over the magnitudes from lo to hi.
double check_log_between(check_rng *r, double lo, double hi)
{
    return lo * std::pow(hi / lo, check_unit(r));
}

// Sizes: the edge cases most often, whole segments and one byte either
// side, then small files, and now and then a few MB.
std::uint64_t check_draw_size(check_rng *r)
{
    double u = check_unit(r);
    if (u < 0.08)
        return 0;
    if (u < 0.16)
        return 1;
    if (u < 0.36)
        return static_cast<std::uint64_t>(check_between(r, 1, 256)) * CHECK_PAYLOAD +
               static_cast<std::uint64_t>(check_between(r, -1, 1));
    if (u < 0.72)
        return static_cast<std::uint64_t>(check_log_between(r, 2, 64 * KiB));
    if (u < 0.94)
        return static_cast<std::uint64_t>(check_log_between(r, 64 * KiB, MiB));
    return static_cast<std::uint64_t>(check_between(r, MiB, 4 * MiB));
}

void check_add(std::vector<check_knob> *ks, check_knob_kind kind, bool ack, double a, double b = 0, double c = 0)
{
    check_knob k;
    k.kind = kind;
    k.ack = ack;
    k.a = a;
    k.b = b;
    k.c = c;
    ks->push_back(k);
}

// A percentage with one decimal at most, as a person would write one.
double check_percent(check_rng *r, double lo, double hi)
{
    return std::round((lo + (hi - lo) * check_unit(r)) * 10) / 10;
}

// The relay's impairments of one direction. Toward the sender, a loss of
// any kind is hard unless olvek is the receiver, since quelmo and brisko
// answer nothing below their window and a sender must know to probe.
void check_draw_direction(check_rng *r, bool ack, bool hard, bool lossy, bool olvek, std::uint64_t size,
                          std::vector<check_knob> *ks)
{
    bool may_lose = lossy && (!ack || hard || olvek);
    // Losses and delays slow a big file down most: kept small for one.
    bool big = size > 256 * KiB;
    double max_delay = big ? 5 : 20;
    bool loss = check_chance(r, ack ? 0.25 : 0.35);
    double loss_p = check_percent(r, 1, big ? 10 : 30);
    bool burst = check_chance(r, 0.15);
    double enter = check_percent(r, 0.5, big ? 2 : 8), leave = check_percent(r, 15, 60);
    // Reordering as a network does it: a datagram held back behind a few
    // others, for 100 ms at most, even when nothing follows it.
    bool reorder = check_chance(r, 0.3);
    double reorder_p = check_percent(r, 1, 30), gap = static_cast<double>(check_between(r, 1, 16));
    double hold_ms = static_cast<double>(check_between(r, 10, 100));
    bool delay = check_chance(r, 0.3);
    double delay_ms = std::round(check_log_between(r, 0.5, max_delay) * 10) / 10;
    double jitter_ms = std::round(delay_ms * check_unit(r) * 10) / 10;
    bool link = check_chance(r, 0.15);
    double rate = std::round(check_log_between(r, 200e3, 20e6));
    double queue = static_cast<double>(check_between(r, 2, 64));
    bool dup = check_chance(r, 0.2);
    double dup_p = check_percent(r, 1, 30);
    if (loss && may_lose)
        check_add(ks, CHECK_KNOB_LOSS, ack, loss_p);
    if (burst && may_lose)
        check_add(ks, CHECK_KNOB_BURST, ack, enter, leave);
    if (reorder)
        check_add(ks, CHECK_KNOB_REORDER, ack, reorder_p, gap, hold_ms);
    if (delay)
        check_add(ks, CHECK_KNOB_DELAY, ack, delay_ms, jitter_ms);
    // A link loses at the tail of its queue. No more than a few seconds of
    // the file wait on it.
    if (link && may_lose)
        check_add(ks, CHECK_KNOB_LINK, ack, std::max(rate, std::ceil(static_cast<double>(size) / 3)), queue);
    if (dup && hard)
        check_add(ks, CHECK_KNOB_DUP, ack, dup_p);
}

// The option names of a direction.
std::string check_opt(const check_knob &k, const char *name)
{
    return std::string(k.ack ? "--ack-" : "--data-") + name;
}

// As the relay reads it back: whole numbers whole, the rest as drawn or halved.
std::string check_num(double v)
{
    char text[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// The relay's words for a knob; none for olvek's percentage.
void check_knob_words(const check_knob &k, std::vector<std::string> *w)
{
    auto put = [&](const char *name, double v) {
        w->push_back(check_opt(k, name));
        w->push_back(check_num(v));
    };
    switch (k.kind) {
    case CHECK_KNOB_WITHHOLD: break;
    case CHECK_KNOB_LOSS: put("loss", k.a); break;
    case CHECK_KNOB_BURST:
        put("burst-enter", k.a);
        put("burst-leave", k.b);
        break;
    case CHECK_KNOB_REORDER:
        put("reorder", k.a);
        put("reorder-gap", k.b);
        put("hold-max", k.c);
        break;
    case CHECK_KNOB_DELAY:
        put("delay", k.a);
        if (k.b > 0)
            put("jitter", k.b);
        break;
    case CHECK_KNOB_LINK:
        put("rate", k.a);
        put("queue", k.b);
        break;
    case CHECK_KNOB_DUP: put("dup", k.a); break;
    case CHECK_KNOB_DROP_SYN_ACK:
        w->push_back("--drop-ack");
        w->push_back("1");
        break;
    case CHECK_KNOB_DROP_FINAL:
        w->push_back("--drop-final-acks");
        w->push_back(check_num(k.a));
        break;
    }
}

// Whether halving the knob still leaves an impairment worth the name; a
// link is no chance or delay, and the targeted drops are one each.
bool check_halvable(const check_knob &k)
{
    switch (k.kind) {
    case CHECK_KNOB_WITHHOLD: return k.a >= 2;
    case CHECK_KNOB_LOSS:
    case CHECK_KNOB_BURST:
    case CHECK_KNOB_REORDER:
    case CHECK_KNOB_DUP: return k.a >= 1;
    case CHECK_KNOB_DELAY: return k.a >= 1;
    case CHECK_KNOB_DROP_FINAL: return k.a >= 2;
    case CHECK_KNOB_LINK:
    case CHECK_KNOB_DROP_SYN_ACK: return false;
    }
    return false;
}

void check_halve(check_knob *k)
{
    if (k->kind == CHECK_KNOB_WITHHOLD || k->kind == CHECK_KNOB_DROP_FINAL)
        k->a = std::floor(k->a / 2);
    else
        k->a /= 2;
    if (k->kind == CHECK_KNOB_DELAY)
        k->b /= 2;  // the jitter with the delay
}

int check_withheld(const check_case &c)
{
    for (const check_knob &k : c.knobs)
        if (k.kind == CHECK_KNOB_WITHHOLD)
            return k.dropped ? 0 : static_cast<int>(k.a);
    return 0;
}

// The chance that a datagram of the direction gets through, roughly.
double check_pass_chance(const check_case &c, bool ack)
{
    double p = 1;
    for (const check_knob &k : c.knobs) {
        if (k.dropped || k.ack != ack)
            continue;
        if (k.kind == CHECK_KNOB_LOSS)
            p *= 1 - k.a / 100;
        if (k.kind == CHECK_KNOB_BURST && k.a + k.b > 0)
            p *= 1 - k.a / (k.a + k.b);  // the share of time in a burst
        if (k.kind == CHECK_KNOB_LINK)
            p *= 0.9;
    }
    if (ack)
        p *= 1 - check_withheld(c) / 100.0;
    return p;
}

// The relay's options for what the case has not dropped; "" for none.
std::string check_relay_options(const check_case &c)
{
    std::vector<std::string> words;
    for (const check_knob &k : c.knobs)
        if (!k.dropped)
            check_knob_words(k, &words);
    std::string line;
    for (const std::string &w : words)
        line += (line.empty() ? "" : " ") + w;
    return line;
}

}  // namespace

std::uint64_t check_case_seed(std::uint64_t run_seed, std::uint64_t index, bool all)
{
    check_rng r{run_seed ^ (index * 0xd1342543de82ef95ULL)};
    check_next(&r);
    std::uint64_t s = check_next(&r);
    return all ? s | 1 : s & ~1ULL;
}

check_case check_draw_case(std::uint64_t seed)
{
    check_rng r{seed};
    bool hard = (seed & 1) != 0;
    check_case c;
    c.seed = seed;
    double u = check_unit(&r);
    c.receiver = u < 0.4 ? CHECK_QUELMO : u < 0.7 ? CHECK_BRISKO : CHECK_OLVEK;
    c.size = check_draw_size(&r);
    // Half of olvek's cases withhold much, where a sender's patience shows;
    // most of a big file's answers withheld would take minutes: up to 60 %.
    bool much = check_chance(&r, 0.5);
    double withhold = static_cast<double>(c.size > 256 * KiB ? check_between(&r, 0, 60)
                                          : much            ? check_between(&r, 60, 95)
                                                            : check_between(&r, 0, 59));
    c.late = check_chance(&r, 0.15);
    bool relay = check_chance(&r, 0.7);
    bool drop_syn_ack = check_chance(&r, 0.15), drop_final = check_chance(&r, 0.15);
    double finals = static_cast<double>(check_between(&r, 1, 3));
    bool olvek = c.receiver == CHECK_OLVEK;
    if (olvek && withhold > 0)
        check_add(&c.knobs, CHECK_KNOB_WITHHOLD, true, withhold);
    // Each direction draws as many values whether it uses them or not, so
    // that what one draws never moves what the other does. Where olvek
    // withholds more than half its answers, the relay loses nothing on top:
    // a correct sender would take minutes.
    bool lossy = !olvek || withhold <= 50;
    std::vector<check_knob> relayed;
    check_draw_direction(&r, false, hard, lossy, olvek, c.size, &relayed);
    check_draw_direction(&r, true, hard, lossy, olvek, c.size, &relayed);
    if (hard && drop_syn_ack)
        check_add(&relayed, CHECK_KNOB_DROP_SYN_ACK, true, 1);
    if (hard && drop_final)
        check_add(&relayed, CHECK_KNOB_DROP_FINAL, true, finals);
    if (relay)
        c.knobs.insert(c.knobs.end(), relayed.begin(), relayed.end());
    return c;
}

std::string check_case_id(const check_case &c)
{
    std::string id = std::to_string(c.seed);
    if (c.variant != 0)
        id += "+" + std::to_string(c.variant);
    if (!c.moves.empty())
        id += ":" + c.moves;
    return id;
}

int check_apply_move(check_case *c, const std::string &move)
{
    if (move == "f") {
        if (c->size == 0)
            return -1;
        c->size /= 2;
    } else if (move == "l") {
        if (!c->late)
            return -1;
        c->late = false;
    } else if (move.size() >= 2 && (move[0] == 'd' || move[0] == 'h')) {
        std::uint64_t k = 0;
        if (tool_parse_u64(move.c_str() + 1, 0, UINT64_MAX, &k) != 0 || k >= c->knobs.size() || c->knobs[k].dropped)
            return -1;
        if (move[0] == 'd') {
            c->knobs[k].dropped = true;
        } else {
            if (!check_halvable(c->knobs[k]))
                return -1;
            check_halve(&c->knobs[k]);
        }
    } else {
        return -1;
    }
    c->moves += (c->moves.empty() ? "" : ".") + move;
    return 0;
}

int check_case_of(const std::string &id, check_case *c, std::string *error)
{
    std::size_t colon = id.find(':');
    std::string seed = id.substr(0, colon), variant = "0";
    std::size_t plus = seed.find('+');
    if (plus != std::string::npos) {
        variant = seed.substr(plus + 1);
        seed.erase(plus);
    }
    std::uint64_t s = 0, v = 0;
    if (tool_parse_u64(seed.c_str(), 0, UINT64_MAX, &s) != 0 || tool_parse_u64(variant.c_str(), 0, UINT64_MAX, &v) != 0) {
        *error = "not a case's seed: '" + id.substr(0, colon) + "'";
        return -1;
    }
    *c = check_draw_case(s);
    c->variant = v;
    if (colon == std::string::npos)
        return 0;
    std::string moves = id.substr(colon + 1);
    std::size_t at = 0;
    do {
        std::size_t dot = moves.find('.', at);
        std::string m = moves.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (check_apply_move(c, m) != 0) {
            *error = "a move that does not apply to the case: '" + m + "'";
            return -1;
        }
        at = dot == std::string::npos ? moves.size() + 1 : dot + 1;
    } while (at <= moves.size());
    return 0;
}

std::vector<std::string> check_shrink_moves(const check_case &c)
{
    std::vector<std::string> moves;
    for (std::size_t k = 0; k < c.knobs.size(); k++)
        if (!c.knobs[k].dropped)
            moves.push_back("d" + std::to_string(k));
    if (c.late)
        moves.push_back("l");
    if (c.size > 0)
        moves.push_back("f");
    for (std::size_t k = 0; k < c.knobs.size(); k++)
        if (!c.knobs[k].dropped && check_halvable(c.knobs[k]))
            moves.push_back("h" + std::to_string(k));
    return moves;
}

double check_case_limit(const check_case &c)
{
    // The time of a plain go-back-N sender with a window of a few segments
    // and a timer of 100 ms, many times over: each segment costs a round
    // trip and, as often as it or its answer is lost, a timeout.
    double rtt_s = 0.002;
    double rate = 0;
    for (const check_knob &k : c.knobs)
        if (!k.dropped && k.kind == CHECK_KNOB_DELAY)
            rtt_s += (k.a + k.b) / 1000;
        else if (!k.dropped && k.kind == CHECK_KNOB_LINK && !k.ack)
            rate = k.a;
    double through = check_pass_chance(c, false) * check_pass_chance(c, true);
    double segments = static_cast<double>(c.size / CHECK_PAYLOAD + 3);
    double limit = 20 + segments * (rtt_s + 0.1) / (2 * through);
    // The SYN and the FIN each need an answer through: a sender whose timer
    // backs off waits longer for each try.
    limit += 2 / check_pass_chance(c, true);
    if (rate > 0)
        limit += 4 * static_cast<double>(c.size) / rate;
    if (c.late)
        limit += 2;
    return std::min(std::ceil(limit), 900.0);
}

bool check_case_has_relay(const check_case &c)
{
    // Every knob but olvek's percentage is the relay's.
    for (const check_knob &k : c.knobs)
        if (!k.dropped && k.kind != CHECK_KNOB_WITHHOLD)
            return true;
    return false;
}

check_scenario check_case_scenario(const check_case &c, const std::string &name)
{
    check_scenario sc;
    sc.name = name;
    sc.tier = (c.seed & 1) != 0 ? CHECK_HARD : CHECK_REQUIRED;
    sc.receiver = c.receiver;
    sc.percent = c.receiver == CHECK_OLVEK ? check_withheld(c) : -1;
    sc.relay = check_relay_options(c);
    sc.size = c.size;
    sc.limit_s = check_case_limit(c);
    sc.start = c.late ? CHECK_LATE : CHECK_DIRECT;
    sc.what = check_case_about(c);
    return sc;
}

std::string check_case_about(const check_case &c)
{
    std::string about = check_receiver_name(c.receiver);
    if (c.receiver == CHECK_OLVEK)
        about += " withholding " + std::to_string(check_withheld(c)) + " %";
    about += ", " + std::to_string(c.size) + (c.size == 1 ? " byte" : " bytes");
    if (c.late)
        about += ", started late";
    const std::string relay = check_relay_options(c);
    if (!relay.empty())
        about += ", through drel-relay " + relay;
    return about;
}

namespace {

// The next candidate that fails, into *best; false when no move fails, or
// at the end of the candidates.
bool check_shrink_step(check_case *best, int runs, const check_shrink_runs &r, std::set<std::string> *passed,
                       check_shrinking *out)
{
    for (const std::string &m : check_shrink_moves(*best)) {
        if (passed->count(m))
            continue;
        if (out->candidates >= CHECK_MAX_CANDIDATES || r.stop())
            return false;
        // Each run under other draws: what is kept is what makes the
        // sender fail, not one unlucky draw.
        std::vector<check_case> cands(static_cast<std::size_t>(runs), *best);
        for (std::size_t k = 0; k < cands.size(); k++) {
            check_apply_move(&cands[k], m);
            cands[k].variant = best->variant + k;
        }
        out->candidates++;
        int failed = r.any_fails(cands);
        if (failed < 0) {
            passed->insert(m);
            continue;
        }
        *best = cands[static_cast<std::size_t>(failed)];
        return true;
    }
    return false;
}

}  // namespace

check_shrinking check_shrink(const check_case &c, int runs, const check_shrink_runs &r)
{
    // Greedy: each move that still fails is kept, and a move that passed is
    // not tried again; the case only ever gets smaller, so this ends.
    check_shrinking out;
    out.kept = {c};
    check_case best = c;
    std::set<std::string> passed;
    while (check_shrink_step(&best, runs, r, &passed, &out))
        out.kept.push_back(best);
    if (r.stop()) {
        out.stopped = true;
        return out;
    }
    // A candidate kept on one failure among its runs may have failed by
    // chance: when none of its reruns fails, step back to the last one
    // kept whose reruns do, down to the case itself.
    out.told = out.kept.size() - 1;
    while (!r.fails_again(out.kept[out.told]) && out.told > 0 && !r.stop())
        out.told--;
    return out;
}
