// Decode bulk table: the units of the block decoder, which the pairs
// writing UCS-2BE and UTF-16 read.  Built from the rows while compiling.

#include "encodings/BIG5-HKSCS2008_rows.h"

constexpr big5hk2008_block_index big5hk2008_block_units =
    from_big5hk2008_direct_index([](const auto &index) { return make_big5hk2008_block_index(index); });
