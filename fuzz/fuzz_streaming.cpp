// Streaming through the entry points of the module of one pair (chosen by
// the build: ICV_FUZZ_PAIR).  Input: two bytes choose the flag word, one
// the input chunk size (1..16, or from 0xF0 on 33..273 so that whole block
// windows arrive in one call), one the output room (1..24, so that hex
// escapes and composed characters meet too little room, or from 0xE0 on
// 64..312, a block window's output and more); the rest is the text.  The
// one-call result and the chunked one must agree byte for byte whatever the
// flags (escape restoration included), and the binding's bulk converter
// must change nothing: the same calls on a descriptor without it give the
// same bytes, consumption, status and count.  The target is built for each
// module of the build and for each test copy of the pairs that read Big5
// with one bulk path forced (fuzz/CMakeLists.txt), so every path the
// dispatch can choose is fuzzed.

#include "stream_check.h"

using namespace icvfuzz;

namespace {

constexpr unsigned LONG_CHUNK_CODES = 0xF0;
constexpr std::size_t LONG_CHUNK_MIN = 33;
constexpr std::size_t LONG_CHUNK_STEP = 16;
constexpr unsigned LARGE_ROOM_CODES = 0xE0;
constexpr std::size_t LARGE_ROOM_MIN = 64;
constexpr std::size_t LARGE_ROOM_STEP = 8;

std::size_t chunk_from(unsigned code)
{
    if (code >= LONG_CHUNK_CODES)
        return LONG_CHUNK_MIN + (code - LONG_CHUNK_CODES) * LONG_CHUNK_STEP;
    return code % 16 + 1;
}

std::size_t room_from(unsigned code)
{
    if (code >= LARGE_ROOM_CODES)
        return LARGE_ROOM_MIN + (code - LARGE_ROOM_CODES) * LARGE_ROOM_STEP;
    return code % 24 + 1;
}

std::size_t module_conv(void *cd, const char **in, std::size_t *inleft, char **out, std::size_t *outleft)
{
    return mod().iconv(cd, in, inleft, out, outleft);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
#if defined(ICV_FUZZ_NEEDS_SSSE3) && (defined(__x86_64__) || defined(__i386__))
    // A copy with the SSSE3 path forced runs only where the processor has it.
    static const bool runs_here =
        __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
    if (!runs_here)
        return 0;
#endif
#if defined(ICV_FUZZ_NEEDS_AVX2) && (defined(__x86_64__) || defined(__i386__))
    // So does a copy with the AVX2 path forced.
    static const bool avx2_here =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
    if (!avx2_here)
        return 0;
#endif
    const uint32_t flags = flags_from(data[0] | data[1] << 8);
    const std::size_t chunk = chunk_from(data[2]);
    const std::size_t room = room_from(data[3]);
    const unsigned char *text = data + 4;
    const std::size_t len = size - 4;
    if (len == 0)
        return 0;

    void *whole = mod().open_attr(static_cast<int>(flags), nullptr);
    void *pieces = mod().open_attr(static_cast<int>(flags), nullptr);
    check(whole != ICV_FAILED && pieces != ICV_FAILED, "open");
    const bool whole_units = (flags & (CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL)) == 0;
    const stream_result a = in_one_call(module_conv, whole, text, len);
    const stream_result b = in_chunks(module_conv, pieces, text, len, chunk, room, whole_units);
    if (whole_units)
        check(a.out.size() % fuzz_pair().unit == 0, "output of whole units");
    // Split invariance, under every flag word: escapes held across a call
    // boundary are matched as one call matches them.
    check_same(a, b);
    // The output room changes nothing: the same pieces with room for
    // everything give the same bytes, whatever the escapes.
    void *ample = mod().open_attr(static_cast<int>(flags), nullptr);
    check(ample != ICV_FAILED, "open");
    check_same(b, in_chunks(module_conv, ample, text, len, chunk, MAX_ROOM, whole_units));
    mod().close(ample);
    // The reset with output that ended the chunked run returned the state
    // to its start: converting again in one call gives the first result.
    check_same(a, in_one_call(module_conv, pieces, text, len));

    void *generic_whole = mod().open_attr(static_cast<int>(flags), nullptr);
    void *generic_pieces = mod().open_attr(static_cast<int>(flags), nullptr);
    check(generic_whole != ICV_FAILED && generic_pieces != ICV_FAILED, "open");
    static_cast<generic_state *>(generic_whole)->fast_convert = nullptr;
    static_cast<generic_state *>(generic_pieces)->fast_convert = nullptr;
    check_same(a, in_one_call(module_conv, generic_whole, text, len));
    check_same(b, in_chunks(module_conv, generic_pieces, text, len, chunk, room, whole_units));

    mod().close(generic_whole);
    mod().close(generic_pieces);
    mod().close(whole);
    mod().close(pieces);
    return 0;
}
