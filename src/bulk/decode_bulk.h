// The bulk converters of the pairs that read BIG5-HKSCS2008, installed as
// the state's fast_convert: one ASCII kernel and one two-byte loop, each
// pair with its target's writer.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

// They run under the flag bits GENERIC_BULK_FLAGS (<icv/icv_engine.h>).
// UTF-8 and UTF-16 have a form for every value of the table, so the
// non-identical policies never meet a character their converters write;
// UCS-2BE's writes "?" beyond U+FFFF only where the step would.

// The plain loops of each pair.
void big5hk2008_ucs2be_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft);
void big5hk2008_utf8_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                  char **outbuf, std::size_t *outbytesleft);
void big5hk2008_utf16be_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft);
void big5hk2008_utf16le_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft);

// The bulk converter a new descriptor of a pair gets (the pair list's bulk
// column names these).  UCS-2BE's and UTF-16's add, where this build and
// processor have it, the AVX2 two-pass decoder (decode_two_pass.h), which
// takes the text where it switches often between ASCII and two-byte
// characters, or else the SSSE3 block decoder (the choice takes nothing
// from files or the environment; test copies of the module force one path
// instead).
generic_bulk_fn big5hk2008_ucs2be_bulk();
generic_bulk_fn big5hk2008_utf8_bulk();
generic_bulk_fn big5hk2008_utf16be_bulk();
generic_bulk_fn big5hk2008_utf16le_bulk();
