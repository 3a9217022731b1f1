// SPDX-License-Identifier: MIT
// drel-bench-floor: the least a receiver can do for each in-order datagram
// under the receivers' rules, and nothing more: read it, trace it, write its
// payload to outputFile, write the consume line and the ACK's trace line,
// send the ACK. No reorder buffer, no state machine, no window test; it
// trusts the sender to stream in order, so it is only a yardstick.
//
// Same command line, same socket set-up (buffer sizes), same stdio (stdout
// a fully buffered stream, flushed after every trace line), the same trace
// format and the same clock as the receivers, so that the time it takes per
// datagram is the cost of the system calls and the formatting the rules
// demand.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// ==== wire format and trace =============================================

constexpr std::uint32_t FLOOR_DAT = 1, FLOOR_ACK = 2, FLOOR_SYN = 3, FLOOR_FIN = 4;
constexpr int FLOOR_HEADER = 12;

static std::uint32_t floor_word(const unsigned char *p, int off)
{
    std::uint32_t v;
    std::memcpy(&v, p + off, sizeof v);
    return ntohl(v);
}

static const char *floor_name(std::uint32_t type)
{
    static const char *const names[] = {"???", "dat", "ack", "syn", "fin", "rst"};
    return type <= 5 ? names[type] : names[0];
}

static timeval floor_start;

static double floor_now()
{
    timeval t;
    if (floor_start.tv_sec == 0) {
        gettimeofday(&floor_start, nullptr);
        t = floor_start;
    } else {
        gettimeofday(&t, nullptr);
    }
    return static_cast<double>(t.tv_sec - floor_start.tv_sec) +
           static_cast<double>(t.tv_usec - floor_start.tv_usec) * 0.000001;
}

static void floor_trace(int dir, const unsigned char *p, int len)
{
    std::uint32_t type = floor_word(p, 0), seq = floor_word(p, 8), win = floor_word(p, 4);
    std::printf("% 3.04f %c %s seq %u win %u len %d\n", floor_now(), dir, floor_name(type), seq,
                win, len);
    std::fflush(stdout);
}

// ==== main ==============================================================

int main(int argc, char **argv)
{
    // "sink" after the ports: read and acknowledge only, no trace and no
    // file, to show how far the load generator can go beyond the floor.
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "sink") == 0)) {
        std::fputs("usage: drel-bench-floor sender_ip sender_port local_port [sink]\n", stderr);
        return 1;
    }
    const bool sink = argc == 5;
    int out = open("outputFile", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        std::perror("outputFile");
        return 1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3]) & 0xffff));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        std::perror("bind");
        return 1;
    }
    sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2]) & 0xffff));
    sa.sin_addr.s_addr = inet_addr(argv[1]);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        std::perror("connect");
        return 1;
    }
    int size = 81920;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    alignas(4) static unsigned char buf[1036];
    unsigned char ack[FLOOR_HEADER];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_TRUNC);
        if (n < FLOOR_HEADER)
            continue;
        if (!sink)
            floor_trace('r', buf, static_cast<int>(n));
        std::uint32_t type = floor_word(buf, 0), seq = floor_word(buf, 8);
        if (type == FLOOR_DAT && sink) {
            ++seq;
        } else if (type == FLOOR_DAT) {
            int len = static_cast<int>(n) - FLOOR_HEADER;
            if (write(out, buf + FLOOR_HEADER, static_cast<std::size_t>(len)) != len) {
                std::perror("write");
                return 1;
            }
            std::printf("consume: %d bytes\n", len);
            ++seq;
        } else if (type != FLOOR_SYN && type != FLOOR_FIN) {
            continue;
        }
        std::uint32_t words[3] = {htonl(FLOOR_ACK), htonl(128), htonl(seq)};
        std::memcpy(ack, words, sizeof ack);
        if (!sink)
            floor_trace('s', ack, FLOOR_HEADER);
        if (send(fd, ack, sizeof ack, 0) < 0) {
            std::perror("send");
            return 1;
        }
    }
}
