// SPDX-License-Identifier: MIT
#include "relay_core.h"

#include <cmath>
#include <cstring>
#include <iterator>

// ==== decisions ===============================================================

void relay_chain_init(relay_chain *c, std::uint64_t seed, int dir)
{
    // Two streams from one seed: the direction number is added, modulo 2^64.
    c->gen.seed(seed + static_cast<std::uint64_t>(dir));
    // The chain starts in the good state, so the first datagram of a direction can enter a burst
    // only through burst_enter.
    c->bad = false;
}

// u is r's top 53 bits scaled into [0, 1), so it falls below pct / 100 with a chance of pct
// percent. A pct of 0 never passes and a pct of 100 always does. For example, r >> 11 equal to
// 2^52 gives u = 0.5, which passes for pct 50.0001 but not for 50.
bool relay_chance(std::uint64_t r, double pct)
{
    // The top 53 bits as a double in [0, 1): exact in IEEE arithmetic, so the
    // comparison comes out the same everywhere.
    double u = static_cast<double>(r >> 11) * 0x1p-53;
    return u < pct / 100.0;
}

namespace {

// The targeted drops: certain, by seq or by position, before any chance.
int relay_target_drop(relay_core *c, int dir, const unsigned char *buf, int len)
{
    // targets are the settings copied at start and target_state is what they have consumed, so
    // relay_core_start resets every count.
    const relay_targets &t = c->targets;
    relay_target_state &s = c->target_state;
    if (dir == RELAY_DATA) {
        // Only a datagram with a full header whose first 32-bit word is DREL_DAT can match a
        // --drop-dat; its seq is read at byte offset 8.
        if (len < DREL_HEADER || drel_get32(buf, 0) != DREL_DAT)
            return RELAY_KEEP;
        std::uint32_t seq = drel_get32(buf, 8);
        // The first entry with this seq that has copies left takes the drop. With two entries for
        // one seq, the second starts counting only once the first is used up.
        for (int i = 0; i < t.ndat; i++) {
            if (t.dat[i].seq == seq && s.dat_left[i] > 0) {
                s.dat_left[i]--;
                return RELAY_DROP_TARGET;
            }
        }
        return RELAY_KEEP;
    }
    // Every datagram toward the sender counts, whatever becomes of it.
    std::uint64_t pos = ++s.acks_in;
    // after_fin stays 0 until a FIN has gone on toward the receiver. Both counters advance even
    // when a position target then drops the datagram.
    std::uint64_t after_fin = s.fin_sent ? ++s.acks_after_fin : 0;
    // Positions count from 1 because acks_in is incremented before it is compared, so an entry of
    // 0 never matches.
    for (int i = 0; i < t.nack; i++)
        if (t.ack[i] == pos)
            return RELAY_DROP_TARGET;
    // With final_acks 3, the first three datagrams toward the sender after the FIN are dropped;
    // the fourth, with after_fin 4, is kept.
    if (after_fin >= 1 && after_fin <= t.final_acks)
        return RELAY_DROP_FINAL;
    return RELAY_KEEP;
}

// A datagram waits in the relay, taking a place, when it is held, delayed
// or sent over a link.
bool relay_waits(const relay_fate *f)
{
    // A datagram on a link has link_ahead >= 0 even when nothing is ahead of it; the field is -1
    // only when no rate is set.
    return f->hold || f->delay_us > 0 || f->link_ahead >= 0;
}

}  // namespace

