// SPDX-License-Identifier: MIT
// The rules of the random-window and the ACK-losing receiver, for their
// entry points and for tests that drive the engine in-process.
#pragma once

#include "receiver.h"

// brisko: the window for a value r of rand(), 1..128 (the top seven bits, plus 1).
int brisko_window_of(int r);
extern const drel_rules brisko_rules;

// olvek: the draw for a value r of rand(), 1..100; the acknowledgement is sent
// when the draw is above lost_rate.
int olvek_draw_of(int r);
extern int lost_rate;
extern const drel_rules olvek_rules;
