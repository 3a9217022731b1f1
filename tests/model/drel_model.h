// SPDX-License-Identifier: MIT
// A reference model of the receiving side of drel, for tests only.
//
// It is written from the receivers' state table, not from the engine, and
// kept deliberately naive: segments waiting for a gap sit in a std::map keyed
// by sequence number, every datagram is one call that returns what the
// program must do with it, and the random draws of brisko and olvek come
// from a source the caller supplies (the values rand() will give the real
// program, drawn ahead of time), so the model never touches the generator.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// ---- programs and answers ----------------------------------------------

enum model_program : int {
    MODEL_QUELMO = 0,  // window 128, every ACK sent, out-of-window segments unanswered
    MODEL_BRISKO = 1,  // a window drawn from rand() for every datagram
    MODEL_OLVEK = 2,   // ACKs withheld at random, out-of-window and repeated SYN answered
};

// States, with the values the engine's record holds.
enum model_state : int {
    MODEL_OPEN = 1,
    MODEL_WAIT_SYN = 5,
    MODEL_FIN_SEEN = 6,
};

enum model_answer : int {
    MODEL_NONE = 0,      // nothing sent, nothing traced after the "r" line
    MODEL_SENT = 1,      // an ACK sent ("s" line)
    MODEL_WITHHELD = 2,  // an ACK withheld ("l" line), olvek only
    MODEL_RST = 3,       // protocol error: RST sent, exit status 0
};

constexpr int MODEL_HEADER = 12;
constexpr int MODEL_MAX_PACKET = 1036;  // 12-byte header and 1024 payload bytes

// ---- connection --------------------------------------------------------

// Supplies the next value rand() gives the real program (0..2147483647).
using model_rand_fn = int (*)(void *ctx);

struct model_conn {
    int program = MODEL_QUELMO;
    int lost_rate = 0;  // olvek's percentage
    model_rand_fn rand_next = nullptr;
    void *rand_ctx = nullptr;

    int state = MODEL_WAIT_SYN;
    std::uint32_t expected = 1;
    int window = 128;
    int discarded = 0;
    std::map<std::uint32_t, std::string> held;  // accepted above expected, not yet delivered
    int draws = 0;                               // values taken from the rand source
    bool ended = false;                          // a reset ended the process
};

// What one datagram does.
struct model_step {
    int answer = MODEL_NONE;
    std::uint32_t ack_seq = 0;  // for MODEL_SENT and MODEL_WITHHELD
    int ack_win = 0;
    std::vector<std::string> delivered;  // payloads written to outputFile, in order
};

// A fresh connection of the given program, in WAIT_SYN.
model_conn model_open(int program, int lost_rate, model_rand_fn rand_next, void *rand_ctx);

// One datagram as the receive loop hands it over: len is what the read
// returned (-1 for a failed read, 0 for an empty datagram, and the real
// length for one longer than the 1036-byte buffer); d holds the first
// min(len, 1036) bytes.
model_step model_recv(model_conn &m, const unsigned char *d, int len);

// ---- draws -------------------------------------------------------------

// brisko's window for a value of rand(): its top seven bits, plus 1.
int model_brisko_window(int r);
// olvek's draw for a value of rand(), 1..100: floor(100 r / 2^31) + 1.
int model_olvek_draw(int r);

// ---- trace -------------------------------------------------------------

// A trace line without its time stamp: "s ack seq 7 win 128 len 12".
std::string model_trace_line(char dir, std::uint32_t type, std::uint32_t seq, std::uint32_t win,
                             int len);
std::string model_consume_line(std::size_t n);
// The lines that follow a datagram's "r" line for this step (consume lines
// and the answer's line), in order.
std::vector<std::string> model_step_lines(const model_step &s);

// The header of a drel packet, from the first 12 bytes of a buffer.
std::uint32_t model_word(const unsigned char *d, int off);
