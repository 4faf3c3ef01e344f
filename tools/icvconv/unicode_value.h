// The Unicode value of one character, for naming it in a message.  The tool
// has no decoders of its own for the source forms: the character's bytes go
// through a module to UTF-8 (or are taken as they are when the source is
// UTF-8), and one UTF-8 value is read from the result.
#pragma once

#include <cstddef>
#include <optional>

namespace icvconv {

// The value of the first character of b[0, n) in UTF-8; none when b does
// not begin with a whole, well-formed sequence.
std::optional<unsigned long> first_utf8_value(const unsigned char *b, std::size_t n);

// The value of the character whose bytes in the encoding `from` are
// p[0, n); none when no module converts it to UTF-8.
std::optional<unsigned long> unicode_value(const char *from, const char *p, std::size_t n);

} // namespace icvconv
