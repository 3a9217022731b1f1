// SPDX-License-Identifier: MIT
#include "relay.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "drel.h"

// ==== command line ===========================================================

namespace {

enum relay_kind : int { RELAY_PCT, RELAY_MS, RELAY_COUNT, RELAY_RANGE };

// One per-direction option, given as --data-NAME or --ack-NAME.
struct relay_dir_option {
    const char *name;
    int kind;
    std::size_t offset;  // of the field in relay_impair
};

constexpr relay_dir_option relay_dir_options[] = {
    {"loss", RELAY_PCT, offsetof(relay_impair, loss)},
    {"burst-enter", RELAY_PCT, offsetof(relay_impair, burst_enter)},
    {"burst-leave", RELAY_PCT, offsetof(relay_impair, burst_leave)},
    {"dup", RELAY_PCT, offsetof(relay_impair, dup)},
    {"reorder", RELAY_PCT, offsetof(relay_impair, reorder)},
    {"reorder-gap", RELAY_COUNT, offsetof(relay_impair, reorder_gap)},
    {"hold-max", RELAY_MS, offsetof(relay_impair, hold_max_us)},
    {"delay", RELAY_MS, offsetof(relay_impair, delay_us)},
    {"jitter", RELAY_MS, offsetof(relay_impair, jitter_us)},
    {"corrupt", RELAY_PCT, offsetof(relay_impair, corrupt)},
    {"corrupt-range", RELAY_RANGE, offsetof(relay_impair, corrupt_lo)},
};

constexpr double RELAY_MAX_MS = 3600000.0;  // an hour: more is a typo

// Whole-string unsigned decimal within [0, max]; -1 otherwise.
int relay_unsigned(const char *s, unsigned long long max, unsigned long long *out)
{
    if (*s < '0' || *s > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v > max)
        return -1;
    *out = v;
    return 0;
}

// Whole-string decimal number within [lo, hi]; -1 otherwise.
int relay_number(const char *s, double lo, double hi, double *out)
{
    if (*s == '\0' || std::strchr("0123456789.", *s) == nullptr)
        return -1;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(s, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

int relay_fail(char *err, std::size_t errlen, const char *fmt, const char *a, const char *b)
{
    std::snprintf(err, errlen, fmt, a, b);
    return -1;
}

int relay_set_dir_option(relay_impair *im, const relay_dir_option *d, const char *opt,
                         const char *val, char *err, std::size_t errlen)
{
    char *field = reinterpret_cast<char *>(im) + d->offset;
    switch (d->kind) {
    case RELAY_PCT: {
        double v;
        if (relay_number(val, 0.0, 100.0, &v) < 0)
            return relay_fail(err, errlen, "%s: '%s' is not a percentage from 0 to 100", opt, val);
        std::memcpy(field, &v, sizeof v);
        return 0;
    }
    case RELAY_MS: {
        double v;
        if (relay_number(val, 0.0, RELAY_MAX_MS, &v) < 0)
            return relay_fail(err, errlen, "%s: '%s' is not a time in ms from 0 to 3600000", opt,
                              val);
        std::int64_t us = std::llround(v * 1000.0);
        std::memcpy(field, &us, sizeof us);
        return 0;
    }
    case RELAY_COUNT: {
        unsigned long long v;
        if (relay_unsigned(val, RELAY_POOL, &v) < 0 || v < 1)
            return relay_fail(err, errlen, "%s: '%s' is not a count from 1 to 4096", opt, val);
        int n = static_cast<int>(v);
        std::memcpy(field, &n, sizeof n);
        return 0;
    }
    case RELAY_RANGE: {
        // FIRST-LAST, byte offsets from the start of the datagram, inclusive.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", val);
        char *dash = std::strchr(buf, '-');
        unsigned long long lo, hi;
        if (std::strlen(val) >= sizeof buf || dash == nullptr)
            return relay_fail(err, errlen, "%s: '%s' is not a byte range FIRST-LAST", opt, val);
        *dash = '\0';
        if (relay_unsigned(buf, RELAY_MAX_DATAGRAM - 1, &lo) < 0 ||
            relay_unsigned(dash + 1, RELAY_MAX_DATAGRAM - 1, &hi) < 0)
            return relay_fail(err, errlen, "%s: '%s' is not a byte range within 0-2047", opt, val);
        if (lo > hi)
            return relay_fail(err, errlen, "%s: '%s' ends before it starts", opt, val);
        im->corrupt_lo = static_cast<int>(lo);
        im->corrupt_hi = static_cast<int>(hi);
        return 0;
    }
    }
    return -1;
}

// --drop-dat SEQ[:COUNT]
int relay_add_target(relay_options *o, const char *val, char *err, std::size_t errlen)
{
    char buf[64];
    if (std::strlen(val) >= sizeof buf)
        return relay_fail(err, errlen, "%s: '%s' is not SEQ or SEQ:COUNT", "--drop-dat", val);
    std::snprintf(buf, sizeof buf, "%s", val);
    unsigned long long seq, count = 1;
    char *colon = std::strchr(buf, ':');
    if (colon != nullptr)
        *colon = '\0';
    if (relay_unsigned(buf, 0xffffffffULL, &seq) < 0 ||
        (colon != nullptr && (relay_unsigned(colon + 1, 1000000, &count) < 0 || count < 1)))
        return relay_fail(err, errlen, "%s: '%s' is not SEQ or SEQ:COUNT (COUNT 1 to 1000000)",
                          "--drop-dat", val);
    if (o->ntargets == RELAY_MAX_TARGETS)
        return relay_fail(err, errlen, "%s: more than %s given", "--drop-dat", "64");
    o->targets[o->ntargets].seq = static_cast<std::uint32_t>(seq);
    o->targets[o->ntargets].left = static_cast<int>(count);
    o->ntargets++;
    return 0;
}

int relay_port(const char *s, const char *what, int *out, char *err, std::size_t errlen)
{
    unsigned long long v;
    if (relay_unsigned(s, 65535, &v) < 0)
        return relay_fail(err, errlen, "%s: '%s' is not a port from 0 to 65535", what, s);
    *out = static_cast<int>(v);
    return 0;
}

}  // namespace

void relay_defaults(relay_options *o)
{
    std::memset(o, 0, sizeof *o);
    for (relay_impair &im : o->dir) {
        im.reorder_gap = 3;
        im.hold_max_us = 1000000;
        im.corrupt_lo = 0;
        im.corrupt_hi = RELAY_MAX_DATAGRAM - 1;
    }
}

int relay_parse(relay_options *o, int argc, char **argv, char *err, std::size_t errlen)
{
    relay_defaults(o);
    const char *pos[4];
    int npos = 0;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options_done || a[0] != '-' || a[1] == '\0') {
            if (npos == 4)
                return relay_fail(err, errlen, "too many arguments at '%s'%s", a,
                                  " (want front_port back_port receiver_address receiver_port)");
            pos[npos++] = a;
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            options_done = true;
            continue;
        }
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            o->help = true;
            return 0;
        }
        if (std::strcmp(a, "-q") == 0 || std::strcmp(a, "--quiet") == 0) {
            o->quiet = true;
            continue;
        }
        // Every other option takes a value: --name VALUE or --name=VALUE.
        char name[64];
        const char *eq = std::strchr(a, '=');
        std::size_t nlen = eq != nullptr ? static_cast<std::size_t>(eq - a) : std::strlen(a);
        if (nlen >= sizeof name)
            return relay_fail(err, errlen, "unknown option '%s'%s", a, "");
        std::memcpy(name, a, nlen);
        name[nlen] = '\0';

