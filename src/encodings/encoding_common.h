// Helpers shared by the encodings: packing bytes into an inc and back, the
// bisection over sorted code_pair tables, the ASCII hex digits, and the
// base every descriptor is made from.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

#include "encodings/unicode_forms.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

// Packs len (<= 4) bytes, most significant first, into *inc.
inline void mb_to_inc(const unsigned char *mb, std::size_t len, uint32_t *inc)
{
    ICV_ASSERT(len <= 4, "len <= 4");
    uint32_t v = 0;
    for (std::size_t i = 0; i < len; ++i)
        v = v * 256u + mb[i];
    *inc = v;
}

// Splits an inc into its bytes, most significant first: as many as reach the
// highest non-zero byte, at least one (inc 0 gives the single byte 00).
inline void inc_to_mb(unsigned char *mb, std::size_t *len, uint32_t inc)
{
    std::size_t n = (inc & 0xFF000000u) ? 4 : (inc & 0x00FF0000u) ? 3 : (inc & 0x0000FF00u) ? 2 : 1;
    for (std::size_t i = 0; i < n; ++i)
        mb[i] = static_cast<unsigned char>(inc >> (8 * (n - 1 - i)));
    *len = n;
}

// Index of the row whose key equals value, or -1.  Keys compare unsigned;
// no row outside [0, rows) is read.
inline int binsearch(uint32_t value, const code_pair *table, int32_t rows)
{
    int32_t upper = rows - 1;
    int32_t lower = 0;
    while (lower <= upper) {
        const int32_t middle = lower + (upper - lower) / 2;
        const uint32_t key = table[middle].key;
        if (value < key)
            upper = middle - 1;
        else if (value > key)
            lower = middle + 1;
        else
            return middle;
    }
    return -1;
}

// Value of an ASCII hexadecimal digit ("0"-"9", "A"-"F", "a"-"f"), or -1 for
// any other value, pincs included.
inline int ascii_hex_to_int(uint32_t value)
{
    if (value >= '0' && value <= '9')
        return static_cast<int>(value - '0');
    if (value >= 'A' && value <= 'F')
        return static_cast<int>(value - 'A' + 10);
    if (value >= 'a' && value <= 'f')
        return static_cast<int>(value - 'a' + 10);
    return -1;
}

// A descriptor by slot name, for designated initialisers.  Its defaults are
// the base every descriptor here starts from: "?" as the replacement, the
// two escape prefixes as the encoding decodes them (ASCII is its own inc in
// every encoding here, so the UCS-4 prefixes serve), the hex digit reader,
// and no other operation (a slot left null is one the engine skips).
struct encoding_desc_init {
    decltype(encoding_desc::non_id_chars) non_id_chars = GENERIC_UCS4_NON_ID_CHARS;
    decltype(encoding_desc::non_id_chars_len) non_id_chars_len = sizeof GENERIC_UCS4_NON_ID_CHARS;
    decltype(encoding_desc::non_id_prefix) non_id_prefix = GENERIC_NON_ID_UCS4_REPLACE_PREFIX;
    decltype(encoding_desc::non_id_prefix_len) non_id_prefix_len = sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX;
    decltype(encoding_desc::illegal_prefix) illegal_prefix = GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX;
    decltype(encoding_desc::illegal_prefix_len) illegal_prefix_len = sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX;
    decltype(encoding_desc::ascii_hex_to_int) ascii_hex_to_int = ::ascii_hex_to_int;
    decltype(encoding_desc::init_udata) init_udata = nullptr;
    decltype(encoding_desc::save_udata) save_udata = nullptr;
    decltype(encoding_desc::restore_udata) restore_udata = nullptr;
    decltype(encoding_desc::read_char) read_char = nullptr;
    decltype(encoding_desc::read_wchar) read_wchar = nullptr;
    decltype(encoding_desc::output_char) output_char = nullptr;
    decltype(encoding_desc::output_wchar) output_wchar = nullptr;
    decltype(encoding_desc::output_reset) output_reset = nullptr;
    decltype(encoding_desc::inc_to_ucs4) inc_to_ucs4 = nullptr;
    decltype(encoding_desc::ucs4_to_inc) ucs4_to_inc = nullptr;

    // The slots in the layout's order (a slot added to encoding_desc and
    // not here is a missing initialiser, which the build reports).
    constexpr operator encoding_desc() const
    {
        return {non_id_chars, non_id_chars_len, non_id_prefix, non_id_prefix_len, illegal_prefix,
                illegal_prefix_len, ascii_hex_to_int, init_udata, save_udata, restore_udata, read_char,
                read_wchar, output_char, output_wchar, output_reset, inc_to_ucs4, ucs4_to_inc};
    }
};

// The base itself: the shared data and no operations.
inline constexpr encoding_desc ENCODING_DESC_BASE = encoding_desc_init{};
