// SPDX-License-Identifier: MIT
// The UDP endpoint and packet exchange: udp_open, nonblock, sendpkt,
// readpkt, readWithTimer, reset and adios.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "drel.h"
#include "unit_support.h"

namespace {

const std::uint32_t loopback = htonl(INADDR_LOOPBACK);

// A port that was free a moment ago on every local address.
int free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    int port = unit_port_of(fd);
    close(fd);
    return port;
}

int peer_port_of(int fd)
{
    sockaddr_in sa;
    socklen_t n = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &n) < 0)
        return -1;
    return ntohs(sa.sin_port);
}

std::uint32_t peer_addr_of(int fd)
{
    sockaddr_in sa;
    socklen_t n = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &n) < 0)
        return 0;
    return sa.sin_addr.s_addr;
}

// The lowest descriptor number that is free now: the next one that a
// successful socket() would return.
int next_fd()
{
    int fd = dup(0);
    close(fd);
    return fd;
}

double elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

// A death test's pattern for standard error holding exactly one line: text,
// quoted. Built by appending: "^" + a temporary string inserts at the front,
// where GCC 12 at -O3 reports a -Wrestrict overlap that cannot happen.
std::string one_line_regex(const std::string &text)
{
    std::string out = "^";
    for (char c : text) {
        if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr)
            out += '\\';
        out += c;
    }
    out += "\n$";
    return out;
}

std::vector<unsigned char> pattern(std::size_t n)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

const char reset_line[] = "^protocol error encountered\\.\\.\\. resetting connection\n$";

}  // namespace

// ==== udp_open ==========================================================

class UdpOpen : public testing::Test {
protected:
    void SetUp() override
    {
        peer_ = unit_udp_bound(0);
        ASSERT_GE(peer_, 0);
        peer_port_ = unit_port_of(peer_);
    }
    void TearDown() override
    {
        close(peer_);
        for (int fd : opened_)
            close(fd);
    }
    // udp_open towards the peer socket, with its stderr.
    int open_endpoint(int port, int local_port, int nonblocking, std::string *err)
    {
        int fd = -1;
        *err = unit_capture_stderr([&] { fd = udp_open(loopback, port, local_port, nonblocking); });
        if (fd >= 0)
            opened_.push_back(fd);
        return fd;
    }
    int peer_ = -1;
    int peer_port_ = 0;
    std::vector<int> opened_;
};

// Only the low 16 bits of a port count, for the local and the peer port.
class UdpOpenPorts : public UdpOpen, public testing::WithParamInterface<int> {};

