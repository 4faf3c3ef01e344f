// One conversion in a single call against the same conversion in chunks:
// small input windows (a character cut at a window's end is carried into
// the next one after EINVAL), small output buffers (continued after E2BIG,
// grown only when not even one character fits), and a reset with output at
// the end.  Bytes, consumption, final status and the non-identical total
// must agree; without the unhex bits no call may end inside a UCS-2 unit.
#pragma once

#include <cerrno>
#include <cstring>
#include <vector>

#include "fuzz_module.h"

namespace icvfuzz {

using conv_fn = std::size_t (*)(void *cd, const char **in, std::size_t *inleft, char **out, std::size_t *outleft);

struct stream_result {
    std::vector<unsigned char> out;
    std::size_t consumed = 0;
    int status = 0;
    std::size_t non_identical = 0;
};

constexpr std::size_t FAILED = static_cast<std::size_t>(-1);
constexpr std::size_t MAX_ROOM = 1 << 12;
// Room for the larger of the longest held run (five values of an escape
// candidate, or a composition prefix) and the largest output of one
// character (two hex escapes): with this much, every call writes or
// consumes something.
constexpr std::size_t PROGRESS_ROOM = 24;

// The count of a call: its result, or after a failure the state's count of
// what that call converted.
inline std::size_t counted(void *cd, std::size_t ret)
{
    return ret == FAILED ? static_cast<generic_state *>(cd)->num_non_identical : ret;
}

// A reset with output, repeated while it fails with E2BIG.  A failed reset
// may have written a held escape candidate before the held composition did
// not fit; only a reset that wrote nothing gets more room.
inline void flush(conv_fn conv, void *cd, std::size_t room, std::vector<unsigned char> &out)
{
    for (std::size_t calls = 0;; ++calls) {
        check(calls < 64, "the flush does not advance");
        std::vector<char> buf(room);
        char *op = buf.data();
        std::size_t ol = room;
        const std::size_t ret = conv(cd, nullptr, nullptr, &op, &ol);
        const std::size_t written = room - ol;
        check(op == buf.data() + written, "output pointer and count disagree");
        out.insert(out.end(), buf.data(), buf.data() + written);
        if (ret != FAILED)
            return;
        check(errno == E2BIG, "a flush fails only for room");
        if (written == 0) {
            room *= 2;
            check(room <= MAX_ROOM, "flush never fits");
        }
    }
}

inline stream_result in_one_call(conv_fn conv, void *cd, const unsigned char *text, std::size_t len)
{
    stream_result r;
    const std::size_t room = len * 12 + 64; // a hex escape per byte is the largest growth
    std::vector<char> buf(room);
    const char *ip = reinterpret_cast<const char *>(text);
    std::size_t il = len;
    char *op = buf.data();
    std::size_t ol = room;
    errno = 0;
    const std::size_t ret = conv(cd, &ip, &il, &op, &ol);
    r.status = ret == FAILED ? errno : 0;
    check(r.status != E2BIG, "one call with room for everything ran out of room");
    r.non_identical = counted(cd, ret);
    r.consumed = len - il;
    r.out.assign(buf.data(), op);
    flush(conv, cd, 64, r.out);
    return r;
}

// Called before each call of a chunked run with the input of that call.
using call_observer = void (*)(void *cd, const unsigned char *in, std::size_t inleft, void *context);

inline stream_result in_chunks(conv_fn conv, void *cd, const unsigned char *text, std::size_t len,
                               std::size_t chunk, std::size_t room, bool whole_units,
                               call_observer observe = nullptr, void *context = nullptr)
{
    stream_result r;
    std::size_t pos = 0;
    std::size_t window_end = chunk < len ? chunk : len;
    std::size_t calls = 0;
    for (;;) {
        check(++calls < 64 * len + 1000, "the chunked conversion does not advance");
        const std::size_t avail = window_end - pos;
        if (avail == 0) {
            if (window_end == len)
                break;
            window_end = window_end + chunk < len ? window_end + chunk : len;
            continue;
        }
        if (observe != nullptr)
            observe(cd, text + pos, avail, context);
        std::vector<char> buf(room);
        const char *ip = reinterpret_cast<const char *>(text + pos);
        std::size_t il = avail;
        char *op = buf.data();
        std::size_t ol = room;
        errno = 0;
        const std::size_t ret = conv(cd, &ip, &il, &op, &ol);
        const int err = ret == FAILED ? errno : 0;
        const std::size_t written = room - ol;
        const std::size_t consumed = avail - il;
        check(ip == reinterpret_cast<const char *>(text + pos + consumed), "input pointer and count disagree");
        check(op == buf.data() + written, "output pointer and count disagree");
        if (whole_units)
            check(written % 2 == 0, "a call ended inside a UCS-2 unit");
        r.out.insert(r.out.end(), buf.data(), buf.data() + written);
        r.non_identical += counted(cd, ret);
        pos += consumed;
        if (err == 0) {
            check(il == 0, "a successful call left input it could have converted");
            continue;
        }
        if (err == E2BIG) {
            if (written == 0 && consumed == 0) {
                check(room < PROGRESS_ROOM, "E2BIG without progress with room for what is held and what comes next");
                room *= 2;
                check(room <= MAX_ROOM, "no character fits in any room");
            }
            continue;
        }
        if (err == EINVAL && window_end < len) {
            window_end = window_end + chunk < len ? window_end + chunk : len;
            continue;
        }
        check(err == EINVAL || err == EILSEQ, "unexpected errno");
        r.status = err;
        break;
    }
    r.consumed = pos;
    flush(conv, cd, room, r.out);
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

inline void check_same(const stream_result &a, const stream_result &b, bool compare_output = true)
{
    const bool same = a.status == b.status && a.consumed == b.consumed && a.non_identical == b.non_identical &&
                      (!compare_output || a.out == b.out);
    if (same)
        return;
    print_result("one call", a);
    print_result("chunks  ", b);
    check(a.status == b.status, "status differs between one call and chunks");
    check(a.consumed == b.consumed, "consumption differs between one call and chunks");
    check(a.non_identical == b.non_identical, "non-identical total differs between one call and chunks");
    check(!compare_output || a.out == b.out, "output differs between one call and chunks");
}

} // namespace icvfuzz
