// BIG5-HKSCS:2008 as the target of a conversion, for the way back: the
// UCS-4 -> Big5 table of every value (generated with the decoding table,
// from the same pinned data), its direct indexes by code point, and the
// descriptor that writes Big5 through them.  The decoding pairs keep their
// own descriptor, big5hk2008_desc, whose table for the way back is the
// one-row placeholder.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

#include "encodings/unicode_forms.h"

// Rows of unicode_big5hk2008_way_back_tab: every value of the decoding table
// but U+FFFD, once.
inline constexpr int32_t BIG5HK2008_WAY_BACK_ROWS = 18455;

extern "C" {
extern const code_pair unicode_big5hk2008_way_back_tab[BIG5HK2008_WAY_BACK_ROWS];
extern const encoding_desc big5hk2008_target_desc;
}

int ucs4_to_big5hk2008_target_inc(uint32_t *inc, const uint32_t *ucs4, std::size_t ucs4_len);

// One 16-bit Big5 code per slot of 0x10000 code points from `first`, 0
// where there is none: one load instead of a bisection.  Built from the
// sorted rows by make_big5hk2008_code_index: rows below `skip_below` are
// another index's; a row at or past the slots is skipped when
// `beyond_skipped`, else it, or a code below `code_min` or wider than two
// bytes, makes the build ill-formed at compile time rather than silently
// wrong.
inline constexpr std::size_t BIG5HK2008_CODE_INDEX_SLOTS = 0x10000;

template <class Index, std::size_t N>
constexpr Index make_big5hk2008_code_index(const code_pair (&rows)[N], uint32_t skip_below, uint32_t first,
                                           bool beyond_skipped, uint32_t code_min)
{
    Index index{};
    for (const code_pair &row : rows) {
        if (row.key < skip_below)
            continue;
        const uint32_t slot = row.key - first;
        if (slot >= BIG5HK2008_CODE_INDEX_SLOTS && beyond_skipped)
            continue;
        if (slot >= BIG5HK2008_CODE_INDEX_SLOTS || row.value < code_min || row.value > 0xFFFF)
            throw "row outside the index";
        index.code[slot] = static_cast<uint16_t>(row.value);
    }
    return index;
}

// Every BMP code point from 0x80 up (ASCII is its own byte and has no row),
// for the per-character step and for bulk converters.
inline constexpr std::size_t BIG5HK2008_WAY_BACK_BMP_SLOTS = BIG5HK2008_CODE_INDEX_SLOTS;

struct big5hk2008_way_back_index {
    uint16_t code[BIG5HK2008_WAY_BACK_BMP_SLOTS];
};

extern const big5hk2008_way_back_index big5hk2008_way_back_bmp_index;

template <std::size_t N>
constexpr big5hk2008_way_back_index make_big5hk2008_way_back_index(const code_pair (&rows)[N])
{
    return make_big5hk2008_code_index<big5hk2008_way_back_index>(rows, 0, 0, true, 1);
}

// Every value of plane 2 (U+20000..U+2FFFF), the one plane beyond the BMP
// that the table's characters lie in: one load for the bulk converters'
// four-byte UTF-8 forms and surrogate pairs (the per-character step keeps
// its bisection of the rows).  A row beyond the BMP outside plane 2 makes
// the build ill-formed: the bulk converters would leave its character to
// the step, so this says when the index must grow.
inline constexpr uint32_t BIG5HK2008_PLANE2_MIN = 0x20000;
inline constexpr std::size_t BIG5HK2008_PLANE2_SLOTS = BIG5HK2008_CODE_INDEX_SLOTS;
inline constexpr uint32_t BIG5HK2008_PLANE2_CODE_MIN = 0x8100; // a two-byte code: its lead at 0x81 or above

struct big5hk2008_plane2_index {
    uint16_t code[BIG5HK2008_PLANE2_SLOTS];
};

extern const big5hk2008_plane2_index big5hk2008_way_back_plane2_index;

template <std::size_t N>
constexpr big5hk2008_plane2_index make_big5hk2008_plane2_index(const code_pair (&rows)[N])
{
    return make_big5hk2008_code_index<big5hk2008_plane2_index>(rows, UNICODE_BMP_END, BIG5HK2008_PLANE2_MIN, false,
                                                               BIG5HK2008_PLANE2_CODE_MIN);
}
