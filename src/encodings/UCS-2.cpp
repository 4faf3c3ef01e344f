// UCS-2 big-endian: one 16-bit code unit per character, high byte first.
//
// Writable: U+0000..U+FFFD except the surrogates U+D800..U+DFFF.  Values
// beyond U+FFFD have no form here and are non-identical; the engine decides
// their replacement.  Pincs pass through so that the output stage can expand
// them into their two code units.  No byte-order mark is ever written.
//
// Read side (for a module whose source is UCS-2BE): FE FF is consumed
// without a character wherever it stands; FF FE, FF FF and surrogates are
// illegal two-byte sequences; one lone byte is an incomplete character.

#include <cerrno>
#include <cstdlib>

#include "encodings/UCS-2.h"
#include "encodings/encoding_common.h"
#include "encodings/ucs_common.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

namespace {

using utf16_form::byte_order;
using utf16_form::load_unit;
using utf16_form::store_unit;
constexpr std::size_t UCS2_UNIT = utf16_form::UNIT_BYTES;

unicode_udata *udata_of(void *p) { return static_cast<unicode_udata *>(p); }

} // namespace

int init_unicode_udata(void **udata)
{
    if (*udata == nullptr) {
        void *p = std::calloc(1, sizeof(unicode_udata));
        if (p == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        *udata = p;
    }
    udata_of(*udata)->bits &= ~UCS2_FIELDS_MASK;
    return 1;
}

void assign_endianness(unicode_udata *ud)
{
    ud->bits &= ~UCS2_FIELDS_MASK;
    ud->bits |= UCS2_ENDIAN_DECIDED | UCS2_BOM_HANDLED;
}

// Nothing in the input chooses the byte order: UCS-2BE input is big-endian
// whatever it begins with (FE FF is consumed as a mark, FF FE is illegal).
void detect_endianness(unicode_udata * /*ud*/, const unsigned char * /*inbuf*/) {}

void set_endianness(unicode_udata *ud, const unsigned char *inbuf)
{
    assign_endianness(ud);
    detect_endianness(ud, inbuf);
}

int output_ucs2_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft)
{
    unicode_udata *ud = udata_of(st->to_enc_udata);
    if (ud != nullptr && (ud->bits & UCS2_ENDIAN_DECIDED) == 0)
        assign_endianness(ud);
    if (outbytesleft < UCS2_UNIT) {
        st->_errno = E2BIG;
        return 0;
    }
    store_unit<byte_order::big>(outbuf, inc);
    return UCS2_UNIT;
}

int ucs4_to_ucs2_inc(uint32_t *inc, const uint32_t *ucs4, std::size_t ucs4_len)
{
    ICV_ASSERT(ucs4_len == sizeof(unsigned), "ucs4_len == sizeof(unsigned)");
    const uint32_t v = *ucs4;
    if (is_pinc(v)) {
        *inc = v;
        return 4;
    }
    if (!ucs2_form::has_form(v))
        return 0;
    *inc = v;
    return 4;
}

int read_ucs2_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != nullptr && inbuf != nullptr && inbytesleft != 0,
               "st != NULL && inbuf != NULL && inbytesleft != 0");
    if (inbytesleft < UCS2_UNIT) {
        st->_errno = EINVAL;
        return 0;
    }
    unicode_udata *ud = udata_of(st->from_enc_udata);
    if (ud != nullptr && (ud->bits & UCS2_ENDIAN_DECIDED) == 0)
        set_endianness(ud, inbuf);
    const uint32_t v = load_unit<byte_order::big>(inbuf);
    if (v == UNICODE_BYTE_ORDER_MARK) {
        *inc = UNICODE_NO_VALUE_INC;
        return UCS2_UNIT;
    }
    if (!ucs2_form::has_form(v)) {
        st->_errno = EILSEQ;
        return UCS2_UNIT;
    }
    if (st->_errno == 0)
        *inc = v;
    return UCS2_UNIT;
}

int ucs2_inc_to_ucs4(uint32_t *ucs4, std::size_t *ucs4_len, uint32_t inc)
{
    return unicode_inc_to_ucs4(ucs4, ucs4_len, inc);
}

extern "C" {

ICV_EXPORT extern const encoding_desc ucs2be_desc;

constexpr encoding_desc ucs2be_desc = encoding_desc_init{
    .init_udata = init_unicode_udata,
    .read_char = read_ucs2_char,
    .output_char = output_ucs2_char,
    .inc_to_ucs4 = ucs2_inc_to_ucs4,
    .ucs4_to_inc = ucs4_to_ucs2_inc,
};

} // extern "C"