TEST_P(UdpOpenPorts, LowSixteenBitsAreThePort)
{
    const int offset = GetParam();
    const int p = free_port();
    std::string err;
    int fd = open_endpoint(peer_port_ + offset, p + offset, 0, &err);
    ASSERT_GE(fd, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(unit_port_of(fd), p);
    EXPECT_EQ(peer_port_of(fd), peer_port_);
    EXPECT_EQ(peer_addr_of(fd), loopback);
}

INSTANTIATE_TEST_SUITE_P(Offsets, UdpOpenPorts, testing::Values(0, 65536, 131072, -65536));

TEST_F(UdpOpen, MinusOneBindsPort65535)
{
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(65535);
    bool is_free = bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(probe);
    if (!is_free)
        GTEST_SKIP() << "port 65535 is in use on this machine";
    std::string err;
    int fd = open_endpoint(peer_port_, -1, 0, &err);
    ASSERT_GE(fd, 0) << err;
    EXPECT_EQ(unit_port_of(fd), 65535);
}

TEST_F(UdpOpen, ZeroLetsTheSystemPick)
{
    std::string err;
    int fd = open_endpoint(peer_port_, 0, 0, &err);
    ASSERT_GE(fd, 0) << err;
    EXPECT_GT(unit_port_of(fd), 0);
    EXPECT_EQ(err, "");
}

// Bound to every local address: a datagram to 127.0.0.1 from the peer arrives.
TEST_F(UdpOpen, ConnectedToThePeerOnly)
{
    std::string err;
    int fd = open_endpoint(peer_port_, 0, 0, &err);
    ASSERT_GE(fd, 0) << err;
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(unit_port_of(fd)));
    to.sin_addr.s_addr = loopback;
    int stranger = unit_udp_bound(0);
    ASSERT_GE(stranger, 0);
    // The stranger's datagram goes first: were it let through, it would be read first.
    ASSERT_EQ(sendto(stranger, "Q", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    ASSERT_EQ(sendto(peer_, "P1", 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 2);
    close(stranger);
    ASSERT_TRUE(unit_wait_readable(fd, 5000));
    char buf[16];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "P1");
    EXPECT_LT(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
    // And what it sends reaches the peer with no address given.
    ASSERT_EQ(send(fd, "A", 1, 0), 1);
    ASSERT_TRUE(unit_wait_readable(peer_, 5000));
    sockaddr_in from;
    socklen_t fl = sizeof from;
    n = recvfrom(peer_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ntohs(from.sin_port), unit_port_of(fd));
}

TEST_F(UdpOpen, FailedBindIsReportedAndNotConnected)
{
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    const int taken = unit_port_of(blocker);
    int fd = -2, fd_number = -1;
    std::string err = unit_capture_stderr([&] {
        fd_number = next_fd();  // what socket() inside udp_open gets
        fd = udp_open(loopback, peer_port_, taken, 0);
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, std::string("bind: ") + std::strerror(EADDRINUSE) + "\n");
    // The socket that failed to bind, if it is still open, was never connected.
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(fd_number, SOL_SOCKET, SO_TYPE, &type, &tl) == 0) {
        EXPECT_EQ(type, SOCK_DGRAM);
        sockaddr_in peer;
        socklen_t pl = sizeof peer;
        EXPECT_EQ(getpeername(fd_number, reinterpret_cast<sockaddr *>(&peer), &pl), -1);
        EXPECT_EQ(errno, ENOTCONN);
        close(fd_number);
    } else {
        EXPECT_EQ(errno, EBADF) << "descriptor " << fd_number << " is no socket";
    }
    close(blocker);
}

// A broadcast peer without SO_BROADCAST is refused by connect on Linux.
TEST_F(UdpOpen, FailedConnectIsReported)
{
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    sa.sin_addr.s_addr = INADDR_BROADCAST;
    int rc = connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    int why = errno;
    close(probe);
    if (rc == 0)
        GTEST_SKIP() << "this platform lets a socket connect to the broadcast address";
    int fd = -2;
    std::string err = unit_capture_stderr([&] { fd = udp_open(INADDR_BROADCAST, 9, 0, 0); });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, std::string("connect: ") + std::strerror(why) + "\n");
}

// The buffers are those that asking for 81920 bytes gives on this platform
// (Linux reports twice the size asked for), not the platform's defaults.
TEST_F(UdpOpen, SocketBuffersAreEnlarged)
{
    auto granted = [](int opt) {
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        int want = 81920, got = 0;
        socklen_t l = sizeof got;
        setsockopt(probe, SOL_SOCKET, opt, &want, sizeof want);
        getsockopt(probe, SOL_SOCKET, opt, &got, &l);
        close(probe);
        return got;
    };
    auto size_of = [](int fd, int opt) {
        int got = 0;
        socklen_t l = sizeof got;
        getsockopt(fd, SOL_SOCKET, opt, &got, &l);
        return got;
    };
    std::string err;
    int fd = open_endpoint(peer_port_, 0, 0, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(size_of(fd, SO_SNDBUF), granted(SO_SNDBUF));
    EXPECT_EQ(size_of(fd, SO_RCVBUF), granted(SO_RCVBUF));
}

struct flag_case {
    int nonblocking;
    bool expect_nonblock;
};

static void PrintTo(const flag_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << "flag " << c.nonblocking;
}

class UdpOpenMode : public UdpOpen, public testing::WithParamInterface<flag_case> {};

TEST_P(UdpOpenMode, NonBlockingOnlyWhenAsked)
{
    std::string err;
    int fd = open_endpoint(peer_port_, 0, GetParam().nonblocking, &err);
    ASSERT_GE(fd, 0) << err;
    EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, GetParam().expect_nonblock);
}

INSTANTIATE_TEST_SUITE_P(Flags, UdpOpenMode,
                         testing::Values(flag_case{0, false}, flag_case{1, true},
                                         flag_case{-7, true}));

// ==== nonblock ==========================================================

TEST(NonBlock, AddsTheFlagAndKeepsTheOthers)
{
    std::string dir = unit_temp_dir();
    int fd = open((dir + "/f").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    nonblock(fd);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND);
    close(fd);
    unit_remove_tree(dir);
}

TEST(NonBlockDeathTest, FailureExitsWithStatusOne)
{
    int bad = next_fd();  // not open
    EXPECT_EXIT(nonblock(bad), testing::ExitedWithCode(1),
                one_line_regex(std::string("fcntl: F_SETFL: ") + std::strerror(EBADF)));
}

// ==== sendpkt, readpkt, readWithTimer, reset ============================

// a is the endpoint under test, b its peer; connected to each other.
class Exchange : public testing::Test {
protected:
    void SetUp() override { pair_ = unit_pair_open(); }
    void TearDown() override { unit_pair_close(pair_); }
    // Datagrams that a has sent to b so far.
    std::vector<std::vector<unsigned char>> sent_by_a() { return unit_datagrams_from(pair_.a, pair_.b); }
    // b sends n bytes: a drel header (DAT, win 9, seq 77) and a payload pattern.
    std::vector<unsigned char> peer_sends(std::size_t n)
    {
        std::vector<unsigned char> d = pattern(n);
        std::vector<unsigned char> h = unit_datagram(DAT, 9, 77, "");
        for (std::size_t i = 0; i < n && i < 12; i++)
            d[i] = h[i];
        EXPECT_EQ(send(pair_.b, d.data(), d.size(), 0), static_cast<ssize_t>(n));
        EXPECT_TRUE(unit_wait_readable(pair_.a, 5000));
        return d;
    }
    unit_udp_pair pair_;
};

struct send_case {
    std::uint32_t type;
    std::uint32_t win;
    std::uint32_t seq;
    int len;
    bool with_data;
    const char *trace;
};

static void PrintTo(const send_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.trace;
}

class SendPkt : public Exchange, public testing::WithParamInterface<send_case> {};

// One datagram of payload + 12 bytes: the header in network order, then the
// payload unchanged; traced as "s" with that length before it goes out.
TEST_P(SendPkt, SendsOneTracedDatagram)
{
    const send_case c = GetParam();
    std::vector<unsigned char> payload = pattern(1024);
    int rc = 0;
    unit_output out = unit_capture_stdout([&] {
        rc = sendpkt(pair_.a, c.type, c.win, c.seq, c.with_data ? payload.data() : nullptr, c.len);
    });
    EXPECT_EQ(rc, c.len + 12);
    EXPECT_EQ(unit_lines(out.flushed), std::vector<std::string>{c.trace});
    EXPECT_EQ(out.unflushed, "");
    auto got = sent_by_a();
    ASSERT_EQ(got.size(), 1u);
    std::vector<unsigned char> want = unit_datagram(c.type, c.win, c.seq, "");
    want.insert(want.end(), payload.begin(), payload.begin() + c.len);
    EXPECT_EQ(got[0], want);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SendPkt,
    testing::Values(send_case{ACK, 128, 7, 0, false, "s ack seq 7 win 128 len 12"},
                    send_case{RST, 0, 0, 0, false, "s rst seq 0 win 0 len 12"},
                    send_case{ACK, 1, 2, 0, true, "s ack seq 2 win 1 len 12"},
                    send_case{DAT, 0xffffffffu, 0xfffffffeu, 1024, true,
                              "s dat seq 4294967294 win 4294967295 len 1036"},
                    send_case{9, 0x01020304u, 0x0a0b0c0du, 1, true,
                              "s ??? seq 168496141 win 16909060 len 13"}));

struct refusal_case {
    int len;
    bool with_data;
};

static void PrintTo(const refusal_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << "len " << c.len << (c.with_data ? " with data" : " without data");
}

class SendPktRefused : public Exchange, public testing::WithParamInterface<refusal_case> {};

// A payload the format cannot carry is refused whole: nothing sent or traced.
TEST_P(SendPktRefused, NothingSentNorTraced)
{
    const refusal_case c = GetParam();
    std::vector<unsigned char> payload = pattern(4096);
    int rc = 0;
    unit_output out = unit_capture_stdout([&] {
        rc = sendpkt(pair_.a, DAT, 1, 2, c.with_data ? payload.data() : nullptr, c.len);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.flushed + out.unflushed, "");
    EXPECT_TRUE(sent_by_a().empty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, SendPktRefused,
                         testing::Values(refusal_case{1025, true}, refusal_case{4000, true},
                                         refusal_case{1, false}, refusal_case{1024, false},
                                         refusal_case{-1, true}, refusal_case{-12, false},
                                         refusal_case{-2147483647 - 1, true}));

using SendPktDeathTest = Exchange;

// The trace line comes first, then the "write" report, then status 1.
TEST_F(SendPktDeathTest, FailedSendExitsWithStatusOne)
{
    int unconnected = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(unconnected, 0);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            sendpkt(unconnected, ACK, 1, 2, nullptr, 0);
        },
        testing::ExitedWithCode(1), "^[ -][0-9]+\\.[0-9]{4} s ack seq 2 win 1 len 12\nwrite: [^\n]+\n$");
    close(unconnected);
}

struct read_case {
    std::size_t datagram;
    int size;
};

static void PrintTo(const read_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.datagram << " bytes into " << c.size;
}

class ReadPkt : public Exchange, public testing::WithParamInterface<read_case> {};

// The result is the datagram's real length, even when only size bytes fit;
// nothing beyond size is written and the trace shows the real length.
TEST_P(ReadPkt, ReturnsTheRealLength)
{
    const read_case c = GetParam();
    std::vector<unsigned char> sent = peer_sends(c.datagram);
    std::vector<unsigned char> buf(static_cast<std::size_t>(c.size) + 64, 0xee);
    int rc = 0;
    unit_output out = unit_capture_stdout([&] { rc = readpkt(pair_.a, buf.data(), c.size); });
    EXPECT_EQ(rc, static_cast<int>(c.datagram));
    std::size_t filled = std::min(c.datagram, static_cast<std::size_t>(c.size));
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + static_cast<long>(filled), buf.begin()));
    for (std::size_t i = filled; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xee) << "byte " << i << " written";
    // The trace decodes whatever the buffer's first 12 bytes hold.
    unit_header h = unit_decode(std::vector<unsigned char>(buf.begin(), buf.begin() + 12));
    std::string want = "r " + std::string(drel_type_name(h.type)) + " seq " + std::to_string(h.seq) +
                       " win " + std::to_string(h.win) + " len " + std::to_string(c.datagram);
    EXPECT_EQ(unit_lines(out.flushed), std::vector<std::string>{want});
    if (c.datagram >= 12) {
        EXPECT_EQ(want, "r dat seq 77 win 9 len " + std::to_string(c.datagram));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadPkt,
                         testing::Values(read_case{1036, 1036}, read_case{2000, 1036},
                                         read_case{1036, 1024}, read_case{12, 1036},
                                         read_case{13, 13}, read_case{5, 1036}, read_case{1, 12}));

TEST_F(Exchange, ReadPktEmptyDatagramIsZeroAndUntraced)
{
    ASSERT_EQ(send(pair_.b, "", 0, 0), 0);
    ASSERT_TRUE(unit_wait_readable(pair_.a, 5000));
    unsigned char buf[1036];
    int rc = 99;
    unit_output out = unit_capture_stdout([&] { rc = readpkt(pair_.a, buf, sizeof buf); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.flushed + out.unflushed, "");
}

TEST_F(Exchange, ReadPktFailedReadIsMinusOneAndUntraced)
{
    nonblock(pair_.a);
    unsigned char buf[1036];
    int rc = 99, why = 0;
    unit_output out = unit_capture_stdout([&] {
        rc = readpkt(pair_.a, buf, sizeof buf);
        why = errno;
    });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(why == EAGAIN || why == EWOULDBLOCK) << std::strerror(why);
    EXPECT_EQ(out.flushed + out.unflushed, "");
}

// readWithTimer reads up to a whole drel packet, and reports longer ones
// by their real length without writing past it.
class ReadWithTimer : public Exchange, public testing::WithParamInterface<std::size_t> {};

TEST_P(ReadWithTimer, QueuedDatagramIsReadAtOnce)
{
    const std::size_t n = GetParam();
    std::vector<unsigned char> sent = peer_sends(n);
    std::vector<unsigned char> buf(1036 + 64, 0xee);
    int rc = 0;
    auto t0 = std::chrono::steady_clock::now();
    unit_output out = unit_capture_stdout([&] { rc = readWithTimer(pair_.a, buf.data(), 0); });
    EXPECT_LT(elapsed_ms(t0), 3000.0);
    EXPECT_EQ(rc, static_cast<int>(n));
    std::size_t filled = std::min<std::size_t>(n, 1036);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + static_cast<long>(filled), buf.begin()));
    for (std::size_t i = filled; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xee) << "byte " << i << " written";
    EXPECT_EQ(unit_lines(out.flushed),
              std::vector<std::string>{"r dat seq 77 win 9 len " + std::to_string(n)});
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadWithTimer, testing::Values(12, 1024, 1036, 2000));

