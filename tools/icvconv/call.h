// One converter of the loader library and one call of it: how every part
// of the tool (the conversion run, --check, --detect) drives a module.
#pragma once

#include <icv/icv_host.h>

#include <cerrno>
#include <cstddef>

namespace icvconv {

// What the loader's conversion functions return on failure.
inline constexpr std::size_t FAILED = static_cast<std::size_t>(-1);

// A converter that closes itself; `cv` is null while none is open.
struct converter {
    icv_converter *cv = nullptr;
    converter() = default;
    converter(const char *to, const char *from, int flags) : cv(icv_host_open(to, from, flags)) {}
    converter(const converter &) = delete;
    converter &operator=(const converter &) = delete;
    ~converter() { icv_host_close(cv); }
    bool open(const char *to, const char *from, int flags)
    {
        icv_host_close(cv);
        cv = icv_host_open(to, from, flags);
        return cv != nullptr;
    }
    // Back to the initial state; held values stay held.
    void reset() { icv_host_reset(cv, nullptr, nullptr); }
};

// One conversion call: what it consumed and wrote, and how it ended.
struct call_result {
    std::size_t consumed = 0, written = 0;
    std::size_t count = 0; // non-identical source bytes, when err is 0
    int err = 0;
};

inline call_result convert(icv_converter *cv, const char *in, std::size_t n, char *out, std::size_t room)
{
    const char *ip = in;
    std::size_t il = n;
    char *op = out;
    std::size_t ol = room;
    const std::size_t r = icv_host_convert(cv, &ip, &il, &op, &ol);
    call_result res;
    res.err = r == FAILED ? errno : 0;
    res.count = r == FAILED ? 0 : r;
    res.consumed = n - il;
    res.written = room - ol;
    return res;
}

} // namespace icvconv
