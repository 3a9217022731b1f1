// SPDX-License-Identifier: MIT
// drel-check: the scenarios and explore blocks --only picks, by a POSIX
// extended regular expression (regcomp), which reports a bad pattern by its
// result.
#include "check_plan.h"

#include <regex.h>

int check_select(const check_plan &plan, const char *only, bool all, std::vector<int> *scenarios,
                 std::vector<int> *blocks, std::string *error)
{
    scenarios->clear();
    blocks->clear();
    regex_t re;
    if (only) {
        int rc = regcomp(&re, only, REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char text[256];
            regerror(rc, &re, text, sizeof text);
            *error = text;
            return -1;
        }
    }
    auto chosen = [&](const std::string &name, int tier) {
        return (all || tier == CHECK_REQUIRED) && (!only || regexec(&re, name.c_str(), 0, nullptr, 0) == 0);
    };
    for (std::size_t i = 0; i < plan.scenarios.size(); i++)
        if (chosen(plan.scenarios[i].name, plan.scenarios[i].tier))
            scenarios->push_back(static_cast<int>(i));
    for (std::size_t i = 0; i < plan.blocks.size(); i++)
        if (chosen(plan.blocks[i].name, plan.blocks[i].tier))
            blocks->push_back(static_cast<int>(i));
    if (only)
        regfree(&re);
    return 0;
}
