// SPDX-License-Identifier: MIT
// Support code shared by the unit tests: a pinnable trace clock, capture of the
// standard streams, loopback UDP sockets and drel header decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <sys/time.h>
#include <vector>

// ---- trace clock -------------------------------------------------------

// While pinned, every gettimeofday of this process returns t; unpinned it
// reads the real clock. The test binary's own gettimeofday shadows the C
// library's, which makes time stamps of trace lines exact.
void unit_clock_pin(struct timeval t);
void unit_clock_unpin();

// ---- standard streams --------------------------------------------------

struct unit_output {
    std::string flushed;    // what reached the descriptor by the code's own doing
    std::string unflushed;  // what was still in the stdio buffer afterwards
};

// Runs fn with descriptor 1 on a temporary file.
unit_output unit_capture_stdout(const std::function<void()> &fn);
// Runs fn with descriptor 2 on a temporary file; stderr is unbuffered.
std::string unit_capture_stderr(const std::function<void()> &fn);

// Splits output into lines; a trace line loses its time stamp ("s ack seq 7
// win 128 len 12"), other lines stay as they are. A time stamp that is not a
// blank or a minus sign followed by digits and four decimals is kept, so a
// comparison shows it.
std::vector<std::string> unit_lines(const std::string &text);

// ---- loopback sockets --------------------------------------------------

// A UDP socket bound to 127.0.0.1:port (0: the system picks); -1 on failure.
int unit_udp_bound(int port);
// The local port of a socket, in host order.
int unit_port_of(int fd);
// Connects fd to 127.0.0.1:port; 0 on success.
int unit_connect(int fd, int port);

// Two UDP sockets on 127.0.0.1, each connected to the other.
struct unit_udp_pair {
    int a = -1;
    int b = -1;
};
unit_udp_pair unit_pair_open();
void unit_pair_close(unit_udp_pair &p);

// Waits until fd is readable, at most ms milliseconds; true if it is.
bool unit_wait_readable(int fd, int ms);

// Every datagram queued on reader that was sent from writer, in order.
// Sends a short marker from writer and reads up to it, so nothing still in
// flight on the loopback is missed. writer and reader are connected to
// each other.
std::vector<std::vector<unsigned char>> unit_datagrams_from(int writer, int reader);

// A drel header decoded from a datagram.
struct unit_header {
    std::uint32_t type;
    std::uint32_t win;
    std::uint32_t seq;
    int len;
};
unit_header unit_decode(const std::vector<unsigned char> &d);
bool operator==(const unit_header &x, const unit_header &y);
std::ostream &operator<<(std::ostream &os, const unit_header &h);

// Builds a datagram image: header words in network order, then the payload.
std::vector<unsigned char> unit_datagram(std::uint32_t type, std::uint32_t win, std::uint32_t seq,
                                         const std::string &payload);

// ---- files -------------------------------------------------------------

// A fresh directory of its own under the system's temporary directory.
std::string unit_temp_dir();
void unit_remove_tree(const std::string &dir);
std::string unit_read_file(const std::string &path);

// Sends the child's standard output to path (used inside death tests, whose
// stdout would otherwise mix with the test log).
void unit_stdout_to(const std::string &path);