// Draws first, then the two-state step, then the rules in a fixed order: targets, loss, burst,
// what a kept datagram undergoes, and last the checks that need room.
void relay_decide(relay_core *c, int dir, const unsigned char *buf, int len, std::int64_t now_us,
                  relay_fate *f)
{
    const relay_impair *im = &c->im[dir];
    relay_chain *ch = &c->chain[dir];
    // Every datagram draws the same outputs in the same order, whatever its
    // fate, so the n-th datagram of a direction always meets the same numbers.
    std::uint64_t r[RELAY_DRAWS];
    for (std::uint64_t &x : r)
        x = ch->gen();

    // Every field is reset, so a dropped datagram reports no dup, hold, delay or corruption.
    f->drop = RELAY_KEEP;
    f->link_ahead = -1;
    f->dup = false;
    f->hold = false;
    f->corrupt_at = -1;
    f->corrupt_xor = 0;
    f->delay_us = 0;

    // The two-state model moves on for every datagram, lost or not.
    if (!ch->bad)
        ch->bad = relay_chance(r[1], im->burst_enter);
    else
        ch->bad = !relay_chance(r[1], im->burst_leave);

    // A targeted drop returns before loss is decided, but the burst state has already moved and
    // the draws are spent.
    f->drop = relay_target_drop(c, dir, buf, len);
    if (f->drop != RELAY_KEEP)
        return;
    if (relay_chance(r[0], im->loss)) {
        f->drop = RELAY_DROP_LOSS;
        return;
    }
    // The state was just updated, so the datagram that turns the chain bad is itself dropped. So
    // is every later one that gets past targets and loss, until r[1] decides to leave.
    if (ch->bad) {
        f->drop = RELAY_DROP_BURST;
        return;
    }
    // dup and hold are decided independently, so a held datagram can still go out in two copies.
    f->dup = relay_chance(r[2], im->dup);
    f->hold = relay_chance(r[3], im->reorder);
    f->delay_us = im->delay_us;
    if (im->jitter_us > 0) {
        // r[4] % span lies in 0..2*jitter, so the offset lies in -jitter..+jitter. For example,
        // jitter 500 and delay 300 give span 1001 and a result from -200 up to 800, with anything
        // below 0 clipped to 0.
        std::uint64_t span = 2 * static_cast<std::uint64_t>(im->jitter_us) + 1;
        f->delay_us += static_cast<std::int64_t>(r[4] % span) - im->jitter_us;
        if (f->delay_us < 0)
            f->delay_us = 0;
    }
    // The upper bound is clipped to the last byte. For example, lo 4, hi 100 and len 20 give hi
    // 19, so the offset is 4 + r[6] % 16, from 4 to 19. A datagram of at most lo bytes leaves lo
    // above hi and is not corrupted.
    int hi = im->corrupt_hi < len - 1 ? im->corrupt_hi : len - 1;
    if (relay_chance(r[5], im->corrupt) && im->corrupt_lo <= hi) {
        f->corrupt_at = im->corrupt_lo + static_cast<int>(r[6] % static_cast<std::uint64_t>(
                                                               hi - im->corrupt_lo + 1));
        // The xor value is from 1 to 255 and never 0, so the chosen byte always changes.
        f->corrupt_xor = static_cast<unsigned char>(1 + r[7] % 255);
    }

    // What the draws kept can still find no way on, having used them.
    if (len > RELAY_MAX_DATAGRAM) {
        // This check comes after the draws, so an oversized datagram still uses its eight outputs
        // and later datagrams meet the same numbers.
        f->drop = RELAY_DROP_TOO_LONG;
        return;
    }
    // Datagrams toward the sender are dropped until one has arrived at the front, which sets
    // have_sender in relay_core_datagram.
    if (dir == RELAY_ACK && !c->have_sender) {
        f->drop = RELAY_DROP_NO_SENDER;
        return;
    }
    // The link takes it unless its queue is full: that many waiting behind
    // the one being sent.
    if (im->rate > 0) {
        // relay_link_busy first removes those already crossed, so link_ahead counts only the ones
        // being sent or waiting.
        f->link_ahead = relay_link_busy(&c->link[dir], now_us);
        // With queue 64, a datagram that finds 65 on the link (one sending, 64 waiting) is
        // dropped; with 64 ahead it still goes.
        if (f->link_ahead > im->queue) {
            f->drop = RELAY_DROP_TAIL;
            return;
        }
    }
    // Only a datagram that needs a waiting place can be dropped for want of one; one that goes at
    // once is sent straight from buf.
    if (relay_waits(f) && c->q.nfree == 0)
        f->drop = RELAY_DROP_QUEUE_FULL;
}

// ==== the link ===================================================================

void relay_link_init(relay_link *l)
{
    l->free_us = 0;
    l->head = 0;
    l->n = 0;
}

// Each entry starts no earlier than the previous one's end, so exits never decrease and popping
// from the head while due is enough.
int relay_link_busy(relay_link *l, std::int64_t now_us)
{
    // First come, first out: the ones that have crossed are at the front.
    while (l->n > 0 && l->exits[l->head] <= now_us) {
        l->head = (l->head + 1) % RELAY_POOL;
        l->n--;
    }
    return l->n;
}

