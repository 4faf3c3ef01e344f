// The pair's bulk converter, installed as the state's fast_convert.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

// The flag bits under which the bulk converter gives exactly what the steps
// give: they decide only what happens to input it never converts (illegal or
// unmapped input, characters without a UCS-2 form, NUL in a whole-string
// call).  It runs only when the flag word holds no other bit, so a bit it
// does not know (escape restoration, or one added later) leaves every
// character to the steps.
inline constexpr uint32_t BIG5HK2008_UCS2BE_FAST_FLAGS =
    CV_SKIP_NUL | CV_SUBST_INVALID | CV_DROP_ILLEGAL | CV_HEX_ILLEGAL | CV_DROP_NON_IDENTICAL |
    CV_HEX_NON_IDENTICAL | CV_TRANSLIT;
static_assert((BIG5HK2008_UCS2BE_FAST_FLAGS & ~CV_ALL_FLAGS) == 0, "the bulk converter allows unknown bits");

void big5hk2008_ucs2be_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft);