TEST_F(Exchange, ReadWithTimerLongLimitReturnsAsSoonAsQueued)
{
    peer_sends(20);
    unsigned char buf[1036];
    auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    unit_capture_stdout([&] { rc = readWithTimer(pair_.a, buf, 5000); });
    EXPECT_EQ(rc, 20);
    EXPECT_LT(elapsed_ms(t0), 4000.0);
}

struct limit_case {
    int ms;
    double at_least_ms;
    double below_ms;
};

static void PrintTo(const limit_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.ms << " ms";
}

class ReadWithTimerLimit : public Exchange, public testing::WithParamInterface<limit_case> {};

// With nothing to read: -1 once the limit has run out, and no trace line.
TEST_P(ReadWithTimerLimit, RunsOut)
{
    const limit_case c = GetParam();
    unsigned char buf[1036];
    int rc = 0;
    auto t0 = std::chrono::steady_clock::now();
    unit_output out = unit_capture_stdout([&] { rc = readWithTimer(pair_.a, buf, c.ms); });
    double took = elapsed_ms(t0);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(took, c.at_least_ms);
    EXPECT_LT(took, c.below_ms);
    EXPECT_EQ(out.flushed + out.unflushed, "");
}

INSTANTIATE_TEST_SUITE_P(Limits, ReadWithTimerLimit,
                         testing::Values(limit_case{0, 0, 800}, limit_case{120, 100, 2000},
                                         limit_case{1100, 1050, 4000}));

