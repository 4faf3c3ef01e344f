// BIG5-HKSCS:2008: Big5 with the Hong Kong Supplementary Character Set.
//
// Byte ranges:
//   0x00..0x7F            one-byte character (ASCII), inc = the byte
//   0x81..0xFE, then      two-byte code, inc = lead * 256 + trail
//     0x40..0x7E or 0xA1..0xFE
//   0x80, 0xFF            never valid
//
// The reader decides only whether bytes are well formed; whether a code is a
// known character is decided by the table lookup (codes with lead bytes
// 0x81..0x86 read fine and then have no Unicode value).
//
// Special cases:
//   - 0x8862, 0x8864, 0x88A3, 0x88A5 are characters that Unicode spells as a
//     base letter plus a combining mark.  The reader turns them into private
//     codes (pincs) that the output stage expands.
//   - A lead byte followed by a byte that is no trail byte: when that byte can
//     itself begin a character (0x00..0x7F, 0x81..0xA0) only the lead byte is
//     illegal, so a stray lead byte never swallows the next character (a line
//     feed, a '<', a quote).  0x80 and 0xFF begin nothing and are taken with
//     the lead byte as one illegal sequence of two bytes.
//   - Characters beyond U+FFFF have values in the table; the target decides
//     whether it can hold them.

#include <icv/icv_engine.h>

#include <cerrno>
#include <cstring>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008_index.h"
#include "encodings/encoding_common.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace {

// A byte that is no trail byte but starts a character of its own.
bool can_begin_character(unsigned char b) { return b < ASCII_END || is_big5hk2008_lead_byte(b); }

int big5hk2008_to_ucs4(const unsigned char *mb, std::size_t len, uint32_t *ucs4)
{
    if (len == 1 && mb[0] < ASCII_END) {
        *ucs4 = mb[0];
        return 4;
    }
    if (len != 2)
        return 0; // no other form comes from this encoding's operations
    const uint32_t value = big5hk2008_index_lookup(static_cast<uint32_t>(mb[0]) << 8 | mb[1]);
    if (value == 0)
        return 0;
    *ucs4 = value;
    return 4;
}

// Stages the bytes of the Big5 form of a UCS-4 value; 0 when there is none.
std::size_t ucs4_to_big5hk2008_bytes(unsigned char *mb, uint32_t ucs4)
{
    ICV_ASSERT(mb != nullptr, "mb");
    if (ucs4 < ASCII_END) {
        mb[0] = static_cast<unsigned char>(ucs4);
        return 1;
    }
    const int row = binsearch(ucs4, unicode_big5hk2008_tab, 1);
    if (row < 0)
        return 0;
    const uint32_t code = unicode_big5hk2008_tab[row].value;
    mb[0] = static_cast<unsigned char>(code >> 8);
    mb[1] = static_cast<unsigned char>(code);
    return 2;
}

} // namespace

int read_big5hk2008_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft,
                         uint32_t *inc)
{
    ICV_ASSERT(st != nullptr && inbuf != nullptr && inbytesleft != 0 && st->_errno == 0,
               "st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0");
    const unsigned char lead = inbuf[0];
    std::size_t ret_len = 0;
    if (lead < ASCII_END) {
        ret_len = 1;
    } else if (!is_big5hk2008_lead_byte(lead)) {
        st->_errno = EILSEQ;
        return 1;
    } else if (inbytesleft == 1) {
        st->_errno = EINVAL;
        return 0;
    } else if (!is_big5hk2008_trail_byte(inbuf[1])) {
        st->_errno = EILSEQ;
        return can_begin_character(inbuf[1]) ? 1 : 2;
    } else {
        ret_len = 2;
    }
    ICV_ASSERT(ret_len, "ret_len");
    mb_to_inc(inbuf, ret_len, inc);
    if (ret_len == 2) {
        const int row = binsearch(*inc, hkscs2008_pinc_tab, 4);
        if (row >= 0)
            *inc = hkscs2008_pinc_tab[row].value;
    }
    return static_cast<int>(ret_len);
}

int big5hk2008_inc_to_ucs4(uint32_t *ucs4, std::size_t *ucs4_len, uint32_t inc)
{
    if (is_pinc(inc)) {
        *ucs4 = inc;
        *ucs4_len = 4;
        return 4;
    }
    unsigned char mb[4];
    std::size_t len = 0;
    inc_to_mb(mb, &len, inc);
    uint32_t value = 0;
    if (big5hk2008_to_ucs4(mb, len, &value) == 0)
        return 0;
    *ucs4 = value;
    *ucs4_len = 4;
    return 4;
}

int ucs4_to_big5hk2008_inc(uint32_t *inc, const uint32_t *ucs4, std::size_t /*ucs4_len*/)
{
    if (is_pinc(*ucs4)) {
        *inc = *ucs4;
        return 4;
    }
    unsigned char mb[4];
    const std::size_t len = ucs4_to_big5hk2008_bytes(mb, *ucs4);
    if (len == 0)
        return 0;
    ICV_ASSERT(len <= 4, "len <= 4");
    mb_to_inc(mb, len, inc);
    return 4;
}

// The Big5 code of a pinc; a pinc without a row has none and is written as
// "?" so that no undefined bytes reach the output.
uint32_t big5hk2008_pinc_to_code(uint32_t pinc)
{
    const int row = binsearch(pinc, pinc_hkscs2008_tab, 4);
    return row >= 0 ? pinc_hkscs2008_tab[row].value : QUESTION_MARK;
}

