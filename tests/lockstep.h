// Two descriptors of one module driven through the same calls, one with its
// bulk converter and one without: what each call and the state after it
// show must be the same.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>

#include "module.h"

namespace icvtest {

inline generic_state *state(void *cd) { return static_cast<generic_state *>(cd); }

// One descriptor of the pair and everything it wrote so far.
struct lockstep_side {
    const module *m;
    void *cd;
    bytes out;
};

inline constexpr unsigned char LOCKSTEP_SENTINEL = 0xA5;

struct call_outcome {
    std::size_t ret;
    int err;
    std::size_t consumed;
    std::size_t written;
    std::size_t room;
    bytes buffer; // the whole output buffer, the guard bytes past the room too
};

inline constexpr std::size_t LOCKSTEP_GUARD = 8;

// One call with `len` bytes of `in` from `pos` and `room` bytes of output
// in a buffer filled with a sentinel; a null `in` is a flush.
inline call_outcome lockstep_call(lockstep_side &s, const bytes *in, std::size_t pos, std::size_t len,
                                  std::size_t room)
{
    call_outcome r;
    r.room = room;
    r.buffer.assign(room + LOCKSTEP_GUARD, LOCKSTEP_SENTINEL);
    const char *ip = in ? reinterpret_cast<const char *>(in->data() + pos) : nullptr;
    std::size_t il = len;
    char *op = reinterpret_cast<char *>(r.buffer.data());
    std::size_t ol = room;
    errno = 0;
    r.ret = in ? s.m->iconv(s.cd, &ip, &il, &op, &ol) : s.m->iconv(s.cd, nullptr, nullptr, &op, &ol);
    r.err = errno;
    r.consumed = len - il;
    r.written = room - ol;
    if (in) {
        EXPECT_EQ(ip, reinterpret_cast<const char *>(in->data() + pos + r.consumed));
    }
    EXPECT_EQ(op, reinterpret_cast<char *>(r.buffer.data() + r.written));
    s.out.insert(s.out.end(), r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(r.written));
    return r;
}

inline void expect_same_call(const call_outcome &f, const call_outcome &g, const std::string &where)
{
    EXPECT_EQ(f.ret, g.ret) << where;
    EXPECT_EQ(f.err, g.err) << where;
    EXPECT_EQ(f.consumed, g.consumed) << where;
    EXPECT_EQ(f.written, g.written) << where;
    // The written part is the result; bytes between it and the end of the
    // room may have served as scratch, and nothing past the room is touched.
    const auto result = [](const call_outcome &o) {
        return bytes(o.buffer.begin(), o.buffer.begin() + static_cast<std::ptrdiff_t>(std::min(o.written, o.room)));
    };
    if (result(f) != result(g))
        ADD_FAILURE() << where << "\n bulk: " << hex(result(f)) << "\n step: " << hex(result(g));
    for (const call_outcome *o : {&f, &g}) {
        const bytes guard(o->buffer.begin() + static_cast<std::ptrdiff_t>(o->room), o->buffer.end());
        if (guard != bytes(LOCKSTEP_GUARD, LOCKSTEP_SENTINEL))
            ADD_FAILURE() << where << (o == &f ? " bulk" : " step") << " wrote past the room: " << hex(guard);
    }
}

// The first word of an encoding's private data (the Unicode sides' byte
// order), where the side has one.
inline void expect_same_udata(const void *a, const void *b, const std::string &where)
{
    ASSERT_EQ(a == nullptr, b == nullptr) << where;
    if (a != nullptr) {
        EXPECT_EQ(std::memcmp(a, b, sizeof(uint32_t)), 0) << where;
    }
}

// Everything a call leaves behind that a host or the next call can see.
inline void expect_same_state(const generic_state *a, const generic_state *b, const std::string &where)
{
    EXPECT_EQ(a->_errno, b->_errno) << where;
    EXPECT_EQ(a->num_non_identical, b->num_non_identical) << where;
    EXPECT_EQ(a->hex_restored, b->hex_restored) << where;
    EXPECT_EQ(a->hex_carried_broken, b->hex_carried_broken) << where;
    ASSERT_EQ(a->hex_buf_len, b->hex_buf_len) << where;
    for (int i = 0; i < a->hex_buf_len; ++i)
        EXPECT_EQ(a->hex_buf[i], b->hex_buf[i]) << where;
    ASSERT_EQ(a->comp_buf_len, b->comp_buf_len) << where;
    for (unsigned i = 0; i < a->comp_buf_len; ++i)
        EXPECT_EQ(a->comp_buf[i], b->comp_buf[i]) << where;
    EXPECT_EQ(a->raw_len, b->raw_len) << where;
    expect_same_udata(a->from_enc_udata, b->from_enc_udata, where);
    expect_same_udata(a->to_enc_udata, b->to_enc_udata, where);
}

// How a lockstep run cuts its calls: input pieces of 1 to max_piece bytes
// (now and then the whole rest), output room drawn by `room`.
struct lockstep_plan {
    std::size_t max_piece;
    std::size_t (*room)(std::mt19937 &rng);
};

inline constexpr std::size_t LOCKSTEP_MAX_CALLS = 20000;

// Drives a descriptor of `m` with its bulk converter (`bulk_cd`, opened by
// the caller with `flags`) and one without it through the same calls, the
// way a host does: E2BIG gives more room, EILSEQ skips a byte, EINVAL
// brings more input, now and then a reset in the middle, a flush at the end
// (also where a whole string ends at a NUL).  Every call and the state
// after it must be the same.  Closes both; returns the calls made.
inline std::size_t run_lockstep(const module &m, void *bulk_cd, const bytes &in, int flags, bool whole_string,
                                std::mt19937 &rng, const lockstep_plan &plan, const std::string &label)
{
    lockstep_side bulk{&m, bulk_cd, {}};
    lockstep_side step{&m, m.open_attr(flags, nullptr), {}};
    EXPECT_NE(bulk.cd, ICV_FAILED);
    EXPECT_NE(step.cd, ICV_FAILED);
    EXPECT_NE(state(bulk.cd)->fast_convert, nullptr) << "the binding installs no bulk converter";
    state(step.cd)->fast_convert = nullptr;
    state(bulk.cd)->via_iconvstr = whole_string;
    state(step.cd)->via_iconvstr = whole_string;

    std::size_t pos = 0;
    std::size_t calls = 0;
    while (pos < in.size() && calls < LOCKSTEP_MAX_CALLS) {
        const std::size_t len = std::min(in.size() - pos, rng() % 3 == 0 ? in.size() : 1 + rng() % plan.max_piece);
        const std::size_t room = plan.room(rng);
        const call_outcome f = lockstep_call(bulk, &in, pos, len, room);
        const call_outcome g = lockstep_call(step, &in, pos, len, room);
        {
            SCOPED_TRACE(label + " call " + std::to_string(calls) + " at " + std::to_string(pos) + " len " +
                         std::to_string(len) + " room " + std::to_string(room));
            expect_same_call(f, g, "");
            expect_same_state(state(bulk.cd), state(step.cd), "");
        }
        if (::testing::Test::HasFailure())
            break;
        ++calls;
        pos += g.consumed;
        if (g.ret == FAIL && g.err == EILSEQ)
            ++pos;
        if (g.ret == FAIL && g.err == EINVAL && pos + len >= in.size())
            break; // an incomplete tail at the very end
        if (g.ret != FAIL && g.consumed < len)
            break; // a whole string ends at its NUL
        if (rng() % 50 == 0) {
            const std::size_t flush_room = plan.room(rng);
            SCOPED_TRACE(label + " mid reset");
            expect_same_call(lockstep_call(bulk, nullptr, 0, 0, flush_room),
                             lockstep_call(step, nullptr, 0, 0, flush_room), "");
        }
    }
    EXPECT_LT(calls, LOCKSTEP_MAX_CALLS) << label << ": the driver makes no progress";
    {
        constexpr std::size_t FINAL_FLUSH_ROOM = 64;
        SCOPED_TRACE(label + " final flush");
        expect_same_call(lockstep_call(bulk, nullptr, 0, 0, FINAL_FLUSH_ROOM),
                         lockstep_call(step, nullptr, 0, 0, FINAL_FLUSH_ROOM), "");
    }
    EXPECT_EQ(hex(bulk.out), hex(step.out)) << label;
    m.close(bulk.cd);
    m.close(step.cd);
    return calls;
}

} // namespace icvtest
