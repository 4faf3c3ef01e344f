// The pair's bulk converter, installed as the state's fast_convert.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>

void big5hk2008_ucs2be_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft);