// A negative limit is no wait at all, whether or not a datagram is queued.
TEST_F(Exchange, ReadWithTimerNegativeLimit)
{
    unsigned char buf[1036];
    int idle = 0, queued = 0, lowest = 0;
    auto t0 = std::chrono::steady_clock::now();
    unit_output before = unit_capture_stdout([&] { idle = readWithTimer(pair_.a, buf, -1); });
    peer_sends(12);
    unit_output after = unit_capture_stdout([&] {
        queued = readWithTimer(pair_.a, buf, -1);
        lowest = readWithTimer(pair_.a, buf, -2147483647 - 1);
    });
    EXPECT_LT(elapsed_ms(t0), 3000.0);
    EXPECT_EQ(idle, -1);
    EXPECT_EQ(queued, -1);
    EXPECT_EQ(lowest, -1);
    EXPECT_EQ(before.flushed + before.unflushed + after.flushed + after.unflushed, "");
}

// Descriptors at or above 1024 cannot go in a select set; the timed read
// must work with them all the same.
TEST_F(Exchange, ReadWithTimerHighDescriptor)
{
    const int high = 1500;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_cur <= static_cast<rlim_t>(high)) {
        if (saved.rlim_max <= static_cast<rlim_t>(high))
            GTEST_SKIP() << "descriptor limit " << saved.rlim_max << " is too low";
        rlimit raised = saved;
        raised.rlim_cur = high + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    if (fcntl(high, F_GETFD) != -1)
        GTEST_SKIP() << "descriptor " << high << " is already in use";
    ASSERT_EQ(dup2(pair_.a, high), high);
    unsigned char buf[1036];
    int idle = 0, got = 0;
    unit_output quiet = unit_capture_stdout([&] { idle = readWithTimer(high, buf, 0); });
    peer_sends(30);
    unit_output out = unit_capture_stdout([&] { got = readWithTimer(high, buf, 1000); });
    close(high);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(idle, -1);
    EXPECT_EQ(quiet.flushed + quiet.unflushed, "");
    EXPECT_EQ(got, 30);
    EXPECT_EQ(unit_lines(out.flushed), std::vector<std::string>{"r dat seq 77 win 9 len 30"});
}

