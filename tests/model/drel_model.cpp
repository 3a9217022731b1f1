// SPDX-License-Identifier: MIT
#include "drel_model.h"

// ==== draws =============================================================

int model_brisko_window(int r)
{
    // rand() gives 0..2^31-1, so the shift keeps bits 24..30, a value 0..127, and the window is
    // 1..128; for example 5 << 24 gives 6.
    return (r >> 24) + 1;
}

int model_olvek_draw(int r)
{
    // The product is taken in 64 bits because 100 r overflows int. The shift by 31 divides by
    // 2^31, giving 0..99: r = 21474837 gives 2147483700 >> 31 = 1, plus 1 is 2.
    return static_cast<int>((static_cast<std::int64_t>(r) * 100) >> 31) + 1;
}

static int model_draw(model_conn &m)
{
    // Each value taken is counted, so a test can check that the model used exactly as many values
    // as it was given.
    m.draws++;
    return m.rand_next(m.rand_ctx);
}

// ==== connection ========================================================

model_conn model_open(int program, int lost_rate, model_rand_fn rand_next, void *rand_ctx)
{
    // Fields not set here keep their defaults: WAIT_SYN, expected 1, window 128 and nothing held.
    model_conn m;
    m.program = program;
    m.lost_rate = lost_rate;
    m.rand_next = rand_next;
    m.rand_ctx = rand_ctx;
    return m;
}

std::uint32_t model_word(const unsigned char *d, int off)
{
    // Big-endian; the caller must have four readable bytes at off.
    return (std::uint32_t{d[off]} << 24) | (std::uint32_t{d[off + 1]} << 16) |
           (std::uint32_t{d[off + 2]} << 8) | std::uint32_t{d[off + 3]};
}

// The answer to a datagram the program acknowledges: olvek draws whether the
// ACK goes out, the others always send it.
static void model_answer_ack(model_conn &m, model_step &s)
{
    // The ACK names the next sequence number still awaited, after any delivery this datagram made.
    s.ack_seq = m.expected;
    s.ack_win = m.window;
    s.answer = MODEL_SENT;
    // A draw is 1..100, so a rate of 100 or more always withholds and a rate below 1 never does,
    // though the draw is still taken.
    if (m.program == MODEL_OLVEK && model_olvek_draw(model_draw(m)) <= m.lost_rate)
        s.answer = MODEL_WITHHELD;
}

// A data segment in OPEN. Offsets count from expected modulo 2^32; for a
// window below 2^31 "offset <= window" is the same test as the engine's two
// signed 32-bit differences, written another way on purpose.
static void model_segment(model_conn &m, model_step &s, std::uint32_t type, std::uint32_t seq,
                          std::string payload)
{
    // Unsigned subtraction wraps: with expected 4294967280, seq 0 gives offset 16, and a seq one
    // below expected gives 4294967295, far outside any window.
    std::uint32_t offset = seq - m.expected;
    // With window 128 and expected 1000, seq 1128 (offset 128) is accepted and 1129 is not; quelmo
    // and brisko drop such a segment with no answer.
    if (offset > static_cast<std::uint32_t>(m.window)) {
        if (m.program == MODEL_OLVEK)
            model_answer_ack(m, s);
        return;
    }
    // Only olvek answers a SYN at expected without delivering it; the other programs fall through
    // and deliver its payload as data.
    if (offset == 0 && type == 3 && m.program == MODEL_OLVEK) {  // repeated SYN
        model_answer_ack(m, s);
        return;
    }
    if (offset == 0) {
        s.delivered.push_back(std::move(payload));
        m.expected++;
        // Drains held segments that now follow on; the increment wraps 4294967295 to 0, so a
        // segment held at seq 0 is still found.
        for (auto it = m.held.find(m.expected); it != m.held.end(); it = m.held.find(m.expected)) {
            s.delivered.push_back(it->second);
            m.held.erase(it);
            m.expected++;
        }
    } else {
        m.held[seq] = std::move(payload);  // a later copy replaces an earlier one
    }
    model_answer_ack(m, s);
}

model_step model_recv(model_conn &m, const unsigned char *d, int len)
{
    model_step s;
    // After a reset every datagram is ignored, with no draw and no count.
    if (m.ended)
        return s;
    // brisko draws before the length test, so even a discarded datagram takes a value and sets the
    // window.
    if (m.program == MODEL_BRISKO)
        m.window = model_brisko_window(model_draw(m));

    // Shorter than a header, a failed read, or longer than any drel packet.
    if (len < MODEL_HEADER || len > MODEL_MAX_PACKET) {
        m.discarded++;
        return s;
    }
    // The word at offset 4 is never read; only the type and sequence number matter here.
    const std::uint32_t type = model_word(d, 0);
    const std::uint32_t seq = model_word(d, 8);
    const std::uint32_t SYN = 3, FIN = 4;

    bool error = false;
    switch (m.state) {
    case MODEL_WAIT_SYN:
        // In WAIT_SYN any other type is a protocol error; a SYN's payload is never delivered, and
        // its seq becomes expected.
        if (type != SYN) {
            error = true;
            break;
        }
        m.expected = seq;
        m.state = MODEL_OPEN;
        model_answer_ack(m, s);
        break;
    case MODEL_FIN_SEEN:
        // After FIN, only another FIN at expected is answered; other types are counted as
        // discarded, and a FIN at another seq resets.
        if (type != FIN)
            m.discarded++;
        else if (seq != m.expected)
            error = true;
        else
            model_answer_ack(m, s);
        break;
    default:  // MODEL_OPEN
        if (type == FIN) {
            // FIN must sit exactly at expected; segments still held then stay undelivered.
            if (seq != m.expected) {
                error = true;
                break;
            }
            m.state = MODEL_FIN_SEEN;
            model_answer_ack(m, s);
        } else {
            model_segment(m, s, type, seq,
                          std::string(reinterpret_cast<const char *>(d) + MODEL_HEADER,
                                      static_cast<std::size_t>(len - MODEL_HEADER)));
        }
        break;
    }
    if (error) {
        // A reset leaves state and expected as they were and only marks the connection ended.
        s.answer = MODEL_RST;
        m.ended = true;
    }
    return s;
}

// ==== trace =============================================================

std::string model_trace_line(char dir, std::uint32_t type, std::uint32_t seq, std::uint32_t win,
                             int len)
{
    static const char *const names[] = {"dat", "ack", "syn", "fin", "rst"};
    const char *name = type >= 1 && type <= 5 ? names[type - 1] : "???";
    return std::string(1, dir) + " " + name + " seq " + std::to_string(seq) + " win " +
           std::to_string(win) + " len " + std::to_string(len);
}

std::string model_consume_line(std::size_t n)
{
    return "consume: " + std::to_string(n) + " bytes";
}

std::vector<std::string> model_step_lines(const model_step &s)
{
    std::vector<std::string> lines;
    for (const std::string &p : s.delivered)
        lines.push_back(model_consume_line(p.size()));
    const std::uint32_t ACK = 2, RST = 5;
    // Consume lines come first, then at most one answer line; ACKs trace with length 12, the bare
    // header, and a RST always shows seq 0 and win 0.
    if (s.answer == MODEL_SENT)
        lines.push_back(model_trace_line('s', ACK, s.ack_seq, static_cast<std::uint32_t>(s.ack_win), 12));
    else if (s.answer == MODEL_WITHHELD)
        lines.push_back(model_trace_line('l', ACK, s.ack_seq, static_cast<std::uint32_t>(s.ack_win), 12));
    else if (s.answer == MODEL_RST)
        lines.push_back(model_trace_line('s', RST, 0, 0, 12));
    return lines;
}
