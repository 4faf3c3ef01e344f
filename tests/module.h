// Loads the built module the way a host does and resolves its exports by
// name.  Every test goes through this, so the module is exercised exactly as
// a host would drive it.
#pragma once

#include <icv/icv_engine.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace icvtest {

using bytes = std::vector<unsigned char>;

struct module {
    void *handle = nullptr;
    decltype(&_icv_open) open = nullptr;
    decltype(&_icv_open_attr) open_attr = nullptr;
    decltype(&_icv_iconv) iconv = nullptr;
    decltype(&_icv_close) close = nullptr;
    decltype(&_icv_iconvctl) iconvctl = nullptr;
    decltype(&_icv_iconvstr) iconvstr = nullptr;
    decltype(&_generic_iconv_open) generic_open = nullptr;
    decltype(&_generic_iconv_close) generic_close = nullptr;
    decltype(&_generic_iconv) generic_iconv = nullptr;
    decltype(&__mbtowc_dense_big5hk) mbtowc_dense = nullptr;
    decltype(&__wctomb_dense_big5hk) wctomb_dense = nullptr;
    const int32_t *lib_version = nullptr;
    const encoding_desc *big5 = nullptr;
    const encoding_desc *ucs2 = nullptr;
    const code_pair *unicode_tab = nullptr;
    const code_pair *reverse_tab = nullptr;
    const code_pair *pinc_tab = nullptr;
    const code_pair *hkscs_pinc_tab = nullptr;
    const comp_entry *comp_tab = nullptr;

    template <typename T> T sym(const char *name)
    {
        void *p = dlsym(handle, name);
        return reinterpret_cast<T>(p);
    }

    explicit module(const char *path = ICV_MODULE_FILE)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        open = sym<decltype(open)>("_icv_open");
        open_attr = sym<decltype(open_attr)>("_icv_open_attr");
        iconv = sym<decltype(iconv)>("_icv_iconv");
        close = sym<decltype(close)>("_icv_close");
        iconvctl = sym<decltype(iconvctl)>("_icv_iconvctl");
        iconvstr = sym<decltype(iconvstr)>("_icv_iconvstr");
        generic_open = sym<decltype(generic_open)>("_generic_iconv_open");
        generic_close = sym<decltype(generic_close)>("_generic_iconv_close");
        generic_iconv = sym<decltype(generic_iconv)>("_generic_iconv");
        mbtowc_dense = sym<decltype(mbtowc_dense)>("__mbtowc_dense_big5hk");
        wctomb_dense = sym<decltype(wctomb_dense)>("__wctomb_dense_big5hk");
        lib_version = sym<const int32_t *>("_lib_version");
        big5 = sym<const encoding_desc *>("big5hk2008_desc");
        ucs2 = sym<const encoding_desc *>("ucs2be_desc");
        unicode_tab = sym<const code_pair *>("big5hk2008_unicode_tab");
        reverse_tab = sym<const code_pair *>("unicode_big5hk2008_tab");
        pinc_tab = sym<const code_pair *>("pinc_hkscs2008_tab");
        hkscs_pinc_tab = sym<const code_pair *>("hkscs2008_pinc_tab");
        comp_tab = sym<const comp_entry *>("unicode_comp_hk_tab");
    }
    ~module()
    {
        if (handle)
            dlclose(handle);
    }
    module(const module &) = delete;
    module &operator=(const module &) = delete;
};

// One module for the whole test program.
inline module &mod()
{
    static module m;
    return m;
}

// Result of one conversion call.
struct call_result {
    std::size_t ret = 0;
    int err = 0;          // errno after the call (0 when the call succeeded)
    std::size_t consumed = 0;
    bytes out;
};

// One conversion call, through `conv` (iconv-shaped), over the whole input
// with the given output room.
template <typename Conv> call_result convert_once_through(Conv conv, const bytes &in, std::size_t room)
{
    call_result r;
    std::vector<char> outbuf(room + 1);
    const char *ip = reinterpret_cast<const char *>(in.data());
    std::size_t il = in.size();
    char *op = outbuf.data();
    std::size_t ol = room;
    errno = 0;
    r.ret = conv(&ip, &il, &op, &ol);
    r.err = (r.ret == static_cast<std::size_t>(-1)) ? errno : 0;
    r.consumed = in.size() - il;
    r.out.assign(outbuf.data(), op);
    return r;
}

