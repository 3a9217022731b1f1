// SPDX-License-Identifier: MIT
// olvek: the ACK-losing receiver. Window 128; each acknowledgement is withheld
// at random with lost_rate percent, and every datagram that can tell the
// sender where the receiver stands (a segment outside the window, a repeated
// SYN) draws a fresh attempt.
#include <cstdlib>

#include "variants.h"

int lost_rate = 0;

int olvek_draw_of(int r)
{
    return static_cast<int>(r * 100.0 / 2147483648.0) + 1;
}

// One value of rand() per attempt, sent or not; a withheld one is traced with
// the very header that would have been sent.
static void olvek_send_ack(drel_conn *conn)
{
    if (olvek_draw_of(rand()) > lost_rate) {
        drel_send_ack(conn);
        return;
    }
    unsigned char hdr[DREL_HEADER];
    drel_put32(hdr, 0, ACK);
    drel_put32(hdr, 4, static_cast<std::uint32_t>(conn->window));
    drel_put32(hdr, 8, conn->expected);
    dump('l', hdr, DREL_HEADER);
}

const drel_rules olvek_rules = {nullptr, olvek_send_ack, true, true};

#ifndef DREL_NO_MAIN
int main(int argc, char **argv)
{
    drel_program = olvek_rules;
    if (argc == 5)
        lost_rate = std::atoi(argv[4]);
    // The usage line is ISO-8859-1: the e acute is the single byte 0xE9.
    drel_main(argc, argv, 5,
              "uso: olvek dir_ip puerto_envio puerto_recepcion porcentaje_p\xe9rdidas\n", true);
}
#endif
