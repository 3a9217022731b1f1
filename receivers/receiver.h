// SPDX-License-Identifier: MIT
// The receiver engine: one drel connection, delivered in order to outputFile.
#pragma once

#include <cstdint>

#include "drel.h"

// ---- connection record -------------------------------------------------

enum drel_state : std::int32_t {
    OPEN = 1,      // data transfer
    WAIT_SYN = 5,  // waiting for the sender's SYN
    FIN_SEEN = 6,  // FIN accepted; only its repetitions are answered
};

constexpr int DREL_SLOTS = 256;  // reorder buffer; seq n lives in slot n & 0xff
constexpr int DREL_WINDOW = 128;

struct drel_slot {
    std::uint32_t seq;
    std::int32_t len;
    // Every 32-bit value is some sequence number, so emptiness needs a mark
    // of its own: a slot that never held a segment matches no seq.
    bool filled;
    unsigned char data[DREL_MAX_DATA];
};

struct drel_conn {
    std::int32_t state;
    std::int32_t sock;
    std::int32_t window;
    std::int32_t discarded;   // datagrams ignored: too short, too long, after FIN
    std::uint32_t expected;   // next seq to deliver; all below it are delivered
    drel_slot slots[DREL_SLOTS];
};

// ---- variation points --------------------------------------------------

// What the three receivers do differently, as one record that each main sets
// before the engine starts. The engine's steps read it and never test which
// program they run in, so a new receiver is a new record, not a new handler.
// Defaults are the plain receiver's.
struct drel_rules {
    // Window for one datagram, called first for every datagram, whatever its
    // length or the state. nullptr keeps the window as it is.
    void (*draw_window)(drel_conn *conn);
    // Emits the answer of an accepted datagram.
    void (*send_ack)(drel_conn *conn);
    // In OPEN, answer a segment outside the window instead of dropping it.
    bool answer_outside_window;
    // In OPEN, a SYN at expected is only answered, not delivered as data.
    bool repeated_syn_only_answered;
};

extern drel_rules drel_program;  // the rules in force for this process
extern int outFile;              // descriptor of outputFile

// ---- sequence numbers --------------------------------------------------

// True when seq lies from expected to expected + window inclusive.
constexpr bool drel_in_window(std::uint32_t seq, std::uint32_t expected, std::int32_t window)
{
    return drel_seq_diff(seq, expected + static_cast<std::uint32_t>(window)) <= 0 &&
           drel_seq_diff(seq, expected) >= 0;
}

// ---- engine ------------------------------------------------------------

// A fresh record in WAIT_SYN with every slot empty, on the given socket;
// nullptr when it cannot be allocated.
drel_conn *drel_conn_create(int sock);
// Handle one datagram: pkt holds at least DREL_HEADER readable bytes and len
// is what readpkt returned for it.
void drel_recv(drel_conn *conn, const unsigned char *pkt, int len);
// Deliver one payload to outputFile; exits with status 1 rather than lose it.
void drel_consume(const unsigned char *data, int len);
// Send the acknowledgement of the connection's present state.
void drel_send_ack(drel_conn *conn);
// Open the endpoint and serve the connection; never returns.
[[noreturn]] void drel_receiver_run(std::uint32_t addr, int port, int local_port);

// The start-up shared by every receiver: argument count (argc includes the
// program name), optional seeding, address, ports, outputFile, then the engine.
[[noreturn]] void drel_main(int argc, char **argv, int want_argc, const char *usage, bool seeded);
