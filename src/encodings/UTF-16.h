// Operations of the UTF-16 encodings (descriptors utf16be_desc and
// utf16le_desc).  The form itself (units, surrogate pairs, byte order) is
// in unicode_forms.h.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

#include "encodings/unicode_forms.h"

int read_utf16be_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int read_utf16le_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int output_utf16be_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);
int output_utf16le_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);

extern "C" {
ICV_EXPORT extern const encoding_desc utf16be_desc;
ICV_EXPORT extern const encoding_desc utf16le_desc;
}
