// SPDX-License-Identifier: MIT
// For the tests of drel-trace's diagram, unit and fuzz alike: where it holds
// a number that is not finite.
#pragma once

#include <cctype>
#include <string>

// The offset of "nan" or "inf" as a word of its own, what printf writes for
// a number that is not finite, or npos. No fixed text of the diagram holds
// either word.
inline std::size_t trace_test_non_finite(const std::string &svg)
{
    for (const char *word : {"nan", "inf"}) {
        for (std::size_t at = svg.find(word); at != std::string::npos; at = svg.find(word, at + 1)) {
            bool before = at > 0 && std::isalpha(static_cast<unsigned char>(svg[at - 1]));
            bool after = at + 3 < svg.size() && std::isalpha(static_cast<unsigned char>(svg[at + 3]));
            if (!before && !after)
                return at;
        }
    }
    return std::string::npos;
}
