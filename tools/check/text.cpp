// SPDX-License-Identifier: MIT
// drel-check: words and figures as the commands and the outputs write them:
// the placeholders of a command, a shell's quoting, numbers, rates, points.
#include "check_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// At each '{' the keys are tried in table order; the first match is replaced by its value and
// skipped. Values are not rescanned and other braces are copied: with host "a" and port "9",
// "{host}:{port}{x}" becomes "a:9{x}".
std::string check_substitute(const std::string &word, const check_places &p)
{
    struct place {
        const char *key;
        const std::string *value;
    };
    const place places[] = {{"{host}", &p.host}, {"{port}", &p.port}, {"{lport}", &p.lport}, {"{file}", &p.file}};
    std::string out;
    std::size_t i = 0;
    while (i < word.size()) {
        bool done = false;
        if (word[i] == '{') {
            for (const place &pl : places) {
                std::size_t n = std::strlen(pl.key);
                if (word.compare(i, n, pl.key) == 0) {
                    out += *pl.value;
                    i += n;
                    done = true;
                    break;
                }
            }
        }
        if (!done)
            out += word[i++];
    }
    return out;
}

// Runs of spaces, tabs, CR or LF give no empty word, and quotes mean nothing here: "a  'b c'"
// gives a, 'b and c'.
std::vector<std::string> check_split(const std::string &text)
{
    std::vector<std::string> out;
    std::string w;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!w.empty())
                out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty())
        out.push_back(w);
    return out;
}

std::string check_json_number(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

std::string check_ratio_text(double ratio)
{
    char text[32];
    if (ratio < 0)
        return "-";
    std::snprintf(text, sizeof text, "%.2f", ratio);
    return text;
}

std::string check_cpu_text(double cpu_s, std::uint64_t size)
{
    double per_mb = check_cpu_per_mb(cpu_s, size);
    char text[48];
    if (per_mb < 0)
        return "-";
    // Seconds per 10^6 bytes, shown in ms: 0.05 s for 2000000 bytes is 0.025, printed "25.0
    // ms/MB".
    std::snprintf(text, sizeof text, "%.1f ms/MB", per_mb * 1e3);
    return text;
}

std::string check_goodput_text(double bps)
{
    char text[64];
    if (bps <= 0)
        return "-";
    // Decimal units: 1500000 gives "1.50 MB/s", 2500 gives "2.5 kB/s", 999 gives "999 B/s".
    if (bps >= 1e6)
        std::snprintf(text, sizeof text, "%.2f MB/s", bps / 1e6);
    else if (bps >= 1e3)
        std::snprintf(text, sizeof text, "%.1f kB/s", bps / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f B/s", bps);
    return text;
}

std::string check_points_text(double points)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.2f", points);
    std::string s = text;
    // For a finite value %.2f always writes a '.', so trimming stops there: 3.50 becomes "3.5",
    // 3.00 becomes "3", and -0.001, printed "-0.00", is trimmed to "-0" and shown as "0".
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

double check_cpu_per_mb(double cpu_s, std::uint64_t size)
{
    // -1, which check_cpu_text prints as "-", when the CPU time is negative or there are no bytes.
    return cpu_s < 0 || size == 0 ? -1 : cpu_s / (static_cast<double>(size) / 1e6);
}

std::string check_shell_word(const std::string &word)
{
    // Bare only when non-empty and made of the listed characters (braces too, so "{file}" stays
    // bare); otherwise single-quoted with each ' written '\'': it's becomes 'it'\''s'.
    bool plain = !word.empty();
    for (char c : word)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_@%+=:,./{}-", c));
    if (plain)
        return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string check_shell_line(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &w : words)
        line.append(line.empty() ? "" : " ").append(check_shell_word(w));
    return line;
}