// One _icv_iconv call over the whole input with the given output room.
inline call_result convert_once(void *cd, const bytes &in, std::size_t room = 4096)
{
    return convert_once_through(
        [cd](const char **ip, std::size_t *il, char **op, std::size_t *ol) { return mod().iconv(cd, ip, il, op, ol); },
        in, room);
}

// The same through the engine entry, for states bound by a test.
inline call_result engine_convert_once(generic_state *st, const bytes &in, std::size_t room)
{
    return convert_once_through(
        [st](const char **ip, std::size_t *il, char **op, std::size_t *ol) {
            return mod().generic_iconv(st, ip, il, op, ol);
        },
        in, room);
}

// Open with flags, convert once, close.
inline call_result convert(const bytes &in, int flags = 0, std::size_t room = 4096)
{
    void *cd = mod().open_attr(flags, nullptr);
    EXPECT_NE(cd, ICV_FAILED);
    call_result r = convert_once(cd, in, room);
    mod().close(cd);
    return r;
}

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

inline constexpr std::size_t FAIL = static_cast<std::size_t>(-1);

// The bits of a mask, lowest first; by default every flag bit the header
// defines, so that a bit added there is drawn by every random test.
inline std::vector<int> bits_of(uint32_t mask = CV_ALL_FLAGS)
{
    std::vector<int> bits;
    for (uint32_t bit = 1; bit != 0; bit <<= 1)
        if (mask & bit)
            bits.push_back(static_cast<int>(bit));
    return bits;
}

// A random flag word: each bit of `mask` set with a chance of one in `one_in`.
template <typename Rng> int random_flag_word(Rng &rng, uint32_t mask = CV_ALL_FLAGS, unsigned one_in = 3)
{
    int flags = 0;
    for (int bit : bits_of(mask))
        if (rng() % one_in == 0)
            flags |= bit;
    return flags;
}

// One conversion call through any module's _icv_iconv (or, with `engine`,
// through _generic_iconv on a state bound by the test).  An empty `in` with
// `reset` set makes the call a reset: a null input pointer, and the output
// buffer given unless `room` is FAIL (then outbuf is null too).
struct call_request {
    const bytes *in = nullptr;
    std::size_t room = 4096;
    bool reset = false;
};

inline call_result call(const module &m, void *cd, call_request request, bool engine = false)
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
    if (engine)
        r.ret = m.generic_iconv(static_cast<generic_state *>(cd), &ip, &il, no_outbuf ? nullptr : &op, &ol);
    else
        r.ret = m.iconv(cd, &ip, &il, no_outbuf ? nullptr : &op, &ol);
    r.err = (r.ret == FAIL) ? errno : 0;
    r.consumed = request.reset ? 0 : in.size() - il;
    r.out.assign(outbuf.data(), op);
    return r;
}

// A reset of a descriptor, given `room` bytes of output (FAIL: no buffer).
inline call_result reset(const module &m, void *cd, std::size_t room, bool engine = false)
{
    return call(m, cd, {nullptr, room, true}, engine);
}

// A generic_state bound by the test itself, for pairs and settings that
// _icv_open does not make: zero-filled, both descriptors set, and opened and
// closed through the engine's exports.
struct bound_state {
    const module &m;
    generic_state *st = nullptr;
    int opened = 0;

    bound_state(const module &mm, const encoding_desc *from, const encoding_desc *to,
                const comp_entry *comp_table = nullptr, unsigned comp_len = 0, int comp_mode = 0)
        : m(mm)
    {
        st = static_cast<generic_state *>(std::calloc(1, sizeof(generic_state)));
        st->from_enc = from;
        st->to_enc = to;
        opened = m.generic_open(st);
        st->comp_table = comp_table;
        st->comp_len = comp_len;
        st->comp_mode = comp_mode;
    }
    ~bound_state()
    {
        m.generic_close(st);
        std::free(st);
    }
    bound_state(const bound_state &) = delete;
    bound_state &operator=(const bound_state &) = delete;

    call_result convert(const bytes &in, std::size_t room = 4096) { return call(m, st, {&in, room, false}, true); }
    call_result flush(std::size_t room) { return reset(m, st, room, true); }
};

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
