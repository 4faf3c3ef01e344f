// Shared pieces of the Unicode encodings: the byte-order state record of
// UCS-2 (only the low twelve bits of its first word are used), and the inc
// mappings of UTF-8 and UTF-16, whose incs are the code points themselves.
// The code point rules are in unicode_forms.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encodings/encoding_common.h"
#include "encodings/unicode_forms.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

struct unicode_udata {
    uint32_t bits;     // endian_decided (0-3), little_endian (4-7), bom_handled (8-11)
    uint32_t reserved; // neither read nor written
};

inline constexpr uint32_t UCS2_FIELDS_MASK = 0xFFF;
inline constexpr uint32_t UCS2_ENDIAN_DECIDED = 0x001;
inline constexpr uint32_t UCS2_LITTLE_ENDIAN = 0x010;
inline constexpr uint32_t UCS2_BOM_HANDLED = 0x100;

// The record's operations.  Big-endian is the only byte order UCS-2 settles
// on: assign_endianness decides it (mark handled, so none is ever written);
// detect_endianness, the place where the input's first bytes could choose
// the order, looks at nothing; set_endianness is the two, for the reader.
int init_unicode_udata(void **udata);
void assign_endianness(unicode_udata *ud);
void detect_endianness(unicode_udata *ud, const unsigned char *inbuf);
void set_endianness(unicode_udata *ud, const unsigned char *inbuf);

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

// The descriptor of a Unicode encoding form without private data (UTF-8,
// UTF-16): its reader and writer, the incs being the code points.
constexpr encoding_desc unicode_desc(decltype(encoding_desc::read_char) read,
                                     decltype(encoding_desc::output_char) output)
{
    return encoding_desc_init{
        .read_char = read,
        .output_char = output,
        .inc_to_ucs4 = unicode_inc_to_ucs4,
        .ucs4_to_inc = ucs4_to_unicode_inc,
    };
}
