// The two-pass decoder of the pairs that read BIG5-HKSCS2008 and write a
// 16-bit unit per character (UCS-2BE, UTF-16BE, UTF-16LE), for the bulk
// converter (decode_bulk.cpp), which decides when it runs.  Pass 1 finds the
// character starts of a chunk and the word at each (bulk/decode_starts.h);
// pass 2 takes one table unit per character without a branch; one vector
// pass over the chunk's units finds the marks, puts the units in the
// target's byte order and stores them.  Built for AVX2 in its own
// translation unit and run only where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether this build has the two-pass decoder (x86 with a compiler that
// builds decode_two_pass.cpp for AVX2); whether the processor runs it is
// asked at open (decode_bulk.cpp), outside that file.
extern const bool big5hk2008_two_pass_built;

enum class big5hk2008_unit_form : unsigned char {
    ucs2be,  // big-endian units, "?" beyond U+FFFF where allowed
    utf16be, // big-endian units, surrogate pairs beyond U+FFFF
    utf16le, // little-endian units, surrogate pairs beyond U+FFFF
};

enum class two_pass_stop : unsigned char {
    sparse, // the last chunk switched seldom between ASCII and two-byte characters
    step,   // at a character of the step's (or one it may not write)
    end,    // the input is converted, or the room left is short of the next chunk
};

struct two_pass_span {
    const unsigned char *in;     // first byte not yet converted (a character start)
    const unsigned char *in_end; // nothing at or past this is read
    unsigned char *out;          // first byte not yet written
    unsigned char *out_end;      // nothing at or past this is written
    bool substitute_beyond_bmp;  // UCS-2BE: "?" for a character beyond U+FFFF, counted
    std::size_t non_identical;   // source bytes of the characters substituted (added to)
    two_pass_stop stop;          // why it returned
};

// When the text calls for the two passes: where a round (an ASCII run and
// a run of two-byte characters) comes every round_bytes weighted bytes or
// more often, an ASCII byte weighing ascii_weight and any other byte 1
// (the plain loops widen ASCII sixteen bytes at a time, the two passes
// take it as a character like any other).
struct two_pass_density {
    std::size_t round_bytes;
    std::size_t ascii_weight;
};

// (Internal linkage: the AVX2 file's copy must never stand in for the
// others'.)
static inline bool big5hk2008_rounds_are_dense(std::size_t rounds, std::size_t ascii, std::size_t high,
                                               two_pass_density d)
{
    return rounds * d.round_bytes >= ascii * d.ascii_weight + high;
}

// Converts whole chunks (128 bytes of input first, each next one twice as
// long up to 1 KiB; the last one may be shorter) of ASCII and two-byte characters with a plain BMP value (beyond
// U+FFFF: "?" where allowed for UCS-2BE, surrogate pairs for UTF-16) while
// the text keeps switching often between ASCII and two-byte characters
// (its rounds dense as `leave` says).  In a chunk holding any other
// character (illegal, unmapped, composed, bytes that begin no character)
// it takes the characters before that one and stops there (stop: step); a
// chunk whose output does not fit is left whole to the caller.
// A lead byte at the end of the input is left too.  Writes nothing outside
// the room; what it stores past the new output pointer is not part of the
// result.  One entry per target form F (instantiated in decode_two_pass.cpp
// for each), so that a call makes no choice its converter made when built.
template <big5hk2008_unit_form F> void big5hk2008_decode_two_pass(two_pass_span &s, two_pass_density leave);
