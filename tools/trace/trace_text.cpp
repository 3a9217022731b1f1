// SPDX-License-Identifier: MIT
// Text from outside (file names, titles) made safe for the outputs: JSON
// and XML must be valid UTF-8, whatever bytes a file name holds.
#include "trace.h"

#include <cstdio>

// ---- UTF-8 ------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence that starts at s (n bytes
// left), or 0 when the byte at s starts none: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF or a cut sequence.
std::size_t trace_utf8_length(const unsigned char *s, std::size_t n)
{
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        lo = c == 0xe0 ? 0xa0 : 0x80;
        hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (s[i] < 0x80 || s[i] > 0xbf)
            return 0;
    return len;
}

// ---- JSON and XML -------------------------------------------------------------------

// A JSON string: each byte that is not part of well-formed UTF-8 becomes
// U+FFFD, written "\ufffd", so that any file name gives valid JSON.
std::string trace_json_string(const std::string &text)
{
    std::string out = "\"";
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0, n = text.size(); i < n;) {
        unsigned char ch = s[i];
        std::size_t len = trace_utf8_length(s + i, n - i);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out + "\"";
}

// Text for an XML element or attribute of a UTF-8 document. XML 1.0 allows
// no control characters but tab and newline (shown as '?'), nor U+FFFE and
// U+FFFF; those and each byte that is not well-formed UTF-8 become U+FFFD.
std::string trace_xml_escape(const std::string &text)
{
    static const char replacement[] = "\xef\xbf\xbd";
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0, n = text.size(); i < n;) {
        unsigned char ch = s[i];
        std::size_t len = trace_utf8_length(s + i, n - i);
        if (len == 0 || (len == 3 && ch == 0xef && s[i + 1] == 0xbf && s[i + 2] >= 0xbe)) {
            out += replacement;
            i += len == 0 ? 1 : len;
            continue;
        }
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (ch < 0x20 && ch != '\t' && ch != '\n')
                out += '?';
            else
                out.append(text, i, len);
        }
        i += len;
    }
    return out;
}
