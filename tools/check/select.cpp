// SPDX-License-Identifier: MIT
// drel-check: the scenarios --only picks, by a POSIX extended regular
// expression (regcomp), which reports a bad pattern by its result.
#include "check.h"

#include <regex.h>

int check_select(const std::vector<check_scenario> &table, const char *only, bool all, std::vector<int> *chosen,
                 std::string *error)
{
    chosen->clear();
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
    for (std::size_t i = 0; i < table.size(); i++)
        if ((all || table[i].tier == CHECK_REQUIRED) &&
            (!only || regexec(&re, table[i].name.c_str(), 0, nullptr, 0) == 0))
            chosen->push_back(static_cast<int>(i));
    if (only)
        regfree(&re);
    return 0;
}
