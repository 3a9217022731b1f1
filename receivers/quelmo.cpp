// SPDX-License-Identifier: MIT
// quelmo: the plain receiver. Window 128, every acknowledgement sent; the
// engine's default rules are exactly this program's.
#include "receiver.h"

int main(int argc, char **argv)
{
    drel_main(argc, argv, 4, "uso: quelmo dir_ip_emisor puerto_emisor puerto_quelmo\n", false);
}
