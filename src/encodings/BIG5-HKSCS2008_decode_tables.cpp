// The direct index of the mapping, which the Big5 descriptor's step reads:
// every module with Big5 on either side links it.  Built from the rows
// while compiling.

#include "encodings/BIG5-HKSCS2008_rows.h"

constexpr big5hk2008_index big5hk2008_direct_index =
    from_big5hk2008_decode_rows([](const auto &rows) { return make_big5hk2008_index(rows); });
