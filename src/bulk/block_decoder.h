// Block decoder of the pair's bulk converter, for text that mixes ASCII
// and two-byte characters at any rate.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether this build has the vector block decoder (else the bulk converter
// keeps to its plain loops).
bool big5hk2008_block_decoder_available();

struct block_span {
    const unsigned char *in;      // first byte not yet converted
    const unsigned char *in_end;  // nothing at or past this is read
    unsigned char *out;           // first byte not yet written
    unsigned char *out_end;       // nothing at or past this is written
    bool little_endian;           // units written low byte first (else high byte first)
    bool substitute_beyond_bmp;   // "?" for a character beyond U+FFFF, counted
    // The caller met characters beyond U+FFFF (and substitutes them): every
    // window is kept, whatever its shape, until a stretch of windows
    // without one.
    bool beyond_bmp_text;
    std::size_t non_identical;    // source bytes of the characters substituted
};

// Converts whole 32-byte windows of ASCII and two-byte characters with a
// plain BMP value to 16-bit units in the byte order asked for (and, when
// allowed, characters beyond U+FFFF as "?"; else they are handed back)
// while a window and its output fit.  Stops exactly before the first
// character that is the step's, before a window with few switches between
// ASCII and two-byte characters (long runs, which the plain loops convert
// faster; with beyond_bmp_text, after a stretch of windows without
// characters beyond U+FFFF instead), or where less than a window and a
// few bytes of read-ahead of input, or a window's output, is left; the
// plain loops take over there.  Writes nothing
// outside the room offered; what it stores past the new output pointer is
// not part of the result.
void big5hk2008_decode_blocks(block_span &s);
