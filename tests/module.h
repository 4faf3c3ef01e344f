// The test programs' view of the modules: the shared loader and pair list
// (kit/icv_pairs.h), so that every module is exercised exactly as a host
// drives it, and small helpers for one call and its result.
#pragma once

#include <icv/icv_engine.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/icv_pairs.h"
#include "kit/state_binder.h"
#include "kit/stream_driver.h"

namespace icvtest {

using bytes = std::vector<unsigned char>;

using icvkit::bits_of;
using icvkit::FAIL;
using icvkit::module;
using icvkit::random_flag_word;
using icvkit::UNHEX_BITS;

// The module BIG5-HKSCS2008%UCS-2BE, loaded once for the whole test program.
inline module &mod() { return icvkit::load(icvkit::PAIRS[0]); }

// Result of one conversion call.
struct call_result {
    std::size_t ret = 0;
    int err = 0;          // errno after the call (0 when the call succeeded)
    std::size_t consumed = 0;
    bytes out;
};

// UCS-2BE bytes of a sequence of code units.
inline bytes ucs2(std::initializer_list<uint16_t> units)
{
    bytes b;
    for (uint16_t u : units) {
        b.push_back(static_cast<unsigned char>(u >> 8));
        b.push_back(static_cast<unsigned char>(u & 0xFF));
    }
    return b;
}

// UCS-2BE bytes of an ASCII string.
inline bytes ucs2(const std::string &ascii)
{
    bytes b;
    for (unsigned char c : ascii) {
        b.push_back(0);
        b.push_back(c);
    }
    return b;
}

inline bytes raw(const std::string &s) { return bytes(s.begin(), s.end()); }

inline bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The one calling style.  A call is described by a request: its input
// (all of it is offered), its output room, and whether it is a reset (a
// null input pointer; the output buffer given unless `room` is FAIL, then
// outbuf is null too).
struct call_request {
    const bytes *in = nullptr;
    std::size_t room = 4096;
    bool reset = false;
};

// One call through `conv`, any iconv-shaped entry.
template <typename Conv> call_result call_through(Conv conv, call_request request)
{
    call_result r;
    const bool no_outbuf = request.room == FAIL;
    std::vector<char> outbuf((no_outbuf ? 0 : request.room) + 1);
    const bytes none;
    const bytes &in = request.in ? *request.in : none;
    const char *ip = request.reset ? nullptr : reinterpret_cast<const char *>(in.data());
    std::size_t il = request.reset ? 0 : in.size();
    char *op = outbuf.data();
    std::size_t ol = no_outbuf ? 0 : request.room;
    errno = 0;
    r.ret = conv(&ip, &il, no_outbuf ? nullptr : &op, &ol);
    r.err = (r.ret == FAIL) ? errno : 0;
    r.consumed = request.reset ? 0 : in.size() - il;
    r.out.assign(outbuf.data(), op);
    return r;
}

// One call through a module's _icv_iconv on a descriptor, or, with
// `engine`, through its _generic_iconv on a state bound by the test.
inline call_result call(const module &m, void *cd, call_request request, bool engine = false)
{
    return call_through(
        [&m, cd, engine](const char **ip, std::size_t *il, char **op, std::size_t *ol) {
            return engine ? m.generic_iconv(static_cast<generic_state *>(cd), ip, il, op, ol)
                          : m.iconv(cd, ip, il, op, ol);
        },
        request);
}

// One call over the whole of `in` with `room` bytes of output.
inline call_result call(const module &m, void *cd, const bytes &in, std::size_t room = 4096, bool engine = false)
{
    return call(m, cd, call_request{&in, room, false}, engine);
}

// A reset of a descriptor, given `room` bytes of output (FAIL: no buffer).
inline call_result reset(const module &m, void *cd, std::size_t room, bool engine = false)
{
    return call(m, cd, {nullptr, room, true}, engine);
}

// A fresh descriptor of mod() opened with `flags`, one call, closed.
inline call_result convert(const bytes &in, int flags = 0, std::size_t room = 4096)
{
    void *cd = mod().open_attr(flags, nullptr);
    EXPECT_NE(cd, ICV_FAILED);
    call_result r = call(mod(), cd, in, room);
    mod().close(cd);
    return r;
}

// A generic_state bound by the test itself (the kit's state_binder) on a
// module's engine, with one call and a flush in this file's style.
struct bound_state : icvkit::state_binder {
    const module &m;

    bound_state(const module &mm, const icvkit::binding &b) : icvkit::state_binder(mm.engine(), b), m(mm) {}
    bound_state(const module &mm, const encoding_desc *from, const encoding_desc *to,
                const comp_entry *comp_table = nullptr, unsigned comp_len = 0, int comp_mode = 0)
        : bound_state(mm, icvkit::binding{from, to, comp_table, comp_len, comp_mode})
    {
    }

    call_result convert(const bytes &in, std::size_t room = 4096) { return call(m, st, {&in, room, false}, true); }
    call_result flush(std::size_t room) { return reset(m, st, room, true); }
};

// A target for bindings that compose on input (UCS-2BE source, the module's
// composition table, comp_mode 0): it writes a composed character's private
// code as its four bytes and everything else as UCS-2BE, so a test sees
// exactly what the composing reader delivered.
inline int output_composed(generic_state *st, uint32_t inc, unsigned char *out, std::size_t room)
{
    if (inc < GENERIC_PINC_BASE)
        return mod().ucs2->output_char(st, inc, out, room);
    if (room < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(inc >> (24 - 8 * i));
    return 4;
}

inline const encoding_desc *composed_target()
{
    static const encoding_desc desc = [] {
        encoding_desc d = *mod().ucs2;
        d.output_char = output_composed;
        return d;
    }();
    return &desc;
}

inline std::string hex(const bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        if (!s.empty())
            s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

} // namespace icvtest
