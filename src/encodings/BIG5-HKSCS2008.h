// Operations of the BIG5-HKSCS:2008 encoding (descriptor big5hk2008_desc).
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

#include "encodings/encoding_common.h"

// Byte ranges of a two-byte code.
inline constexpr unsigned char BIG5HK2008_LEAD_MIN = 0x81;
inline constexpr unsigned char BIG5HK2008_LEAD_MAX = 0xFE;
inline constexpr unsigned char BIG5HK2008_TRAIL_LOW_MIN = 0x40;
inline constexpr unsigned char BIG5HK2008_TRAIL_LOW_MAX = 0x7E;
inline constexpr unsigned char BIG5HK2008_TRAIL_HIGH_MIN = 0xA1;
inline constexpr unsigned char BIG5HK2008_TRAIL_HIGH_MAX = 0xFE;

// Lead and high trail ranges overlap, so a byte such as 0xA4 can be classified only by its
// position.
inline bool is_big5hk2008_lead_byte(unsigned char b) { return b >= BIG5HK2008_LEAD_MIN && b <= BIG5HK2008_LEAD_MAX; }

inline bool is_big5hk2008_trail_byte(unsigned char b)
{
    return (b >= BIG5HK2008_TRAIL_LOW_MIN && b <= BIG5HK2008_TRAIL_LOW_MAX) ||
           (b >= BIG5HK2008_TRAIL_HIGH_MIN && b <= BIG5HK2008_TRAIL_HIGH_MAX);
}

// Returns the bytes consumed; on EILSEQ, the one or two illegal bytes; on EINVAL, 0 for a lead
// byte at the end of input. Bytes 88 62 give the pinc 0xFFFF0002.
int read_big5hk2008_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int read_big5hk2008_wchar(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
// Checks the room before storing, so E2BIG returns 0 with nothing written.
int output_big5hk2008_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);
int output_big5hk2008_wchar(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);
int big5hk2008_inc_to_ucs4(uint32_t *ucs4, std::size_t *ucs4_len, uint32_t inc);
// Pincs pass through unchanged; with the one-row placeholder table, other values from 0x80 up
// return 0.
int ucs4_to_big5hk2008_inc(uint32_t *inc, const uint32_t *ucs4, std::size_t ucs4_len);
uint32_t big5hk2008_pinc_to_code(uint32_t pinc);


// Dense wide-character form (zh_HK.BIG5HK), with a null context.
int big5hk2008_to_wc(uint32_t *wc, const unsigned char *s, std::size_t n);
// The wide reader handles wc 0 before calling this, and takes a result of 0 or less as illegal.
int wc_to_big5hk2008(unsigned char *s, uint32_t wc);
