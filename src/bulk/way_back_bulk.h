// The bulk converters of the pairs that write BIG5-HKSCS2008, installed as
// the state's fast_convert: one ASCII kernel and one loop of BMP characters
// through the way back's index, each source with its reader.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

// They run under the flag bits GENERIC_BULK_FLAGS (<icv/icv_engine.h>).

// Every value of the composition table these pairs install
// (unicode_comp_hk_tab) lies at or below this bound: the bulk converters'
// block loops take a value above it without looking at the table's rows
// (a test holds the table to it).
inline constexpr uint32_t BIG5HK2008_WAY_BACK_COMPOSITION_BOUND = 0x3FF;

// The plain loops of each pair (on every processor; the forced "plain" path
// of the test copies).  The block loops, where the processor has them, are
// what *_bulk() returns.
void utf8_big5hk2008_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                  char **outbuf, std::size_t *outbytesleft);
void ucs2be_big5hk2008_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft);
void utf16be_big5hk2008_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft);
void utf16le_big5hk2008_bulk_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                     char **outbuf, std::size_t *outbytesleft);

// The bulk converter a new descriptor of a pair gets (the pair list's bulk
// column names these): the block loops where the processor has SSE2 (every
// x86-64), else the plain loops; a test copy of a module forces one
// (ICV_WAY_BACK_FORCE_<path>, from icv_add_module's BULK_PATH).  The
// descriptor keeps it for its life.
generic_bulk_fn utf8_big5hk2008_bulk();
generic_bulk_fn ucs2be_big5hk2008_bulk();
generic_bulk_fn utf16be_big5hk2008_bulk();
generic_bulk_fn utf16le_big5hk2008_bulk();
