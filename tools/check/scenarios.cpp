// SPDX-License-Identifier: MIT
// drel-check: the scenarios.
#include "check.h"

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

// Each relay's seed is --seed's base plus the row's own number: the
// default base of 1 gives relay-dup a seed under which the SYN itself is
// duplicated. Limits leave room for a slow but correct sender (an interpreted go-back-N
// with a small window, waiting out a timer for every loss); they matter only
// for a sender that never ends.
const std::vector<check_scenario> check_table = {
    {.name = "quelmo-1mb", .receiver = "quelmo", .size = 1 * MiB, .limit_s = 60, .seed = 0,
     .what = "a file of 1 MiB to quelmo: the plain transfer"},
    {.name = "empty-file", .receiver = "quelmo", .size = 0, .limit_s = 30, .seed = 1,
     .what = "an empty file: SYN and FIN only, nothing written"},
    {.name = "one-byte", .receiver = "quelmo", .size = 1, .limit_s = 30, .seed = 2, .what = "a file of one byte"},
    {.name = "multiple-1012", .receiver = "quelmo", .size = 100 * 1012, .limit_s = 30, .seed = 3,
     .what = "100 x 1012 bytes, whole segments of the largest payload a receiver reads"},
    {.name = "multiple-1024", .receiver = "quelmo", .size = 100 * 1024, .limit_s = 30, .seed = 4,
     .what = "100 x 1024 bytes, which do not fall on whole segments of 1012"},
    {.name = "large-10mb", .receiver = "quelmo", .size = 10 * MiB, .limit_s = 120, .seed = 5,
     .what = "a file of 10 MiB: sequence numbers far beyond one window"},
    {.name = "brisko", .receiver = "brisko", .size = 1 * MiB, .limit_s = 60, .seed = 6,
     .what = "1 MiB to brisko: a new window for every datagram, silence above it"},
    {.name = "olvek-30", .receiver = "olvek", .percent = 30, .size = 256 * KiB, .limit_s = 60, .seed = 7,
     .what = "256 KiB to olvek withholding 30 % of its acknowledgements"},
    {.name = "olvek-90", .receiver = "olvek", .percent = 90, .size = 64 * KiB, .limit_s = 60, .seed = 8,
     .what = "64 KiB to olvek withholding 90 %: SYN and FIN must be repeated"},
    {.name = "late-receiver", .receiver = "quelmo", .size = 256 * KiB, .limit_s = 60, .start = CHECK_LATE, .seed = 9,
     .what = "quelmo starts only after the first SYN was seen: the SYN must be repeated"},
    {.name = "relay-loss", .receiver = "quelmo", .relay = "--data-loss 10", .size = 512 * KiB, .limit_s = 60,
     .seed = 10, .what = "10 % of the data segments lost: lost data must be sent again"},
    {.name = "relay-burst-loss", .receiver = "quelmo", .relay = "--data-burst-enter 2 --data-burst-leave 30",
     .size = 512 * KiB, .limit_s = 60, .seed = 11, .what = "data segments lost in bursts"},
    {.name = "relay-reorder", .receiver = "quelmo", .relay = "--data-reorder 10", .size = 512 * KiB, .limit_s = 60,
     .seed = 12, .what = "10 % of the data segments held back behind later ones"},
    {.name = "relay-delay-jitter", .receiver = "quelmo",
     .relay = "--data-delay 5 --data-jitter 4 --ack-delay 5 --ack-jitter 4", .size = 512 * KiB, .limit_s = 60,
     .seed = 13, .what = "5 ms of delay with 4 ms of jitter both ways"},
    {.name = "relay-dup", .tier = CHECK_HARD, .receiver = "quelmo", .relay = "--data-dup 30 --ack-dup 30",
     .size = 512 * KiB, .limit_s = 60, .seed = 21,
     .what = "30 % of the datagrams duplicated both ways; under the default seed, the SYN first"},
    {.name = "ack-loss-quelmo", .tier = CHECK_HARD, .receiver = "quelmo", .relay = "--ack-loss 30", .size = 512 * KiB,
     .limit_s = 60, .seed = 15, .what = "30 % of quelmo's acknowledgements lost; it stays silent below its window"},
    {.name = "ack-loss-brisko", .tier = CHECK_HARD, .receiver = "brisko", .relay = "--ack-loss 30", .size = 512 * KiB,
     .limit_s = 60, .seed = 16, .what = "30 % of brisko's acknowledgements lost"},
    {.name = "handshake-ack-lost", .tier = CHECK_HARD, .receiver = "quelmo", .relay = "--drop-ack 1",
     .size = 64 * KiB, .limit_s = 30, .seed = 17, .what = "the answer to the SYN lost: the SYN must be repeated"},
    {.name = "final-acks-lost", .tier = CHECK_HARD, .receiver = "quelmo", .relay = "--drop-final-acks 3",
     .size = 64 * KiB, .limit_s = 30, .seed = 18,
     .what = "the first 3 answers after the FIN lost: the FIN must be repeated"},
    {.name = "bottleneck", .tier = CHECK_HARD, .receiver = "quelmo", .relay = "--data-rate 1000000 --data-queue 16",
     .size = 1 * MiB, .limit_s = 60, .seed = 19,
     .what = "a link of 1 MB/s with room for 16 datagrams: a flood loses at its tail"},
    {.name = "combined", .tier = CHECK_HARD, .receiver = "brisko",
     .relay = "--data-loss 5 --data-reorder 5 --data-dup 5 --data-delay 2 --data-jitter 2 "
              "--ack-loss 5 --ack-reorder 5 --ack-dup 5 --ack-delay 2 --ack-jitter 2",
     .size = 512 * KiB, .limit_s = 60, .seed = 20,
     .what = "brisko behind loss, reordering, duplication and jitter both ways"},
};

}  // namespace

const std::vector<check_scenario> &check_scenarios()
{
    return check_table;
}

const char *check_tier_name(int tier)
{
    return tier == CHECK_HARD ? "hard" : "required";
}
