// SPDX-License-Identifier: MIT
// The rules of drel-send: see send_core.h for the shape, tools/send/README.md
// for why each rule is what it is.
#include "send_core.h"

#include <algorithm>
#include <cstring>

namespace {

send_segment &seg(send_core *c, std::uint64_t k)
{
    return c->segs[k % SEND_RING];
}

const send_segment &seg(const send_core *c, std::uint64_t k)
{
    return c->segs[k % SEND_RING];
}

void emit(send_core *c, std::uint32_t type, std::uint32_t seq, const unsigned char *data,
          int len)
{
    // One event sends at most a window of new segments and a few repeats;
    // the list is sized for that, so this never drops a packet.
    if (c->nout < SEND_OUT_MAX)
        c->out[static_cast<std::size_t>(c->nout++)] = {type, seq, data, len};
    c->silence.datagrams++;
    c->silence.unanswered++;
}

void set_timer(send_core *c, send_timer t, std::int64_t at_us)
{
    c->timers[t] = at_us;
}

bool timer_set(const send_core *c, send_timer t)
{
    return c->timers[t] != 0;
}

// RFC 6298: SRTT + 4 RTTVAR, but never below twice SRTT (when the round
// trips have been steady, RTTVAR falls towards nothing while a queue can
// still double one) nor the floor; the given timeout until a round trip
// has been measured.
std::int64_t rto_estimate(const send_core *c)
{
    if (!c->rtt.measured)
        return c->cfg.rto_us;
    std::int64_t v = std::max(c->rtt.srtt_us + std::max<std::int64_t>(1, 4 * c->rtt.rttvar_us),
                              2 * c->rtt.srtt_us);
    return std::clamp(v, SEND_RTO_MIN_US, SEND_RTO_MAX_US);
}

// Backoff doubles the timeout up to the given one: a receiver that loses
// most answers (olvek 90) still gets asked often enough.
std::int64_t rto_ceiling(const send_core *c)
{
    return std::max(c->cfg.rto_us, rto_estimate(c));
}

// A round trip of r, for the estimate.
void rtt_sample(send_core *c, std::int64_t r)
{
    r = std::max<std::int64_t>(r, 1);
    if (!c->rtt.measured) {
        c->rtt.measured = true;
        c->rtt.srtt_us = r;
        c->rtt.rttvar_us = r / 2;
        return;
    }
    std::int64_t err = c->rtt.srtt_us > r ? c->rtt.srtt_us - r : r - c->rtt.srtt_us;
    c->rtt.rttvar_us = (3 * c->rtt.rttvar_us + err) / 4;
    c->rtt.srtt_us = (7 * c->rtt.srtt_us + r) / 8;
}

// A time that no round trip is shorter than: the time since the first
// copy of what an answer covers left. The closing trusts the smallest as a
// bound that no answer beats, so it is never taken from a later copy,
// which an earlier one, held back on the way, could beat.
void rtt_bound(send_core *c, std::int64_t r)
{
    r = std::max<std::int64_t>(r, 1);
    c->rtt.min_us = c->rtt.min_us == 0 ? r : std::min(c->rtt.min_us, r);
}

// Sends segment k; alone when every earlier copy is known lost.
void send_segment_now(send_core *c, std::uint64_t k, std::int64_t now_us, bool alone)
{
    send_segment &s = seg(c, k);
    const unsigned char *data =
        s.chunk >= 0 ? c->ahead.chunks[static_cast<std::size_t>(s.chunk)].data() : nullptr;
    emit(c, DREL_DAT, send_core_seq(c, k), data, s.len);
    // A number that went before (as this segment, or as one of several
    // SYNs) may have a copy still on its way once another was answered.
    if (s.sends > 0 || (k < c->syn.count && c->syn.count > 1))
        c->end.twin_datagram = c->silence.datagrams;
    if (s.sends > 0 && s.chunk >= 0)
        c->count.retransmissions++;
    if (s.sends == 0 && k >= c->syn.count)  // a SYN's number: the SYN went first
        s.first_us = now_us;
    s.sends++;
    s.sent_us = now_us;
    s.order = ++c->order.sent;
    c->order.last_sent_us = now_us;
    s.alone = alone || s.sends == 1;
    if (!timer_set(c, SEND_TIMER_RETRANSMIT))
        set_timer(c, SEND_TIMER_RETRANSMIT, now_us + c->rtt.rto_us);
}

// Gives segment `high` its content if it has none yet: the next chunk of
// the file. False when there is nothing to send there.
bool fresh_ready(send_core *c)
{
    if (c->high < c->assigned)
        return true;  // a SYN's number, empty
    if (c->ahead.assigned == c->ahead.count)
        return false;
    int chunk = (c->ahead.first + c->ahead.assigned) % SEND_RING;
    seg(c, c->high) = {chunk, c->ahead.len[static_cast<std::size_t>(chunk)], 0, 0, 0, 0, false};
    c->ahead.assigned++;
    c->assigned++;
    c->count.data_segments++;
    return true;
}


// How long an answer can take, by the estimate: late copies of an answer
// have come by then, a segment unanswered for longer while later answers
// came was lost, and a FIN unanswered for longer is repeated.
std::int64_t answer_horizon(const send_core *c)
{
    if (!c->rtt.measured)
        return c->cfg.rto_us;
    return std::max<std::int64_t>(c->rtt.srtt_us + 4 * c->rtt.rttvar_us, SEND_HORIZON_MIN_US);
}

// Every number given out and every chunk read has been sent once.
bool all_sent(const send_core *c)
{
    return c->ahead.assigned == c->ahead.count && c->high == c->assigned;
}

// Everything has been sent once and the file has ended: no new segment
// will bring answers.
bool at_tail(const send_core *c)
{
    return c->ahead.eof && all_sent(c);
}

// Everything sent is acknowledged and nothing waits to be sent, but the file
// goes on: the sender waits on its input, not on the receiver, and has
// nothing to give up on.
bool waiting_on_input(const send_core *c)
{
    return c->phase == SEND_DATA && !c->ahead.eof && all_sent(c) && c->base == c->high;
}

void fill(send_core *c, std::int64_t now_us);
void flush(send_core *c);
void send_syn(send_core *c, std::int64_t now_us);
void send_fin(send_core *c, std::int64_t now_us);

// The one way into a phase: every timer belongs to one phase, so all are
// cleared, and the phase sets what it needs.
void enter(send_core *c, send_phase phase, std::int64_t now_us)
{
    c->phase = phase;
    c->timers = {};
    switch (phase) {
    case SEND_OPENING:
        c->progress_us = now_us;
        send_syn(c, now_us);
        break;
    case SEND_DATA:
        c->progress_us = now_us;
        c->silence.heard_us = now_us;
        c->rtt.rto_us = rto_estimate(c);
        fill(c, now_us);
        break;
    case SEND_DRAIN:
        // Everything is acknowledged. Late copies of the last answer carry
        // the number the FIN will carry, and so does olvek's answer to a
        // late copy of anything sent: all must pass before an answer to the
        // FIN can count. A copy held back on the link waits for later
        // datagrams, which the FINs of the flush are; then the drain lasts
        // as long as an answer takes, from the last one.
        flush(c);
        set_timer(c, SEND_TIMER_QUIET, now_us + answer_horizon(c));
        break;
    case SEND_CLOSING:
        c->rtt.rto_us = answer_horizon(c);
        c->end.fin_sent_us = now_us;
        send_fin(c, now_us);
        break;
    case SEND_DONE:
    case SEND_RESET:
    case SEND_GAVE_UP:
        break;
    }
}

void check_finished(send_core *c, std::int64_t now_us)
{
    if (c->phase == SEND_DATA && at_tail(c) && c->base == c->high)
        enter(c, SEND_DRAIN, now_us);
}


// Answers are rarely lost: at least half of all datagrams but those still
// out were answered.
bool answers_plentiful(const send_core *c)
{
    return 2 * c->silence.answers + (c->high - c->base) >= c->silence.datagrams;
}

// Segments sent and neither acknowledged nor known to have arrived (one
// for each repeated acknowledgement). Answers come back in the order their
// datagrams left, so a segment whose copy left before the datagram last
// answered in order has been answered or lost. Once a loss has shown, so is
// one whose answer is overdue while later answers kept coming, so that
// random losses, and answers that olvek withholds, do not hold the
// congestion window closed; a receiver that stalls sends no answers, so
// nothing is taken for lost by time while it does.
std::uint64_t in_network(const send_core *c)
{
    const std::uint64_t out = c->high - c->base;
    const std::uint64_t unanswered = out - std::min<std::uint64_t>(out, c->rec.arrived_above);
    if (!c->rec.active || unanswered < c->wnd.cwnd)
        return unanswered;
    const std::int64_t horizon = answer_horizon(c);
    std::uint64_t waiting = 0;
    for (std::uint64_t k = c->base; k < c->high; k++) {
        const send_segment &s = seg(c, k);
        waiting += s.order > c->order.answered &&
                   !(c->rtt.measured && c->silence.heard_us > s.sent_us + horizon);
    }
    return std::min(waiting, unanswered);
}

// New segments, as far as the windows allow: the congestion window counts
// what is still in the network, the receiver admits seq from its
// acknowledged number to that number plus its window, inclusive (the sender
// stops one short), and -w bounds what is outstanding.
void fill(send_core *c, std::int64_t now_us)
{
    if (c->phase != SEND_DATA)
        return;
    const std::uint64_t window = static_cast<std::uint64_t>(c->cfg.window);
    // The last number the window admits is left for a probe: should every
    // answer to what was sent be lost, the receiver expects exactly that
    // number, and a probe there stays within what it has admitted.
    const std::uint64_t admitted = std::max<std::uint32_t>(c->wnd.rwnd, 1);
    while (c->high - c->base < window && c->high - c->base < admitted &&
           c->high - c->base < SEND_RING &&
           (c->high < c->assigned || c->ahead.assigned < c->ahead.count)) {
        if (in_network(c) >= c->wnd.cwnd)
            break;
        // A hole that answers show only one by one, with no repeat for
        // anything above it, from a receiver that answers what it takes,
        // is one that brisko may have made: it drops in silence what lies
        // beyond the window it draws for each datagram, so that a segment
        // far above its expected number is mostly lost, and each loss one
        // more hole. New segments wait until the holes are filled or a
        // repeat shows a receiver that holds what lies above them. Where
        // answers are scarce (olvek withholding most), silence shows
        // nothing, and the window goes on as answers open it.
        if (c->rec.active && !c->rec.held_above && answers_plentiful(c))
            break;
        fresh_ready(c);
        send_segment_now(c, c->high, now_us, true);
        c->high++;
    }
    check_finished(c, now_us);
}

// An empty segment at the next fresh number. A receiver that holds
// everything sent expects exactly that number and answers it, whatever its
// window, so a sender whose every outstanding segment lies below the
// receiver's window learns where it stands.
void probe(send_core *c, std::int64_t now_us)
{
    if (c->high - c->base >= SEND_RING)
        return;
    if (c->high == c->assigned) {
        seg(c, c->high) = {-1, 0, 0, 0, 0, 0, false};
        c->assigned++;
        c->count.probes++;
    }
    send_segment_now(c, c->high, now_us, true);
    c->high++;
}

void lose_window(send_core *c)
{
    c->wnd.ssthresh = std::max<std::uint32_t>(static_cast<std::uint32_t>(c->high - c->base) / 2,
                                          SEND_CWND_MIN);
    c->wnd.cwnd = std::max(c->wnd.cwnd / 2, std::min(SEND_CWND_MIN, c->wnd.cwnd));
    c->wnd.cwnd_acked = 0;
}

void start_recovery(send_core *c)
{
    c->rec.active = true;
    c->rec.until = c->high;
    c->rec.held_above = false;
}

// The hole at base again; lost when its earlier copies are known lost.
void resend_hole(send_core *c, std::int64_t now_us, bool lost)
{
    if (c->base == c->high)
        return;  // everything is acknowledged: no hole
    send_segment_now(c, c->base, now_us, lost);
}

// An answer now is to a copy that left at sent_us, not to an earlier copy
// of the same number: it came no sooner than a quarter of the smallest
// round trip after the copy left (RFC 8985's test, with its reordering
// window). Not the smoothed round trip: one stall inflates that for a long
// time, and with it every hole waited for the timer, whose copies then
// measured nothing to bring it down. A quarter: a copy sent alone meets
// no queue, where the smallest round trip was measured behind a window.
bool answers_copy(const send_core *c, std::int64_t sent_us, std::int64_t now_us)
{
    return c->rtt.min_us > 0 && 4 * (now_us - sent_us) >= c->rtt.min_us;
}

// An answer now can be to a datagram that left at sent_us: it left at
// least half a smoothed round trip ago (half the smallest round trip
// before any was measured: an opening of several SYNs measures none).
// Sooner, the answer is to an earlier datagram, or a copy of one that the
// link duplicated.
bool could_answer(const send_core *c, std::int64_t sent_us, std::int64_t now_us)
{
    const std::int64_t r = c->rtt.measured ? c->rtt.srtt_us : c->rtt.min_us;
    return now_us - sent_us >= r / 2;
}

// The hole's last copy is lost: more answers came since the latest one
// placed in order than datagrams left between that answer's datagram and
// the hole's copy, so one that left after the copy was answered first.
bool hole_passed(const send_core *c, std::int64_t now_us)
{
    const send_segment &hole = seg(c, c->base);
    const std::int64_t between = static_cast<std::int64_t>(hole.order) -
                                 static_cast<std::int64_t>(c->order.answered) - 1;
    return static_cast<std::int64_t>(c->order.repeats_since) > between &&
           could_answer(c, hole.sent_us, now_us);
}

// Repeated acknowledgements show the hole at base: it goes again at once,
// and the window halves in case a queue overflowed.
void lose(send_core *c, std::int64_t now_us)
{
    lose_window(c);
    start_recovery(c);
    c->rec.timer_us = 0;
    c->rec.held_above = true;  // the repeats that showed the hole
    resend_hole(c, now_us, true);
}

void grow(send_core *c, std::uint32_t acked)
{
    const std::uint32_t cap = std::min<std::uint32_t>(SEND_CWND_MAX,
                                                      static_cast<std::uint32_t>(c->cfg.window));
    if (c->wnd.cwnd < c->wnd.ssthresh) {
        c->wnd.cwnd = std::min(c->wnd.cwnd + acked, cap);
        return;
    }
    c->wnd.cwnd_acked += acked;
    while (c->wnd.cwnd_acked >= c->wnd.cwnd) {
        c->wnd.cwnd_acked -= c->wnd.cwnd;
        c->wnd.cwnd = std::min(c->wnd.cwnd + 1, cap);
    }
}

// The answer that moved the acknowledged number to a is to the datagram
// that made the receiver hold every number up to it. Answers come in the
// order their datagrams left, so it left no sooner than the last copy of
// any of them whose earlier copies were lost: that one is placed. Returns
// the place, and in *latest when the latest of their copies left.
std::uint64_t place_answer(send_core *c, std::uint64_t a, std::int64_t now_us,
                           std::int64_t *latest)
{
    std::uint64_t placed = 0;
    *latest = 0;
    for (std::uint64_t k = c->base; k < a; k++) {
        const send_segment &s = seg(c, k);
        if (s.alone && could_answer(c, s.sent_us, now_us))
            placed = std::max(placed, s.order);
        *latest = std::max(*latest, s.sent_us);
    }
    if (placed > c->order.answered) {
        c->order.answered = placed;
        c->order.repeats_since = 0;
    } else {
        c->order.repeats_since++;  // an answer to a later datagram all the same
    }
    return placed;
}

// The receiver's expected number moved past the old base, so the answer is
// to a copy of it, or, when its own answer was lost, to a later datagram:
// it came no sooner than a round trip after the first copy left. Karn,
// with copies known lost: while answers are rarely lost (at least half of
// all datagrams but those still out were answered), it is the round trip
// of the old base's last copy when the earlier ones were lost and the
// answer is to it. While most
// are lost it may be to any later datagram: the time since the latest left
// bounds its round trip from below, and that is taken, as a timer that
// errs short costs a datagram where one that errs long stalls olvek.
void advance_rtt(send_core *c, std::int64_t now_us)
{
    const send_segment &missed = seg(c, c->base);
    rtt_bound(c, now_us - missed.first_us);
    if (!answers_plentiful(c))
        rtt_sample(c, now_us - c->order.last_sent_us);
    else if (missed.sends == 1 || (missed.alone && answers_copy(c, missed.sent_us, now_us)))
        rtt_sample(c, now_us - missed.sent_us);
}

// Everything below a is acknowledged: its chunks are free, and base moves.
void move_base(send_core *c, std::uint64_t a)
{
    for (std::uint64_t k = c->base; k < a; k++) {
        if (seg(c, k).chunk < 0)
            continue;
        c->ahead.first = (c->ahead.first + 1) % SEND_RING;
        c->ahead.count--;
        c->ahead.assigned--;
    }
    // The segments between the old base and a had arrived; those counted
    // as arrived beyond them still lie above the new base. But an advance
    // by one outside recovery is the next segment in order, and repeats
    // before it were copies of answers that the link duplicated.
    const std::uint32_t acked = static_cast<std::uint32_t>(a - c->base);
    if (acked == 1 && !c->rec.active)
        c->rec.arrived_above = 0;
    std::uint32_t &above = c->rec.arrived_above;
    above = above > acked - 1 ? above - (acked - 1) : 0;
    c->base = a;
    c->high = std::max(c->high, a);
    // Duplicated answers count twice: never more than what is out.
    c->rec.arrived_above = std::min<std::uint64_t>(c->rec.arrived_above,
                                                   c->high > c->base ? c->high - c->base - 1 : 0);
}

// Acknowledged up to another number among what was out when the loss
// showed. It is a hole, and goes again at once, if repeats showed later
// segments arrived and it left before the datagram placed, which would
// have passed it; or if it left before a copy that the answer is to, by
// more than the reordering window (brisko drops in silence what lies
// beyond the window it drew: RFC 8985's loss by time). The timeout is no
// measure here: a stall that inflated it held every hole until the timer. Else the answer may be to an earlier copy
// that came late (held back on the way, or stalled until a timeout that
// came too soon), and the rest of what was out is on its way behind it.
void next_hole(send_core *c, std::uint64_t placed, std::int64_t latest, std::int64_t now_us)
{
    const send_segment &next = seg(c, c->base);
    const bool fifo = c->rec.arrived_above > 0 && next.order < placed;
    const bool overdue = 4 * (latest - next.sent_us) > c->rtt.min_us &&
                         answers_copy(c, latest, now_us);
    if (fifo || overdue)
        resend_hole(c, now_us, next.sends == 1);
}

void on_advance(send_core *c, std::uint64_t a, std::int64_t now_us)
{
    std::int64_t latest = 0;
    const std::uint64_t placed = place_answer(c, a, now_us, &latest);
    advance_rtt(c, now_us);
    const std::uint32_t acked = static_cast<std::uint32_t>(a - c->base);
    move_base(c, a);
    c->progress_us = now_us;
    if (c->rec.active && c->rec.timer_us != 0 && latest < c->rec.timer_us) {
        // Everything the answer covers last left before the timer ran out:
        // the receiver is answering what was on its way then, and the
        // timer came too soon (a stall; RFC 5682). Recovery ends, and the
        // rest of what was out comes in behind without copies.
        c->rec.active = false;
    }
    if (c->rec.active && c->base < c->rec.until) {
        // An advance past more than the hole: the receiver held segments
        // above it, which the answer to the hole's original could not have
        // covered had they still been on their way. They arrived, and so
        // will new segments there; the hole after is missing.
        if (c->rec.timer_us != 0 && acked > 1) {
            c->rec.held_above = true;
            c->rec.confirmed = true;
        }
        // The first advance after a timeout, by one, may be to the original
        // of the hole, with the rest on its way behind it (a stall that
        // ended), or to the copy, with the rest lost (brisko's silence):
        // the next answer tells, and the hole after waits for it.
        if (c->rec.timer_us != 0 && !c->rec.confirmed && !c->rec.answered_after) {
            c->rec.answered_after = true;
            return;
        }
        next_hole(c, placed, latest, now_us);
        return;
    }
    c->rec.active = false;
    grow(c, acked);
    if (c->rec.arrived_above >= SEND_DUPACKS)
        lose(c, now_us);  // later segments arrived already: the new base is a hole
}

void on_repeat(send_core *c, std::int64_t now_us)
{
    if (c->high == c->base)
        return;  // nothing out: only a window update
    if (c->rec.arrived_above + 1 < c->high - c->base)
        c->rec.arrived_above++;
    c->order.repeats_since++;
    if (c->rec.active) {
        c->rec.held_above = true;
        // A repeat that answers a datagram sent after the hole's last copy:
        // the copy was lost.
        if (hole_passed(c, now_us))
            resend_hole(c, now_us, true);
        return;
    }
    if (c->rec.arrived_above >= SEND_DUPACKS)
        lose(c, now_us);
}

void send_syn(send_core *c, std::int64_t now_us)
{
    std::uint32_t k = c->syn.count;
    if (k < SEND_SYN_NUMBERS)
        c->syn.count++;
    else
        k = SEND_SYN_NUMBERS - 1;
    emit(c, DREL_SYN, c->cfg.isn + k, nullptr, 0);
    if (k == 0)
        c->syn.first_us = now_us;
    else
        c->end.twin_datagram = c->silence.datagrams;  // an earlier SYN may still be on its way
    c->syn.sent_us = now_us;
    set_timer(c, SEND_TIMER_RETRANSMIT, now_us + c->rtt.rto_us);
}

void send_fin(send_core *c, std::int64_t now_us)
{
    emit(c, DREL_FIN, send_core_seq(c, c->high), nullptr, 0);
    set_timer(c, SEND_TIMER_RETRANSMIT, now_us + c->rtt.rto_us);
}

// FINs, back to back, until SEND_FLUSH datagrams have followed the last
// one of a number that went more than once: they push out what the link
// holds back behind them. A receiver that reads one of them discards every
// later segment unanswered; one that missed them all answers what they
// pushed out while the drain still waits.
void flush(send_core *c)
{
    if (c->end.twin_datagram == 0)
        return;  // every number went once, and so every copy has arrived
    const std::uint64_t after = c->silence.datagrams - c->end.twin_datagram;
    for (std::uint64_t k = after; k < SEND_FLUSH; k++)
        emit(c, DREL_FIN, send_core_seq(c, c->high), nullptr, 0);
}

void on_ack_opening(send_core *c, std::uint32_t ack, std::uint32_t win, std::int64_t now_us)
{
    // Any number from the first SYN's to one past the last one's: the
    // receiver took one of the SYNs and maybe later ones as empty data.
    const std::uint32_t d = ack - c->cfg.isn;
    if (d > c->syn.count)
        return;
    // The answer is to one of the SYNs: it came no sooner than a round trip
    // after the first. With one SYN that is its round trip. With several it
    // may be to any of them, an early one held back or answered while the
    // sender was not running (Karn): no sample, and the timer keeps the
    // opening's until an answer to a segment sent once measures the path.
    rtt_bound(c, now_us - c->syn.first_us);
    if (c->syn.count == 1)
        rtt_sample(c, now_us - c->syn.first_us);
    // A SYN carried each of these numbers first.
    for (std::uint32_t k = 0; k < c->syn.count; k++)
        c->segs[k] = {-1, 0, 0, c->syn.first_us, 0, 0, false};
    c->base = d;
    c->high = d;
    c->assigned = c->syn.count;
    c->wnd.rwnd = win;
    c->wnd.edge = d + static_cast<std::uint64_t>(win);
    enter(c, SEND_DATA, now_us);
}

void on_ack_data(send_core *c, std::uint32_t ack, std::uint32_t win, std::int64_t now_us)
{
    const std::int32_t d = drel_seq_diff(ack, send_core_seq(c, c->base));
    if (d < 0)
        return;  // older than what is known
    const std::uint64_t a = c->base + static_cast<std::uint64_t>(d);
    if (a > c->assigned)
        return;  // a number the sender never gave out
    c->wnd.rwnd = win;
    c->wnd.edge = std::max(c->wnd.edge, a + win);
    c->silence.heard = true;
    c->silence.heard_us = now_us;
    if (a == c->base)
        on_repeat(c, now_us);
    else
        on_advance(c, a, now_us);
    // The timer measures silence: every answer starts it again, from the
    // estimate. At the tail, answers stop for good once the last ones are
    // lost: it waits only as long as an answer takes.
    c->rtt.rto_us = rto_estimate(c);
    const std::int64_t rto = c->rtt.rto_us;
    const std::int64_t wait = at_tail(c) ? std::min(rto, answer_horizon(c)) : rto;
    set_timer(c, SEND_TIMER_RETRANSMIT, c->base < c->high ? now_us + wait : 0);
    fill(c, now_us);
}

// Every outstanding segment went out after the last answer, and long
// enough ago for its answer to have come: a receiver that misses one of
// them would have answered, as its own expected number lies among them.
bool asked_since_heard(const send_core *c, std::int64_t now_us)
{
    const std::int64_t by = now_us - answer_horizon(c);
    for (std::uint64_t k = c->base; k < c->high; k++) {
        const std::int64_t t = seg(c, k).sent_us;
        if (t <= c->silence.heard_us || t > by)
            return false;
    }
    return true;
}

// Backoff only once the silence has taken more datagrams than seven times
// as many as each answer took before it: a receiver that still answers as
// it did leaves such a silence less than once in a thousand (e^-7), while
// olvek withholding most answers leaves long ones.
void back_off(send_core *c)
{
    const send_silence &q = c->silence;
    if (q.unanswered * q.answers > SEND_SILENCE_ANSWERS * (q.datagrams - q.unanswered))
        c->rtt.rto_us = std::min(c->rtt.rto_us * 2, rto_ceiling(c));
}

// A silent timeout: besides the hole, what may draw an answer from a
// receiver that holds more than was acknowledged, or misses something
// above the hole. asked: every outstanding segment went out after the last
// answer, long enough ago for its answer to have come.
void ask_in_silence(send_core *c, std::int64_t now_us, bool asked)
{
    const bool probe_turn = c->silence.timeouts <= 3 || c->silence.timeouts % 4 == 0;
    if (probe_turn && (c->high <= c->wnd.edge || asked)) {
        // Within what an answer admitted, a probe goes at once. Beyond it
        // only once every outstanding segment was asked in vain: silence
        // then means, but for lost answers, a receiver that holds
        // everything, which expects exactly the next fresh number and
        // admitted it in its own last answer, whichever reached the sender.
        probe(c, now_us);
    } else if (probe_turn && c->high - c->base <= SEND_ASK_MAX) {
        // Few are out: each one not sent since the last answer goes again,
        // and the next silent turn may pass the edge.
        for (std::uint64_t k = c->base + 1; k < c->high; k++)
            if (seg(c, k).sent_us <= c->silence.heard_us)
                send_segment_now(c, k, now_us, false);
    } else if (c->high - c->base > 1) {
        // The receiver may miss something above the hole instead: segments
        // 1, 2, 4 ... 128 above it, one a time, find a number inside its
        // window (the one it misses first, or one above it, which it holds
        // and answers).
        const std::uint64_t off = std::min<std::uint64_t>(1ULL << (c->rec.scan++ % 8),
                                                          c->high - c->base - 1);
        send_segment_now(c, c->base + off, now_us, false);
    }
}

// Only the first hole is known missing: it goes again, and partial
// acknowledgements show the next ones. After a whole timeout without a
// word, the receiver may hold more than was acknowledged, so that the hole
// lies below its window and draws no answer: something at the top goes
// too: only a probe at a fresh number draws an answer when it holds
// everything. Each probe spends a number, one more hole when it is lost,
// and probes far above a receiver that misses something lower draw
// nothing, so after the first three silent timeouts one in four sends a
// probe and the others look between the hole and the top. At the tail, no
// answer to come is as good as silence.
void data_timeout(send_core *c, std::int64_t now_us)
{
    if (c->base == c->high)
        return;
    c->count.timeouts++;
    c->silence.timeouts = c->silence.heard && !at_tail(c) ? 0 : c->silence.timeouts + 1;
    c->silence.heard = false;
    const bool asked = asked_since_heard(c, now_us);
    const bool confirmed = c->rec.active && c->rec.timer_us != 0 &&
                           (c->rec.answered_after || c->rec.confirmed);
    lose_window(c);
    start_recovery(c);
    c->rec.timer_us = now_us;
    c->rec.answered_after = false;
    c->rec.confirmed = confirmed;
    resend_hole(c, now_us, false);
    set_timer(c, SEND_TIMER_RETRANSMIT, now_us + c->rtt.rto_us);
    const std::uint64_t before = c->high;
    fill(c, now_us);
    if (c->high != before || c->silence.timeouts == 0)
        return;  // new data asks as well, or the receiver answers at its hole
    ask_in_silence(c, now_us, asked);
}

void on_timeout(send_core *c, std::int64_t now_us)
{
    back_off(c);
    switch (c->phase) {
    case SEND_OPENING:
        send_syn(c, now_us);
        break;
    case SEND_CLOSING:
        send_fin(c, now_us);
        break;
    case SEND_DATA:
        data_timeout(c, now_us);
        break;
    case SEND_DRAIN:
    case SEND_DONE:
    case SEND_RESET:
    case SEND_GAVE_UP:
        break;
    }
}

// The give-up time counts from the last progress, except while the sender
// waits on its input with nothing owed. Every event ends here.
void settle(send_core *c)
{
    const bool owed = !send_core_over(c) && !waiting_on_input(c);
    set_timer(c, SEND_TIMER_GIVE_UP, owed ? c->progress_us + c->cfg.giveup_us : 0);
}

void on_fin_answer(send_core *c, std::uint32_t ack, std::int64_t now_us)
{
    // An answer that left before the FIN could have arrived carries the
    // same number: only one a whole round trip after the round's first FIN
    // counts. And since a late data segment (held back on the way, then let
    // go as the FIN passed it) draws the same answer from olvek while the
    // FIN may be lost, the answer must come twice: for the FIN, and for
    // another sent once the first answer is in.
    if (ack != send_core_seq(c, c->high) ||
        now_us - c->end.fin_sent_us < c->rtt.min_us)
        return;
    c->progress_us = now_us;
    if (++c->end.fin_answers == SEND_FIN_ROUNDS) {
        enter(c, SEND_DONE, now_us);
        return;
    }
    c->end.fin_sent_us = now_us;
    c->rtt.rto_us = answer_horizon(c);
    send_fin(c, now_us);
}

void on_timer(send_core *c, send_timer t, std::int64_t now_us)
{
    switch (t) {
    case SEND_TIMER_GIVE_UP:
        enter(c, SEND_GAVE_UP, now_us);
        break;
    case SEND_TIMER_QUIET:
        enter(c, SEND_CLOSING, now_us);
        break;
    case SEND_TIMER_RETRANSMIT:
        on_timeout(c, now_us);
        break;
    case SEND_TIMERS:
        break;
    }
}

}  // namespace

