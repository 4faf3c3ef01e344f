// Decode bulk table: the UTF-8 bytes of each code, which the pair writing
// UTF-8 reads.  Built from the rows while compiling.

#include "encodings/BIG5-HKSCS2008_rows.h"

constexpr big5hk2008_utf8_index big5hk2008_utf8_units =
    from_big5hk2008_direct_index([](const auto &index) { return make_big5hk2008_utf8_index(index); });
