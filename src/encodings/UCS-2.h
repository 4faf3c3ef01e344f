// Operations of the UCS-2 big-endian encoding (descriptor ucs2be_desc).
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

int output_ucs2_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);
int ucs4_to_ucs2_inc(uint32_t *inc, const uint32_t *ucs4, std::size_t ucs4_len);
// A byte-order mark consumes two bytes and stores GENERIC_ALL_ONES, for which ucs2_inc_to_ucs4
// returns -1 without writing a value.
int read_ucs2_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int ucs2_inc_to_ucs4(uint32_t *ucs4, std::size_t *ucs4_len, uint32_t inc);
