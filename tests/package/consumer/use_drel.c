/* SPDX-License-Identifier: MIT */
/* A program of a sender's author, written against the installed library
 * only: compiled as C11 and as C++20 from this one source, linked to the
 * shared and to the static library. It uses the wire format, the trace
 * line and a real exchange of packets over loopback, and prints what it
 * saw for the test to compare.
 *
 *     use_drel port_a port_b      two free UDP ports on 127.0.0.1
 */
#include <drel/drel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The header's layout, as the program sees it. */
DREL_STATIC_ASSERT(sizeof(drel_packet) == DREL_MAX_PACKET, "one datagram, no padding");
DREL_STATIC_ASSERT(DREL_HEADER + DREL_MAX_DATA == DREL_MAX_PACKET, "header and payload");

int main(int argc, char **argv)
{
    if (argc != 3)
        return 64;
    int port_a = atoi(argv[1]);
    int port_b = atoi(argv[2]);

    unsigned char word[4];
    drel_put32(word, 0, 0x01020304u);
    printf("put32 %02x %02x %02x %02x get32 %08x\n", word[0], word[1], word[2], word[3],
           (unsigned)drel_get32(word, 0));

    printf("types");
    for (uint32_t t = 0; t <= 6; t++)
        printf(" %s", drel_type_name(t));
    printf("\n");

    drel_packet ack;
    drel_put32(&ack, 0, DREL_ACK);
    drel_put32(&ack, 4, 128);
    drel_put32(&ack, 8, 7);
    char line[128];
    drel_format_trace(line, sizeof line, 12.34567, 's', &ack, DREL_HEADER);
    printf("format [%s]\n", line);
    fflush(stdout);

    /* Two endpoints connected to each other: the library traces the send
     * and the read on standard output, between these lines. */
    uint32_t lo = drel_hostname_to_ipaddr("127.0.0.1");
    int a = drel_udp_open(lo, port_b, port_a, 0);
    int b = drel_udp_open(lo, port_a, port_b, 0);
    if (a < 0 || b < 0)
        return 1;
    printf("sent %d\n", drel_sendpkt(a, DREL_DAT, 0, 5, "hello", 5));
    drel_packet got;
    int n = drel_read_with_timer(b, &got, 5000);
    printf("read %d: %s seq %u [%.*s]\n", n, drel_type_name(drel_get32(&got, 0)),
           (unsigned)drel_get32(&got, 8), n - DREL_HEADER, (const char *)got.data);

    /* The library's switch, a variable the program sets: no trace lines. */
    drel_tracing = 0;
    drel_sendpkt(b, DREL_ACK, 128, 6, NULL, 0);
    n = drel_read_with_timer(a, &got, 5000);
    printf("untraced %d: %s seq %u win %u\n", n, drel_type_name(drel_get32(&got, 0)),
           (unsigned)drel_get32(&got, 8), (unsigned)drel_get32(&got, 4));
    printf("trace error %d\n", drel_trace_error);
    return 0;
}
