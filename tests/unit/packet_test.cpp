// SPDX-License-Identifier: MIT
// Wire format, type names, the trace clock and the trace line, and address
// resolution.
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "drel.h"
#include "unit_support.h"

// ==== header words ======================================================

struct word_case {
    std::uint32_t value;
    int offset;
};

static void PrintTo(const word_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << std::hex << "0x" << c.value << std::dec << " at " << c.offset;
}

class HeaderWord : public testing::TestWithParam<word_case> {};

// drel_put32 writes most significant byte first at exactly the four bytes
// of its offset, and drel_get32 reads the same value back, at any alignment.
TEST_P(HeaderWord, StoredInNetworkOrderAndReadBack)
{
    const word_case c = GetParam();
    std::array<unsigned char, 20> buf;
    buf.fill(0xa5);
    drel_put32(buf.data(), c.offset, c.value);
    for (int i = 0; i < 20; i++) {
        int k = i - c.offset;
        unsigned char want =
            (k >= 0 && k < 4) ? static_cast<unsigned char>(c.value >> (24 - 8 * k)) : 0xa5;
        EXPECT_EQ(buf[static_cast<std::size_t>(i)], want) << "byte " << i;
    }
    EXPECT_EQ(drel_get32(buf.data(), c.offset), c.value);
}

INSTANTIATE_TEST_SUITE_P(Values, HeaderWord,
                         testing::Values(word_case{0, 0}, word_case{1, 0}, word_case{0x01020304u, 4},
                                         word_case{0xffffffffu, 8}, word_case{0x80000001u, 1},
                                         word_case{0x00ff00feu, 13}, word_case{0x7fffffffu, 3}));

// drel_get32 decodes big-endian bytes whatever the host order is.
TEST(HeaderWord, ReadsBigEndianBytes)
{
    const unsigned char bytes[] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x80,
                                   0xfe, 0xdc, 0xba, 0x98};
    EXPECT_EQ(drel_get32(bytes, 0), 2u);
    EXPECT_EQ(drel_get32(bytes, 4), 128u);
    EXPECT_EQ(drel_get32(bytes, 8), 0xfedcba98u);
    EXPECT_EQ(drel_get32(bytes, 1), 0x00000200u);
}

// ==== type names ========================================================

struct name_case {
    std::uint32_t type;
    const char *name;
};

static void PrintTo(const name_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.type << " " << c.name;
}

class TypeName : public testing::TestWithParam<name_case> {};

TEST_P(TypeName, Named)
{
    EXPECT_STREQ(drel_type_name(GetParam().type), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TypeName,
    testing::Values(name_case{1, "dat"}, name_case{2, "ack"}, name_case{3, "syn"},
                    name_case{4, "fin"}, name_case{5, "rst"}, name_case{0, "???"},
                    name_case{6, "???"}, name_case{0x01000000u, "???"},  // 1, wrong byte order
                    name_case{0x80000001u, "???"}, name_case{0xffffffffu, "???"}));

// ==== trace clock =======================================================

// Each test starts with the clock not started and ends with it unpinned.
class TraceClock : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = start;
        start = {0, 0};
    }
    void TearDown() override
    {
        unit_clock_unpin();
        start = saved_;
    }
    struct timeval saved_;
};

TEST_F(TraceClock, FirstCallReturnsZeroAndSetsTheOrigin)
{
    unit_clock_pin({1700000000, 123456});
    EXPECT_EQ(now(), 0.0);
    EXPECT_EQ(start.tv_sec, 1700000000);
    EXPECT_EQ(start.tv_usec, 123456);
    unit_clock_pin({1700000003, 123456});
    EXPECT_DOUBLE_EQ(now(), 3.0);
    // The origin stays where the first call put it.
    EXPECT_EQ(start.tv_sec, 1700000000);
    EXPECT_EQ(start.tv_usec, 123456);
}

TEST_F(TraceClock, FirstCallOnTheRealClockIsExactlyZero)
{
    EXPECT_EQ(now(), 0.0);
    EXPECT_NE(start.tv_sec, 0);
    double later = now();
    EXPECT_GE(later, 0.0);
    EXPECT_LT(later, 5.0);
}

// A microsecond difference below zero still gives the elapsed time.
TEST_F(TraceClock, NegativeMicrosecondDifference)
{
    start = {1700000000, 900000};
    unit_clock_pin({1700000002, 100000});
    EXPECT_NEAR(now(), 1.2, 1e-9);
}

// Whether the clock runs is judged by the seconds field alone.
TEST_F(TraceClock, StartedIsJudgedBySecondsOnly)
{
    start = {0, 500000};
    unit_clock_pin({1700000000, 250000});
    EXPECT_EQ(now(), 0.0);
    EXPECT_EQ(start.tv_sec, 1700000000);
    EXPECT_EQ(start.tv_usec, 250000);
}

// ==== trace line ========================================================

struct stamp_case {
    struct timeval origin;  // {0, 0}: the clock has not started
    struct timeval at;
    const char *stamp;
};

static void PrintTo(const stamp_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.stamp;
}

class TraceStamp : public TraceClock, public testing::WithParamInterface<stamp_case> {};

