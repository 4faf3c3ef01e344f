// The way back's table of plane 2 (U+20000..U+2FFFF), which the bulk
// converters of the pairs reading UTF-8 and UTF-16 read (UCS-2 has no such
// characters).  Built from the rows while compiling.

#include "encodings/BIG5-HKSCS2008_rows.h"

constexpr big5hk2008_plane2_index big5hk2008_way_back_plane2_index =
    from_big5hk2008_way_back_rows([](const auto &rows) { return make_big5hk2008_plane2_index(rows); });
