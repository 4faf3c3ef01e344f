// Streaming through the entry points of the module of one pair (chosen by
// the build: ICV_FUZZ_PAIR).  Input: two bytes choose the
// flag word, one the input chunk size (1..16), one the output room (1..24,
// so that hex escapes and composed characters meet too little room); the
// rest is the text.  The one-call result and the chunked one must agree, and
// the binding's bulk converter must change nothing: the same calls on a
// descriptor without it give the same bytes, consumption, status and count.
#include "stream_check.h"

using namespace icvfuzz;

namespace {

std::size_t module_conv(void *cd, const char **in, std::size_t *inleft, char **out, std::size_t *outleft)
{
    return mod().iconv(cd, in, inleft, out, outleft);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t flags = flags_from(data[0] | data[1] << 8);
    const std::size_t chunk = data[2] % 16 + 1;
    const std::size_t room = data[3] % 24 + 1;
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
    // An escape candidate carried across a call boundary that then breaks
    // is written out, and the character that broke it is converted without
    // being tried as the start of an escape: chunks may restore fewer
    // escapes than one call.  Where one call restored none, the text holds
    // none, and everything must agree.
    const bool restored = static_cast<generic_state *>(whole)->hex_restored != 0;
    check_same(a, b, /*compare_output=*/!restored);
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