// The time field: a blank (a minus sign for a negative time), the seconds
// and exactly four decimals, rounded; nothing else in front.
TEST_P(TraceStamp, Printed)
{
    const stamp_case c = GetParam();
    start = c.origin;
    unit_clock_pin(c.at);
    std::vector<unsigned char> pkt = unit_datagram(ACK, 128, 7, "");
    unit_output out = unit_capture_stdout([&] { dump('s', pkt.data(), 12); });
    EXPECT_EQ(out.flushed, std::string(c.stamp) + " s ack seq 7 win 128 len 12\n");
    EXPECT_EQ(out.unflushed, "");
}

INSTANTIATE_TEST_SUITE_P(
    Times, TraceStamp,
    testing::Values(stamp_case{{0, 0}, {1700000000, 654321}, " 0.0000"},
                    stamp_case{{1700000000, 0}, {1700000012, 345670}, " 12.3457"},
                    stamp_case{{1700000000, 0}, {1700000123, 456780}, " 123.4568"},
                    stamp_case{{1700000000, 900000}, {1700000002, 100000}, " 1.2000"},
                    stamp_case{{1700000000, 0}, {1700100000, 0}, " 100000.0000"},
                    stamp_case{{1700000000, 0}, {1700000000, 999900}, " 0.9999"},
                    stamp_case{{1700000010, 0}, {1700000008, 500000}, "-1.5000"},
                    stamp_case{{1700000000, 500000}, {1700000000, 200000}, "-0.3000"}));

TEST_F(TraceClock, FirstLineOfAProcessOnTheRealClock)
{
    std::vector<unsigned char> pkt = unit_datagram(SYN, 0, 3, "");
    unit_output out = unit_capture_stdout([&] { dump('r', pkt.data(), 12); });
    EXPECT_EQ(out.flushed, " 0.0000 r syn seq 3 win 0 len 12\n");
}

struct line_case {
    int dir;
    std::uint32_t type;
    std::uint32_t win;
    std::uint32_t seq;
    int len;
    const char *line;
};

static void PrintTo(const line_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.line;
}

class TraceLine : public TraceClock, public testing::WithParamInterface<line_case> {};

// Everything after the time stamp, from a header decoded out of the buffer:
// seq is printed before win although it comes after it on the wire.
TEST_P(TraceLine, Printed)
{
    const line_case c = GetParam();
    unit_clock_pin({1700000000, 0});
    std::vector<unsigned char> pkt = unit_datagram(c.type, c.win, c.seq, "payload");
    unit_output out = unit_capture_stdout([&] { dump(c.dir, pkt.data(), c.len); });
    EXPECT_EQ(out.flushed, std::string(" 0.0000 ") + c.line + "\n");
    EXPECT_EQ(out.unflushed, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TraceLine,
    testing::Values(
        line_case{'s', ACK, 128, 7, 12, "s ack seq 7 win 128 len 12"},
        line_case{'s', RST, 0, 0, 12, "s rst seq 0 win 0 len 12"},
        line_case{'r', DAT, 0xffffffffu, 0xffffffffu, 1036,
                  "r dat seq 4294967295 win 4294967295 len 1036"},
        line_case{'r', DAT, 0x11223344u, 0x55667788u, 19,
                  "r dat seq 1432778632 win 287454020 len 19"},
        line_case{'r', SYN, 3, 9, 5, "r syn seq 9 win 3 len 5"},  // short: header still decoded
        line_case{'r', FIN, 0, 2147483648u, 1024, "r fin seq 2147483648 win 0 len 1024"},
        line_case{'l', ACK, 128, 42, 12, "l ack seq 42 win 128 len 12"},
        line_case{'s', 0, 1, 2, 12, "s ??? seq 2 win 1 len 12"},
        line_case{'s', 6, 1, 2, 12, "s ??? seq 2 win 1 len 12"},
        line_case{'r', 0x01000000u, 1, 2, 12, "r ??? seq 2 win 1 len 12"},
        line_case{'r', DAT, 1, 2, -1, "r dat seq 2 win 1 len -1"},
        line_case{'r', DAT, 1, 2, 2000, "r dat seq 2 win 1 len 2000"}));

// ==== address resolution ================================================

struct address_case {
    const char *text;
    std::uint32_t host_order;  // expected result, before conversion to network order
};

static void PrintTo(const address_case &c, std::ostream *os_)
{
    std::ostream &os = *os_;
    os << c.text;
}

class Address : public testing::TestWithParam<address_case> {};

TEST_P(Address, Resolved)
{
    EXPECT_EQ(hostname_to_ipaddr(GetParam().text), htonl(GetParam().host_order))
        << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Address,
    testing::Values(address_case{"127.0.0.1", 0x7f000001u},
                    address_case{"10.1.2.3", 0x0a010203u},
                    // not a valid address: all ones, which callers do not take for "unresolved"
                    address_case{"1.2.3.999", 0xffffffffu},
                    address_case{"255.255.255.255", 0xffffffffu},
                    // a leading digit goes to inet_addr, never to the name lookup
                    address_case{"1nosuchhost", 0xffffffffu},
                    address_case{"127.1", 0x7f000001u},
                    address_case{"0x7f.0.0.2", 0x7f000002u},
                    address_case{"no-such-host.invalid", 0}));

TEST(Address, LocalhostResolvesToLoopback)
{
    std::uint32_t a = ntohl(hostname_to_ipaddr("localhost"));
    EXPECT_EQ(a >> 24, 127u) << std::hex << a;
}