        int dir = -1;
        const relay_dir_option *d = nullptr;
        if (std::strncmp(name, "--data-", 7) == 0 || std::strncmp(name, "--ack-", 6) == 0) {
            dir = name[2] == 'd' ? RELAY_DATA : RELAY_ACK;
            const char *rest = name + (dir == RELAY_DATA ? 7 : 6);
            for (const relay_dir_option &c : relay_dir_options)
                if (std::strcmp(rest, c.name) == 0)
                    d = &c;
        }
        bool global = std::strcmp(name, "--seed") == 0 || std::strcmp(name, "--drop-dat") == 0;
        if (d == nullptr && !global)
            return relay_fail(err, errlen, "unknown option '%s'%s", name, "");
        const char *val;
        if (eq != nullptr) {
            val = eq + 1;
        } else {
            if (i + 1 == argc)
                return relay_fail(err, errlen, "%s: missing value%s", name, "");
            val = argv[++i];
        }
        if (d != nullptr) {
            if (relay_set_dir_option(&o->dir[dir], d, name, val, err, errlen) < 0)
                return -1;
        } else if (std::strcmp(name, "--seed") == 0) {
            unsigned long long s;
            if (relay_unsigned(val, 0xffffffffffffffffULL, &s) < 0)
                return relay_fail(err, errlen, "%s: '%s' is not a number from 0 to 2^64-1", name,
                                  val);
            o->seeded = true;
            o->seed = s;
        } else if (relay_add_target(o, val, err, errlen) < 0) {
            return -1;
        }
    }
    for (int dir = 0; dir < 2; dir++) {
        const relay_impair &im = o->dir[dir];
        if (im.burst_enter > 0 && im.burst_leave <= 0)
            return relay_fail(err, errlen,
                              "--%s-burst-leave: must be above 0 when --%s-burst-enter is set "
                              "(the bad state would never end)",
                              dir == RELAY_DATA ? "data" : "ack", dir == RELAY_DATA ? "data" : "ack");
    }
    if (npos != 4)
        return relay_fail(err, errlen, "%s%s", "expected 4 arguments: front_port back_port "
                          "receiver_address receiver_port", npos < 4 ? " (too few)" : "");
    if (relay_port(pos[0], "front_port", &o->front_port, err, errlen) < 0 ||
        relay_port(pos[1], "back_port", &o->back_port, err, errlen) < 0 ||
        relay_port(pos[3], "receiver_port", &o->receiver_port, err, errlen) < 0)
        return -1;
    if (o->receiver_port == 0)
        return relay_fail(err, errlen, "receiver_port: '%s' is not a port from 1 to 65535%s",
                          pos[3], "");
    o->receiver = pos[2];
    return 0;
}

