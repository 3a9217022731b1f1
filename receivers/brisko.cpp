// SPDX-License-Identifier: MIT
// brisko: the random-window receiver. A fresh window from 1 to 128 for every
// datagram, which both admits its segment and is advertised in its answer.
#include <cstdlib>

#include "variants.h"

int brisko_window_of(int r)
{
    return static_cast<int>(r * 128.0 / 2147483648.0) + 1;
}

// One draw per datagram, whatever it is: the k-th datagram always takes the
// k-th value of the seeded sequence.
static void brisko_draw_window(drel_conn *conn)
{
    conn->window = brisko_window_of(rand());
}

const drel_rules brisko_rules = {brisko_draw_window, drel_send_ack, false, false};

#ifndef DREL_NO_MAIN
int main(int argc, char **argv)
{
    drel_program = brisko_rules;
    drel_main(argc, argv, 4, "uso: brisko dir_ip puerto_envio puerto_recepcion\n", true);
}
#endif
