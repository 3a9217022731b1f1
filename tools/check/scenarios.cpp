// SPDX-License-Identifier: MIT
// drel-check: the built-in table, read from scenarios.toml as compiled in.
//
// Each relay's seed is --seed's base plus the scenario's own: the default
// base of 1 gives relay-dup a seed under which the SYN itself is
// duplicated. The limits leave room for a slow but correct sender (an
// interpreted go-back-N with a small window, waiting out a timer for every
// loss); they matter only for a sender that never ends. The file is
// exactly what check_write_plan writes of it, so --print-scenarios prints
// it as it is here.
#include "check_plan.h"

#include <cstdlib>

extern const char check_builtin_text[];

const check_plan &check_builtin_plan()
{
    static const check_plan plan = [] {
        check_plan p;
        std::vector<std::string> errors;
        // The file's relays are tried on drel-relay's parser by the tests;
        // here every run would try them again for nothing.
        if (check_read_plan(check_builtin_text, "scenarios.toml", false, &p, &errors) != 0) {
            for (const std::string &e : errors)
                std::fprintf(stderr, "drel-check: the built-in table: %s\n", e.c_str());
            std::abort();
        }
        p.source = "built-in";
        return p;
    }();
    return plan;
}

const std::vector<check_scenario> &check_scenarios()
{
    return check_builtin_plan().scenarios;
}