void relay_usage(std::FILE *out)
{
    std::fputs(
        "usage: drel-relay [options] front_port back_port receiver_address receiver_port\n"
        "\n"
        "Relays drel datagrams between a sender and a receiver, impairing each direction.\n"
        "The sender sends to front_port; the relay forwards to receiver_address:receiver_port\n"
        "from back_port, so the receiver must be told the relay's address and back_port as\n"
        "its sender; the receiver's datagrams go back to wherever the sender last sent from.\n"
        "A port of 0 lets the system pick; the ports in use are printed on standard error.\n"
        "\n"
        "Impairments, each for one direction: --data-NAME (sender to receiver) or\n"
        "--ack-NAME (receiver to sender). Chances are percentages from 0 to 100; times are\n"
        "milliseconds (decimals allowed, microsecond resolution). Every default is off.\n"
        "  --data-loss P           independent loss                            (default 0)\n"
        "  --data-burst-enter P    two-state loss: chance of entering the bad state, in\n"
        "                          which every datagram is lost                (default 0)\n"
        "  --data-burst-leave P    chance of leaving it; mean burst 100/P datagrams (default 0)\n"
        "  --data-dup P            duplication: the copy follows the original  (default 0)\n"
        "  --data-reorder P        hold a datagram back ...                    (default 0)\n"
        "  --data-reorder-gap N    ... until N later datagrams have arrived    (default 3)\n"
        "  --data-hold-max MS      release a held datagram after MS anyway, 0 never (default 1000)\n"
        "  --data-delay MS         fixed delay                                 (default 0)\n"
        "  --data-jitter MS        uniform spread of +-MS around the delay; it\n"
        "                          may reorder, a delay below 0 counts as 0    (default 0)\n"
        "  --data-corrupt P        change one byte of the datagram             (default 0)\n"
        "  --data-corrupt-range A-B  the byte offsets it may hit, inclusive, e.g. 0-11 for the\n"
        "                          header; clipped to each datagram           (default 0-2047)\n"
        "  --ack-...               the same eleven for the other direction\n"
        "\n"
        "Other options:\n"
        "  --drop-dat SEQ[:K]      drop the first K copies (default 1) of the DAT with\n"
        "                          sequence number SEQ; may be given up to 64 times (default none)\n"
        "  --seed N                seed of the decisions, 0 to 2^64-1; the same seed and the\n"
        "                          same traffic give the same fates on any machine\n"
        "                          (default: from the clock, printed on standard error)\n"
        "  -q, --quiet             no fate lines on standard output (default: one per datagram)\n"
        "  -h, --help              this text\n"
        "\n"
        "Output: one line per datagram on standard output, as the receivers trace,\n"
        "  time, '>' (to the receiver) or '<' (to the sender), type, seq, win, len, fate:\n"
        "   0.0412 > dat seq 8 win 0 len 1036 dropped (loss)\n"
        "   0.0413 < ack seq 8 win 128 len 12 duplicated\n"
        "   0.0415 > dat seq 9 win 0 len 1036 corrupted at byte 20, delayed by 12.500ms\n"
        "and a 'released' line when a held datagram leaves the hold. On SIGINT or SIGTERM,\n"
        "a summary per direction on standard error, then exit 0. Exit 64: bad command line;\n"
        "1: a socket cannot be set up.\n"
        "\n"
        "Example, the whole chain on one machine (receiver on 9000, relay front 9001 and\n"
        "back 9002, sender on 9003), 20% of the data segments lost, 10% reordered:\n"
        "  mkdir -p rx; (cd rx && exec quelmo 127.0.0.1 9002 9000 > trace) &\n"
        "  drel-relay --seed 7 --data-loss 20 --data-reorder 10 9001 9002 127.0.0.1 9000 > relay.trace &\n"
        "  drel-send -q 127.0.0.1 9001 9003 file && cmp file rx/outputFile\n"
        "  kill %1; kill -INT %2\n"
        "Lose ACKs with olvek as the receiver: quelmo and brisko answer nothing below their\n"
        "window, so a sender whose last ACK is lost may never hear from them again.\n",
        out);
}

