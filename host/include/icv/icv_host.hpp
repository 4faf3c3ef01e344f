// C++ wrapper of the loader: a converter that closes itself, failures as
// exceptions that carry errno and the loader's message.
#pragma once

// The wrapper takes std::span and C++20's library; below C++20 (g++ 12 and
// clang 14 default to C++17) say so at once instead of failing inside.
// C programs use icv/icv_host.h, which needs no C++ at all.
#if !defined(__cplusplus) || __cplusplus < 202002L
#error "icv/icv_host.hpp needs C++20 or later (-std=c++20); C users include icv/icv_host.h"
#else

#include <icv/icv_host.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace icv {

class error : public std::system_error {
public:
    error(int err, const std::string &what) : std::system_error(err, std::generic_category(), what) {}
    // The calling thread's last loader failure.
    static error last() { return error(errno, icv_host_last_error()); }
};

// How far one convert call got.
struct progress {
    std::size_t consumed = 0;
    std::size_t written = 0;
    std::size_t non_identical = 0; // non-identical conversions, on success
    int status = 0;                // 0, E2BIG, EILSEQ or EINVAL
};

class converter {
public:
    converter(const char *tocode, const char *fromcode, int flags = 0)
        : cv_(icv_host_open(tocode, fromcode, flags))
    {
        if (cv_ == nullptr)
            throw error::last();
    }
    ~converter() { icv_host_close(cv_); }
    converter(converter &&other) noexcept : cv_(std::exchange(other.cv_, nullptr)) {}
    converter &operator=(converter &&other) noexcept
    {
        if (this != &other) {
            icv_host_close(cv_);
            cv_ = std::exchange(other.cv_, nullptr);
        }
        return *this;
    }
    converter(const converter &) = delete;
    converter &operator=(const converter &) = delete;

    // The iconv(3) call itself.
    std::size_t convert(const char **in, std::size_t *inleft, char **out, std::size_t *outleft)
    {
        return icv_host_convert(cv_, in, inleft, out, outleft);
    }

    // One call over spans.  Conversion outcomes (full output, illegal or
    // incomplete input) are reported in the result, not thrown.
    progress convert(std::span<const char> in, std::span<char> out)
    {
        // Empty spans may have no data pointer; the C call wants one.
        char none = 0;
        const char *ip = in.empty() ? &none : in.data();
        std::size_t il = in.size();
        char *op = out.empty() ? &none : out.data();
        std::size_t ol = out.size();
        progress p;
        const std::size_t r = icv_host_convert(cv_, &ip, &il, &op, &ol);
        p.status = r == static_cast<std::size_t>(-1) ? errno : 0;
        if (p.status != 0 && p.status != E2BIG && p.status != EILSEQ && p.status != EINVAL)
            throw error::last();
        p.non_identical = p.status == 0 ? r : 0;
        p.consumed = in.size() - il;
        p.written = out.size() - ol;
        return p;
    }

    // Writes what the converter still holds and resets it; returns the bytes
    // written, or throws (E2BIG) when they do not fit.
    std::size_t flush(std::span<char> out)
    {
        char *op = out.data();
        std::size_t ol = out.size();
        if (icv_host_reset(cv_, &op, &ol) == static_cast<std::size_t>(-1))
            throw error::last();
        return out.size() - ol;
    }

    // Back to the initial state, discarding nothing and writing nothing.
    void reset()
    {
        if (icv_host_reset(cv_, nullptr, nullptr) == static_cast<std::size_t>(-1))
            throw error::last();
    }

    int ctl(int request, int value = 0)
    {
        if (icv_host_ctl(cv_, request, &value) != 0)
            throw error::last();
        return value;
    }
    int flags() { return ctl(CTL_GET_FLAGS); }
    void set_flags(int flags) { ctl(CTL_SET_FLAGS, flags); }

    const char *module_path() const { return icv_host_module_path(cv_); }
    icv_converter *get() const { return cv_; }

private:
    icv_converter *cv_;
};

// Converts a whole string through a streaming converter; throws on
// illegal or incomplete input.
inline std::string convert(const char *tocode, const char *fromcode, std::string_view in, int flags = 0)
{
    converter cv(tocode, fromcode, flags);
    std::string out;
    char buf[4096];
    std::span<const char> rest(in.data(), in.size());
    for (;;) {
        progress p = cv.convert(rest, buf);
        out.append(buf, p.written);
        rest = rest.subspan(p.consumed);
        if (p.status == E2BIG)
            continue;
        if (p.status != 0)
            throw error(p.status, icv_host_last_error());
        break;
    }
    out.append(buf, cv.flush(buf));
    return out;
}

} // namespace icv

#endif // C++20
