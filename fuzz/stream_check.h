// One conversion in a single call against the same conversion in chunks,
// through the shared streaming driver: small input windows, small output
// buffers, a reset with output at the end.  Bytes, consumption, final
// status and the non-identical total must agree; without the unhex bits no
// call may end inside a code unit of the target.
#pragma once

#include <cstring>
#include <vector>

#include "fuzz_module.h"
#include "stream_driver.h"

namespace icvfuzz {

using icvkit::MAX_ROOM;
using icvkit::stream_result;

using conv_fn = std::size_t (*)(void *cd, const char **in, std::size_t *inleft, char **out, std::size_t *outleft);

inline icvkit::conv_call bind(conv_fn conv, void *cd)
{
    return [conv, cd](const char **in, std::size_t *il, char **out, std::size_t *ol) { return conv(cd, in, il, out, ol); };
}

inline void check_clean(const stream_result &r)
{
    if (r.broken != nullptr)
        fail(r.broken);
}

inline stream_result in_one_call(conv_fn conv, void *cd, const unsigned char *text, std::size_t len)
{
    stream_result r = icvkit::in_one_call(bind(conv, cd), static_cast<generic_state *>(cd), text, len);
    check_clean(r);
    return r;
}

// Called before each call of a chunked run with the input of that call.
using call_observer = void (*)(void *cd, const unsigned char *in, std::size_t inleft, void *context);

inline stream_result in_chunks(conv_fn conv, void *cd, const unsigned char *text, std::size_t len,
                               std::size_t chunk, std::size_t room, bool whole_units,
                               call_observer observe = nullptr, void *context = nullptr)
{
    icvkit::stream_plan plan;
    plan.chunks = {chunk};
    plan.rooms = {room};
    plan.flush_room = room;
    plan.unit = whole_units ? fuzz_pair().unit : 1;
    plan.progress_room = icvkit::progress_room(fuzz_pair());
    if (observe != nullptr)
        plan.before_call = [observe, cd, context](const unsigned char *in, std::size_t il) { observe(cd, in, il, context); };
    stream_result r = icvkit::in_pieces(bind(conv, cd), static_cast<generic_state *>(cd), text, len, plan);
    check_clean(r);
    return r;
}

inline void print_result(const char *label, const stream_result &r)
{
    std::fprintf(stderr, "%s: status %d, consumed %zu, non-identical %zu, output", label, r.status, r.consumed,
                 r.non_identical);
    for (unsigned char c : r.out)
        std::fprintf(stderr, " %02X", c);
    std::fprintf(stderr, "\n");
}

inline void check_same(const stream_result &a, const stream_result &b)
{
    if (icvkit::same_outcome(a, b))
        return;
    print_result("one call", a);
    print_result("chunks  ", b);
    check(a.status == b.status, "status differs between one call and chunks");
    check(a.consumed == b.consumed, "consumption differs between one call and chunks");
    check(a.non_identical == b.non_identical, "non-identical total differs between one call and chunks");
    check(a.out == b.out, "output differs between one call and chunks");
}

} // namespace icvfuzz
