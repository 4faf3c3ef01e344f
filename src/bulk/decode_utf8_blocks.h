// Block decoder of BIG5-HKSCS2008%UTF-8's bulk converter (AVX2), for text
// that switches often between ASCII and two-byte characters, where the
// plain loops pay a mispredicted branch at nearly every switch.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether this processor has what the decoder needs (AVX2, BMI1, BMI2,
// POPCNT); asked once at open, in code built without AVX2
// (decode_utf8_dispatch.cpp).
bool big5hk2008_utf8_blocks_available();

struct utf8_block_span {
    const unsigned char *in;     // first byte not yet converted, a character start
    const unsigned char *in_end; // nothing at or past this is read
    unsigned char *out;          // first byte not yet written
    unsigned char *out_end;      // nothing at or past this is written
};

// Why the decoder returned.
enum class utf8_blocks_end {
    input_or_room, // less than a block and its read-ahead of input, or a block's room for output, is left
    sparse,        // the text's runs grew long: the plain loops convert it with fewer instructions
    step,          // it stands before a character of the step's
};

// Converts 64-byte blocks of ASCII, two-byte characters with a plain BMP
// value and characters beyond U+FFFF (their four-byte forms) while a block
// and its output fit and the text switches often; stops exactly before the
// first character that is the step's (illegal or unmapped input, composed
// characters, bytes that begin no character).  Reads nothing at or past
// in_end; writes nothing at or past out_end, and what it stores past the
// new output pointer is not part of the result.  NUL is a character here:
// whole-string calls are the plain loops'.
utf8_blocks_end big5hk2008_utf8_decode_blocks(utf8_block_span &s);
