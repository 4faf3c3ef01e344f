// Direct index of the BIG5-HKSCS:2008 mapping: one load from (lead, trail)
// to the UCS-4 value, instead of a bisection over the sorted rows.  It is
// derived from big5hk2008_unicode_tab at compile time, in the table's own
// translation unit, and gives exactly the rows' values.
//
// Slots cover every well-formed lead byte (0x81..0xFE) and the trail bytes
// 0x40..0xFF; a slot holds 0 when the table has no row for the code.  The
// codes that the reader turns into composed characters carry
// BIG5HK2008_INDEX_COMPOSED as well, so that a bulk converter can tell them
// apart with the same load.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

#include "encodings/unicode_forms.h"

inline constexpr unsigned BIG5HK2008_INDEX_LEAD_MIN = 0x81;
inline constexpr unsigned BIG5HK2008_INDEX_LEADS = 0xFE - BIG5HK2008_INDEX_LEAD_MIN + 1;
inline constexpr unsigned BIG5HK2008_INDEX_TRAIL_MIN = 0x40;
inline constexpr unsigned BIG5HK2008_INDEX_TRAILS = 0x100 - BIG5HK2008_INDEX_TRAIL_MIN;
inline constexpr std::size_t BIG5HK2008_INDEX_SLOTS = std::size_t{BIG5HK2008_INDEX_LEADS} * BIG5HK2008_INDEX_TRAILS;

inline constexpr uint32_t BIG5HK2008_INDEX_VALUE_MASK = 0x001FFFFFu;
inline constexpr uint32_t BIG5HK2008_INDEX_COMPOSED = 0x80000000u;

// The codes read as composed characters (the keys of hkscs2008_pinc_tab).
inline constexpr uint32_t BIG5HK2008_COMPOSED_CODES[] = {0x8862, 0x8864, 0x88A3, 0x88A5};

struct big5hk2008_index {
    uint32_t slot[BIG5HK2008_INDEX_SLOTS];
};

extern const big5hk2008_index big5hk2008_direct_index;

// Slot of a code, or BIG5HK2008_INDEX_SLOTS when the code lies outside the index
// (and so has no row).
constexpr std::size_t big5hk2008_index_slot(uint32_t code)
{
    const uint32_t lead = code >> 8;
    const uint32_t trail = code & 0xFF;
    if (code > 0xFFFF || lead - BIG5HK2008_INDEX_LEAD_MIN >= BIG5HK2008_INDEX_LEADS ||
        trail - BIG5HK2008_INDEX_TRAIL_MIN >= BIG5HK2008_INDEX_TRAILS)
        return BIG5HK2008_INDEX_SLOTS;
    return std::size_t{lead - BIG5HK2008_INDEX_LEAD_MIN} * BIG5HK2008_INDEX_TRAILS + (trail - BIG5HK2008_INDEX_TRAIL_MIN);
}

constexpr bool is_big5hk2008_composed_code(uint32_t code)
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
        const std::size_t slot = big5hk2008_index_slot(row.key);
        if (slot == BIG5HK2008_INDEX_SLOTS || row.value == 0 || row.value > BIG5HK2008_INDEX_VALUE_MASK)
            throw "row outside the direct index";
        index.slot[slot] = row.value | (is_big5hk2008_composed_code(row.key) ? BIG5HK2008_INDEX_COMPOSED : 0);
    }
    return index;
}

// Calls each(lead, trail, slot) for every two-byte code of the index: the
// one walk the tables below are built by.
template <class F> constexpr void for_each_big5hk2008_index_code(const big5hk2008_index &index, F each)
{
    for (unsigned row = 0; row < BIG5HK2008_INDEX_LEADS; ++row)
        for (unsigned column = 0; column < BIG5HK2008_INDEX_TRAILS; ++column)
            each(row + BIG5HK2008_INDEX_LEAD_MIN, column + BIG5HK2008_INDEX_TRAIL_MIN,
                 index.slot[row * BIG5HK2008_INDEX_TRAILS + column]);
}

