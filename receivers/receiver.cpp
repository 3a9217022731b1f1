// SPDX-License-Identifier: MIT
#include "receiver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

drel_rules drel_program = {nullptr, drel_send_ack, false, false};
int outFile = -1;

// ==== delivery and answers ==============================================

void drel_consume(const unsigned char *data, int len)
{
    // One write in the normal case; a short or interrupted write is finished,
    // and a failed one ends the process before the segment is acknowledged.
    int done = 0;
    while (done < len) {
        ssize_t n = write(outFile, data + done, static_cast<std::size_t>(len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            std::perror("outputFile");
            std::exit(1);
        }
        done += static_cast<int>(n);
    }
    std::printf("consume: %d bytes\n", len);
}

void drel_send_ack(drel_conn *conn)
{
    sendpkt(conn->sock, ACK, static_cast<std::uint32_t>(conn->window), conn->expected,
            nullptr, 0);
}

// ==== datagram handling =================================================

// seq is expected: deliver it from the receive buffer, then every
// consecutive segment already waiting, and move expected past them.
static void drel_deliver(drel_conn *conn, const unsigned char *pkt, int len)
{
    drel_consume(pkt + DREL_HEADER, len - DREL_HEADER);
    std::uint32_t n = conn->expected + 1;
    for (;;) {
        drel_slot *s = &conn->slots[n & 0xff];
        if (!s->filled || s->seq != n)
            break;
        drel_consume(s->data, s->len);
        ++n;
    }
    conn->expected = n;
}

// seq is above expected and within the window: keep a copy until the gap fills.
static void drel_store(drel_conn *conn, std::uint32_t seq, const unsigned char *pkt, int len)
{
    drel_slot *s = &conn->slots[seq & 0xff];
    s->seq = seq;
    s->len = len - DREL_HEADER;
    s->filled = true;
    std::memcpy(s->data, pkt + DREL_HEADER, static_cast<std::size_t>(s->len));
}

void drel_recv(drel_conn *conn, const unsigned char *pkt, int len)
{
    if (drel_program.draw_window)
        drel_program.draw_window(conn);

    std::uint32_t type = drel_get32(pkt, 0);
    std::uint32_t seq = drel_get32(pkt, 8);

    // Shorter than a header, a failed read, or longer than any drel packet
    // (cut by the read): never delivered, never answered.
    if (len < DREL_HEADER || len > DREL_MAX_PACKET) {
        conn->discarded++;
        return;
    }

    switch (conn->state) {
    case WAIT_SYN:  // only a SYN opens; its seq is the first data seq
        if (type != SYN)
            reset(conn->sock);
        conn->expected = seq;
        conn->state = OPEN;
        break;

    case FIN_SEEN:  // only repetitions of the accepted FIN are answered
        if (type != FIN) {
            conn->discarded++;
            return;
        }
        if (seq != conn->expected)
            reset(conn->sock);
        break;

    case OPEN:
        if (type == FIN) {  // accepted only with nothing missing before it
            if (seq != conn->expected)
                reset(conn->sock);
            conn->state = FIN_SEEN;
            break;
        }
        // Every other type is a data segment.
        if (!drel_in_window(seq, conn->expected, conn->window)) {
            if (!drel_program.answer_outside_window)
                return;
            break;
        }
        if (type == SYN && seq == conn->expected && drel_program.repeated_syn_only_answered)
            break;
        if (seq == conn->expected)
            drel_deliver(conn, pkt, len);
        else
            drel_store(conn, seq, pkt, len);
        break;
    }
    drel_program.send_ack(conn);
}

// ==== set-up and receive loop ===========================================

drel_conn *drel_conn_create(int sock)
{
    drel_conn *conn = static_cast<drel_conn *>(std::malloc(sizeof(drel_conn)));
    if (conn == nullptr)
        return nullptr;
    conn->state = WAIT_SYN;
    conn->sock = sock;
    conn->window = DREL_WINDOW;
    conn->discarded = 0;
    conn->expected = 1;
    for (drel_slot &s : conn->slots)
        s.filled = false;
    return conn;
}

void drel_receiver_run(std::uint32_t addr, int port, int local_port)
{
    // The largest drel packet fits whole; anything longer reads as too long.
    alignas(drel_packet) static unsigned char buf[DREL_MAX_PACKET];

    drel_conn *conn = drel_conn_create(-1);
    if (conn == nullptr) {
        std::fprintf(stderr, "cannot allocate the connection record\n");
        std::exit(1);
    }
    conn->sock = udp_open(addr, port, local_port, 0);
    if (conn->sock < 0)
        std::exit(1);  // the cause is already reported; no endpoint, no service
    for (;;) {
        int len = readpkt(conn->sock, buf, sizeof buf);
        drel_recv(conn, buf, len);
    }
}

// ==== start-up ==========================================================

void drel_main(int argc, char **argv, int want_argc, const char *usage, bool seeded)
{
    // First of all: the name lookup below may open files of its own.
    if (drel_fill_std_descriptors() < 0) {
        std::perror("/dev/null");
        std::exit(1);
    }
    if (argc != want_argc) {
        std::fputs(usage, stderr);
        std::exit(1);
    }
    if (seeded)
        srandom(static_cast<unsigned>(time(nullptr)));
    std::uint32_t addr = hostname_to_ipaddr(argv[1]);
    if (addr == 0) {
        std::fprintf(stderr, "bad address: %s\n", argv[1]);
        std::exit(1);
    }
    int port = std::atoi(argv[2]);
    int local_port = std::atoi(argv[3]);
    outFile = open("outputFile", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFile < 0) {
        std::perror("outputFile");
        std::exit(1);
    }
    drel_receiver_run(addr, port, local_port);
}
