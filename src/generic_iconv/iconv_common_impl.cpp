// Entry points common to every module built on the generic engine.  They
// know no encoding: the binding is reached only through _icv_open, which
// each module's generated binding defines with icv_open_binding.

#include <icv/icv_engine.h>

#include <cerrno>
#include <cstdlib>

#include "generic_iconv/binding.h"
#include "generic_iconv/generic_iconv.h"

namespace {

constexpr uint32_t DROP_MASK = CV_DROP_ILLEGAL | CV_DROP_NON_IDENTICAL;
// The only flag bits a whole-string conversion accepts; _icv_iconvstr masks off the rest before
// opening.
constexpr uint32_t ICONVSTR_FLAGS = CV_SKIP_NUL | CV_SUBST_INVALID;

generic_state *state_of(void *cd) { return static_cast<generic_state *>(cd); }

void set_bits(uint32_t &flags, uint32_t mask, bool on)
{
    if (on)
        flags |= mask;
    else
        flags &= ~mask;
}

} // namespace

// Builds a descriptor on the heap for one binding and hands ownership to the caller, who releases
// it with _icv_close. Failure is reported as ICV_FAILED with errno ENOMEM, not as null.
void *icv_open_binding(const icv_binding &binding)
{
    // Zeroed memory is the initial state: no flags, empty carry buffers, no carried escape.
    auto *st = static_cast<generic_state *>(std::calloc(1, sizeof(generic_state)));
    if (st == nullptr) {
        errno = ENOMEM;
        return ICV_FAILED;
    }
    // Both encodings must be in place before _generic_iconv_open, which receives nothing but the
    // state.
    st->from_enc = binding.from_enc;
    st->to_enc = binding.to_enc;
    if (_generic_iconv_open(st) == 0) {
        // The clean-up may touch errno; the caller must still see ENOMEM.
        _generic_iconv_close(st);
        std::free(st);
        errno = ENOMEM;
        return ICV_FAILED;
    }
    st->comp_mode = binding.comp_mode;
    st->comp_table = binding.comp_table;
    st->comp_len = binding.comp_len;
    // bulk is called here to obtain the converter; a null result leaves every character to the
    // per-character step.
    st->fast_convert = binding.bulk != nullptr ? binding.bulk() : nullptr;
    return st;
}

extern "C" {

ICV_EXPORT extern const int32_t _lib_version;
const int32_t _lib_version = 1;

ICV_EXPORT void *_icv_open_attr(int flags, void * /*reserved*/)
{
    void *cd = _icv_open();
    // Stored unfiltered, so bits unknown to the engine survive and CTL_GET_FLAGS returns them.
    if (cd != ICV_FAILED)
        state_of(cd)->flags = static_cast<uint32_t>(flags);
    return cd;
}

ICV_EXPORT std::size_t _icv_iconv(void *cd, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                                  std::size_t *outbytesleft)
{
    return _generic_iconv(state_of(cd), inbuf, inbytesleft, outbuf, outbytesleft);
}

ICV_EXPORT void _icv_close(void *cd)
{
    if (cd == nullptr) {
        errno = EBADF;
        return;
    }
    _generic_iconv_close(state_of(cd));
    std::free(cd);
}

ICV_EXPORT int _icv_iconvctl(void *cd, int request, void *arg)
{
    // A missing descriptor or argument is a caller mistake, answered like any
    // other refused request rather than by stopping the host.
    if (cd == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    generic_state *st = state_of(cd);
    int *value = static_cast<int *>(arg);
    switch (request) {
    case CTL_GET_FLAGS:
        *value = static_cast<int>(st->flags);
        return 0;
    case CTL_GET_DROP:
        *value = (st->flags & DROP_MASK) ? 1 : 0;
        return 0;
    case CTL_GET_TRANSLIT:
        *value = (st->flags & CV_TRANSLIT) ? 1 : 0;
        return 0;
    case CTL_SET_FLAGS:
        st->flags = static_cast<uint32_t>(*value);
        return 0;
    case CTL_SET_DROP:
        // Both drop bits move together, while CTL_GET_DROP answers 1 if either is set. With only
        // CV_DROP_ILLEGAL on, it reports 1, and setting 0 here clears both.
        set_bits(st->flags, DROP_MASK, *value != 0);
        return 0;
    case CTL_SET_TRANSLIT:
        set_bits(st->flags, CV_TRANSLIT, *value != 0);
        return 0;
    case CTL_GET_RESERVED:
        *value = st->reserved_answer;
        return 0;
    default:
        errno = ENOTSUP;
        return -1;
    }
}

// Converts a whole string with a temporary descriptor. *inlen and *outlen are passed straight to
// the engine, so they are updated in place. A null inarray is accepted only when *inlen is 0.
ICV_EXPORT std::size_t _icv_iconvstr(const char *inarray, std::size_t *inlen, char *outarray,
                                     std::size_t *outlen, int flags)
{
    if (inlen == nullptr || outlen == nullptr || outarray == nullptr || (inarray == nullptr && *inlen != 0)) {
        errno = EINVAL;
        return GENERIC_FAILED;
    }
    if (*inlen == 0)
        return 0;
    void *cd = _icv_open_attr(flags & static_cast<int>(ICONVSTR_FLAGS), nullptr);
    if (cd == ICV_FAILED)
        return GENERIC_FAILED;
    generic_state *st = state_of(cd);
    st->via_iconvstr = 1;

    const char *in = inarray;
    char *out = outarray;
    std::size_t result = _icv_iconv(cd, &in, inlen, &out, outlen);
    // Taken before the reset call below, which runs on the same state and may overwrite _errno.
    const int status = st->_errno;
    if (status == 0) {
        // Null input requests a reset that also flushes held values into the remaining room; if
        // they don't fit, the whole conversion fails.
        if (_icv_iconv(cd, nullptr, inlen, &out, outlen) == GENERIC_FAILED)
            result = GENERIC_FAILED;
    } else if (status == EILSEQ || status == EINVAL) {
        // Held values are still flushed after bad or truncated input, but the outcome is ignored
        // and errno goes back to the conversion's error. Any other status, such as E2BIG, skips
        // the flush.
        _icv_iconv(cd, nullptr, inlen, &out, outlen);
        errno = status;
    }
    // Closing frees memory and may change errno, so the caller's value is carried across it.
    const int saved_errno = errno;
    _icv_close(cd);
    errno = saved_errno;
    return result;
}

} // extern "C"
