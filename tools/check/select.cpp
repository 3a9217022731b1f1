// SPDX-License-Identifier: MIT
// drel-check: the scenarios --only picks. In a file of its own: <regex>
// needs a warning switched off (see CMakeLists.txt), and it reports a bad
// pattern only by throwing.
#include "check.h"

#include <regex>

int check_select(const char *only, bool all, std::vector<int> *chosen, std::string *error)
{
    const std::vector<check_scenario> &table = check_scenarios();
    chosen->clear();
    try {
        std::regex re(only ? only : "", std::regex::ECMAScript);
        for (std::size_t i = 0; i < table.size(); i++)
            if ((all || table[i].tier == CHECK_REQUIRED) && (!only || std::regex_search(table[i].name, re)))
                chosen->push_back(static_cast<int>(i));
    } catch (const std::regex_error &e) {
        *error = e.what();
        return -1;
    }
    return 0;
}
