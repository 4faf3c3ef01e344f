// Shared pieces of the Unicode encodings: the byte-order state record of
// UCS-2 (only the low twelve bits of its first word are used) and the code
// point rules and inc mappings of UTF-8 and UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

struct unicode_udata {
    uint32_t bits;     // endian_decided (0-3), little_endian (4-7), bom_handled (8-11)
    uint32_t reserved; // neither read nor written
};

inline constexpr uint32_t UCS_FIELDS_MASK = 0xFFF;
inline constexpr uint32_t UCS_ENDIAN_DECIDED = 0x001;
inline constexpr uint32_t UCS_LITTLE_ENDIAN = 0x010;
inline constexpr uint32_t UCS_BOM_HANDLED = 0x100;

int init_unicode_udata(void **udata);
void assign_endianness(unicode_udata *ud);
void detect_endianness(unicode_udata *ud, const unsigned char *inbuf);
void set_endianness(unicode_udata *ud, const unsigned char *inbuf);

// Code points as the Unicode encodings (UTF-8, UTF-16) see them.  Their incs
// are the code points themselves.
inline constexpr uint32_t UNICODE_MAX = 0x10FFFF;
inline constexpr uint32_t UNICODE_SURROGATE_MIN = 0xD800;
inline constexpr uint32_t UNICODE_SURROGATE_MAX = 0xDFFF;
inline constexpr uint32_t UNICODE_BYTE_ORDER_MARK = 0xFEFF;

inline bool is_unicode_surrogate(uint32_t v) { return v >= UNICODE_SURROGATE_MIN && v <= UNICODE_SURROGATE_MAX; }

// A value that a Unicode encoding form can carry: U+0000..U+10FFFF without
// the surrogates.
inline bool is_unicode_scalar(uint32_t v) { return v <= UNICODE_MAX && !is_unicode_surrogate(v); }

inline constexpr uint32_t UNICODE_NO_VALUE_INC = GENERIC_ALL_ONES; // input consumed without a character
inline constexpr int UNICODE_INC_BYTES = 4;

// inc_to_ucs4 of the Unicode encodings: the inc is the code point (pincs
// pass unchanged); the all-ones inc, a consumed byte-order mark, has none.
inline int unicode_inc_to_ucs4(uint32_t *ucs4, std::size_t *ucs4_len, uint32_t inc)
{
    if (inc == UNICODE_NO_VALUE_INC)
        return -1;
    *ucs4 = inc;
    *ucs4_len = UNICODE_INC_BYTES;
    return UNICODE_INC_BYTES;
}

// ucs4_to_inc of the Unicode encodings: every scalar value has a form, and
// pincs pass so that the output stage can expand them; surrogates and
// values beyond U+10FFFF have none (non-identical).
inline int ucs4_to_unicode_inc(uint32_t *inc, const uint32_t *ucs4, std::size_t ucs4_len)
{
    ICV_ASSERT(ucs4_len == sizeof(unsigned), "ucs4_len == sizeof(unsigned)");
    const uint32_t v = *ucs4;
    if (!is_pinc(v) && !is_unicode_scalar(v))
        return 0;
    *inc = v;
    return UNICODE_INC_BYTES;
}
