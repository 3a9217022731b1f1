/* SPDX-License-Identifier: MIT */
/*
 * A small drel sender, built only on libdrel: it sends one file to quelmo,
 * brisko or olvek and exits 0 once the receiver has acknowledged its FIN.
 * libdrel is the packet layer the receivers themselves use, so this sender
 * builds, sends, reads and traces packets exactly as they do: one trace line
 * on standard output for every packet, which drel-trace reads.
 *
 *     sender receiver_address receiver_port local_port file
 *
 * The receiver answers only the address and port it was started with, so
 * give it this machine's address and local_port:
 *
 *     quelmo 127.0.0.1 9001 9000 &  sender 127.0.0.1 9000 9001 file
 *
 * Exit status: 0 done, 1 file or system error, 2 reset by the receiver,
 * 3 gave up (ten seconds without progress), 64 bad command line.
 *
 * The protocol as a sender meets it
 * ---------------------------------
 * A packet is one UDP datagram: a 12-byte header of three 32-bit words in
 * network order (type, win, seq) and 0 to 1024 payload bytes. Sequence
 * numbers count segments, not bytes, and wrap around at 2^32. The SYN's seq
 * names the first number of the connection; neither SYN nor FIN takes a
 * number of its own. The receiver writes the payloads to its outputFile
 * strictly in sequence order and answers with an ACK whose seq is the next
 * number it wants (everything below has been written) and whose win is its
 * window: it accepts a segment whose seq lies from that number to that
 * number + win, holds one that comes early, and drops any other.
 *
 * What each receiver answers:
 *  - quelmo: window 128. It answers every segment it accepts, and stays
 *    silent for any other, a copy of one it has already written included.
 *  - brisko: draws a new window, 1 to 128, for every datagram it reads. A
 *    segment beyond the window drawn on its arrival is dropped without an
 *    answer, even if it lay inside the window of the last ACK.
 *  - olvek: window 128, but withholds each ACK at random with the
 *    percentage it was started with. To make up for it, it answers every
 *    segment, even one outside its window, and a repeated SYN.
 * None of them ever sends anything of its own accord: a sender that stops
 * sending hears nothing more.
 *
 * How this sender goes about it: a window of at most 16 segments (or fewer,
 * as the receiver's window allows), one timer, and go-back-N: when 100 ms
 * pass without progress, every segment not yet acknowledged is sent again.
 * Three repeats of the same ACK mean the receiver holds later segments but
 * misses the first one: that one is sent again at once.
 *
 * What it cannot survive: a receiver that is gone, or a network that loses
 * everything for ten seconds (it gives up with status 3); a receiver that
 * is restarted in the middle of a transfer (the new one resets it). See
 * also the end of sender_timeout and sender_close.
 */
#define _POSIX_C_SOURCE 200809L /* pread, clock_gettime */

#include <drel/drel.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum {
    SEGMENT = 1012,   /* payload bytes per segment: with the header, 1024
                         bytes, as much of a datagram as any receiver reads */
    WINDOW = 16,      /* most data segments in flight */
    RING = 64,        /* most segments in flight, probes included */
    TIMEOUT_MS = 100, /* resend after this long without progress */
    GIVE_UP = 100     /* timeouts in a row, ten seconds, before giving up */
};

enum { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_RESET = 2, EXIT_GAVE_UP = 3, EXIT_USAGE = 64 };

/* Numbers wrap at 2^32, a multiple of RING, so n % RING runs on across it. */
_Static_assert((RING & (RING - 1)) == 0, "RING is a power of two");

typedef struct sender {
    int sock;
    int file;
    long long size;     /* bytes in the file */
    long long offset;   /* bytes given to a segment so far */
    uint32_t syn_seq;   /* the first SYN's number */
    uint32_t syn_last;  /* the last SYN's: no number up to it carries data */
    uint32_t base;      /* oldest number not acknowledged yet */
    uint32_t next;      /* next number to send for the first time */
    uint32_t edge;      /* highest seq + win of the ACKs read: nothing goes above it */
    int dup_acks;       /* ACKs in a row that repeated base */
    int heard;          /* an ACK arrived since the last round of resends */
    unsigned resent;    /* segments sent again */
    struct { long long offset; int len; } seg[RING]; /* number n in seg[n % RING] */
} sender;

/* ---- time and sequence numbers --------------------------------------- */

static long long sender_clock_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* a comes before b: numbers wrap, so compare by their signed difference. */
static int sender_before(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b) < 0;
}

/* ---- packets ---------------------------------------------------------- */

/* Waits until deadline for an ACK. Returns 1 with its seq and win, 0 once
 * the deadline has passed. An RST ends the run: the receiver has given up. */
static int sender_await(const sender *s, long long deadline, uint32_t *seq, uint32_t *win)
{
    drel_packet pkt;
    for (;;) {
        long long left = deadline - sender_clock_ms();
        if (left <= 0)
            return 0;
        /* -1 is no datagram in time, or the kernel's report that nobody
         * listens on the receiver's port yet; shorter ones are no packet. */
        if (drel_read_with_timer(s->sock, &pkt, (int)left) < DREL_HEADER)
            continue;
        uint32_t type = drel_get32(&pkt, 0);
        if (type == DREL_RST) {
            fprintf(stderr, "connection reset by receiver\n");
            exit(EXIT_RESET);
        }
        if (type == DREL_ACK) {
            *win = drel_get32(&pkt, 4);
            *seq = drel_get32(&pkt, 8);
            return 1;
        }
    }
}

