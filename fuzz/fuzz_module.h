// The module as the fuzz targets see it: loaded once with dlopen, exports
// resolved by name, as a host does.  A failed check aborts, which is what
// the fuzzer reports as a crash.
#pragma once

#include <icv/icv_engine.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace icvfuzz {

struct module {
    decltype(&_icv_open_attr) open_attr = nullptr;
    decltype(&_icv_iconv) iconv = nullptr;
    decltype(&_icv_close) close = nullptr;
    decltype(&_icv_iconvstr) iconvstr = nullptr;
    decltype(&_generic_iconv_open) generic_open = nullptr;
    decltype(&_generic_iconv_close) generic_close = nullptr;
    decltype(&_generic_iconv) generic_iconv = nullptr;
    decltype(&__mbtowc_dense_big5hk) mbtowc_dense = nullptr;
    decltype(&__wctomb_dense_big5hk) wctomb_dense = nullptr;
    const encoding_desc *big5 = nullptr;
    const encoding_desc *ucs2 = nullptr;
    const comp_entry *comp_tab = nullptr;
};

template <typename T> T resolve(void *handle, const char *name)
{
    void *p = dlsym(handle, name);
    if (p == nullptr) {
        std::fprintf(stderr, "module lacks %s\n", name);
        std::abort();
    }
    return reinterpret_cast<T>(p);
}

inline const module &mod()
{
    static const module m = [] {
        void *h = dlopen(ICV_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", ICV_MODULE_FILE, dlerror());
            std::abort();
        }
        module r;
        r.open_attr = resolve<decltype(r.open_attr)>(h, "_icv_open_attr");
        r.iconv = resolve<decltype(r.iconv)>(h, "_icv_iconv");
        r.close = resolve<decltype(r.close)>(h, "_icv_close");
        r.iconvstr = resolve<decltype(r.iconvstr)>(h, "_icv_iconvstr");
        r.generic_open = resolve<decltype(r.generic_open)>(h, "_generic_iconv_open");
        r.generic_close = resolve<decltype(r.generic_close)>(h, "_generic_iconv_close");
        r.generic_iconv = resolve<decltype(r.generic_iconv)>(h, "_generic_iconv");
        r.mbtowc_dense = resolve<decltype(r.mbtowc_dense)>(h, "__mbtowc_dense_big5hk");
        r.wctomb_dense = resolve<decltype(r.wctomb_dense)>(h, "__wctomb_dense_big5hk");
        r.big5 = resolve<const encoding_desc *>(h, "big5hk2008_desc");
        r.ucs2 = resolve<const encoding_desc *>(h, "ucs2be_desc");
        r.comp_tab = resolve<const comp_entry *>(h, "unicode_comp_hk_tab");
        return r;
    }();
    return m;
}

// The pairs that read BIG5-HKSCS2008, by target encoding.  The first is
// the module of ICV_MODULE_FILE; the others are its neighbours in the
// build's module directory and export the entry points alone.
inline constexpr const char *PAIR_TARGETS[] = {"UCS-2BE", "UTF-8", "UTF-16BE", "UTF-16LE"};
inline constexpr unsigned PAIR_COUNT = sizeof PAIR_TARGETS / sizeof PAIR_TARGETS[0];

// The module of pair i (an index into PAIR_TARGETS), loaded once; only the
// entry points are resolved for the neighbours.
inline const module &pair_mod(unsigned i)
{
    if (i == 0)
        return mod();
    static module loaded[PAIR_COUNT];
    module &r = loaded[i];
    if (r.iconv == nullptr) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/BIG5-HKSCS2008%%%s.so", ICV_MODULE_DIR, PAIR_TARGETS[i]);
        void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
            std::abort();
        }
        r.open_attr = resolve<decltype(r.open_attr)>(h, "_icv_open_attr");
        r.close = resolve<decltype(r.close)>(h, "_icv_close");
        r.iconvstr = resolve<decltype(r.iconvstr)>(h, "_icv_iconvstr");
        r.iconv = resolve<decltype(r.iconv)>(h, "_icv_iconv");
    }
    return r;
}

[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

// The flag word of a fuzz input: bit i of the 16-bit word selects the i-th
// lowest bit of the header's CV_ALL_FLAGS, so that every flag bit the header
// defines (a bit added later too) can be drawn.
inline uint32_t flags_from(unsigned word)
{
    uint32_t flags = 0;
    unsigned i = 0;
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((CV_ALL_FLAGS & bit) == 0)
            continue;
        if (word & (1u << i))
            flags |= bit;
        ++i;
    }
    return flags;
}

} // namespace icvfuzz

// Load the modules before fuzzing starts, so that their coverage counters are
// known to the fuzzer from the first input on.  Each target includes this
// header once, in its only source file.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (unsigned i = 0; i < icvfuzz::PAIR_COUNT; ++i)
        icvfuzz::pair_mod(i);
    return 0;
}