// ==== decisions ===============================================================

void relay_chain_init(relay_chain *c, std::uint64_t seed, int dir)
{
    // Two streams from one seed: the direction number is added, modulo 2^64.
    c->gen.seed(seed + static_cast<std::uint64_t>(dir));
    c->bad = false;
}

bool relay_chance(std::uint64_t r, double pct)
{
    // The top 53 bits as a double in [0, 1): exact in IEEE arithmetic, so the
    // comparison comes out the same everywhere.
    double u = static_cast<double>(r >> 11) * 0x1p-53;
    return u < pct / 100.0;
}

void relay_decide(relay_chain *c, const relay_impair *im, relay_target *targets, int ntargets,
                  int dir, const unsigned char *buf, int len, relay_fate *f)
{
    // Every datagram draws the same outputs in the same order, whatever its
    // fate, so the n-th datagram of a direction always meets the same numbers.
    std::uint64_t r[RELAY_DRAWS];
    for (std::uint64_t &x : r)
        x = c->gen();

    f->drop = RELAY_KEEP;
    f->dup = false;
    f->hold = false;
    f->corrupt_at = -1;
    f->corrupt_xor = 0;
    f->delay_us = 0;

    // The two-state model moves on for every datagram, lost or not.
    if (!c->bad)
        c->bad = relay_chance(r[1], im->burst_enter);
    else
        c->bad = !relay_chance(r[1], im->burst_leave);

    if (dir == RELAY_DATA && len >= DREL_HEADER && drel_get32(buf, 0) == DAT) {
        std::uint32_t seq = drel_get32(buf, 8);
        for (int i = 0; i < ntargets; i++) {
            if (targets[i].seq == seq && targets[i].left > 0) {
                targets[i].left--;
                f->drop = RELAY_DROP_TARGET;
                return;
            }
        }
    }
    if (relay_chance(r[0], im->loss)) {
        f->drop = RELAY_DROP_LOSS;
        return;
    }
    if (c->bad) {
        f->drop = RELAY_DROP_BURST;
        return;
    }
    f->dup = relay_chance(r[2], im->dup);
    f->hold = relay_chance(r[3], im->reorder);
    f->delay_us = im->delay_us;
    if (im->jitter_us > 0) {
        std::uint64_t span = 2 * static_cast<std::uint64_t>(im->jitter_us) + 1;
        f->delay_us += static_cast<std::int64_t>(r[4] % span) - im->jitter_us;
        if (f->delay_us < 0)
            f->delay_us = 0;
    }
    int hi = im->corrupt_hi < len - 1 ? im->corrupt_hi : len - 1;
    if (relay_chance(r[5], im->corrupt) && im->corrupt_lo <= hi) {
        f->corrupt_at = im->corrupt_lo + static_cast<int>(r[6] % static_cast<std::uint64_t>(
                                                               hi - im->corrupt_lo + 1));
        f->corrupt_xor = static_cast<unsigned char>(1 + r[7] % 255);
    }
}

