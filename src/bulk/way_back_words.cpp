/*
 * Builds a table of output words once from the way back's BMP index, with the composition values
 * zeroed last so that their codes cannot survive.
 */
#include "bulk/way_back_words.h"

#include <icv/icv_engine.h>

#include "encodings/BIG5-HKSCS2008_target.h"
#include "encodings/ucs_common.h"
#include "encodings/unicode_forms.h"

namespace {

constexpr std::uint32_t PAIR_MIN = 0x8100; // a two-byte code: its lead at 0x81 or above

struct word_table {
    std::uint16_t word[BIG5HK2008_WAY_BACK_WORDS];

    word_table() : word{}
    {
        for (std::uint32_t v = 1; v < ASCII_END; ++v)
            word[v] = static_cast<std::uint16_t>(v);
        for (std::uint32_t v = ASCII_END; v <= ucs2_form::MAX; ++v) {
            // Code 0x88A3 becomes the word 0xA388, which a little-endian store writes as 88 A3.
            const std::uint32_t code = big5hk2008_way_back_bmp_index.code[v];
            if (code >= PAIR_MIN && v != UNICODE_BYTE_ORDER_MARK && ucs2_form::has_form(v))
                word[v] = static_cast<std::uint16_t>(code >> 8 | (code & 0xFF) << 8);
        }
        // U+00EA, for one, can begin a composed character, so its entry returns to 0 even where it
        // has a code.
        for (const comp_entry &row : unicode_comp_hk_tab)
            for (std::uint32_t k = 0; k < row.seq_len && k < GENERIC_COMP_BUF_SIZE; ++k)
                if (row.seq[k] < BIG5HK2008_WAY_BACK_WORDS)
                    word[row.seq[k]] = 0;
    }
};

} // namespace

const std::uint16_t *big5hk2008_way_back_words()
{
    static const word_table table;
    return table.word;
}
