// big5hk2008_unicode_tab, the mapping's rows as the module exports them:
// only a module whose export list names the table links this file (nothing
// converting reads the rows; the step and the bulk converters read the
// indexes built from them).  The rows are generated
// (BIG5-HKSCS2008_decode_rows.inc, tools/gen_big5hk2008_tables.py).

#include <icv/icv_module.h>

#include "encodings/BIG5-HKSCS2008_index.h"

extern "C" {
ICV_EXPORT extern const code_pair big5hk2008_unicode_tab[BIG5HK2008_UNICODE_ROWS];
constexpr code_pair big5hk2008_unicode_tab[BIG5HK2008_UNICODE_ROWS] = {
#include "encodings/BIG5-HKSCS2008_decode_rows.inc"
};
}
