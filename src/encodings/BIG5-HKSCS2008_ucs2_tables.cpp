// Decode bulk table: the UCS-2 bytes of each code, which the plain loops
// of the pairs writing UCS-2BE and UTF-16 read.  Built from the rows while
// compiling.

#include "encodings/BIG5-HKSCS2008_rows.h"

constexpr big5hk2008_bmp_index big5hk2008_bmp_direct_index =
    from_big5hk2008_direct_index([](const auto &index) { return make_big5hk2008_bmp_index(index); });
