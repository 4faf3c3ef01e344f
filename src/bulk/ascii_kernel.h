// The ASCII kernel of every bulk converter: a run of ASCII bytes of the
// source, each written as one character of the target through the target's
// writer W, sixteen bytes per round where SSE2 is there.  W says how many
// bytes an ASCII character takes (W::ASCII_BYTES), writes one
// (W::ascii(out, byte)) and, with SSE2, sixteen (W::ascii_block(out, v)).
// It writes nothing outside the room offered, and what it stores past the
// output of the bytes it consumes is not part of the result.  It stops at
// the first byte of 0x80 or more, at a NUL where NUL is not a character, at the
// end of the input and where the output has no room for the next character.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/unicode_forms.h"

namespace icv_bulk {

using ::ASCII_END;

struct cursor {
    const unsigned char *in;
    const unsigned char *in_end;
    unsigned char *out;
    unsigned char *out_end;

    std::size_t in_left() const { return static_cast<std::size_t>(in_end - in); }
    std::size_t out_left() const { return static_cast<std::size_t>(out_end - out); }
};

// How NUL is met.  Outside whole-string calls it is a character like any
// other.  In a whole-string call it is the step's: with CV_SKIP_NUL the
// whole length is input and may be read in blocks; without it the NUL ends
// the string and the length the caller gave may run past it, so bytes are
// read one at a time and never one past a NUL.
enum class nul_rule { character, stops, ends_string };

inline bool stops_ascii(unsigned char b, bool nul_stops) { return b >= ASCII_END || (nul_stops && b == 0); }

template <class W> void widen_ascii_tail(cursor &c, bool nul_stops)
{
    while (c.in < c.in_end && c.out_left() >= W::ASCII_BYTES && !stops_ascii(*c.in, nul_stops)) {
        W::ascii(c.out, *c.in);
        ++c.in;
        c.out += W::ASCII_BYTES;
    }
}

#if defined(__SSE2__)
inline constexpr std::size_t BLOCK = 16;

// Sixteen bytes per round while they fit.  The block that holds the first
// stop byte is stored whole too (the room for it was checked), and only
// the output of the ASCII bytes before the stop counts as written: the
// rest lies past the new output pointer, where the next character's output
// goes.
// The last 1 to 15 bytes of the input as one block: copied into a block
// whose other bytes are 0x80 (a stop byte, so that the copy's padding is
// never taken), in two overlapping pieces of the largest size the length
// holds, so that nothing past the input is read and no byte goes one at a
// time.
inline __m128i padded_tail(const unsigned char *in, std::size_t left)
{
    alignas(BLOCK) unsigned char block[BLOCK];
    std::memset(block, 0x80, sizeof block);
    const auto pieces = [&](auto piece) {
        constexpr std::size_t n = sizeof piece;
        std::memcpy(&piece, in, n);
        std::memcpy(block, &piece, n);
        std::memcpy(&piece, in + left - n, n);
        std::memcpy(block + left - n, &piece, n);
    };
    if (left >= 8)
        pieces(uint64_t{});
    else if (left >= 4)
        pieces(uint32_t{});
    else if (left >= 2)
        pieces(uint16_t{});
    else
        block[0] = in[0];
    return _mm_load_si128(reinterpret_cast<const __m128i *>(block));
}

// One block v: written whole (the room for it was checked), and true where
// it holds a stop byte, the cursor then just past the ASCII bytes before it.
template <class W> bool widen_ascii_block(cursor &c, __m128i v, bool nul_stops)
{
    int stops = _mm_movemask_epi8(v);
    if (nul_stops)
        stops |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
    W::ascii_block(c.out, v);
    if (stops != 0) {
        const auto ascii = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
        c.in += ascii;
        c.out += ascii * W::ASCII_BYTES;
        return true;
    }
    c.in += BLOCK;
    c.out += BLOCK * W::ASCII_BYTES;
    return false;
}

template <class W> void widen_ascii_blocks(cursor &c, bool nul_stops)
{
    for (std::size_t blocks = std::min(c.in_left() / BLOCK, c.out_left() / (BLOCK * W::ASCII_BYTES)); blocks != 0;
         --blocks)
        if (widen_ascii_block<W>(c, _mm_loadu_si128(reinterpret_cast<const __m128i *>(c.in)), nul_stops))
            return;
    // The end of the input within a block, where the room holds a block's
    // store: the padded copy (its padding stops the block before the end).
    // Short room goes byte by byte.
    const std::size_t left = c.in_left();
    if (left < BLOCK && left != 0 && c.out_left() >= BLOCK * W::ASCII_BYTES) {
        if (stops_ascii(*c.in, nul_stops)) // a run of none, often met: no copy
            return;
        widen_ascii_block<W>(c, padded_tail(c.in, left), nul_stops);
        return;
    }
    widen_ascii_tail<W>(c, nul_stops);
}
#else
template <class W> void widen_ascii_blocks(cursor &c, bool nul_stops) { widen_ascii_tail<W>(c, nul_stops); }
#endif

template <class W> void widen_ascii(cursor &c, nul_rule nul)
{
    if (nul == nul_rule::ends_string)
        widen_ascii_tail<W>(c, true);
    else
        widen_ascii_blocks<W>(c, nul == nul_rule::stops);
}

// The writer of targets whose ASCII characters are the bytes themselves
// (UTF-8, Big5).
struct byte_ascii_writer {
    static constexpr std::size_t ASCII_BYTES = 1;
    static void ascii(unsigned char *out, unsigned char b) { out[0] = b; }
#if defined(__SSE2__)
    static void ascii_block(unsigned char *out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v); }
#endif
};

} // namespace icv_bulk
