// The word table of the way back's block loops: for every BMP value the two
// bytes a bulk converter stores for it, in memory order as a 16-bit
// little-endian store puts them (the ASCII byte, or the Big5 code's lead
// then its trail), or 0 where the loops must look closer: NUL, a value
// without a two-byte code, the byte-order mark, a surrogate or
// noncharacter, and every value of the pairs' composition table
// (unicode_comp_hk_tab).  A 0 is never wrong, only slower: the loops then
// ask the plain loops' own test.  One load and one test per character
// instead of the code's checks and byte swap.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t BIG5HK2008_WAY_BACK_WORDS = 0x10000;

// Built on the first call (a descriptor's open), read-only after; no
// allocation.
const std::uint16_t *big5hk2008_way_back_words();
