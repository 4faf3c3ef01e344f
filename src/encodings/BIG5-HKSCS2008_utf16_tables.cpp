// Decode bulk table: the surrogate pairs of the characters beyond U+FFFF,
// which the bulk converters of every pair reading Big5 read (UTF-16 writes
// them, UTF-8 and UCS-2BE take the value from them).  Built from the rows
// while compiling.

#include "encodings/BIG5-HKSCS2008_rows.h"

constexpr big5hk2008_surrogate_index big5hk2008_utf16_pairs =
    from_big5hk2008_direct_index([](const auto &index) { return make_big5hk2008_surrogate_index(index); });
