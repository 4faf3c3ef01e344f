// The one streaming driver: a conversion in one call, and the same
// conversion fed in pieces the way a streaming host feeds it.  Input comes
// in windows (a character cut at a window's end is carried into the next
// one after EINVAL), output in small buffers (continued after E2BIG, grown
// only while not even one character fits), illegal input ends the run or
// is stepped over, and a reset with output ends every run.  What a run breaks of the calling contract is reported in
// `broken`, so that tests and fuzzers each fail in their own way.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "icv_pairs.h"

namespace icvkit {

inline constexpr std::size_t MAX_ROOM = std::size_t{1} << 12;
// Room for the larger of the longest held run (five values of an escape
// candidate, or a composition prefix) and the largest output of one
// character (two hex escapes), in a target of units of at most two bytes:
// with this much, every call writes or consumes something.  A pair whose
// target unit is wider scales it (progress_room).
inline constexpr std::size_t PROGRESS_ROOM = 24;

// PROGRESS_ROOM for a pair, or more where one step of it can write more: a
// hex escape of six characters for each byte of the longest illegal
// sequence its source's reader reports (three bytes of a cut four-byte
// UTF-8 form, two elsewhere), each character one target unit.
inline std::size_t progress_room(const pair_desc &p)
{
    constexpr std::size_t ESCAPE_CHARACTERS = 6;
    const std::size_t longest_illegal = std::string(p.from) == "UTF-8" ? 3 : 2;
    return std::max(PROGRESS_ROOM * std::max(1u, p.unit / 2), longest_illegal * ESCAPE_CHARACTERS * p.unit);
}

// The largest growth of one call: a hex escape of six UCS-2 units per byte,
// with room to spare for a transliteration.
inline constexpr std::size_t WHOLE_ROOM_PER_BYTE = 24;
inline constexpr std::size_t WHOLE_ROOM_EXTRA = 64;
inline constexpr std::size_t MAX_FLUSHES = 64;

struct stream_result {
    std::vector<unsigned char> out;
    std::size_t consumed = 0;
    int status = 0;               // 0, or the errno that ended the run
    std::size_t non_identical = 0; // the sum of the calls' counts
    const char *broken = nullptr; // the first broken rule of the calling contract
    std::size_t calls = 0;        // conversion calls made (the closing reset not counted)
    std::size_t flush_calls = 0;  // calls of the closing reset
    std::size_t stall_at = 0;     // input position of the first E2BIG without progress (see `stalled`)
    bool stalled = false;
};

// An iconv-shaped call on one descriptor (a null input pointer resets).
using conv_call = std::function<std::size_t(const char **in, std::size_t *inleft, char **out, std::size_t *outleft)>;

inline conv_call module_call(const module &m, void *cd)
{
    return [&m, cd](const char **in, std::size_t *il, char **out, std::size_t *ol) {
        return m.iconv(cd, in, il, out, ol);
    };
}

inline conv_call engine_call(const module &m, generic_state *st)
{
    return [&m, st](const char **in, std::size_t *il, char **out, std::size_t *ol) {
        return m.generic_iconv(st, in, il, out, ol);
    };
}

struct stream_plan {
    std::vector<std::size_t> chunks{1}; // input window growth, cycled
    std::vector<std::size_t> rooms{1};  // output room per call, cycled
    unsigned unit = 1;                  // no call may end inside a unit of this many bytes
    std::size_t progress_room = PROGRESS_ROOM; // E2BIG without progress only with less room (0: not checked)
    std::size_t flush_room = 1;         // the first room of the closing reset
    bool skip_illegal = false;          // EILSEQ: step over one byte and go on (else the run ends)
    std::size_t max_calls = 0;          // more conversion calls break the contract (0: no bound)
    // Called before each conversion call with the input it gets.
    std::function<void(const unsigned char *in, std::size_t inleft)> before_call;
};

// The count of a call: its result, or after a failure the state's count of
// what that call converted.
inline std::size_t counted(const generic_state *st, std::size_t ret)
{
    return ret == FAIL ? st->num_non_identical : ret;
}

// A reset with output, repeated while it fails with E2BIG.  A failed reset
// may have written a held escape candidate before a held composition did
// not fit; only a reset that wrote nothing gets more room.
inline void flush(const conv_call &conv, std::size_t room, stream_result &r)
{
    for (std::size_t calls = 0; calls < MAX_FLUSHES; ++calls) {
        ++r.flush_calls;
        std::vector<char> buf(room);
        char *op = buf.data();
        std::size_t ol = room;
        errno = 0;
        const std::size_t ret = conv(nullptr, nullptr, &op, &ol);
        const int err = errno;
        const std::size_t written = room - ol;
        if (op != buf.data() + written && !r.broken)
            r.broken = "output pointer and count disagree";
        r.out.insert(r.out.end(), buf.data(), buf.data() + written);
        if (ret != FAIL)
            return;
        if (err != E2BIG) {
            if (!r.broken)
                r.broken = "a reset fails only for room";
            return;
        }
        if (written == 0)
            room *= 2;
        if (room > MAX_ROOM)
            break;
    }
    if (!r.broken)
        r.broken = "the reset never fits";
}

// The whole text in one call with room for everything, then a reset.
inline stream_result in_one_call(const conv_call &conv, const generic_state *st, const unsigned char *text,
                                 std::size_t len, std::size_t flush_room = WHOLE_ROOM_EXTRA)
{
    stream_result r;
    const std::size_t room = len * WHOLE_ROOM_PER_BYTE + WHOLE_ROOM_EXTRA;
    std::vector<char> buf(room);
    const char *ip = reinterpret_cast<const char *>(text);
    std::size_t il = len;
    char *op = buf.data();
    std::size_t ol = room;
    errno = 0;
    const std::size_t ret = conv(&ip, &il, &op, &ol);
    r.status = ret == FAIL ? errno : 0;
    if (r.status == E2BIG)
        r.broken = "one call with room for everything ran out of room";
    r.non_identical = counted(st, ret);
    r.consumed = len - il;
    r.out.assign(buf.data(), op);
    flush(conv, flush_room, r);
    return r;
}

// The text in pieces as the plan says, then a reset.
inline stream_result in_pieces(const conv_call &conv, const generic_state *st, const unsigned char *text,
                               std::size_t len, const stream_plan &plan)
{
    stream_result r;
    auto fail = [&r](const char *why) {
        if (!r.broken)
            r.broken = why;
    };
    std::size_t next_chunk = 0, next_room = 0;
    auto grown = [&](std::size_t end) {
        const std::size_t step = plan.chunks[next_chunk++ % plan.chunks.size()];
        return end + step < len ? end + step : len;
    };
    std::size_t pos = 0;
    std::size_t window_end = grown(0);
    unsigned grow = 0;
    std::size_t room = 0;
    for (std::size_t calls = 0;; ++calls) {
        if (calls > 64 * len + 1000) {
            fail("the conversion in pieces does not advance");
            break;
        }
        const std::size_t avail = window_end - pos;
        if (avail == 0) {
            if (window_end == len)
                break;
            window_end = grown(window_end);
            continue;
        }
        if (plan.before_call)
            plan.before_call(text + pos, avail);
        room = plan.rooms[next_room++ % plan.rooms.size()] << grow;
        if (room > MAX_ROOM) {
            fail("no character fits in any room");
            break;
        }
        if (plan.max_calls != 0 && r.calls == plan.max_calls) {
            fail("more calls than the input and output need");
            break;
        }
        ++r.calls;
        std::vector<char> buf(room);
        const char *ip = reinterpret_cast<const char *>(text + pos);
        std::size_t il = avail;
        char *op = buf.data();
        std::size_t ol = room;
        errno = 0;
        const std::size_t ret = conv(&ip, &il, &op, &ol);
        const int err = ret == FAIL ? errno : 0;
        const std::size_t written = room - ol;
        const std::size_t consumed = avail - il;
        if (ip != reinterpret_cast<const char *>(text + pos + consumed))
            fail("input pointer and count disagree");
        if (op != buf.data() + written)
            fail("output pointer and count disagree");
        if (written % plan.unit != 0)
            fail("a call ended inside a code unit");
        r.out.insert(r.out.end(), buf.data(), buf.data() + written);
        r.non_identical += counted(st, ret);
        pos += consumed;
        const bool progress = written > 0 || consumed > 0;
        if (err == 0) {
            if (il != 0)
                fail("a successful call left input it could have converted");
            continue;
        }
        if (err == E2BIG) {
            if (!progress && plan.progress_room != 0 && room >= plan.progress_room) {
                fail("E2BIG without progress with room for what is held and what comes next");
                if (!r.stalled)
                    r.stall_at = pos;
                r.stalled = true;
            }
            grow = progress ? 0 : grow + 1;
            continue;
        }
        if (err == EINVAL && window_end < len) {
            window_end = grown(window_end);
            continue;
        }
        if (err == EILSEQ && plan.skip_illegal) {
            ++pos;
            continue;
        }
        if (err != EINVAL && err != EILSEQ)
            fail("unexpected errno");
        r.status = err;
        break;
    }
    r.consumed = pos;
    flush(conv, plan.flush_room, r);
    return r;
}

// The two runs on a descriptor of a loaded module, for the tests that
// compare them: the whole input in one call, and the input in pieces.
inline stream_result in_one_call(const module &m, void *cd, const std::vector<unsigned char> &in)
{
    return in_one_call(module_call(m, cd), static_cast<const generic_state *>(cd), in.data(), in.size());
}

inline stream_result in_pieces(const module &m, void *cd, const std::vector<unsigned char> &in,
                               const stream_plan &plan)
{
    return in_pieces(module_call(m, cd), static_cast<const generic_state *>(cd), in.data(), in.size(), plan);
}

// A plan of input windows and output rooms (both cycled), with the checks
// that hold for every pair: no call ends inside the pair's code unit, and
// no E2BIG without progress given the pair's progress room.
inline stream_plan plan_for(const pair_desc &p, std::vector<std::size_t> chunks, std::vector<std::size_t> rooms)
{
    stream_plan plan;
    plan.chunks = std::move(chunks);
    plan.rooms = std::move(rooms);
    plan.unit = p.unit;
    plan.progress_room = progress_room(p);
    return plan;
}

inline bool same_outcome(const stream_result &a, const stream_result &b, bool compare_output = true)
{
    return a.status == b.status && a.consumed == b.consumed && a.non_identical == b.non_identical &&
           (!compare_output || a.out == b.out);
}

} // namespace icvkit
