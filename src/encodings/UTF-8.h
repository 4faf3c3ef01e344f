// Operations of the UTF-8 encoding (descriptor utf8_desc).  The form
// itself (sequences, well-formedness, writing) is in unicode_forms.h.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

#include "encodings/unicode_forms.h"

int read_utf8_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int output_utf8_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);

extern "C" {
ICV_EXPORT extern const encoding_desc utf8_desc;
}
