// SPDX-License-Identifier: MIT
// drel-check: splitmix64, the one generator of its draws: the cases, the
// files' bytes and the pinned clocks, the same on every machine for a seed.
#include "check_rng.h"

std::uint64_t check_splitmix64(std::uint64_t *state)
{
    *state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = *state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
