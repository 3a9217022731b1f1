// SPDX-License-Identifier: MIT
// drel-check: explored cases: drawn from a seed, named by an id, shrunk, made
// into scenarios.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "check_plan.h"

// What an explored case may impair, each a knob that shrinking may drop or
// halve: olvek's withheld acknowledgements, and the relay's impairments of
// one direction.
enum check_knob_kind {
    CHECK_KNOB_WITHHOLD,   // a: olvek's percentage
    CHECK_KNOB_LOSS,       // a: chance
    CHECK_KNOB_BURST,      // a: chance of entering a burst, b: of leaving it
    CHECK_KNOB_REORDER,    // a: chance, b: the gap, c: the longest hold in ms
    CHECK_KNOB_DELAY,      // a: delay, b: jitter, in ms
    CHECK_KNOB_LINK,       // a: bytes a second, b: the queue
    CHECK_KNOB_DUP,        // a: chance
    CHECK_KNOB_DROP_SYN_ACK,  // the handshake's acknowledgement
    CHECK_KNOB_DROP_FINAL,    // a: acknowledgements after the FIN
};

struct check_knob {
    check_knob_kind kind = CHECK_KNOB_LOSS;
    bool ack = false;      // toward the sender; else toward the receiver
    double a = 0, b = 0, c = 0;
    bool dropped = false;  // by shrinking
};

// One case, everything of it following from its seed, its variant and
// the shrinking moves applied since it was drawn.
struct check_case {
    std::uint64_t seed = 0;   // odd when drawn with the hard kinds (--all)
    // Added to the seed for the relay's and the receiver's draws, so that a
    // shrinking tries the same case under other draws.
    std::uint64_t variant = 0;
    check_receiver receiver = CHECK_QUELMO;
    std::uint64_t size = 0;
    bool late = false;
    std::vector<check_knob> knobs;
    std::string moves;        // the moves applied, "" for none
};

// The seed of case index of a run with seed; with the hard kinds when all.
std::uint64_t check_case_seed(std::uint64_t run_seed, std::uint64_t index, bool all);
// The case a seed draws.
check_case check_draw_case(std::uint64_t seed);
// A case's id: its seed, "+" and its variant when not 0, then ":" and its
// moves when it has any: "8844377393129564922+2:d2.h1".
std::string check_case_id(const check_case &c);
// The case an id names: drawn from its seed, then its moves applied. 0, or
// -1 with *error set.
int check_case_of(const std::string &id, check_case *c, std::string *error);
// Applies one move ("d3" drops knob 3, "h3" halves it, "f" halves the
// file, "l" starts the receiver with the sender). 0, or -1 when it does not
// apply to c.
int check_apply_move(check_case *c, const std::string &move);
// The moves that shrink c one step, in the order they are tried: drop each
// knob, drop the late start, halve the file, halve each knob.
std::vector<std::string> check_shrink_moves(const check_case &c);
// Enough for a case's knobs to be dropped and halved a few times each.
constexpr int CHECK_MAX_CANDIDATES = 120;

// What a shrinking asks of the runs, so that it can be run on anything
// that tells whether a case fails.
struct check_shrink_runs {
    // Runs candidates (one move applied to the case, each under a variant of
    // its own) side by side: the index of one that failed, -1 when none did.
    std::function<int(const std::vector<check_case> &candidates)> any_fails;
    // Reruns a case for its failure rate: whether any rerun failed.
    std::function<bool(const check_case &c)> fails_again;
    // Whether to stop now (interrupted).
    std::function<bool()> stop;
};

// A shrinking's course and outcome.
struct check_shrinking {
    std::vector<check_case> kept;  // the case, then each candidate kept, in order
    std::size_t told = 0;          // the one told as the minimal case: kept[told]
    int candidates = 0;            // candidates tried
    bool stopped = false;          // stopped before the reruns: nothing to tell
};

// Shrinks c greedily: each move of check_shrink_moves is tried under runs
// variants (c.variant on) and the first candidate that fails is kept, a
// move whose candidates all passed is not tried again, until no move fails
// or CHECK_MAX_CANDIDATES were tried. Then the last kept is rerun, and
// while none of its reruns fails the shrinking steps back to the one kept
// before it, down to c itself.
check_shrinking check_shrink(const check_case &c, int runs, const check_shrink_runs &r);

// Whether the case runs through drel-relay.
bool check_case_has_relay(const check_case &c);
// The case as a scenario to run, named name.
check_scenario check_case_scenario(const check_case &c, const std::string &name);
// Its time limit: generous for its size, its losses and its link.
double check_case_limit(const check_case &c);
// What it is, in a few words: "brisko, 2964 bytes, through drel-relay --data-loss 30".
std::string check_case_about(const check_case &c);

// An exploration, as the command line asks for it.
struct check_explore_options {
    std::uint64_t seed = 1;
    std::uint64_t from = 0;      // the first case's index
    std::uint64_t count = 0;     // cases to draw
    bool all = false;            // the hard kinds too
    double time_s = 0;           // no case starts after this long; 0 for no limit
    int shrink_runs = 4;         // runs of each candidate while shrinking; 0 for no shrinking
    int rate_runs = 10;          // runs of the minimal case that tell how often it fails
    // For the command that runs a case again: the sender as given, and
    // the time scale.
    std::vector<std::string> sender;
    double time_scale = 1;
    check_timebase timebase = CHECK_REAL_TIME;  // the cases' clock
};

// What an exploration found, for the outputs.
struct check_exploration {
    bool single = false;         // one case, from --case
    check_explore_options asked;
    std::uint64_t drawn = 0;     // cases run (fewer than asked when out of time or interrupted)
    bool out_of_time = false;
    std::vector<std::string> failed;  // the names of the cases that failed
    // The minimal failing case, from the first that failed; or, for
    // --case, the one case.
    bool have_minimal = false;
    std::string of;              // the name of the case it was shrunk from
    check_case minimal;
    int candidates = 0;          // candidates tried while shrinking
    int shrink_runs = 0;         // their runs
    int fails = 0, runs = 0;     // how many of the reruns failed
    bool same = false;           // every rerun gave the same result, to the last figure
    // Candidates kept while shrinking and given up after, none of their
    // reruns failing, and the id of the smallest of them ("" for none).
    int stepped_back = 0;
    std::string smallest;
    std::string rerun;           // the command that runs it again
    std::vector<std::string> by_hand;  // the receiver's, the relay's and the sender's command lines
    std::string replay;          // in virtual time, kept: the sender alone on its inputs; "" for none
};
