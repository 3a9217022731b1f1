// SPDX-License-Identifier: MIT
// drel-check: words and figures as the commands and the outputs write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct check_places {
    std::string host, port, lport, file;
};

// word with every {host}, {port}, {lport} and {file} replaced; any other
// brace is kept as it is.
std::string check_substitute(const std::string &word, const check_places &p);
// The words of text, split at blanks.
std::vector<std::string> check_split(const std::string &text);


// A number for JSON: ten significant digits, which points and seconds never pass.
std::string check_json_number(double v);
// A ratio with two decimals, "-" for none (below 0).
std::string check_ratio_text(double ratio);
// CPU time per megabyte sent: "3.2 ms/MB", "-" when unknown.
std::string check_cpu_text(double cpu_s, std::uint64_t size);
// "69.52 MB/s", "14.3 kB/s", "171 B/s"; "-" for none.
std::string check_goodput_text(double bps);
// Points as the reports show them: at most two decimals, no trailing zeros.
std::string check_points_text(double points);
// CPU seconds per megabyte (10^6 bytes) sent: -1 when unknown or nothing was sent.
double check_cpu_per_mb(double cpu_s, std::uint64_t size);
// word as a POSIX shell reads it back as one word: quoted only when it must be.
std::string check_shell_word(const std::string &word);
// words as one command line, each word so.
std::string check_shell_line(const std::vector<std::string> &words);
