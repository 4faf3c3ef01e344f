// What the oracle tests share: one conversion through an iconv-shaped
// function (the module's or the C library's), the C library's descriptor,
// the rules that explain differences, and the committed list of them.
#pragma once

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "module.h"

namespace oracle {

using icvtest::bytes;

struct outcome {
    bool failed = false;
    int err = 0;
    std::size_t ret = 0;
    std::size_t consumed = 0;
    bytes out;
    bool operator==(const outcome &) const = default;
};

// One conversion with `room` bytes of output, then a flush.  The
// descriptor is reset first, so one descriptor serves every input.
template <typename Fn> outcome run(Fn fn, void *cd, const bytes &in, std::size_t room)
{
    fn(cd, nullptr, nullptr, nullptr, nullptr);
    outcome o;
    std::vector<char> outbuf(room);
    const char *ip = reinterpret_cast<const char *>(in.data());
    std::size_t il = in.size();
    char *op = outbuf.data();
    std::size_t ol = outbuf.size();
    errno = 0;
    o.ret = fn(cd, &ip, &il, &op, &ol);
    o.failed = o.ret == icvtest::FAIL;
    o.err = o.failed ? errno : 0;
    o.consumed = in.size() - il;
    fn(cd, nullptr, nullptr, &op, &ol);
    o.out.assign(outbuf.data(), op);
    return o;
}

inline std::size_t peer_call(void *cd, const char **ip, std::size_t *il, char **op, std::size_t *ol)
{
    return iconv(static_cast<iconv_t>(cd), const_cast<char **>(ip), il, op, ol);
}

// The C library's converter from `from` to `to`, closed with the handle.
struct peer_handle {
    iconv_t cd;
    peer_handle(const std::string &to, const std::string &from) : cd(iconv_open(to.c_str(), from.c_str())) {}
    ~peer_handle()
    {
        if (ok())
            iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
    peer_handle(const peer_handle &) = delete;
    peer_handle &operator=(const peer_handle &) = delete;
};

// A rule that explains a difference; the last rule of a table is the one
// for what no rule explains.
struct rule {
    const char *name;
    bool counted; // listed as a count only
    const char *reason;
};

inline const rule &rule_named(std::span<const rule> rules, const std::string &name)
{
    for (const rule &r : rules)
        if (name == r.name)
            return r;
    return rules.back();
}

// The data lines of a committed list of differences (comments and blank
// lines left out).
inline std::vector<std::string> committed_listing(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        lines.push_back(line);
    }
    return lines;
}

} // namespace oracle
