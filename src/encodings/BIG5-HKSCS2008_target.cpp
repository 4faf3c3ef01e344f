// BIG5-HKSCS:2008 written as a target: the descriptor big5hk2008_target_desc.
//
// It has big5hk2008_desc's writing operations, with ucs4_to_inc looking the
// value up in the way back's table of every value instead of the one-row
// placeholder, and no reading operations: the engine reads nothing through
// a target's descriptor, so a module that only writes Big5 carries no
// decode index.
//   - values below 0x80 are the byte itself;
//   - BMP values go through the direct index, others through a bisection of
//     the sorted rows;
//   - U+FFFD and values that no code holds have no Big5 form (result 0, so
//     the engine's non-identical policy applies);
//   - a value held by several codes gives the one code recorded for it;
//   - pincs (the composed characters, from the composing reader) pass
//     unchanged, and output_char writes their codes.

#include "encodings/BIG5-HKSCS2008_target.h"

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/encoding_common.h"
#include "generic_iconv/generic_iconv.h"

namespace {

// Big5 code of a UCS-4 value at or above 0x80, or 0 when it has none.
uint32_t big5hk2008_code_of(uint32_t ucs4)
{
    if (ucs4 < BIG5HK2008_WAY_BACK_BMP_SLOTS)
        return big5hk2008_way_back_bmp_index.code[ucs4];
    const int row = binsearch(ucs4, unicode_big5hk2008_way_back_tab, BIG5HK2008_WAY_BACK_ROWS);
    return row >= 0 ? unicode_big5hk2008_way_back_tab[row].value : 0;
}

} // namespace

int ucs4_to_big5hk2008_target_inc(uint32_t *inc, const uint32_t *ucs4, std::size_t /*ucs4_len*/)
{
    const uint32_t value = *ucs4;
    if (is_pinc(value) || value < ASCII_END) {
        *inc = value;
        return 4;
    }
    const uint32_t code = big5hk2008_code_of(value);
    if (code == 0)
        return 0;
    *inc = code;
    return 4;
}

extern "C" {

constexpr encoding_desc big5hk2008_target_desc = encoding_desc_init{
    .output_char = output_big5hk2008_char,
    .output_wchar = output_big5hk2008_wchar,
    .ucs4_to_inc = ucs4_to_big5hk2008_target_inc,
};

} // extern "C"