/* Sends (again) the segment numbered seq, its payload read from the file. */
static void sender_send(sender *s, uint32_t seq)
{
    unsigned char data[SEGMENT];
    int len = s->seg[seq % RING].len;
    ssize_t got = len > 0 ? pread(s->file, data, (size_t)len, s->seg[seq % RING].offset) : 0;
    if (got != len) {
        fprintf(stderr, "read: %s\n", got < 0 ? strerror(errno) : "the file has shrunk");
        exit(EXIT_FAILED);
    }
    drel_sendpkt(s->sock, DREL_DAT, 0, seq, data, len);
}

/* ---- the three phases ------------------------------------------------- */

/* Opens the connection. The SYN is repeated until an ACK comes: the SYN
 * may be lost, the receiver may not be started yet, or its ACK may be lost.
 * A repeat that reaches an open connection is taken by quelmo and brisko
 * for an empty data segment at its number. With the same number each
 * time, once one was taken and its ACK lost, every later repeat would lie
 * below their window and draw no answer at all; so each repeat carries the
 * next number, at or above the one they want, and is answered. olvek only
 * acknowledges a repeat. Either way the ACK's seq is where the receiver
 * stands, and this sender starts there.
 *
 * A late copy of a SYN can still reach the receiver while it waits for
 * that number, and then fills it with nothing. So the SYNs' numbers never
 * carry data: those the receiver still wants get empty segments, and the
 * file begins after the last SYN's number. */
static int sender_open(sender *s)
{
    for (int tries = 0; tries < GIVE_UP; tries++) {
        s->syn_last = s->syn_seq + (uint32_t)tries;
        /* A SYN to a port nobody listens on yet comes back as an error that
         * the kernel hands to the next send; drel_sendpkt would exit on it.
         * Reading the socket's error clears it. */
        int err;
        socklen_t len = sizeof err;
        getsockopt(s->sock, SOL_SOCKET, SO_ERROR, &err, &len);
        drel_sendpkt(s->sock, DREL_SYN, 0, s->syn_last, NULL, 0);
        uint32_t seq, win;
        long long deadline = sender_clock_ms() + TIMEOUT_MS;
        while (sender_await(s, deadline, &seq, &win)) {
            if (!sender_before(seq, s->syn_seq) && !sender_before(s->syn_last + 1, seq)) {
                s->base = s->next = seq;
                s->edge = seq + win;
                return EXIT_DONE;
            }
        }
    }
    fprintf(stderr, "no answer to the SYN, giving up\n");
    return EXIT_GAVE_UP;
}

/* Whether number n is one of the SYNs', sent as an empty segment. */
static int sender_empty(const sender *s, uint32_t n)
{
    return !sender_before(s->syn_last, n);
}

/* Whether a new segment may go: there is one (the file's rest, or an empty
 * one at a SYN's number), the window has room, and its number lies within
 * what the receiver last allowed. */
static int sender_may_send(const sender *s)
{
    return (sender_empty(s, s->next) || s->offset < s->size) && s->next - s->base < WINDOW &&
           !sender_before(s->edge, s->next);
}

static void sender_fill(sender *s)
{
    while (sender_may_send(s)) {
        int len = 0;
        if (!sender_empty(s, s->next))
            len = s->size - s->offset < SEGMENT ? (int)(s->size - s->offset) : SEGMENT;
        s->seg[s->next % RING].offset = s->offset;
        s->seg[s->next % RING].len = len;
        s->offset += len;
        sender_send(s, s->next++);
    }
}

/* One ACK read. Returns 1 when it acknowledges something new. */
static int sender_ack(sender *s, uint32_t seq, uint32_t win)
{
    if (sender_before(s->next, seq))
        return 0; /* above anything sent: no ACK of ours */
    s->heard = 1;
    if (sender_before(s->edge, seq + win))
        s->edge = seq + win;
    if (sender_before(s->base, seq)) {
        s->base = seq;
        s->dup_acks = 0;
        return 1;
    }
    if (seq == s->base && s->base != s->next && ++s->dup_acks == 3) {
        sender_send(s, s->base);
        s->resent++;
    }
    return 0;
}

/* No progress for TIMEOUT_MS: send every segment not acknowledged again.
 * The receiver accepts and answers the one at the number it wants, however
 * small its window, so one of them brings an ACK, unless the receiver has
 * written them all already and only their ACKs were lost: then quelmo and
 * brisko stay silent, since every copy lies below their window. When a
 * whole round of resends was met with silence, this sender therefore also
 * spends a fresh number on an empty segment, which writes nothing and which
 * a receiver that has everything accepts and answers.
 * That empty segment may lie one number above the last window this sender
 * heard of. It is within the receiver's own window when the receiver has
 * everything; when it does not and its answers were lost, brisko may drop
 * it (no harm to the file), and a checker of the window may count it. */