// The same mapping for bulk conversion, indexed by the code itself
// (lead << 8 | trail, every 16-bit value) and holding the UCS-2 output
// bytes in big-endian order, so that a character costs one 16-bit load, one
// table load and one store.  A code gets its bytes where its value is a BMP
// character up to U+FFFD and the code is no composed character; every other
// pair (ASCII first bytes, illegal or unmapped codes, composed characters,
// values beyond U+FFFD) holds two zero bytes, which no row can give.
// 128 KiB of read-only data, built while compiling.
inline constexpr std::size_t BIG5HK2008_PAIR_CODES = std::size_t{1} << 16;
inline constexpr std::size_t BIG5HK2008_PAIR_UNIT_BYTES = 2;

struct big5hk2008_bmp_index {
    unsigned char big_endian_unit[BIG5HK2008_PAIR_CODES][BIG5HK2008_PAIR_UNIT_BYTES];
};

extern const big5hk2008_bmp_index big5hk2008_bmp_direct_index;

constexpr big5hk2008_bmp_index make_big5hk2008_bmp_index(const big5hk2008_index &index)
{
    big5hk2008_bmp_index pairs{};
    for_each_big5hk2008_index_code(index, [&pairs](unsigned lead, unsigned trail, uint32_t v) {
        // A composed code's slot carries BIG5HK2008_INDEX_COMPOSED and so has
        // no UCS-2 form.
        if (!ucs2_form::has_form(v))
            return;
        pairs.big_endian_unit[lead << 8 | trail][0] = static_cast<unsigned char>(v >> 8);
        pairs.big_endian_unit[lead << 8 | trail][1] = static_cast<unsigned char>(v);
    });
    return pairs;
}

// UCS-4 value of a two-byte code, or 0 when the table has no row for it.
inline uint32_t big5hk2008_index_lookup(uint32_t code)
{
    const std::size_t slot = big5hk2008_index_slot(code);
    if (slot == BIG5HK2008_INDEX_SLOTS)
        return 0;
    return big5hk2008_direct_index.slot[slot] & BIG5HK2008_INDEX_VALUE_MASK;
}

// The same mapping for the block decoder, in native-order units indexed by
// the byte at a character start and the one after it as first | next << 8
// (the two bytes loaded as one little-endian word): an ASCII byte's
// entries hold its widened unit whatever byte follows it; a pair's entry
// holds the unit of a plain BMP character as above, BIG5HK2008_BLOCK_BEYOND_BMP
// for a value beyond U+FFFF, or BIG5HK2008_BLOCK_STEP for every other pair
// (illegal or unmapped codes, composed characters, bytes that begin no
// character).  Neither mark is a plain unit: both lie above
// ucs2_form::MAX.  128 KiB of read-only data, built while compiling.
inline constexpr uint16_t BIG5HK2008_BLOCK_STEP = 0xFFFF;
inline constexpr uint16_t BIG5HK2008_BLOCK_BEYOND_BMP = 0xFFFE;
inline constexpr unsigned BIG5HK2008_BYTE_VALUES = 0x100;

struct big5hk2008_block_index {
    uint16_t unit[BIG5HK2008_PAIR_CODES];
};

extern const big5hk2008_block_index big5hk2008_block_units;

constexpr uint16_t big5hk2008_block_unit(uint32_t slot)
{
    const uint32_t v = slot & BIG5HK2008_INDEX_VALUE_MASK;
    if (v == 0 || (slot & BIG5HK2008_INDEX_COMPOSED) != 0 || utf16_form::is_surrogate(v))
        return BIG5HK2008_BLOCK_STEP;
    if (v <= ucs2_form::MAX)
        return static_cast<uint16_t>(v);
    if (v >= UNICODE_BMP_END)
        return BIG5HK2008_BLOCK_BEYOND_BMP;
    return BIG5HK2008_BLOCK_STEP;
}

constexpr big5hk2008_block_index make_big5hk2008_block_index(const big5hk2008_index &index)
{
    big5hk2008_block_index table{};
    for (uint16_t &u : table.unit)
        u = BIG5HK2008_BLOCK_STEP;
    for (unsigned b = 0; b < ASCII_END; ++b)
        for (unsigned next = 0; next < BIG5HK2008_BYTE_VALUES; ++next)
            table.unit[next << 8 | b] = static_cast<uint16_t>(b);
    for_each_big5hk2008_index_code(index, [&table](unsigned lead, unsigned trail, uint32_t slot) {
        table.unit[trail << 8 | lead] = big5hk2008_block_unit(slot);
    });
    return table;
}

