// The way back's tables that every pair writing Big5 reads:
// unicode_big5hk2008_way_back_tab, UCS-4 -> Big5 code (the inverse of
// big5hk2008_unicode_tab; its rows are generated,
// BIG5-HKSCS2008_way_back_rows.inc, tools/gen_big5hk2008_tables.py, whose
// header says which values have no row and which code a value of several
// codes gets), and its direct index by BMP code point, built from the rows
// while compiling.

#include <icv/icv_module.h>

#include "encodings/BIG5-HKSCS2008_rows.h"

extern "C" {
constexpr code_pair unicode_big5hk2008_way_back_tab[BIG5HK2008_WAY_BACK_ROWS] = {
#include "encodings/BIG5-HKSCS2008_way_back_rows.inc"
};
}

constexpr big5hk2008_way_back_index big5hk2008_way_back_bmp_index =
    make_big5hk2008_way_back_index(unicode_big5hk2008_way_back_tab);