using ResetDeathTest = Exchange;

// One line on stderr, one RST (win 0, seq 0, 12 bytes) traced and sent, status 0.
TEST_F(ResetDeathTest, SendsRstAndExitsZero)
{
    std::string dir = unit_temp_dir();
    std::string trace = dir + "/stdout";
    EXPECT_EXIT(
        {
            unit_stdout_to(trace);
            start.tv_sec = 0;  // the RST is the process's first trace line
            start.tv_usec = 0;
            reset(pair_.a);
        },
        testing::ExitedWithCode(0), reset_line);
    EXPECT_EQ(unit_read_file(trace), " 0.0000 s rst seq 0 win 0 len 12\n");
    auto got = sent_by_a();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], unit_datagram(RST, 0, 0, ""));
    unit_remove_tree(dir);
}

// When the RST cannot be sent, the send failure decides: status 1.
TEST_F(ResetDeathTest, UnsendableRstExitsOne)
{
    int unconnected = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(unconnected, 0);
    EXPECT_EXIT(
        {
            unit_stdout_to("/dev/null");
            reset(unconnected);
        },
        testing::ExitedWithCode(1),
        "^protocol error encountered\\.\\.\\. resetting connection\nwrite: [^\n]+\n$");
    close(unconnected);
}

// ==== adios =============================================================

class AdiosDeathTest : public testing::TestWithParam<const char *> {};

TEST_P(AdiosDeathTest, WritesMessageAndAborts)
{
    const std::string msg = GetParam();
    EXPECT_EXIT(
        {
            rlimit no_core{};  // no core file from the abort
            setrlimit(RLIMIT_CORE, &no_core);
            adios(msg.c_str());
        },
        testing::KilledBySignal(SIGABRT), one_line_regex(msg + "... aborting"));
}

INSTANTIATE_TEST_SUITE_P(Messages, AdiosDeathTest,
                         testing::Values("cannot go on", "50% done %s %d", ""));
