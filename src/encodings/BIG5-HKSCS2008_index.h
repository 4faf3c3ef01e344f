// Direct index of the BIG5-HKSCS:2008 mapping: one load from (lead, trail)
// to the UCS-4 value, instead of a bisection over the sorted rows.  It is
// derived from big5hk2008_unicode_tab at compile time, in the table's own
// translation unit, and gives exactly the rows' values.
//
// Slots cover every well-formed lead byte (0x81..0xFE) and the trail bytes
// 0x40..0xFF; a slot holds 0 when the table has no row for the code.  The
// codes that the reader turns into composed characters carry
// BIG5HK_INDEX_COMPOSED as well, so that a bulk converter can tell them
// apart with the same load.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

inline constexpr unsigned BIG5HK_INDEX_LEAD_MIN = 0x81;
inline constexpr unsigned BIG5HK_INDEX_LEADS = 0xFE - BIG5HK_INDEX_LEAD_MIN + 1;
inline constexpr unsigned BIG5HK_INDEX_TRAIL_MIN = 0x40;
inline constexpr unsigned BIG5HK_INDEX_TRAILS = 0x100 - BIG5HK_INDEX_TRAIL_MIN;
inline constexpr std::size_t BIG5HK_INDEX_SLOTS = std::size_t{BIG5HK_INDEX_LEADS} * BIG5HK_INDEX_TRAILS;

inline constexpr uint32_t BIG5HK_INDEX_VALUE_MASK = 0x001FFFFFu;
inline constexpr uint32_t BIG5HK_INDEX_COMPOSED = 0x80000000u;

// The codes read as composed characters (the keys of hkscs2008_pinc_tab).
inline constexpr uint32_t BIG5HK2008_COMPOSED_CODES[] = {0x8862, 0x8864, 0x88A3, 0x88A5};

struct big5hk2008_index {
    uint32_t slot[BIG5HK_INDEX_SLOTS];
};

extern const big5hk2008_index big5hk2008_direct_index;

// Slot of a code, or BIG5HK_INDEX_SLOTS when the code lies outside the index
// (and so has no row).
constexpr std::size_t big5hk_index_slot(uint32_t code)
{
    const uint32_t lead = code >> 8;
    const uint32_t trail = code & 0xFF;
    if (code > 0xFFFF || lead - BIG5HK_INDEX_LEAD_MIN >= BIG5HK_INDEX_LEADS ||
        trail - BIG5HK_INDEX_TRAIL_MIN >= BIG5HK_INDEX_TRAILS)
        return BIG5HK_INDEX_SLOTS;
    return std::size_t{lead - BIG5HK_INDEX_LEAD_MIN} * BIG5HK_INDEX_TRAILS + (trail - BIG5HK_INDEX_TRAIL_MIN);
}

constexpr bool is_composed_code(uint32_t code)
{
    for (uint32_t c : BIG5HK2008_COMPOSED_CODES)
        if (c == code)
            return true;
    return false;
}

// Builds the index from the sorted rows.  A row the index cannot represent
// (a key outside it, a value 0 or wider than the mask) makes the build
// ill-formed at compile time rather than silently wrong.
template <std::size_t N>
constexpr big5hk2008_index make_big5hk2008_index(const code_pair (&rows)[N])
{
    big5hk2008_index index{};
    for (const code_pair &row : rows) {
        const std::size_t slot = big5hk_index_slot(row.key);
        if (slot == BIG5HK_INDEX_SLOTS || row.value == 0 || row.value > BIG5HK_INDEX_VALUE_MASK)
            throw "row outside the direct index";
        index.slot[slot] = row.value | (is_composed_code(row.key) ? BIG5HK_INDEX_COMPOSED : 0);
    }
    return index;
}

// The same slots narrowed for bulk conversion to a 16-bit form: the value
// where it is a BMP character up to U+FFFD and the code is no composed
// character, else 0.  Half the size, so more of it stays in cache.
inline constexpr uint32_t BIG5HK_BMP_PLAIN_MAX = 0xFFFD;

struct big5hk2008_bmp_index {
    uint16_t slot[BIG5HK_INDEX_SLOTS];
};

extern const big5hk2008_bmp_index big5hk2008_bmp_direct_index;

constexpr big5hk2008_bmp_index make_big5hk2008_bmp_index(const big5hk2008_index &index)
{
    big5hk2008_bmp_index narrow{};
    for (std::size_t i = 0; i < BIG5HK_INDEX_SLOTS; ++i) {
        const uint32_t v = index.slot[i];
        const bool surrogate = v >= 0xD800 && v <= 0xDFFF;
        if (v <= BIG5HK_BMP_PLAIN_MAX && !surrogate)
            narrow.slot[i] = static_cast<uint16_t>(v);
    }
    return narrow;
}

// UCS-4 value of a two-byte code, or 0 when the table has no row for it.
inline uint32_t big5hk2008_index_lookup(uint32_t code)
{
    const std::size_t slot = big5hk_index_slot(code);
    if (slot == BIG5HK_INDEX_SLOTS)
        return 0;
    return big5hk2008_direct_index.slot[slot] & BIG5HK_INDEX_VALUE_MASK;
}