bool send_core_over(const send_core *c)
{
    switch (c->phase) {
    case SEND_OPENING:
    case SEND_DATA:
    case SEND_DRAIN:
    case SEND_CLOSING:
        return false;
    case SEND_DONE:
    case SEND_RESET:
    case SEND_GAVE_UP:
        return true;
    }
    return true;
}

std::uint32_t send_core_seq(const send_core *c, std::uint64_t k)
{
    return c->cfg.isn + static_cast<std::uint32_t>(k);
}

void send_core_start(send_core *c, const send_config *cfg, std::int64_t now_us)
{
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    c->cfg = *cfg;
    c->cfg.size = std::clamp(c->cfg.size, 1, SEND_MAX_SIZE);
    c->cfg.window = std::clamp(c->cfg.window, 1, SEND_RING);
    c->cfg.rto_us = std::max<std::int64_t>(c->cfg.rto_us, 1);
    c->wnd.cwnd = std::min<std::uint32_t>(SEND_CWND_INITIAL,
                                          static_cast<std::uint32_t>(c->cfg.window));
    c->wnd.ssthresh = SEND_CWND_MAX;
    c->rtt.rto_us = c->cfg.rto_us;
    enter(c, SEND_OPENING, now_us);
    settle(c);
}

unsigned char *send_core_room(send_core *c, int *room)
{
    if (c->ahead.eof || c->ahead.count == SEND_RING) {
        *room = 0;
        return nullptr;
    }
    int chunk = (c->ahead.first + c->ahead.count) % SEND_RING;
    *room = c->cfg.size;
    return c->ahead.chunks[static_cast<std::size_t>(chunk)].data();
}