// ==== waiting datagrams ==========================================================

namespace {

bool relay_before(const relay_queue *q, int a, int b)
{
    const relay_slot &x = q->slots[a];
    const relay_slot &y = q->slots[b];
    return x.when_us < y.when_us || (x.when_us == y.when_us && x.order < y.order);
}

void relay_heap_place(relay_queue *q, int pos, int slot)
{
    q->heap[pos] = slot;
    q->slots[slot].heap_pos = pos;
}

void relay_heap_up(relay_queue *q, int pos)
{
    int slot = q->heap[pos];
    while (pos > 0) {
        int parent = (pos - 1) / 2;
        if (!relay_before(q, slot, q->heap[parent]))
            break;
        relay_heap_place(q, pos, q->heap[parent]);
        pos = parent;
    }
    relay_heap_place(q, pos, slot);
}

void relay_heap_down(relay_queue *q, int pos)
{
    int slot = q->heap[pos];
    for (;;) {
        int child = 2 * pos + 1;
        if (child >= q->nheap)
            break;
        if (child + 1 < q->nheap && relay_before(q, q->heap[child + 1], q->heap[child]))
            child++;
        if (!relay_before(q, q->heap[child], slot))
            break;
        relay_heap_place(q, pos, q->heap[child]);
        pos = child;
    }
    relay_heap_place(q, pos, slot);
}

}  // namespace

void relay_queue_init(relay_queue *q)
{
    q->nheap = 0;
    q->nheld[0] = q->nheld[1] = 0;
    q->order = 0;
    q->nfree = RELAY_POOL;
    for (int i = 0; i < RELAY_POOL; i++) {
        q->free_list[i] = RELAY_POOL - 1 - i;
        q->slots[i].state = RELAY_FREE;
        q->slots[i].heap_pos = -1;
    }
}

int relay_slot_take(relay_queue *q)
{
    if (q->nfree == 0)
        return -1;
    return q->free_list[--q->nfree];
}

void relay_slot_give(relay_queue *q, int i)
{
    q->slots[i].state = RELAY_FREE;
    q->slots[i].heap_pos = -1;
    q->free_list[q->nfree++] = i;
}

void relay_heap_push(relay_queue *q, int i, std::int64_t when_us)
{
    q->slots[i].when_us = when_us;
    q->slots[i].order = q->order++;
    q->nheap++;
    relay_heap_place(q, q->nheap - 1, i);
    relay_heap_up(q, q->nheap - 1);
}

void relay_heap_remove(relay_queue *q, int i)
{
    int pos = q->slots[i].heap_pos;
    if (pos < 0)
        return;
    q->slots[i].heap_pos = -1;
    q->nheap--;
    if (pos == q->nheap)
        return;
    int moved = q->heap[q->nheap];
    relay_heap_place(q, pos, moved);
    relay_heap_up(q, pos);
    if (q->slots[moved].heap_pos == pos)
        relay_heap_down(q, pos);
}

int relay_heap_top(const relay_queue *q)
{
    return q->nheap > 0 ? q->heap[0] : -1;
}

// ==== statistics ==================================================================

void relay_summary(std::FILE *out, const relay_stats st[2], int pending[2])
{
    static const char *const names[2] = {"data (sender to receiver)", "ack (receiver to sender)"};
    for (int d = 0; d < 2; d++) {
        const relay_stats &s = st[d];
        double mean = s.delayed_count > 0 ? static_cast<double>(s.delay_sum_us) / 1000.0 /
                                                static_cast<double>(s.delayed_count)
                                          : 0.0;
        std::fprintf(out,
                     "drel-relay: %s: in %llu, forwarded %llu, dropped %llu, duplicated %llu, "
                     "reordered %llu, corrupted %llu, mean delay %.3f ms, pending %d, "
                     "send errors %llu\n",
                     names[d], static_cast<unsigned long long>(s.in),
                     static_cast<unsigned long long>(s.forwarded),
                     static_cast<unsigned long long>(s.dropped),
                     static_cast<unsigned long long>(s.duplicated),
                     static_cast<unsigned long long>(s.reordered),
                     static_cast<unsigned long long>(s.corrupted), mean, pending[d],
                     static_cast<unsigned long long>(s.send_errors));
    }
}
