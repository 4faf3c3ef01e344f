// UTF-8, strict: one to four bytes per code point, the shortest form only.
//
// Byte ranges of a well-formed sequence (first byte, then each next byte):
//   00..7F                          U+0000..U+007F
//   C2..DF  80..BF                  U+0080..U+07FF
//   E0      A0..BF  80..BF          U+0800..U+0FFF
//   E1..EC  80..BF  80..BF          U+1000..U+CFFF
//   ED      80..9F  80..BF          U+D000..U+D7FF (no surrogates)
//   EE..EF  80..BF  80..BF          U+E000..U+FFFF
//   F0      90..BF  80..BF  80..BF  U+10000..U+3FFFF
//   F1..F3  80..BF  80..BF  80..BF  U+40000..U+FFFFF
//   F4      80..8F  80..BF  80..BF  U+100000..U+10FFFF
// 80..C1 and F5..FF begin nothing.  So overlong forms, surrogates and values
// above U+10FFFF never read as characters.
//
// Reading: the incs are the code points.  An ill-formed sequence is
// illegal input one maximal subpart at a time: the longest start of a
// well-formed sequence, or the one byte that can start none, so that a
// broken sequence never swallows the character after it ("E2 82 41" is
// one illegal sequence of two bytes, then "A").  A sequence that is still
// well-formed where the buffer ends is an incomplete character (EINVAL,
// nothing consumed).  A byte-order mark (EF BB BF, U+FEFF) is consumed
// without a character wherever it stands, as the UCS-2 reader does.
//
// Writing: every scalar value has a form; surrogates and values beyond
// U+10FFFF have none and are non-identical.  No byte-order mark is ever
// written.  Pincs pass to the output stage, which expands them.

#include "encodings/UTF-8.h"

#include <cerrno>

#include "encodings/encoding_common.h"
#include "encodings/ucs_common.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace {

constexpr unsigned char ASCII_END = 0x80;
using utf8_form::CONTINUATION_BITS;
using utf8_form::CONTINUATION_MIN;
using utf8_form::CONTINUATION_PAYLOAD;
constexpr unsigned char CONTINUATION_MAX = 0xBF;

// Payload bits of the first byte of a sequence, by length.
constexpr unsigned char LEAD_PAYLOADS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};

// The well-formed multi-byte sequences by first byte, as in the table
// above: the length, and the range of the second byte (the later bytes
// are always 80..BF).
struct sequence_form {
    unsigned char first_min, first_max;
    std::size_t length;
    unsigned char second_min, second_max;
};

constexpr sequence_form SEQUENCE_FORMS[] = {
    {0xC2, 0xDF, 2, CONTINUATION_MIN, CONTINUATION_MAX},
    {0xE0, 0xE0, 3, 0xA0, CONTINUATION_MAX},
    {0xE1, 0xEC, 3, CONTINUATION_MIN, CONTINUATION_MAX},
    {0xED, 0xED, 3, CONTINUATION_MIN, 0x9F},
    {0xEE, 0xEF, 3, CONTINUATION_MIN, CONTINUATION_MAX},
    {0xF0, 0xF0, 4, 0x90, CONTINUATION_MAX},
    {0xF1, 0xF3, 4, CONTINUATION_MIN, CONTINUATION_MAX},
    {0xF4, 0xF4, 4, CONTINUATION_MIN, 0x8F},
};

// The form a first byte begins, or null when it begins none.
const sequence_form *form_of(unsigned char lead)
{
    for (const sequence_form &f : SEQUENCE_FORMS)
        if (lead >= f.first_min && lead <= f.first_max)
            return &f;
    return nullptr;
}

bool in_range(unsigned char b, unsigned char min, unsigned char max) { return b >= min && b <= max; }

} // namespace

int read_utf8_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != nullptr && inbuf != nullptr && inbytesleft != 0 && st->_errno == 0,
               "st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0");
    const unsigned char lead = inbuf[0];
    if (lead < ASCII_END) {
        *inc = lead;
        return 1;
    }
    const sequence_form *form = form_of(lead);
    if (form == nullptr) {
        st->_errno = EILSEQ;
        return 1;
    }
    uint32_t v = lead & LEAD_PAYLOADS[form->length];
    for (std::size_t i = 1; i < form->length; ++i) {
        if (i == inbytesleft) {
            st->_errno = EINVAL;
            return 0;
        }
        const unsigned char b = inbuf[i];
        const bool fits = i == 1 ? in_range(b, form->second_min, form->second_max)
                                 : in_range(b, CONTINUATION_MIN, CONTINUATION_MAX);
        if (!fits) {
            st->_errno = EILSEQ;
            return static_cast<int>(i); // the maximal subpart before this byte
        }
        v = v << CONTINUATION_BITS | (b & CONTINUATION_PAYLOAD);
    }
    *inc = v == UNICODE_BYTE_ORDER_MARK ? UNICODE_NO_VALUE_INC : v;
    return static_cast<int>(form->length);
}

// An inc without a UTF-8 form (a pinc the output stage did not expand, a
// surrogate, a value beyond U+10FFFF) cannot come from this encoding's own
// mapping; it is written as "?" so that no ill-formed bytes reach the output.
int output_utf8_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft)
{
    const uint32_t v = is_unicode_scalar(inc) ? inc : GENERIC_UCS4_NON_ID_CHARS[0];
    const std::size_t len = utf8_form::length(v);
    if (outbytesleft < len) {
        st->_errno = E2BIG;
        return 0;
    }
    utf8_form::encode(outbuf, v, len);
    return static_cast<int>(len);
}

extern "C" {

const encoding_desc utf8_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    nullptr, // init_udata: no private data
    nullptr, // save_udata
    nullptr, // restore_udata
    read_utf8_char,
    nullptr, // read_wchar
    output_utf8_char,
    nullptr, // output_wchar
    nullptr, // output_reset: no shift state
    unicode_inc_to_ucs4,
    ucs4_to_unicode_inc,
};

} // extern "C"