// The link serves one datagram at a time: each starts at the later of now and the end of the
// previous one. For example, at rate 1000000 and len 1000 with the link free at now 5000, the exit
// is 6000, and a second datagram at the same now exits at 7000.
std::int64_t relay_link_enter(relay_link *l, std::int64_t now_us, int len, std::uint64_t rate)
{
    // Kept in fractions of a microsecond, so that rounding never adds up
    // over a long run: the k-th of a stream crosses at exactly k * L / rate.
    double start = l->free_us > static_cast<double>(now_us) ? l->free_us
                                                           : static_cast<double>(now_us);
    l->free_us = start + static_cast<double>(len) * 1e6 / static_cast<double>(rate);
    auto exit_us = static_cast<std::int64_t>(std::ceil(l->free_us));
    // Crossed entries are dropped before appending, so n stays the count still on the link.
    relay_link_busy(l, now_us);
    if (l->n < RELAY_POOL) {
        l->exits[(l->head + l->n) % RELAY_POOL] = exit_us;
        l->n++;
    }
    return exit_us;
}

// ==== waiting datagrams ==========================================================

namespace {

// Equal times are ordered by the push counter, so two slots due in the same microsecond leave in
// the order they were scheduled.
bool relay_before(const relay_queue *q, int a, int b)
{
    const relay_slot &x = q->slots[a];
    const relay_slot &y = q->slots[b];
    return x.when_us < y.when_us || (x.when_us == y.when_us && x.order < y.order);
}

// Every heap move goes through here, which keeps heap_pos equal to the slot's index;
// relay_heap_remove depends on that.
void relay_heap_place(relay_queue *q, int pos, int slot)
{
    q->heap[pos] = slot;
    q->slots[slot].heap_pos = pos;
}

// The moving slot is kept aside while later parents shift down one level, and it is written once
// where it stops.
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

// Takes the earlier of the two children and stops when neither comes before the slot.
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
        // The list is filled in reverse, so takes return slot 0, then 1, and so on.
        q->free_list[i] = RELAY_POOL - 1 - i;
        q->slots[i].state = RELAY_FREE;
        q->slots[i].heap_pos = -1;
    }
}

// free_list is a stack: take pops from the end and give pushes onto it, so the place freed last is
// reused first.
int relay_slot_take(relay_queue *q)
{
    if (q->nfree == 0)
        return -1;
    return q->free_list[--q->nfree];
}

// The caller must already have taken the slot out of the heap and the held list; only heap_pos is
// reset here.
void relay_slot_give(relay_queue *q, int i)
{
    q->slots[i].state = RELAY_FREE;
    q->slots[i].heap_pos = -1;
    q->free_list[q->nfree++] = i;
}

void relay_heap_push(relay_queue *q, int i, std::int64_t when_us)
{
    q->slots[i].when_us = when_us;
    // Every push gets a new order, even a slot pushed again after a hold, so it lines up behind
    // slots already scheduled for the same time.
    q->slots[i].order = q->order++;
    q->nheap++;
    relay_heap_place(q, q->nheap - 1, i);
    relay_heap_up(q, q->nheap - 1);
}