// The same mapping pre-encoded for UTF-8 output, indexed by the code
// (lead << 8 | trail): each entry holds the UTF-8 bytes (one to three) of a
// plain BMP character as above, and in its last byte how many there are,
// so that a character costs one load and one four-byte store.  Every other
// pair (ASCII first bytes, illegal or unmapped codes, composed characters,
// values beyond U+FFFD) has an entry of zero bytes, length 0 included.
// 256 KiB of read-only data, built while compiling.
inline constexpr std::size_t BIG5HK2008_UTF8_ENTRY_BYTES = 4;
inline constexpr std::size_t BIG5HK2008_UTF8_LENGTH_AT = BIG5HK2008_UTF8_ENTRY_BYTES - 1;

struct big5hk2008_utf8_index {
    unsigned char entry[BIG5HK2008_PAIR_CODES][BIG5HK2008_UTF8_ENTRY_BYTES];
};

extern const big5hk2008_utf8_index big5hk2008_utf8_units;

// Writes the UTF-8 form of a BMP value up to U+FFFD into an entry.
constexpr void big5hk2008_utf8_encode(uint32_t v, unsigned char (&e)[BIG5HK2008_UTF8_ENTRY_BYTES])
{
    const std::size_t len = utf8_form::length(v);
    utf8_form::encode(e, v, len);
    e[BIG5HK2008_UTF8_LENGTH_AT] = static_cast<unsigned char>(len);
}

constexpr big5hk2008_utf8_index make_big5hk2008_utf8_index(const big5hk2008_index &index)
{
    big5hk2008_utf8_index table{};
    for_each_big5hk2008_index_code(index, [&table](unsigned lead, unsigned trail, uint32_t slot) {
        const uint16_t unit = big5hk2008_block_unit(slot);
        if (unit <= ucs2_form::MAX)
            big5hk2008_utf8_encode(unit, table.entry[lead << 8 | trail]);
    });
    return table;
}

// Characters beyond U+FFFF for UTF-16 output, indexed by the code from
// lead 0x80 up ((lead << 8 | trail) - BIG5HK2008_PAIRS_CODE_MIN): each entry
// holds the character's high and low surrogate as native units, or two
// zero units for every other pair (no surrogate is zero), so that such a
// character costs one load and one four-byte store.  Exactly the codes
// whose block unit is BIG5HK2008_BLOCK_BEYOND_BMP have one.  128 KiB of
// read-only data, built while compiling.
inline constexpr unsigned BIG5HK2008_PAIRS_CODE_MIN = 0x8000;
inline constexpr std::size_t BIG5HK2008_PAIRS_CODES = BIG5HK2008_PAIR_CODES - BIG5HK2008_PAIRS_CODE_MIN;

struct big5hk2008_surrogate_index {
    uint16_t pair[BIG5HK2008_PAIRS_CODES][2];
};

extern const big5hk2008_surrogate_index big5hk2008_utf16_pairs;

constexpr big5hk2008_surrogate_index make_big5hk2008_surrogate_index(const big5hk2008_index &index)
{
    big5hk2008_surrogate_index table{};
    for_each_big5hk2008_index_code(index, [&table](unsigned lead, unsigned trail, uint32_t slot) {
        if (big5hk2008_block_unit(slot) != BIG5HK2008_BLOCK_BEYOND_BMP)
            return;
        const uint32_t v = slot & BIG5HK2008_INDEX_VALUE_MASK;
        if (v > UNICODE_MAX)
            throw "value without a UTF-16 form";
        const utf16_form::surrogates pair = utf16_form::split(v);
        const unsigned at = (lead << 8 | trail) - BIG5HK2008_PAIRS_CODE_MIN;
        table.pair[at][0] = static_cast<uint16_t>(pair.high);
        table.pair[at][1] = static_cast<uint16_t>(pair.low);
    });
    return table;
}
