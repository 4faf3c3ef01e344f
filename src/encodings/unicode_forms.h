// The facts of Unicode and of its encoding forms, in one place for every
// piece that reads or writes them: the encodings' steps (UTF-8, UTF-16,
// UCS-2), the bulk converters, the tables built for them, the engine's hex
// digits and the tool.  Plain constexpr code: no state, no engine types.
//
//   ASCII_END, QUESTION_MARK    ASCII and "?", as every encoding here has them
//   unicode_*                   code points: the scalar values, the byte-order mark
//   utf16_form                  16-bit units: surrogates, pairs, byte order
//   ucs2_form                   UCS-2's writable range
//   utf8_form                   sequences: lengths, well-formedness, writing
#pragma once

#include <cstddef>
#include <cstdint>

// Values below this are ASCII: one byte in every encoding here, the same
// value as byte, as inc and as UCS-4 value.
inline constexpr uint32_t ASCII_END = 0x80;

// "?": what replaces a character without a form (the value of
// GENERIC_UCS4_NON_ID_CHARS) and what a writer puts out for an inc it
// has no form for.
inline constexpr uint32_t QUESTION_MARK = 0x3F;

// ---- Code points ---------------------------------------------------------------

inline constexpr uint32_t UNICODE_MAX = 0x10FFFF;
inline constexpr uint32_t UNICODE_BMP_END = 0x10000;
inline constexpr uint32_t UNICODE_BYTE_ORDER_MARK = 0xFEFF;

// ---- 16-bit units: UTF-16 and UCS-2 ------------------------------------------

namespace utf16_form {

inline constexpr std::size_t UNIT_BYTES = 2;
inline constexpr std::size_t PAIR_BYTES = 2 * UNIT_BYTES;

inline constexpr uint32_t SUPPLEMENTARY_MIN = UNICODE_BMP_END;
inline constexpr uint32_t HIGH_SURROGATE_MIN = 0xD800;
inline constexpr uint32_t HIGH_SURROGATE_MAX = 0xDBFF;
inline constexpr uint32_t LOW_SURROGATE_MIN = 0xDC00;
inline constexpr uint32_t LOW_SURROGATE_MAX = 0xDFFF;
inline constexpr unsigned SURROGATE_PAYLOAD_BITS = 10;
inline constexpr uint32_t SURROGATE_PAYLOAD = 0x3FF;

// The surrogate range U+D800..U+DFFF: code points no encoding form carries.
constexpr bool is_surrogate(uint32_t v) { return v >= HIGH_SURROGATE_MIN && v <= LOW_SURROGATE_MAX; }
constexpr bool is_high_surrogate(uint32_t u) { return u >= HIGH_SURROGATE_MIN && u <= HIGH_SURROGATE_MAX; }
constexpr bool is_low_surrogate(uint32_t u) { return u >= LOW_SURROGATE_MIN && u <= LOW_SURROGATE_MAX; }

struct surrogates {
    uint32_t high;
    uint32_t low;
};

// The pair of v in U+10000..U+10FFFF.
constexpr surrogates split(uint32_t v)
{
    const uint32_t offset = v - SUPPLEMENTARY_MIN;
    return {HIGH_SURROGATE_MIN + (offset >> SURROGATE_PAYLOAD_BITS), LOW_SURROGATE_MIN + (offset & SURROGATE_PAYLOAD)};
}

// The value of a high and a low surrogate.
constexpr uint32_t combine(uint32_t high, uint32_t low)
{
    return SUPPLEMENTARY_MIN + ((high - HIGH_SURROGATE_MIN) << SURROGATE_PAYLOAD_BITS) + (low - LOW_SURROGATE_MIN);
}

// Which byte of a unit comes first.
enum class byte_order { big, little };

template <byte_order order> constexpr uint32_t load_unit(const unsigned char *p)
{
    if constexpr (order == byte_order::big)
        return static_cast<uint32_t>(p[0]) << 8 | p[1];
    else
        return static_cast<uint32_t>(p[1]) << 8 | p[0];
}

template <byte_order order> constexpr void store_unit(unsigned char *p, uint32_t unit)
{
    const auto high = static_cast<unsigned char>(unit >> 8);
    const auto low = static_cast<unsigned char>(unit);
    p[order == byte_order::big ? 0 : 1] = high;
    p[order == byte_order::big ? 1 : 0] = low;
}

} // namespace utf16_form

namespace ucs2_form {

// U+FFFE and U+FFFF: no character, illegal in UCS-2 input.
inline constexpr uint32_t NONCHARACTER_MIN = 0xFFFE;
// The largest value UCS-2 writes.
inline constexpr uint32_t MAX = NONCHARACTER_MIN - 1;

// U+0000..U+FFFD without the surrogates.
constexpr bool has_form(uint32_t v) { return v < NONCHARACTER_MIN && !utf16_form::is_surrogate(v); }

} // namespace ucs2_form

// A value that a Unicode encoding form can carry: U+0000..U+10FFFF without
// the surrogates.
constexpr bool is_unicode_scalar(uint32_t v) { return v <= UNICODE_MAX && !utf16_form::is_surrogate(v); }

