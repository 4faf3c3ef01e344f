// Malformed input of each Unicode form, one table per form, for every pair
// that reads the form (test_malformed_input.cpp runs each row through the
// sweep under every policy for illegal input).  A row is a run of
// segments: an ill-formed one is one maximal subpart (one "?", one drop,
// one escape per byte), a well-formed one is code points that have a Big5
// form.  Rows of the UTF-16 table are written big-endian; the
// little-endian form swaps each unit's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pairs.h"

namespace icvtest {

struct malformed_segment {
    bytes ill_formed;          // one maximal subpart, or empty
    std::vector<uint32_t> cps; // well-formed characters, when ill_formed is empty
};

inline malformed_segment bad(bytes b) { return {std::move(b), {}}; }
inline malformed_segment good(std::vector<uint32_t> cps) { return {{}, std::move(cps)}; }

struct malformed_row {
    const char *why;
    std::vector<malformed_segment> segments;
    bool at_end = false; // nothing may follow it (placed at the end of the input)
};

inline const std::vector<malformed_row> UTF8_MALFORMED = {
    {"overlong two-byte NUL", {bad({0xC0}), bad({0x80})}},
    {"overlong from C1", {bad({0xC1}), bad({0xBF})}},
    {"overlong three bytes", {bad({0xE0}), bad({0x80}), bad({0xAF})}},
    {"overlong four bytes", {bad({0xF0}), bad({0x80}), bad({0x80}), bad({0x80})}},
    {"the highest overlong four bytes", {bad({0xF0}), bad({0x8F}), bad({0xBF}), bad({0xBF})}},
    {"surrogate U+D800", {bad({0xED}), bad({0xA0}), bad({0x80})}},
    {"surrogate U+DFFF", {bad({0xED}), bad({0xBF}), bad({0xBF})}},
    {"above U+10FFFF", {bad({0xF4}), bad({0x90}), bad({0x80}), bad({0x80})}},
    {"F5 begins nothing", {bad({0xF5}), bad({0x80}), bad({0x80}), bad({0x80})}},
    {"FE and FF begin nothing", {bad({0xFE}), bad({0xFF})}},
    {"lone continuation bytes", {bad({0x80}), bad({0xBF})}},
    {"cut two-byte sequence", {bad({0xC3})}},
    {"cut three-byte sequence", {bad({0xE4, 0xB8})}},
    {"cut four-byte sequence", {bad({0xF0, 0x9F, 0x98})}},
    {"cut sequence before another sequence", {bad({0xE2, 0x82}), good({0x00E9})}},
    {"cut sequence before an ideograph", {bad({0xE4, 0xB8}), good({0x4E2D})}},
    // The example of maximal subparts of the Unicode standard.
    {"maximal subparts",
     {bad({0xF1, 0x80, 0x80}), bad({0xE1, 0x80}), bad({0xC2}), good({'b'}), bad({0x80}), good({'c'}), bad({0x80}),
      bad({0xBF})}},
    {"E0 9F at the end is no start", {bad({0xE0}), bad({0x9F})}, true},
};

inline const std::vector<malformed_row> UCS2_MALFORMED = {
    {"lone high surrogate", {bad({0xD8, 0x00})}},
    {"lone low surrogate", {bad({0xDC, 0x00})}},
    {"a surrogate pair is two illegal units", {bad({0xD8, 0x40}), bad({0xDC, 0x00})}},
    {"noncharacter FFFF", {bad({0xFF, 0xFF})}},
    {"reversed byte-order mark", {bad({0xFF, 0xFE})}},
};

inline const std::vector<malformed_row> UTF16_MALFORMED = {
    {"lone high surrogate", {bad({0xD8, 0x00})}},
    {"lone low surrogate", {bad({0xDC, 0x00})}},
    {"the last low surrogate", {bad({0xDF, 0xFF})}},
    {"reversed pair", {bad({0xDC, 0x00}), bad({0xD8, 0x00})}},
    {"high surrogate before an ideograph", {bad({0xD8, 0x3D}), good({0x4E2D})}},
    {"high surrogate before a pair", {bad({0xD8, 0x00}), good({0x27267})}},
};

// The table of a source form; empty for a form without one.
inline const std::vector<malformed_row> &malformed_rows(const std::string &form)
{
    static const std::vector<malformed_row> none;
    if (form == "UTF-8")
        return UTF8_MALFORMED;
    if (form == "UCS-2BE")
        return UCS2_MALFORMED;
    if (form == "UTF-16BE" || form == "UTF-16LE")
        return UTF16_MALFORMED;
    return none;
}

// An ill-formed segment's bytes in a form (UTF-16LE swaps each unit).
inline bytes in_form(const bytes &big_endian, const std::string &form)
{
    bytes b = big_endian;
    if (form == "UTF-16LE")
        for (std::size_t i = 0; i + 1 < b.size(); i += 2)
            std::swap(b[i], b[i + 1]);
    return b;
}

// The bytes of a segment, and of a whole row, in a form.
inline bytes segment_bytes(const malformed_segment &s, const std::string &form)
{
    return s.ill_formed.empty() ? unicode_form(s.cps, form) : in_form(s.ill_formed, form);
}

inline bytes row_bytes(const malformed_row &r, const std::string &form)
{
    bytes b;
    for (const malformed_segment &s : r.segments)
        b = b + segment_bytes(s, form);
    return b;
}

} // namespace icvtest
