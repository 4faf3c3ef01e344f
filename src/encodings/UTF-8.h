// Operations of the UTF-8 encoding (descriptor utf8_desc).
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

// The UTF-8 form of a scalar value, for every writer of UTF-8: the
// encoding's step, the bulk converter and its pre-encoded table.
namespace utf8_form {

inline constexpr unsigned char CONTINUATION_MIN = 0x80;
inline constexpr unsigned char CONTINUATION_PAYLOAD = 0x3F;
inline constexpr unsigned CONTINUATION_BITS = 6;

// Largest code point of each sequence length.
inline constexpr uint32_t MAX_1 = 0x7F;
inline constexpr uint32_t MAX_2 = 0x7FF;
inline constexpr uint32_t MAX_3 = 0xFFFF;

// Marker bits of the first byte of a sequence, by length.
inline constexpr unsigned char LEAD_MARKERS[] = {0, 0, 0xC0, 0xE0, 0xF0};

// Bytes needed for a scalar value.
constexpr std::size_t length(uint32_t v)
{
    if (v <= MAX_1)
        return 1;
    if (v <= MAX_2)
        return 2;
    if (v <= MAX_3)
        return 3;
    return 4;
}

constexpr unsigned char continuation(uint32_t v, unsigned shift)
{
    return static_cast<unsigned char>(CONTINUATION_MIN | ((v >> shift) & CONTINUATION_PAYLOAD));
}

// Writes the `len` bytes of v (len == length(v)).
constexpr void encode(unsigned char *out, uint32_t v, std::size_t len)
{
    out[0] = static_cast<unsigned char>(LEAD_MARKERS[len] | (v >> (CONTINUATION_BITS * (len - 1))));
    for (std::size_t i = 1; i < len; ++i)
        out[i] = continuation(v, static_cast<unsigned>(CONTINUATION_BITS * (len - 1 - i)));
}

} // namespace utf8_form

int read_utf8_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft, uint32_t *inc);
int output_utf8_char(generic_state *st, uint32_t inc, unsigned char *outbuf, std::size_t outbytesleft);

extern "C" {
ICV_EXPORT extern const encoding_desc utf8_desc;
}
