// The way back's UTF-8 strides with AVX2: thirty-two bytes classified at a
// time, as the SSE2 strides of way_back_bulk.cpp do sixteen.  Compiled alone
// with -mavx2 (way_back_avx2.cpp) and called only where the processor has
// AVX2 (big5hk2008_way_back_avx2_available()); nothing of it is inline, so
// no AVX2 code reaches the other files.
#pragma once

#include <cstddef>
#include <cstdint>

// The closer look at a value whose word is 0 (way_back_bulk.cpp's): its word,
// NUL's as 0x10000, or 0 where the step has work to do.
using big5hk2008_way_back_after_all = uint32_t (*)(uint32_t v, bool nul_stops, const void *context);

struct big5hk2008_way_back_utf8_run {
    const unsigned char *in;
    const unsigned char *in_end;
    unsigned char *out;
    unsigned char *out_end;
};

// Strides while the input holds 34 bytes and the room 64 (a block with as
// many ASCII characters as others copies its ASCII runs whole where the
// input holds 64): returns false where a character whose word is 0
// stopped them (the run's `in` at its start), true where the input, the
// room or a block whose classes break ended them (`in` at a character's
// start).
bool big5hk2008_way_back_utf8_avx2(big5hk2008_way_back_utf8_run &r, bool nul_stops, const uint16_t *words,
                                   big5hk2008_way_back_after_all after_all, const void *context);

// Bytes and room the AVX2 strides need to start.
inline constexpr std::size_t BIG5HK2008_WAY_BACK_AVX2_READ = 34;
inline constexpr std::size_t BIG5HK2008_WAY_BACK_AVX2_ROOM = 64;

bool big5hk2008_way_back_avx2_available();
