// The modules of the pair list by target, and the C library's iconv as an
// encoder of expected values independent of the module's own writers.
#pragma once

#include <iconv.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module.h"

namespace icvtest {

// The targets of the pairs that read Big5, from the pair list: all of them,
// and those other than the first pair's (whose module has tests of its own).
inline std::vector<const char *> big5_targets(bool with_first)
{
    std::vector<const char *> v;
    for (const icvkit::pair_desc &p : icvkit::PAIRS)
        if (icvkit::reads_big5(p) && (with_first || &p != &icvkit::PAIRS[0]))
            v.push_back(p.to);
    return v;
}
inline const std::vector<const char *> UNICODE_TARGETS = big5_targets(false);

// A test name for an encoding parameter: its name without the hyphens.
inline std::string encoding_param_name(const ::testing::TestParamInfo<const char *> &info)
{
    std::string name;
    for (const char *p = info.param; *p != 0; ++p)
        if (*p != '-')
            name += *p;
    return name;
}

// The pair BIG5-HKSCS2008 -> <target> of the pair list; the test fails
// when the list has none.
inline const icvkit::pair_desc &big5_pair(const std::string &target)
{
    const icvkit::pair_desc *p = icvkit::find_pair(std::string(icvkit::BIG5) + "%" + target);
    if (p == nullptr) {
        ADD_FAILURE() << "no pair BIG5-HKSCS2008 -> " << target << " in the pair list";
        return icvkit::PAIRS[0];
    }
    return *p;
}

inline std::string pair_module_file(const std::string &target) { return icvkit::module_file(big5_pair(target)); }

// The module BIG5-HKSCS2008%<target>.so, loaded once per test program.
inline module &pair_module(const std::string &target) { return icvkit::load(big5_pair(target)); }

// Open with flags, convert once, close, through the given module.
inline call_result convert_with(const module &m, const bytes &in, int flags = 0, std::size_t room = 4096)
{
    void *cd = m.open_attr(flags, nullptr);
    EXPECT_NE(cd, ICV_FAILED);
    call_result r = call(m, cd, {&in, room, false});
    m.close(cd);
    return r;
}

// `in` converted from one encoding to another by the C library's iconv;
// the test fails when it cannot.
inline bytes recode(const bytes &in, const char *from, const char *to)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "the C library has no iconv from " << from << " to " << to;
        return {};
    }
    std::vector<char> src(in.begin(), in.end());
    std::vector<char> dst(in.size() * 4 + 16);
    char *ip = src.data();
    std::size_t il = src.size();
    char *op = dst.data();
    std::size_t ol = dst.size();
    const std::size_t r = ::iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    EXPECT_NE(r, FAIL) << "the C library's iconv refused " << hex(in) << " (" << from << " to " << to << ")";
    return bytes(dst.data(), op);
}

// The code points written in the target encoding (by the C library).
inline bytes encode_code_points(std::initializer_list<uint32_t> code_points, const char *target)
{
    bytes utf32;
    for (uint32_t c : code_points)
        for (int shift = 24; shift >= 0; shift -= 8)
            utf32.push_back(static_cast<unsigned char>(c >> shift));
    return recode(utf32, "UTF-32BE", target);
}

} // namespace icvtest

namespace icvtest {

// The sources of the pairs that write Big5, from the pair list.
inline std::vector<const char *> big5_sources()
{
    std::vector<const char *> v;
    for (const icvkit::pair_desc &p : icvkit::PAIRS)
        if (std::string(p.to) == icvkit::BIG5)
            v.push_back(p.from);
    return v;
}
inline const std::vector<const char *> UNICODE_SOURCES = big5_sources();

// The module <source>%BIG5-HKSCS2008.so of the pair list, loaded once per
// test program; the test fails when the list has none.
inline module &way_back_module(const std::string &source)
{
    const icvkit::pair_desc *p = icvkit::find_pair(source + "%" + icvkit::BIG5);
    if (p == nullptr) {
        ADD_FAILURE() << "no pair " << source << " -> BIG5-HKSCS2008 in the pair list";
        return icvkit::load(icvkit::PAIRS[0]);
    }
    return icvkit::load(*p);
}

// Code points in a Unicode form, written here rather than by a module
// under test.  UCS-2BE takes BMP values only.
inline bytes unicode_form(const std::vector<uint32_t> &code_points, const std::string &form)
{
    bytes b;
    auto unit = [&](uint32_t u) {
        const unsigned char hi = static_cast<unsigned char>(u >> 8), lo = static_cast<unsigned char>(u & 0xFF);
        if (form == "UTF-16LE") {
            b.push_back(lo);
            b.push_back(hi);
        } else {
            b.push_back(hi);
            b.push_back(lo);
        }
    };
    for (uint32_t c : code_points) {
        if (form == "UTF-8") {
            if (c < 0x80) {
                b.push_back(static_cast<unsigned char>(c));
            } else if (c < 0x800) {
                b.push_back(static_cast<unsigned char>(0xC0 | (c >> 6)));
                b.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
            } else if (c < 0x10000) {
                b.push_back(static_cast<unsigned char>(0xE0 | (c >> 12)));
                b.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
                b.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
            } else {
                b.push_back(static_cast<unsigned char>(0xF0 | (c >> 18)));
                b.push_back(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
                b.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
                b.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
            }
        } else if (c >= 0x10000) {
            EXPECT_NE(form, "UCS-2BE") << "no UCS-2 form for " << c;
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return b;
}

} // namespace icvtest