static void sender_timeout(sender *s)
{
    for (uint32_t seq = s->base; seq != s->next; seq++) {
        sender_send(s, seq);
        s->resent++;
    }
    if (!s->heard && !sender_may_send(s) && s->next - s->base < RING) {
        s->seg[s->next % RING].offset = s->offset;
        s->seg[s->next % RING].len = 0;
        sender_send(s, s->next++);
    }
    s->heard = 0;
}

static int sender_transfer(sender *s)
{
    int timeouts = 0;
    long long deadline = sender_clock_ms() + TIMEOUT_MS;
    while (s->base != s->next || s->offset < s->size || sender_empty(s, s->next)) {
        sender_fill(s);
        uint32_t seq, win;
        if (sender_await(s, deadline, &seq, &win)) {
            if (sender_ack(s, seq, win)) {
                timeouts = 0;
                deadline = sender_clock_ms() + TIMEOUT_MS;
            }
        } else if (++timeouts == GIVE_UP) {
            fprintf(stderr, "no progress for %d ms, giving up\n", GIVE_UP * TIMEOUT_MS);
            return EXIT_GAVE_UP;
        } else {
            sender_timeout(s);
            deadline = sender_clock_ms() + TIMEOUT_MS;
        }
    }
    return EXIT_DONE;
}

/* Before the FIN: copies of segments resent on the timer (while the first
 * answers were withheld or slow) are still drawing answers, and those carry
 * the very number the FIN's answer will. Waiting until none has come for
 * TIMEOUT_MS lets them all arrive first, and be dropped here. Bounded, even
 * against a receiver that would never fall silent. */
static void sender_drain(const sender *s)
{
    uint32_t seq, win;
    for (int n = 0; n < 10000; n++)
        if (!sender_await(s, sender_clock_ms() + TIMEOUT_MS, &seq, &win))
            return;
}

/* Closes the connection. The FIN may go only now, when every segment is
 * acknowledged: it must carry exactly the next number the receiver wants,
 * and any other FIN makes the receiver reset the connection. It is repeated
 * until its ACK comes; the receiver answers every repeat.
 * An ACK does not say what it answers: a late copy of the last data
 * segment's ACK, delayed in the network, would be taken for the FIN's. */
static int sender_close(sender *s)
{
    sender_drain(s);
    for (int tries = 0; tries < GIVE_UP; tries++) {
        drel_sendpkt(s->sock, DREL_FIN, 0, s->next, NULL, 0);
        uint32_t seq, win;
        long long deadline = sender_clock_ms() + TIMEOUT_MS;
        while (sender_await(s, deadline, &seq, &win))
            if (seq == s->next)
                return EXIT_DONE;
    }
    fprintf(stderr, "no answer to the FIN, giving up\n");
    return EXIT_GAVE_UP;
}

/* ---- entry point ------------------------------------------------------ */

/* A port number from text: 0 to 65535, or -1. */
static int sender_port(const char *text)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && v >= 0 && v <= 65535 ? (int)v : -1;
}

int main(int argc, char **argv)
{
    if (argc != 5 || sender_port(argv[2]) <= 0 || sender_port(argv[3]) < 0) {
        fprintf(stderr, "usage: sender receiver_address receiver_port local_port file\n");
        return EXIT_USAGE;
    }
    uint32_t addr = drel_hostname_to_ipaddr(argv[1]);
    if (addr == 0 || addr == 0xffffffffu) {
        fprintf(stderr, "bad address: %s\n", argv[1]);
        return EXIT_FAILED;
    }
    sender s;
    memset(&s, 0, sizeof s);
    struct stat st;
    s.file = open(argv[4], O_RDONLY);
    if (s.file < 0 || fstat(s.file, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s\n", argv[4], s.file < 0 ? strerror(errno) : "not a regular file");
        return EXIT_FAILED;
    }
    s.size = st.st_size;
    s.sock = drel_udp_open(addr, sender_port(argv[2]), sender_port(argv[3]), 0);
    if (s.sock < 0)
        return EXIT_FAILED; /* drel_udp_open has said why */

    /* Any first number will do; a random one makes it unlikely that a late
     * packet of an earlier run falls inside this run's window. */
    srand((unsigned)time(NULL) ^ (unsigned)getpid());
    s.syn_seq = (uint32_t)rand() << 16 ^ (uint32_t)rand();

    long long started = sender_clock_ms();
    int status = sender_open(&s);
    if (status == EXIT_DONE)
        status = sender_transfer(&s);
    if (status == EXIT_DONE)
        status = sender_close(&s);
    if (status == EXIT_DONE && drel_trace_error != 0) {
        fprintf(stderr, "trace: standard output: %s\n", strerror(drel_trace_error));
        status = EXIT_FAILED;
    }
    if (status == EXIT_DONE)
        fprintf(stderr, "sent %lld bytes in %.3f s, %u segments sent again\n", s.size,
                (double)(sender_clock_ms() - started) / 1000.0, s.resent);
    return status;
}
