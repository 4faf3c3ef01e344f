// BIG5-HKSCS:2008 as the target of a conversion: the full UCS-4 -> Big5
// table (generated with the decoding table, from the same pinned data), its
// direct index by BMP code point, and the descriptor that writes Big5
// through them.  The UCS-2BE module only reads Big5 and keeps its own
// descriptor, big5hk2008_desc, with the one-row reverse table.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

// Rows of unicode_big5hk2008_full_tab: every value of the decoding table
// but U+FFFD, once.
inline constexpr int32_t BIG5HK2008_FULL_ROWS = 18455;

extern "C" {
extern const code_pair unicode_big5hk2008_full_tab[BIG5HK2008_FULL_ROWS];
extern const encoding_desc big5hk2008_target_desc;
}

int ucs4_to_big5hk2008_full_inc(uint32_t *inc, const uint32_t *ucs4, std::size_t ucs4_len);

// Big5 code of every BMP code point from 0x80 up, 0 where there is none (and
// for ASCII, which is its own byte and has no row): one load instead of a
// bisection, for the per-character path and for bulk converters.
inline constexpr std::size_t BIG5HK_REVERSE_BMP_SLOTS = 0x10000;

struct big5hk2008_reverse_index {
    uint16_t code[BIG5HK_REVERSE_BMP_SLOTS];
};

extern const big5hk2008_reverse_index big5hk2008_reverse_bmp_index;

// Builds the index from the sorted rows.  A BMP row the index cannot hold
// (a code 0 or wider than two bytes) makes the build ill-formed at compile
// time rather than silently wrong.
template <std::size_t N>
constexpr big5hk2008_reverse_index make_big5hk2008_reverse_index(const code_pair (&rows)[N])
{
    big5hk2008_reverse_index index{};
    for (const code_pair &row : rows) {
        if (row.key >= BIG5HK_REVERSE_BMP_SLOTS)
            continue;
        if (row.value == 0 || row.value > 0xFFFF)
            throw "row outside the reverse index";
        index.code[row.key] = static_cast<uint16_t>(row.value);
    }
    return index;
}

// Big5 code of every value of plane 2 (U+20000..U+2FFFF), the one plane
// beyond the BMP that the table's characters lie in, 0 where there is none:
// one load for the bulk converters' four-byte UTF-8 forms and surrogate
// pairs.  (The per-character step keeps its bisection of the rows.)
inline constexpr uint32_t BIG5HK_PLANE2_MIN = 0x20000;
inline constexpr std::size_t BIG5HK_PLANE2_SLOTS = 0x10000;
inline constexpr uint32_t BIG5HK_PLANE2_CODE_MIN = 0x8100; // a two-byte code: its lead at 0x81 or above

struct big5hk2008_plane2_index {
    uint16_t code[BIG5HK_PLANE2_SLOTS];
};

extern const big5hk2008_plane2_index big5hk2008_reverse_plane2_index;

// Builds it from the sorted rows.  A row beyond the BMP outside plane 2, or
// with a code the index cannot hold, makes the build ill-formed at compile
// time: the bulk converters would leave its character to the step, so
// this says when the index must grow.
template <std::size_t N>
constexpr big5hk2008_plane2_index make_big5hk2008_plane2_index(const code_pair (&rows)[N])
{
    big5hk2008_plane2_index index{};
    for (const code_pair &row : rows) {
        if (row.key < BIG5HK_REVERSE_BMP_SLOTS)
            continue;
        if (row.key - BIG5HK_PLANE2_MIN >= BIG5HK_PLANE2_SLOTS || row.value < BIG5HK_PLANE2_CODE_MIN || row.value > 0xFFFF)
            throw "row outside the plane-2 index";
        index.code[row.key - BIG5HK_PLANE2_MIN] = static_cast<uint16_t>(row.value);
    }
    return index;
}
