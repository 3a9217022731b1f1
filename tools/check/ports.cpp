// SPDX-License-Identifier: MIT
// drel-check: the UDP ports of a run: picked where nobody else will take
// them, held against other drel-checks, and awaited until bound.
#include "check_proc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool.h"

namespace {

// How long a receiver or the relay may take to bind its port.
constexpr std::int64_t CHECK_START_US = 5000000;

// Whether some socket is bound to UDP port on this machine.
bool check_port_bound(int port)
{
    std::FILE *f = std::fopen("/proc/net/udp", "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        // "  12: 00000000:1F90 0100007F:1F91 01 ..."
        const char *colon = std::strchr(line, ':');
        if (!colon)
            continue;
        const char *local = std::strchr(colon + 2, ':');
        if (!local)
            continue;
        unsigned long p = std::strtoul(local + 1, nullptr, 16);
        found = static_cast<int>(p) == port;
    }
    std::fclose(f);
    return found;
}

// Ports come from just below the kernel's ephemeral range: one that bind(0)
// handed out and took back is free only until the next bind(0) anywhere on
// the machine, which may come from any program before the sender or receiver
// binds it. Other drel-checks (a course grades many senders at once) see the
// TCP port of the same number held, and pass it by.
constexpr int CHECK_PORT_SPAN = 8192;

void check_port_range(int *low, int *high)
{
    int ephemeral = 32768;
    if (std::FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &ephemeral) != 1)
            ephemeral = 32768;
        std::fclose(f);
    }
    *high = std::clamp(ephemeral, 1024 + CHECK_PORT_SPAN, 65536);
    *low = *high - CHECK_PORT_SPAN;
}

}  // namespace

int check_bind_port(int type, int port)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// Waits until p has bound every port in ports. 0, or -1 with *error set.
int check_wait_bound(check_proc *p, const char *what, std::initializer_list<int> ports, std::string *error)
{
    std::int64_t until = tool_clock_us() + CHECK_START_US;
    for (;;) {
        bool all = true;
        for (int port : ports)
            all = all && check_port_bound(port);
        if (all)
            return 0;
        if (check_reaped(p)) {
            int st = p->status;
            char text[128];
            if (WIFEXITED(st))
                std::snprintf(text, sizeof text, "%s ended at its start with status %d", what, WEXITSTATUS(st));
            else
                std::snprintf(text, sizeof text, "%s ended at its start by signal %d", what, WTERMSIG(st));
            *error = text;
            return -1;
        }
        if (check_stop_requested() || tool_clock_us() >= until) {
            *error = check_stop_requested() ? "interrupted" : std::string(what) + " did not bind its port";
            return -1;
        }
        check_nap();
    }
}

int check_free_port(int *hold)
{
    // Each process starts its walk elsewhere, so that two side by side
    // rarely try the same ports.
    static unsigned long long next = static_cast<unsigned long long>(getpid()) * 2654435761ULL +
                                     static_cast<unsigned long long>(tool_clock_us());
    int low, high;
    check_port_range(&low, &high);
    int span = high - low;
    for (int tried = 0; tried < 4 * span; tried++) {
        next = next * 6364136223846793005ULL + 1442695040888963407ULL;
        int port = low + static_cast<int>((next >> 33) % static_cast<unsigned>(span));
        int tcp = check_bind_port(SOCK_STREAM, port);
        if (tcp < 0) {
            if (errno == EADDRINUSE || errno == EACCES)
                continue;
            return -1;
        }
        int udp = check_bind_port(SOCK_DGRAM, port);
        if (udp < 0) {
            int e = errno;
            close(tcp);
            if (e == EADDRINUSE || e == EACCES)
                continue;
            errno = e;
            return -1;
        }
        close(udp);
        *hold = tcp;
        return port;
    }
    errno = EADDRINUSE;
    return -1;
}

int check_take_ports(check_ports *ports, std::string *error)
{
    int *each[] = {&ports->receiver, &ports->sender, &ports->front, &ports->back};
    for (int k = 0; k < 4; k++) {
        *each[k] = check_free_port(&ports->hold[k]);
        if (*each[k] < 0) {
            *error = std::string("no free UDP port: ") + std::strerror(errno);
            check_release_ports(ports);
            return -1;
        }
    }
    return 0;
}

void check_release_ports(check_ports *ports)
{
    for (int &fd : ports->hold) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

