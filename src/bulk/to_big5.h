// The bulk converters of the pairs that write BIG5-HKSCS2008, installed as
// the state's fast_convert: one ASCII kernel and one loop of BMP characters
// through the reverse index, each source with its reader.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

// They run under the flag bits GENERIC_BULK_FLAGS (<icv/icv_engine.h>).
// (The old name, until the tests say GENERIC_BULK_FLAGS.)
inline constexpr uint32_t TO_BIG5HK2008_FAST_FLAGS = GENERIC_BULK_FLAGS;

void utf8_big5hk2008_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                  char **outbuf, std::size_t *outbytesleft);
void ucs2be_big5hk2008_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft);
void utf16be_big5hk2008_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft);
void utf16le_big5hk2008_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft);

// The bulk converter a new descriptor of a pair gets (the pair list's bulk
// column names these).
generic_fast_fn utf8_big5hk2008_bulk();
generic_fast_fn ucs2be_big5hk2008_bulk();
generic_fast_fn utf16be_big5hk2008_bulk();
generic_fast_fn utf16le_big5hk2008_bulk();
