// Operations of the UTF-16 encodings (descriptors utf16be_desc and
// utf16le_desc).
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

// The surrogate pair of a value beyond U+FFFF, for every writer of UTF-16:
// the encodings' steps and the bulk converters.
namespace utf16_form {

inline constexpr uint32_t SUPPLEMENTARY_MIN = 0x10000;
inline constexpr uint32_t HIGH_SURROGATE_MIN = 0xD800;
inline constexpr uint32_t HIGH_SURROGATE_MAX = 0xDBFF;
inline constexpr uint32_t LOW_SURROGATE_MIN = 0xDC00;
inline constexpr uint32_t LOW_SURROGATE_MAX = 0xDFFF;
inline constexpr unsigned SURROGATE_PAYLOAD_BITS = 10;
inline constexpr uint32_t SURROGATE_PAYLOAD = 0x3FF;

constexpr bool is_surrogate(uint32_t v) { return v >= HIGH_SURROGATE_MIN && v <= LOW_SURROGATE_MAX; }

struct surrogates {
    uint32_t high;
    uint32_t low;
};

// v in U+10000..U+10FFFF.
constexpr surrogates split(uint32_t v)
{
    const uint32_t offset = v - SUPPLEMENTARY_MIN;
    return {HIGH_SURROGATE_MIN + (offset >> SURROGATE_PAYLOAD_BITS), LOW_SURROGATE_MIN + (offset & SURROGATE_PAYLOAD)};
}

} // namespace utf16_form

int read_utf16be_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int read_utf16le_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int output_utf16be_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);
int output_utf16le_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);

extern "C" {
ICV_EXPORT extern const encoding_desc utf16be_desc;
ICV_EXPORT extern const encoding_desc utf16le_desc;
}
