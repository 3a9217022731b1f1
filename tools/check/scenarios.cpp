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
    {"quelmo-1mb", CHECK_REQUIRED, "quelmo", nullptr, nullptr, 1 * MiB, 60, CHECK_DIRECT, 0,
     "a file of 1 MiB to quelmo: the plain transfer"},
    {"empty-file", CHECK_REQUIRED, "quelmo", nullptr, nullptr, 0, 30, CHECK_DIRECT, 1,
     "an empty file: SYN and FIN only, nothing written"},
    {"one-byte", CHECK_REQUIRED, "quelmo", nullptr, nullptr, 1, 30, CHECK_DIRECT, 2,
     "a file of one byte"},
    {"multiple-1012", CHECK_REQUIRED, "quelmo", nullptr, nullptr, 100 * 1012, 30, CHECK_DIRECT, 3,
     "100 x 1012 bytes, whole segments of the largest payload a receiver reads"},
    {"multiple-1024", CHECK_REQUIRED, "quelmo", nullptr, nullptr, 100 * 1024, 30, CHECK_DIRECT, 4,
     "100 x 1024 bytes, which do not fall on whole segments of 1012"},
    {"large-10mb", CHECK_REQUIRED, "quelmo", nullptr, nullptr, 10 * MiB, 120, CHECK_DIRECT, 5,
     "a file of 10 MiB: sequence numbers far beyond one window"},
    {"brisko", CHECK_REQUIRED, "brisko", nullptr, nullptr, 1 * MiB, 60, CHECK_DIRECT, 6,
     "1 MiB to brisko: a new window for every datagram, silence above it"},
    {"olvek-30", CHECK_REQUIRED, "olvek", "30", nullptr, 256 * KiB, 60, CHECK_DIRECT, 7,
     "256 KiB to olvek withholding 30 % of its acknowledgements"},
    {"olvek-90", CHECK_REQUIRED, "olvek", "90", nullptr, 64 * KiB, 60, CHECK_DIRECT, 8,
     "64 KiB to olvek withholding 90 %: SYN and FIN must be repeated"},
    {"late-receiver", CHECK_REQUIRED, "quelmo", nullptr, nullptr, 256 * KiB, 60, CHECK_LATE, 9,
     "quelmo starts only after the first SYN was seen: the SYN must be repeated"},
    {"relay-loss", CHECK_REQUIRED, "quelmo", nullptr, "--data-loss 10", 512 * KiB, 60, CHECK_DIRECT, 10,
     "10 % of the data segments lost: lost data must be sent again"},
    {"relay-burst-loss", CHECK_REQUIRED, "quelmo", nullptr, "--data-burst-enter 2 --data-burst-leave 30", 512 * KiB,
     60, CHECK_DIRECT, 11, "data segments lost in bursts"},
    {"relay-reorder", CHECK_REQUIRED, "quelmo", nullptr, "--data-reorder 10", 512 * KiB, 60, CHECK_DIRECT, 12,
     "10 % of the data segments held back behind later ones"},
    {"relay-delay-jitter", CHECK_REQUIRED, "quelmo", nullptr,
     "--data-delay 5 --data-jitter 4 --ack-delay 5 --ack-jitter 4", 512 * KiB, 60, CHECK_DIRECT, 13,
     "5 ms of delay with 4 ms of jitter both ways"},
    {"relay-dup", CHECK_HARD, "quelmo", nullptr, "--data-dup 30 --ack-dup 30", 512 * KiB, 60, CHECK_DIRECT, 21,
     "30 % of the datagrams duplicated both ways; under the default seed, the SYN first"},
    {"ack-loss-quelmo", CHECK_HARD, "quelmo", nullptr, "--ack-loss 30", 512 * KiB, 60, CHECK_DIRECT, 15,
     "30 % of quelmo's acknowledgements lost; it stays silent below its window"},
    {"ack-loss-brisko", CHECK_HARD, "brisko", nullptr, "--ack-loss 30", 512 * KiB, 60, CHECK_DIRECT, 16,
     "30 % of brisko's acknowledgements lost"},
    {"handshake-ack-lost", CHECK_HARD, "quelmo", nullptr, "--drop-ack 1", 64 * KiB, 30, CHECK_DIRECT, 17,
     "the answer to the SYN lost: the SYN must be repeated"},
    {"final-acks-lost", CHECK_HARD, "quelmo", nullptr, "--drop-final-acks 3", 64 * KiB, 30, CHECK_DIRECT, 18,
     "the first 3 answers after the FIN lost: the FIN must be repeated"},
    {"bottleneck", CHECK_HARD, "quelmo", nullptr, "--data-rate 1000000 --data-queue 16", 1 * MiB, 60, CHECK_DIRECT, 19,
     "a link of 1 MB/s with room for 16 datagrams: a flood loses at its tail"},
    {"combined", CHECK_HARD, "brisko", nullptr,
     "--data-loss 5 --data-reorder 5 --data-dup 5 --data-delay 2 --data-jitter 2 "
     "--ack-loss 5 --ack-reorder 5 --ack-dup 5 --ack-delay 2 --ack-jitter 2",
     512 * KiB, 60, CHECK_DIRECT, 20, "brisko behind loss, reordering, duplication and jitter both ways"},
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