int output_big5hk2008_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft)
{
    if (is_pinc(inc))
        inc = big5hk2008_pinc_to_code(inc);
    unsigned char mb[4];
    std::size_t len = 0;
    inc_to_mb(mb, &len, inc);
    if (len > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    for (std::size_t i = 0; i < len; ++i)
        outbuf[i] = mb[i];
    return static_cast<int>(len);
}

// Wide-character operations, over the dense numbering of the zh_HK.BIG5HK
// locale: one 4-byte native-order unit per character.

namespace {

constexpr std::size_t WCHAR_UNIT = sizeof(uint32_t);

uint32_t load_native_word(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store_native_word(unsigned char *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The dense value of an inc.  An inc whose bytes are not exactly one dense
// code (a lone byte 0x80..0xFF, a byte pair with a bad trail, three or four
// bytes) gets the value of "?": nothing in this module produces one, and the
// output must never carry an undefined value.  The dense conversion sets
// errno for invalid bytes; the descriptor operations report only through
// _errno, so errno is put back.
uint32_t dense_value_of_inc(uint32_t inc)
{
    unsigned char mb[4];
    std::size_t len = 0;
    inc_to_mb(mb, &len, inc);
    const int saved_errno = errno;
    uint32_t wc = 0;
    const int n = big5hk2008_to_wc(&wc, mb, len);
    errno = saved_errno;
    const bool one_nul_byte = n == 0 && len == 1;
    const bool whole_code = n > 0 && static_cast<std::size_t>(n) == len;
    return one_nul_byte || whole_code ? wc : QUESTION_MARK;
}

} // namespace

int read_big5hk2008_wchar(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft,
                          uint32_t *inc)
{
    ICV_ASSERT(st != nullptr && inbuf != nullptr && inbytesleft != 0,
               "st != NULL && inbuf != NULL && inbytesleft != 0");
    if (inbytesleft < WCHAR_UNIT) {
        st->_errno = EINVAL;
        return 0;
    }
    const uint32_t wc = load_native_word(inbuf);
    if (wc == 0) {
        *inc = 0;
        return WCHAR_UNIT;
    }
    unsigned char mb[2];
    const int len = wc_to_big5hk2008(mb, wc);
    if (len <= 0) {
        st->_errno = EILSEQ;
        return WCHAR_UNIT;
    }
    mb_to_inc(mb, static_cast<std::size_t>(len), inc);
    return WCHAR_UNIT;
}

int output_big5hk2008_wchar(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft)
{
    if (outbytesleft < WCHAR_UNIT) {
        st->_errno = E2BIG;
        return 0;
    }
    if (is_pinc(inc))
        inc = big5hk2008_pinc_to_code(inc);
    store_native_word(outbuf, dense_value_of_inc(inc));
    return WCHAR_UNIT;
}

// ---- Data ---------------------------------------------------------------------

extern "C" {

ICV_EXPORT extern const code_pair unicode_big5hk2008_tab[1];
ICV_EXPORT extern const code_pair pinc_hkscs2008_tab[4];
ICV_EXPORT extern const code_pair hkscs2008_pinc_tab[4];
ICV_EXPORT extern const encoding_desc big5hk2008_desc;
ICV_EXPORT extern const comp_entry unicode_comp_hk_tab[4];

// The decoding pairs never write Big5: their table for the way back is a
// placeholder (the way back has big5hk2008_target_desc and its own table).
const code_pair unicode_big5hk2008_tab[1] = {{0, 0}};

const code_pair pinc_hkscs2008_tab[4] = {
    {0xFFFF0000, 0x88A3},
    {0xFFFF0001, 0x88A5},
    {0xFFFF0002, 0x8862},
    {0xFFFF0003, 0x8864},
};

constexpr code_pair hkscs2008_pinc_tab[4] = {
    {0x8862, 0xFFFF0002},
    {0x8864, 0xFFFF0003},
    {0x88A3, 0xFFFF0000},
    {0x88A5, 0xFFFF0001},
};

// The four HKSCS characters that Unicode spells as a base letter plus a
// combining mark, by private code (ascending).
const comp_entry unicode_comp_hk_tab[4] = {
    {{0x00EA, 0x0304, 0, 0}, 2, 0xFFFF0000},
    {{0x00EA, 0x030C, 0, 0}, 2, 0xFFFF0001},
    {{0x00CA, 0x0304, 0, 0}, 2, 0xFFFF0002},
    {{0x00CA, 0x030C, 0, 0}, 2, 0xFFFF0003},
};

} // extern "C"

// The direct index marks exactly the codes this table turns into pincs.
static_assert([] {
    std::size_t i = 0;
    for (uint32_t code : BIG5HK2008_COMPOSED_CODES)
        if (i >= 4 || hkscs2008_pinc_tab[i++].key != code)
            return false;
    return i == 4;
}());

extern "C" {

constexpr encoding_desc big5hk2008_desc = encoding_desc_init{
    .read_char = read_big5hk2008_char,
    .read_wchar = read_big5hk2008_wchar,
    .output_char = output_big5hk2008_char,
    .output_wchar = output_big5hk2008_wchar,
    .inc_to_ucs4 = big5hk2008_inc_to_ucs4,
    .ucs4_to_inc = ucs4_to_big5hk2008_inc,
};

} // extern "C"
