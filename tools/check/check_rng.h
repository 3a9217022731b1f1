// SPDX-License-Identifier: MIT
// drel-check: splitmix64, the one generator of its draws.
#pragma once

#include <cstdint>

// splitmix64: advances *state and returns its next output.
std::uint64_t check_splitmix64(std::uint64_t *state);