// ---- UTF-8 -----------------------------------------------------------------------
//
// Byte ranges of a well-formed sequence (first byte, then each next byte):
//   00..7F                          U+0000..U+007F
//   C2..DF  80..BF                  U+0080..U+07FF
//   E0      A0..BF  80..BF          U+0800..U+0FFF
//   E1..EC  80..BF  80..BF          U+1000..U+CFFF
//   ED      80..9F  80..BF          U+D000..U+D7FF (no surrogates)
//   EE..EF  80..BF  80..BF          U+E000..U+FFFF
//   F0      90..BF  80..BF  80..BF  U+10000..U+3FFFF
//   F1..F3  80..BF  80..BF  80..BF  U+40000..U+FFFFF
//   F4      80..8F  80..BF  80..BF  U+100000..U+10FFFF
// 80..C1 and F5..FF begin nothing.  So overlong forms, surrogates and values
// above U+10FFFF never read as characters.

namespace utf8_form {

inline constexpr unsigned char CONTINUATION_MIN = 0x80;
inline constexpr unsigned char CONTINUATION_MAX = 0xBF;
inline constexpr unsigned char CONTINUATION_PAYLOAD = 0x3F;
inline constexpr unsigned CONTINUATION_BITS = 6;
inline constexpr std::size_t MAX_LENGTH = 4;

constexpr bool is_continuation(unsigned char b) { return b >= CONTINUATION_MIN && b <= CONTINUATION_MAX; }

// The multi-byte sequences that begin with first_min..first_max: their
// length and the range of their second byte (the later bytes are always
// continuation bytes), one row of the table above each.
struct sequence_form {
    unsigned char first_min, first_max;
    std::size_t length;
    unsigned char second_min, second_max;
};

inline constexpr sequence_form FORM_C2_DF = {0xC2, 0xDF, 2, CONTINUATION_MIN, CONTINUATION_MAX};
inline constexpr sequence_form FORM_E0 = {0xE0, 0xE0, 3, 0xA0, CONTINUATION_MAX}; // no overlong forms
inline constexpr sequence_form FORM_E1_EC = {0xE1, 0xEC, 3, CONTINUATION_MIN, CONTINUATION_MAX};
inline constexpr sequence_form FORM_ED = {0xED, 0xED, 3, CONTINUATION_MIN, 0x9F}; // no surrogates
inline constexpr sequence_form FORM_EE_EF = {0xEE, 0xEF, 3, CONTINUATION_MIN, CONTINUATION_MAX};
inline constexpr sequence_form FORM_F0 = {0xF0, 0xF0, 4, 0x90, CONTINUATION_MAX}; // no overlong forms
inline constexpr sequence_form FORM_F1_F3 = {0xF1, 0xF3, 4, CONTINUATION_MIN, CONTINUATION_MAX};
inline constexpr sequence_form FORM_F4 = {0xF4, 0xF4, 4, CONTINUATION_MIN, 0x8F}; // nothing above U+10FFFF

inline constexpr sequence_form SEQUENCE_FORMS[] = {FORM_C2_DF, FORM_E0,    FORM_E1_EC, FORM_ED,
                                                   FORM_EE_EF, FORM_F0, FORM_F1_F3, FORM_F4};

// Payload bits of the first byte of a sequence, and its marker bits, by
// length.
inline constexpr unsigned char LEAD_PAYLOADS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
inline constexpr unsigned char LEAD_MARKERS[] = {0, 0, 0xC0, 0xE0, 0xF0};

// The form a first byte at or above 0x80 begins, or null when it begins none.
constexpr const sequence_form *form_of(unsigned char lead)
{
    for (const sequence_form &f : SEQUENCE_FORMS)
        if (lead >= f.first_min && lead <= f.first_max)
            return &f;
    return nullptr;
}

// Whether b may stand at `position` (1 and up) of a sequence of `form`.
constexpr bool fits(const sequence_form &form, std::size_t position, unsigned char b)
{
    return position == 1 ? b >= form.second_min && b <= form.second_max : is_continuation(b);
}

// Largest code point of each sequence length.
inline constexpr uint32_t MAX_1 = 0x7F;
inline constexpr uint32_t MAX_2 = 0x7FF;
inline constexpr uint32_t MAX_3 = 0xFFFF;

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

// What reading one sequence at the start of [b, b + n) found.
struct read_result {
    enum kind_t { character, illegal, incomplete } kind;
    std::size_t length; // character: its bytes; illegal: the maximal subpart (1 or more); incomplete: 0
    uint32_t value;     // character only
};

// Reads one sequence, n >= 1.  An ill-formed sequence is illegal one
// maximal subpart at a time: the longest start of a well-formed sequence,
// or the one byte that can start none.  A sequence that is still
// well-formed where the bytes end is incomplete.
constexpr read_result read(const unsigned char *b, std::size_t n)
{
    const unsigned char lead = b[0];
    if (lead < ASCII_END)
        return {read_result::character, 1, lead};
    const sequence_form *form = form_of(lead);
    if (form == nullptr)
        return {read_result::illegal, 1, 0};
    uint32_t v = lead & LEAD_PAYLOADS[form->length];
    for (std::size_t i = 1; i < form->length; ++i) {
        if (i == n)
            return {read_result::incomplete, 0, 0};
        if (!fits(*form, i, b[i]))
            return {read_result::illegal, i, 0};
        v = v << CONTINUATION_BITS | (b[i] & CONTINUATION_PAYLOAD);
    }
    return {read_result::character, form->length, v};
}

} // namespace utf8_form
