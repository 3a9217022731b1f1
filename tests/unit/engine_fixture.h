// SPDX-License-Identifier: MIT
// A connection record driven in-process: the receiver's socket is connected
// to a peer socket that the test reads, and outFile is a fresh file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "receiver.h"
#include "unit_support.h"

// The plain receiver's rules, as the engine starts with them.
inline const drel_rules &unit_plain_rules()
{
    static const drel_rules plain = drel_program;
    return plain;
}

// The natural length of a datagram: its header and payload.
constexpr int unit_natural = -1000;

inline unit_header unit_ack(std::uint32_t seq, std::uint32_t win = 128)
{
    return unit_header{ACK, win, seq, 12};
}

inline std::string unit_ack_line(std::uint32_t seq, std::uint32_t win = 128, char dir = 's')
{
    return std::string(1, dir) + " ack seq " + std::to_string(seq) + " win " + std::to_string(win) +
           " len 12";
}

inline std::string unit_consume_line(std::size_t n)
{
    return "consume: " + std::to_string(n) + " bytes";
}

class Engine : public testing::Test {
protected:
    void SetUp() override
    {
        unit_plain_rules();
        saved_rules_ = drel_program;
        saved_out_ = outFile;
        pair_ = unit_pair_open();
        dir_ = unit_temp_dir();
        path_ = dir_ + "/outputFile";
        outFile = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(outFile, 0);
        conn_ = drel_conn_create(pair_.a);
        ASSERT_NE(conn_, nullptr);
    }

    void TearDown() override
    {
        std::free(conn_);
        close(outFile);
        outFile = saved_out_;
        drel_program = saved_rules_;
        unit_pair_close(pair_);
        unit_remove_tree(dir_);
    }

    // Hands drel_recv one datagram, built in a receive buffer of the
    // largest packet's size, with the given length (by default its
    // natural one); returns the lines it wrote to stdout.
    std::vector<std::string> feed(std::uint32_t type, std::uint32_t seq,
                                  const std::string &payload = "", int len = unit_natural)
    {
        std::vector<unsigned char> image = unit_datagram(type, 0, seq, payload);
        if (len == unit_natural)
            len = static_cast<int>(image.size());
        std::vector<unsigned char> buf(DREL_MAX_PACKET, 0xcc);
        std::memcpy(buf.data(), image.data(), std::min(image.size(), buf.size()));
        unit_output out = unit_capture_stdout([&] { drel_recv(conn_, buf.data(), len); });
        return unit_lines(out.flushed + out.unflushed);
    }

    // Everything the receiver has sent to its peer since the last call.
    std::vector<unit_header> answers()
    {
        std::vector<unit_header> hs;
        for (const auto &d : unit_datagrams_from(pair_.a, pair_.b))
            hs.push_back(unit_decode(d));
        return hs;
    }

    // Opens the connection at seq s and forgets its answer.
    void open_at(std::uint32_t s)
    {
        feed(SYN, s);
        ASSERT_EQ(conn_->state, OPEN);
        ASSERT_EQ(conn_->expected, s);
        answers();
    }

    std::string file() { return unit_read_file(path_); }

    drel_rules saved_rules_;
    int saved_out_ = -1;
    unit_udp_pair pair_;
    std::string dir_;
    std::string path_;
    drel_conn *conn_ = nullptr;
};

// The values that rand() yields after srandom(seed); the generator is
// seeded again afterwards, so the next n values are these.
inline std::vector<int> unit_rand_sequence(unsigned seed, int n)
{
    srandom(seed);
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int &x : v)
        x = rand();
    srandom(seed);
    return v;
}

inline const char *unit_reset_regex()
{
    return "^protocol error encountered\\.\\.\\. resetting connection\n";
}
