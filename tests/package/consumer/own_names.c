/* SPDX-License-Identifier: MIT */
/* A sender author's program that keeps some ordinary names for itself:
 * start, reset, now, dump and ACK, defined here with types of their own,
 * while it includes the library's header and links the library, shared or
 * static. The header must declare none of them, the static library must
 * define none of them, and the shared library must neither export nor call
 * any of them: the library's trace lines, clock and reset stay its own, and
 * the program's names stay the program's. It prints what both sides did for
 * the test to compare.
 *
 *     own_names port_a port_b      two free UDP ports on 127.0.0.1
 */
#include <drel/drel.h>

#include <stdio.h>
#include <stdlib.h>

/* External, not static: so that they would bind in place of the library's
 * own, were those named the same. */
int start = 7;
int resets;
int dumps;
enum { ACK = 40 };

void reset(void)
{
    resets++;
}

double now(void)
{
    return 1000.0;
}

void dump(int dir, const void *pkt, int len)
{
    (void)dir;
    (void)pkt;
    (void)len;
    dumps++;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 64;
    reset();
    uint32_t lo = drel_hostname_to_ipaddr("127.0.0.1");
    int a = drel_udp_open(lo, atoi(argv[2]), atoi(argv[1]), 0);
    int b = drel_udp_open(lo, atoi(argv[1]), atoi(argv[2]), 0);
    if (a < 0 || b < 0)
        return 1;
    /* Traced by the library, on its own clock, between these lines. */
    drel_sendpkt(a, DREL_ACK, 128, 9, NULL, 0);
    drel_packet got;
    int n = drel_read_with_timer(b, &got, 5000);
    printf("read %d: %s seq %u\n", n, drel_type_name(drel_get32(&got, 0)),
           (unsigned)drel_get32(&got, 8));
    printf("own: start %d, ACK %d, now %.1f, reset %d, dump %d; DREL_ACK %d\n", start, ACK, now(),
           resets, dumps, DREL_ACK);
    fflush(stdout);
    /* The library's reset: its RST, its line on standard error, exit 0. */
    drel_reset(a);
}
