// The pair's bulk converter, installed as the state's fast_convert.
#pragma once

#include <icv/icv_module.h>

#include <cstddef>

void big5hk2008_ucs2be_fast_convert(generic_state *st, const char **inbuf, std::size_t *inbytesleft,
                                    char **outbuf, std::size_t *outbytesleft);

// The bulk converter a new descriptor gets: the block decoder's where this
// build has it, unless the environment variable below is "0" (the plain
// loops alone, as on processors without the vector extensions).
inline constexpr const char BIG5HK2008_BLOCK_DECODER_ENV[] = "ICV_BLOCK_DECODER";
generic_fast_fn big5hk2008_ucs2be_choose_fast_convert();
