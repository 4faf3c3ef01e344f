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

inline bool is_big5_lead_byte(unsigned char b) { return b >= BIG5HK2008_LEAD_MIN && b <= BIG5HK2008_LEAD_MAX; }

inline bool is_big5hk2008_trail_byte(unsigned char b)
{
    return (b >= BIG5HK2008_TRAIL_LOW_MIN && b <= BIG5HK2008_TRAIL_LOW_MAX) ||
           (b >= BIG5HK2008_TRAIL_HIGH_MIN && b <= BIG5HK2008_TRAIL_HIGH_MAX);
}

int read_big5hk2008_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int read_big5hk2008_wchar(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int output_big5hk2008_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);
int output_big5hk2008_wchar(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);
int big5hk2008_inc_to_ucs4(uint32_t *ucs4, std::size_t *ucs4_len, uint32_t inc);
int ucs4_to_big5hk2008_inc(uint32_t *inc, const uint32_t *ucs4, std::size_t ucs4_len);
uint32_t big5hk2008_pinc_to_code(uint32_t pinc);

// The descriptor of BIG5-HKSCS2008 with the given ucs4_to_inc: the reading
// side's one-row placeholder (big5hk2008_desc) or the way back's table of
// every value (big5hk2008_target_desc); every other operation is the same.
constexpr encoding_desc big5hk2008_desc_with(int (*ucs4_to_inc)(uint32_t *, const uint32_t *, std::size_t))
{
    return encoding_desc_init{
        .read_char = read_big5hk2008_char,
        .read_wchar = read_big5hk2008_wchar,
        .output_char = output_big5hk2008_char,
        .output_wchar = output_big5hk2008_wchar,
        .inc_to_ucs4 = big5hk2008_inc_to_ucs4,
        .ucs4_to_inc = ucs4_to_inc,
    };
}

// Dense wide-character form (zh_HK.BIG5HK), with a null context.
int big5hk2008_to_wc(uint32_t *wc, const unsigned char *s, std::size_t n);
int wc_to_big5hk2008(unsigned char *s, uint32_t wc);
