// What the tests, the fuzzers and the benchmark know about the modules:
// the pairs (generated from the build's pair list, with what each can do),
// one loader that opens a module with dlopen and resolves its exports by
// name as a host does, and the one source of flag words.  Nothing here
// depends on a test framework.
#pragma once

#include <icv/icv_engine.h>

#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "constants.h"
#include "state_binder.h"

#ifndef ICV_MODULE_DIR
#error "ICV_MODULE_DIR must name the directory of the built modules"
#endif

namespace icvkit {

// One conversion module and what its tests may rely on.
struct pair_desc {
    const char *module; // file name without ".so"
    const char *from;   // encoding names as a host asks for them
    const char *to;
    bool bulk;          // the binding installs a bulk converter (fast_convert)
    bool ucs2_target;   // the target is UCS-2: characters beyond U+FFFF are non-identical
    unsigned unit;      // bytes of the target's code unit: no call ends inside one
    const char *peer_from; // the C library's iconv names of the same conversion
    const char *peer_to;
};

inline constexpr const char BIG5[] = "BIG5-HKSCS2008";

// Every module the build makes: generated from the pair list of
// src/CMakeLists.txt (icv_pair) into the build tree, so a pair is one line
// there.  Link icv_pair_list for the generated file's directory.
inline constexpr pair_desc PAIRS[] = {
#include "icv_pair_list.inc"
};

inline bool reads_big5(const pair_desc &p) { return std::string(p.from) == BIG5; }
inline bool writes_big5(const pair_desc &p) { return std::string(p.to) == BIG5; }

// The pair of a module name, or null.
inline const pair_desc *find_pair(const std::string &module)
{
    for (const pair_desc &p : PAIRS)
        if (module == p.module)
            return &p;
    return nullptr;
}

inline std::string module_file(const pair_desc &p) { return std::string(ICV_MODULE_DIR) + "/" + p.module + ".so"; }

// A module loaded with dlopen, its exports resolved by name.  An export the
// module lacks stays null (the Unicode pairs export only the entry points).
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
    const code_pair *way_back_tab = nullptr;
    const code_pair *pinc_tab = nullptr;
    const code_pair *hkscs_pinc_tab = nullptr;
    const comp_entry *comp_tab = nullptr;

    template <typename T> T sym(const char *name) const { return reinterpret_cast<T>(dlsym(handle, name)); }

    // The engine entries, for states bound by a test (state_binder).
    engine_entries engine() const { return {generic_open, generic_close, generic_iconv}; }

    explicit module(const std::string &path)
    {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
        way_back_tab = sym<const code_pair *>("unicode_big5hk2008_tab");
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

// The module of a pair of the list, loaded once per program.  Looking it up
// again allocates nothing (tests count the allocations around a call).
inline module &load(const pair_desc &p)
{
    static std::map<const pair_desc *, std::unique_ptr<module>> loaded;
    std::unique_ptr<module> &m = loaded[&p];
    if (!m)
        m = std::make_unique<module>(module_file(p));
    return *m;
}

// ---- Flag words ------------------------------------------------------------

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

// The flag word of a fuzz input: bit i of `word` selects the i-th lowest bit
// of CV_ALL_FLAGS.
inline uint32_t flags_from(unsigned word)
{
    uint32_t flags = 0;
    unsigned i = 0;
    for (int bit : bits_of())
        if (word & (1u << i++))
            flags |= static_cast<uint32_t>(bit);
    return flags;
}

inline constexpr uint32_t UNHEX_BITS = CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL;

} // namespace icvkit