void relay_heap_remove(relay_queue *q, int i)
{
    int pos = q->slots[i].heap_pos;
    // A slot that is not in the heap, such as a held one with no hold limit, is left alone.
    if (pos < 0)
        return;
    q->slots[i].heap_pos = -1;
    q->nheap--;
    if (pos == q->nheap)
        return;
    // The last entry fills the hole. It moves up if it comes before its new parent; if heap_pos
    // shows it did not move, it moves down instead.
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

// ==== the core ====================================================================

namespace {

void relay_add_line(relay_core *c, int kind, int dir, const unsigned char *buf, int len,
                    const relay_fate *f, std::int64_t now_us)
{
    // The room is RELAY_LINES_MAX, the bound for one round between sends; only relay_core_sent
    // empties it.
    relay_line &l = c->lines[c->nlines++];
    l.kind = kind;
    l.dir = dir;
    // A datagram shorter than a header shows the bytes it has, zeros after.
    std::memset(l.head, 0, sizeof l.head);
    std::memcpy(l.head, buf, static_cast<std::size_t>(len < DREL_HEADER ? len : DREL_HEADER));
    l.len = len;
    // Release lines pass no fate, so theirs is all zero.
    l.fate = f != nullptr ? *f : relay_fate{};
    l.at_us = now_us;
}

// Copies of one datagram go out, the last one leaving its waiting place.
void relay_send_copies(relay_core *c, int dir, const unsigned char *buf, int len, int copies,
                       int slot, std::int64_t arrived_us, std::int64_t now_us)
{
    // Only the last copy carries the slot, so the place is freed once, after both copies have
    // gone.
    for (int k = 0; k < copies; k++)
        c->out[c->nout++] = {relay_side_to(dir), buf, len, k == copies - 1 ? slot : -1, false};
    // The FIN is marked when it is handed out to be sent, not when it arrived, and that starts the
    // --drop-final-acks count.
    if (dir == RELAY_DATA && len >= DREL_HEADER && drel_get32(buf, 0) == DREL_FIN)
        c->target_state.fin_sent = true;
    relay_stats &s = c->stats[dir];
    // Counted once per original whatever the copies; a datagram that goes at once adds 0 to the
    // sum.
    s.delayed_count++;
    s.delay_sum_us += now_us - arrived_us;
}

// A waiting datagram goes out; its place is free again once it has.
void relay_emit(relay_core *c, int i, std::int64_t now_us)
{
    relay_slot &sl = c->q.slots[i];
    // QUEUED here means handed out: the slot stays taken, outside the heap, until relay_core_sent
    // gives it back.
    sl.state = RELAY_QUEUED;
    relay_send_copies(c, sl.dir, c->q.data[i], sl.len, sl.copies, i, sl.arrived_us, now_us);
}

// A held datagram leaves the hold (the caller takes it off the held list).
// It leaves once it has crossed the link as well, then waits its delay.
void relay_release(relay_core *c, int i, std::int64_t now_us, int kind)
{
    relay_slot &sl = c->q.slots[i];
    // A held slot with a hold limit sits in the heap at that limit; removing it first lets it be
    // pushed again for its send time.
    relay_heap_remove(&c->q, i);
    relay_add_line(c, kind, sl.dir, c->q.data[i], sl.len, nullptr, now_us);
    // For example, with link_us 1200 and delay 500, a release at 1100 gives 1700 and a release at
    // 1300 gives 1800.
    std::int64_t when = (now_us > sl.link_us ? now_us : sl.link_us) + sl.delay_us;
    if (when > now_us) {
        sl.state = RELAY_QUEUED;
        relay_heap_push(&c->q, i, when);
    } else {
        relay_emit(c, i, now_us);
    }
}

// One more datagram of dir has been dealt with: the held ones count it, and
// those that have waited for enough of them leave, oldest first.
void relay_count_arrival(relay_core *c, int dir, std::int64_t now_us)
{
    // held is compacted in place: kept entries shift down in arrival order and released ones go,
    // oldest first.
    int *held = c->q.held[dir];
    int kept = 0;
    for (int k = 0; k < c->q.nheld[dir]; k++) {
        int i = held[k];
        // With reorder_gap 3, a held datagram leaves once the third later datagram of its
        // direction has been dealt with, whether dropped or not.
        if (--c->q.slots[i].countdown == 0)
            relay_release(c, i, now_us, RELAY_LINE_RELEASED);
        else
            held[kept++] = i;
    }
    c->q.nheld[dir] = kept;
}

}  // namespace

void relay_core_start(relay_core *c, const relay_options *o)
{
    for (int d = 0; d < 2; d++) {
        c->im[d] = o->dir[d];
        // Both directions get the same seed; relay_chain_init offsets it by direction.
        relay_chain_init(&c->chain[d], o->seed, d);
        relay_link_init(&c->link[d]);
        c->stats[d] = relay_stats{};
    }
    c->targets = o->targets;
    c->target_state = relay_target_state{};
    for (int i = 0; i < o->targets.ndat; i++)
        c->target_state.dat_left[i] = o->targets.dat[i].count;
    c->have_sender = false;
    relay_queue_init(&c->q);
    c->arrivals = 0;
    c->nout = 0;
    c->nlines = 0;
}

int relay_core_datagram(relay_core *c, int side, unsigned char *buf, int len, std::int64_t now_us)
{
    // Counting arrivals since the last relay_core_sent keeps out and lines within RELAY_SENDS_MAX
    // and RELAY_LINES_MAX.
    if (c->arrivals == RELAY_BATCH)
        return -1;
    c->arrivals++;
    int dir = relay_dir_from(side);
    if (side == RELAY_FRONT)
        c->have_sender = true;
    relay_stats &s = c->stats[dir];
    s.in++;
    relay_fate f;
    relay_decide(c, dir, buf, len, now_us, &f);
    // A line is made for every arrival, drops included, with the header as it arrived, before any
    // corruption.
    relay_add_line(c, RELAY_LINE_FATE, dir, buf, len, &f, now_us);
    if (f.drop != RELAY_KEEP) {
        s.dropped++;
        // A dropped datagram still counts toward the held ones.
        relay_count_arrival(c, dir, now_us);
        return 0;
    }
    if (f.corrupt_at >= 0) {
        // The byte is changed in buf itself, so a datagram sent at once goes out corrupted and one
        // that waits is copied after the change.
        buf[f.corrupt_at] ^= f.corrupt_xor;
        s.corrupted++;
    }
    int copies = f.dup ? 2 : 1;
    if (f.dup)
        s.duplicated++;
    if (!relay_waits(&f)) {
        relay_send_copies(c, dir, buf, len, copies, -1, now_us, now_us);
        relay_count_arrival(c, dir, now_us);
        return 0;
    }
    // relay_decide made sure there is a place.
    int i = relay_slot_take(&c->q);
    const relay_impair &im = c->im[dir];
    relay_slot &sl = c->q.slots[i];
    sl.dir = dir;
    sl.len = len;
    sl.copies = copies;
    sl.arrived_us = now_us;
    // The link is entered at arrival even for a held datagram, so holding does not postpone its
    // place on the link; the release then waits for link_us.
    sl.link_us = im.rate > 0 ? relay_link_enter(&c->link[dir], now_us, len, im.rate) : now_us;
    sl.delay_us = f.delay_us;
    std::memcpy(c->q.data[i], buf, static_cast<std::size_t>(len));
    // Counting comes before this datagram joins the held list, so it never counts itself.
    relay_count_arrival(c, dir, now_us);
    if (f.hold) {
        s.reordered++;
        sl.state = RELAY_HELD;
        sl.countdown = im.reorder_gap;
        c->q.held[dir][c->q.nheld[dir]++] = i;
        // Without a hold limit, a held slot is not in the heap and leaves only through later
        // arrivals.
        if (im.hold_max_us > 0)
            relay_heap_push(&c->q, i, now_us + im.hold_max_us);
    } else {
        sl.state = RELAY_QUEUED;
        relay_heap_push(&c->q, i, sl.link_us + f.delay_us);
    }
    return 0;
}

void relay_core_time(relay_core *c, std::int64_t now_us)
{
    for (;;) {
        int i = relay_heap_top(&c->q);
        // Each pass takes one due slot in (when_us, order) order, until the top is not yet due.
        if (i < 0 || c->q.slots[i].when_us > now_us)
            return;
        relay_slot &sl = c->q.slots[i];
        // A queued slot at the top is due to be sent; a held one at the top has reached its hold
        // limit.
        if (sl.state != RELAY_HELD) {
            relay_heap_remove(&c->q, i);
            relay_emit(c, i, now_us);
            continue;
        }
        int *held = c->q.held[sl.dir];
        int &nheld = c->q.nheld[sl.dir];
        // memmove keeps the remaining held entries in arrival order.
        for (int k = 0; k < nheld; k++) {
            if (held[k] == i) {
                std::memmove(held + k, held + k + 1,
                             sizeof(int) * static_cast<std::size_t>(nheld - k - 1));
                nheld--;
                break;
            }
        }
        // If the send time is already due, relay_release emits the datagram now; otherwise it goes
        // back in the heap and a later pass takes it.
        relay_release(c, i, now_us, RELAY_LINE_HOLD_LIMIT);
    }
}

std::int64_t relay_core_wake(const relay_core *c)
{
    int i = relay_heap_top(&c->q);
    // Held slots without a hold limit are not in the heap and never cause a wake.
    return i < 0 ? -1 : c->q.slots[i].when_us;
}

void relay_core_sent(relay_core *c)
{
    for (int k = 0; k < c->nout; k++) {
        const relay_send &o = c->out[k];
        // The direction is recovered from the side the copy went to.
        relay_stats &s = c->stats[relay_dir_to(o.side)];
        if (o.failed)
            s.send_errors++;
        else
            s.forwarded++;
        if (o.slot >= 0)
            relay_slot_give(&c->q, o.slot);
    }
    c->nout = 0;
    // Lines are emptied too, so the caller must print them before this call.
    c->nlines = 0;
    c->arrivals = 0;
}

int relay_core_pending(const relay_core *c, int dir)
{
    int n = 0;
    // Walks all RELAY_POOL slots; a slot handed out but not yet through relay_core_sent still
    // counts.
    for (const relay_slot &sl : c->q.slots)
        n += sl.state != RELAY_FREE && sl.dir == dir;
    return n;
}

namespace {

// Adds ", piece" (or the first piece) to out, cutting at the end of out.
void relay_text_add(char *out, std::size_t size, std::size_t *n, const char *piece)
{
    // The separator is added only after a first piece and only when room remains.
    if (*n > 0 && *n + 2 < size) {
        std::memcpy(out + *n, ", ", 2);
        *n += 2;
    }
    std::size_t len = std::strlen(piece);
    // A piece that is too long is cut so the terminator still fits at out[size - 1].
    if (*n + len >= size)
        len = size - *n - 1;
    std::memcpy(out + *n, piece, len);
    *n += len;
    out[*n] = '\0';
}

}  // namespace

double relay_line_seconds(std::int64_t at_us, std::int64_t origin_us)
{
    // Seconds and microseconds are subtracted apart. For example, 3000100 from origin 1999900
    // gives sec 2 and usec -999800, so 2 - 0.9998 = 1.0002.
    std::int64_t sec = at_us / 1000000 - origin_us / 1000000;
    std::int64_t usec = at_us % 1000000 - origin_us % 1000000;
    return static_cast<double>(sec) + static_cast<double>(usec) * 0.000001;
}

void relay_line_text(const relay_line *l, char *out, std::size_t size)
{
    static const char *const why[] = {"",
                                      "dropped (target)",
                                      "dropped (loss)",
                                      "dropped (burst)",
                                      "dropped (no sender)",
                                      "dropped (too long)",
                                      "dropped (queue full)",
                                      "dropped (final ack)",
                                      "dropped (tail drop)"};
    // Ties the table's length to the last drop reason, so a new reason needs a string here.
    static_assert(std::size(why) == RELAY_DROP_TAIL + 1);
    std::size_t n = 0;
    out[0] = '\0';
    // A release line carries no fate and prints only which kind of release it was.
    if (l->kind != RELAY_LINE_FATE) {
        relay_text_add(out, size, &n,
                       l->kind == RELAY_LINE_RELEASED ? "released" : "released (hold limit)");
        return;
    }
    const relay_fate &f = l->fate;
    if (f.drop != RELAY_KEEP) {
        relay_text_add(out, size, &n, why[f.drop]);
        return;
    }
    char piece[48];
    if (f.corrupt_at >= 0) {
        std::snprintf(piece, sizeof piece, "corrupted at byte %d", f.corrupt_at);
        relay_text_add(out, size, &n, piece);
    }
    if (f.dup)
        relay_text_add(out, size, &n, "duplicated");
    if (f.hold)
        relay_text_add(out, size, &n, "held");
    // With nothing ahead it prints "link (0 ahead)", meaning the link was idle.
    if (f.link_ahead >= 0) {
        std::snprintf(piece, sizeof piece, "link (%d ahead)", f.link_ahead);
        relay_text_add(out, size, &n, piece);
    }
    if (f.delay_us > 0) {
        std::snprintf(piece, sizeof piece, "delayed by %.3fms",
                      static_cast<double>(f.delay_us) / 1000.0);
        relay_text_add(out, size, &n, piece);
    }
    // A kept datagram that nothing happened to prints "forwarded".
    if (n == 0)
        relay_text_add(out, size, &n, "forwarded");
}

// ==== statistics ==================================================================

void relay_summary(std::FILE *out, const relay_stats st[2], const int pending[2])
{
    static const char *const names[2] = {"data (sender to receiver)", "ack (receiver to sender)"};
    for (int d = 0; d < 2; d++) {
        const relay_stats &s = st[d];
        // The mean is in milliseconds over originals sent; a direction that sent none prints
        // 0.000.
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
