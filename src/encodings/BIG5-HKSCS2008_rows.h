// The generated rows of the mapping (BIG5-HKSCS2008_decode_rows.inc and
// BIG5-HKSCS2008_way_back_rows.inc, tools/gen_big5hk2008_tables.py) for the
// files that derive tables from them while compiling.
//
// Each group of derived tables has a file of its own, so that a module
// links only the groups its pair reads (src/CMakeLists.txt says which pair
// links which).  Such a file hands the rows to a builder here at compile
// time: the rows stay local to a consteval call, so no object but the one
// that defines a rows table holds them.
#pragma once

#include <icv/icv_engine.h>

#include "encodings/BIG5-HKSCS2008_index.h"
#include "encodings/BIG5-HKSCS2008_target.h"

// make(rows) on big5hk2008_unicode_tab's rows (sorted by code).
template <class Make> consteval auto from_big5hk2008_decode_rows(Make make)
{
    constexpr code_pair rows[BIG5HK2008_UNICODE_ROWS] = {
#include "encodings/BIG5-HKSCS2008_decode_rows.inc"
    };
    return make(rows);
}

// make(index) on the direct index of those rows, from which the decode
// bulk tables are built.
template <class Make> consteval auto from_big5hk2008_direct_index(Make make)
{
    return make(from_big5hk2008_decode_rows([](const auto &rows) { return make_big5hk2008_index(rows); }));
}

// make(rows) on unicode_big5hk2008_way_back_tab's rows (sorted by value).
template <class Make> consteval auto from_big5hk2008_way_back_rows(Make make)
{
    constexpr code_pair rows[BIG5HK2008_WAY_BACK_ROWS] = {
#include "encodings/BIG5-HKSCS2008_way_back_rows.inc"
    };
    return make(rows);
}