void send_core_input(send_core *c, int n, std::int64_t now_us)
{
    if (c->ahead.eof || c->ahead.count == SEND_RING)
        return;
    if (n <= 0) {
        c->ahead.eof = true;
    } else {
        // A read that gives less than a segment found the input drained for
        // now (a pipe whose writer is slow): what it holds goes out as it
        // is, instead of waiting for bytes that may be long in coming.
        n = std::min(n, c->cfg.size);
        if (waiting_on_input(c))
            c->progress_us = now_us;  // the give-up time counts from new input
        const std::size_t chunk =
            static_cast<std::size_t>((c->ahead.first + c->ahead.count) % SEND_RING);
        c->ahead.len[chunk] = n;
        c->ahead.count++;
        c->count.bytes += static_cast<std::uint64_t>(n);
    }
    fill(c, now_us);
    settle(c);
}

void send_core_datagram(send_core *c, const unsigned char *pkt, int len, std::int64_t now_us)
{
    // Shorter than a header, or longer than any packet (cut on reading): no
    // answer of a receiver, as the receivers ignore such datagrams too.
    if (len < DREL_HEADER || len > DREL_MAX_PACKET || send_core_over(c))
        return;
    const std::uint32_t type = drel_get32(pkt, 0);
    const std::uint32_t win = drel_get32(pkt, 4);
    const std::uint32_t ack = drel_get32(pkt, 8);
    if (type == DREL_RST) {
        enter(c, SEND_RESET, now_us);
        return;
    }
    if (type != DREL_ACK)
        return;
    c->silence.answers++;  // an answer ends a silence
    c->silence.unanswered = 0;
    if (c->phase == SEND_OPENING)
        on_ack_opening(c, ack, win, now_us);
    else if (c->phase == SEND_DATA)
        on_ack_data(c, ack, win, now_us);
    else if (c->phase == SEND_DRAIN)
        set_timer(c, SEND_TIMER_QUIET, now_us + answer_horizon(c));  // still not quiet
    else if (c->phase == SEND_CLOSING)
        on_fin_answer(c, ack, now_us);
    settle(c);
}

void send_core_time(send_core *c, std::int64_t now_us)
{
    for (std::size_t t = 0; t < SEND_TIMERS && !send_core_over(c); t++)
        if (c->timers[t] != 0 && now_us >= c->timers[t]) {
            c->timers[t] = 0;
            on_timer(c, static_cast<send_timer>(t), now_us);
        }
    settle(c);
}

std::int64_t send_core_wake(const send_core *c)
{
    std::int64_t wake = INT64_MAX;
    for (std::int64_t t : c->timers)
        if (t != 0)
            wake = std::min(wake, t);
    return wake;
}

void send_core_sent(send_core *c)
{
    c->nout = 0;
}
