// The one scenario runner: a sequence of calls on one descriptor (or on a
// state bound by the test), each with its input or a reset, its output
// room, and what it must give: bytes, result, errno, consumption, and how
// many values the state holds after it (the held escape candidate, the
// held composition prefix: the test says which).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "module.h"

namespace icvtest {

// One call of a scenario: a conversion of `in`, or a reset (with `room`
// bytes of output, or none when room is FAIL).
struct step {
    bool is_reset;
    bytes in;
    std::size_t room;
    bytes out;
    std::size_t ret; // FAIL for a failed call
    int err;
    std::size_t consumed;
    unsigned held_after; // values held by the state after the call
};

inline step conv(bytes in, bytes out, std::size_t consumed, unsigned held_after = 0, std::size_t room = 4096)
{
    return {false, std::move(in), room, std::move(out), 0, 0, consumed, held_after};
}
inline step conv(const std::string &in, bytes out, std::size_t consumed, unsigned held_after = 0,
                 std::size_t room = 4096)
{
    return conv(raw(in), std::move(out), consumed, held_after, room);
}
inline step fails(bytes in, std::size_t room, int err, bytes out, std::size_t consumed, unsigned held_after)
{
    return {false, std::move(in), room, std::move(out), FAIL, err, consumed, held_after};
}
inline step fails(const std::string &in, std::size_t room, int err, bytes out, std::size_t consumed,
                  unsigned held_after)
{
    return fails(raw(in), room, err, std::move(out), consumed, held_after);
}
inline step flush(std::size_t room, bytes out, unsigned held_after = 0)
{
    return {true, {}, room, std::move(out), 0, 0, 0, held_after};
}
inline step flush_fails(std::size_t room, unsigned held_after) { return {true, {}, room, {}, FAIL, E2BIG, 0, held_after}; }

// Runs the calls on `cd`, a descriptor of `m` or (with `engine`) a state
// bound on its engine; `held` reads what the state holds.
template <typename Held>
void run_scenario(const module &m, void *cd, bool engine, const std::vector<step> &calls, Held held)
{
    int n = 0;
    for (const step &c : calls) {
        ++n;
        const call_result r = c.is_reset ? reset(m, cd, c.room, engine) : call(m, cd, {&c.in, c.room, false}, engine);
        EXPECT_EQ(hex(r.out), hex(c.out)) << "call " << n;
        EXPECT_EQ(r.ret, c.ret) << "call " << n;
        EXPECT_EQ(r.err, c.err) << "call " << n;
        EXPECT_EQ(r.consumed, c.consumed) << "call " << n;
        EXPECT_EQ(static_cast<unsigned>(held(static_cast<const generic_state *>(cd))), c.held_after) << "call " << n;
    }
}

} // namespace icvtest
