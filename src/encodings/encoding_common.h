// Helpers shared by the byte-oriented encodings: packing bytes into an inc
// and back, and the bisection over sorted code_pair tables.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

#include "generic_iconv/icv_assert.h"

inline constexpr unsigned char MSB = 0x80;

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
