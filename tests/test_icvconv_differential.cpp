// icvconv against the module it drives: for random and damaged input,
// under every policy option, the tool's output is byte for byte what the
// module writes under the matching flags, whether the input comes from a
// file or through a pipe in odd-sized pieces.  Where a policy stops the
// run, the output is the module's output for the input up to the offset
// the message names.

#include "tool_run.h"
#include "kit/icv_pairs.h"

#include <icv/icv_module.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tooltest;

// How the source encoding writes its characters, for making inputs.
enum class form { big5, utf8, utf16be, utf16le };

// A conversion pair of the list as the tool names it, the module file that
// serves it and the form of its source (Big5 by its colon spelling, as a
// user types it).
struct pair_case {
    std::string name, from, to;
    std::string module_file;
    form source;
};

// The form of a source encoding; a pair whose source has none here fails
// (a new source encoding needs its text maker in encode()).
form form_of(const std::string &encoding)
{
    if (encoding == icvkit::BIG5)
        return form::big5;
    if (encoding == "UTF-8")
        return form::utf8;
    if (encoding == "UTF-16LE")
        return form::utf16le;
    EXPECT_TRUE(encoding == "UTF-16BE" || encoding == "UCS-2BE") << "no text maker for " << encoding;
    return form::utf16be;
}

std::vector<pair_case> pair_cases()
{
    std::vector<pair_case> v;
    auto spelled = [](const std::string &e) { return e == icvkit::BIG5 ? std::string("BIG5-HKSCS:2008") : e; };
    for (const icvkit::pair_desc &p : icvkit::PAIRS) {
        std::string name;
        for (const char *q = p.module; *q != 0; ++q)
            name += std::isalnum(static_cast<unsigned char>(*q)) ? *q : '_';
        v.push_back({name, spelled(p.from), spelled(p.to), icvkit::module_file(p), form_of(p.from)});
    }
    return v;
}

// Shown by name in the test's messages.
void PrintTo(const pair_case &p, std::ostream *os) { *os << p.name; }

// Unicode text in the source's form (UCS-2BE is written as UTF-16BE:
// surrogates among the units are what they are).
std::string encode(const std::u32string &text, form f)
{
    std::string s;
    auto unit = [&](uint32_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        s += f == form::utf16le ? std::string{lo, hi} : std::string{hi, lo};
    };
    for (const char32_t c : text) {
        const uint32_t v = c;
        if (f == form::utf16be || f == form::utf16le) {
            if (v >= 0x10000) {
                unit(0xD800 + ((v - 0x10000) >> 10));
                unit(0xDC00 + ((v - 0x10000) & 0x3FF));
            } else {
                unit(v);
            }
        } else if (v < 0x80) {
            s += static_cast<char>(v);
        } else if (v < 0x800) {
            s += static_cast<char>(0xC0 | v >> 6);
            s += static_cast<char>(0x80 | (v & 0x3F));
        } else if (v < 0x10000) {
            s += static_cast<char>(0xE0 | v >> 12);
            s += static_cast<char>(0x80 | (v >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (v & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | v >> 18);
            s += static_cast<char>(0x80 | (v >> 12 & 0x3F));
            s += static_cast<char>(0x80 | (v >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (v & 0x3F));
        }
    }
    return s;
}

std::string ascii(const std::string &text, form f)
{
    return f == form::big5 ? text : encode(std::u32string(text.begin(), text.end()), f);
}

// One illegal sequence of the source form.
std::string illegal(form f)
{
    switch (f) {
    case form::big5:
    case form::utf8: return "\x80";
    case form::utf16be: return std::string("\xDC\x00", 2); // a lone low surrogate
    case form::utf16le: return std::string("\x00\xDC", 2);
    }
    return {};
}

// The module itself, through its exports: the whole input in one call,
// then the flush.
class module_ref {
public:
    explicit module_ref(const char *file)
    {
        handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            return;
        open_ = reinterpret_cast<decltype(open_)>(::dlsym(handle_, "_icv_open_attr"));
        iconv_ = reinterpret_cast<decltype(iconv_)>(::dlsym(handle_, "_icv_iconv"));
        close_ = reinterpret_cast<decltype(close_)>(::dlsym(handle_, "_icv_close"));
        iconvstr_ = reinterpret_cast<decltype(iconvstr_)>(::dlsym(handle_, "_icv_iconvstr"));
    }
    ~module_ref()
    {
        if (handle_ != nullptr)
            ::dlclose(handle_);
    }
    module_ref(const module_ref &) = delete;
    module_ref &operator=(const module_ref &) = delete;
    bool ok() const { return open_ && iconv_ && close_ && iconvstr_; }

    // Output for `in` under `flags`; `*stopped` tells whether the call
    // failed (an illegal sequence without a policy, or a cut character).
    std::string convert(const std::string &in, int flags, bool *stopped = nullptr, std::size_t *left = nullptr) const
    {
        void *cd = open_(flags, nullptr);
        std::string out(in.size() * 32 + 64, '\0');
        char *ip = const_cast<char *>(in.data());
        std::size_t il = in.size();
        char *op = out.data();
        std::size_t ol = out.size();
        const std::size_t r = iconv_(cd, &ip, &il, &op, &ol);
        if (stopped != nullptr)
            *stopped = r == static_cast<std::size_t>(-1);
        if (left != nullptr)
            *left = il;
        iconv_(cd, nullptr, nullptr, &op, &ol);
        close_(cd);
        out.resize(out.size() - ol);
        return out;
    }

    // The count of non-identical source bytes of one whole-string call
    // under `flags`.
    std::size_t count_whole(const std::string &in, int flags) const
    {
        std::string out(in.size() * 32 + 64, '\0');
        std::size_t il = in.size(), ol = out.size();
        const std::size_t r = iconvstr_(in.data(), &il, out.data(), &ol, flags);
        EXPECT_NE(r, static_cast<std::size_t>(-1)) << "whole-string call, flags " << flags;
        return r;
    }

private:
    void *handle_ = nullptr;
    void *(*open_)(int, void *) = nullptr;
    std::size_t (*iconv_)(void *, char **, std::size_t *, char **, std::size_t *) = nullptr;
    void (*close_)(void *) = nullptr;
    std::size_t (*iconvstr_)(const char *, std::size_t *, char *, std::size_t *, int) = nullptr;
};

// Inputs from a Unicode source: random bytes, escapes whole and cut, base
// letters with and without their marks (also before an escape), Hong Kong
// characters with and without a Big5 form, ill-formed sequences of the
// form, and a mixture larger than the tool's read buffer.
std::vector<std::pair<std::string, std::string>> unicode_inputs(form f)
{
    std::mt19937 rng(20261222);
    const bool wide = f != form::utf8;
    auto random_bytes = [&](std::size_t n) {
        std::string s(wide ? n & ~std::size_t{1} : n, '\0');
        for (char &c : s)
            c = static_cast<char>(rng() & 0xFF);
        return s;
    };
    const std::u32string pieces[] = {U"IL--41",       U"NI--42",  U"IL--4",  U"IL-",     U"I",          U"N",
                                     U"IL--4G",       U"NI--a0",  U"xIIL--41", U"\u00CA", U"\u00EA",     U"\u0304",
                                     U"\u030C",       U"\u00CA\u0304", U"\u00EA\u030C", U"\u00CAIL--80A",
                                     U"\u00EAIL-",    U"\u4E2D\u6587", U"\U00027267", U"\U0001F600", U"\u20AC",
                                     U"plain text ",  U"\u00E9",  U"\u3000"};
    std::vector<std::string> damaged;
    // Lone and reversed surrogates in UTF-16; in UTF-8 a stray trail byte,
    // an overlong form, an encoded surrogate, a value above U+10FFFF, a cut
    // sequence and a byte that never occurs.
    if (wide)
        damaged = {illegal(f), encode(U"\xD800", f) + ascii("A", f), encode(U"\xDC00\xD800", f)};
    else
        damaged = {"\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\xFF"};
    auto piece = [&] { return encode(pieces[rng() % std::size(pieces)], f); };
    std::string escapes;
    for (int i = 0; i < 1500; ++i)
        escapes += piece();
    std::string broken;
    for (int i = 0; i < 1500; ++i)
        broken += rng() % 3 == 0 ? damaged[rng() % damaged.size()] : piece();
    std::string mixed;
    while (mixed.size() < 150'000) {
        switch (rng() % 4) {
        case 0: mixed += random_bytes(rng() % 8); break;
        case 1: mixed += damaged[rng() % damaged.size()]; break;
        default: mixed += piece(); break;
        }
    }
    return {{"random", random_bytes(20'000)}, {"escapes_and_letters", escapes}, {"damaged", broken},
            {"mixed_large", mixed}};
}

// Inputs: random bytes, UTF-8 read as Big5, runs of illegal lead bytes,
// escapes whole and cut, characters beyond U+FFFF, and a mixture larger
// than the tool's read buffer.
std::vector<std::pair<std::string, std::string>> inputs(form f)
{
    if (f != form::big5)
        return unicode_inputs(f);
    std::mt19937 rng(20261221);
    auto random_bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char &c : s)
            c = static_cast<char>(rng() & 0xFF);
        return s;
    };
    std::string utf8;
    for (int i = 0; i < 300; ++i)
        utf8 += "Hong Kong \xE9\xA6\x99\xE6\xB8\xAF caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\n";
    std::string leads;
    for (int i = 0; i < 2000; ++i)
        leads += i % 50 == 49 ? std::string("\xA4\x40") : std::string("\x81\x82");
    std::string escapes;
    const char *pieces[] = {"IL--41", "NI--42", "IL--4", "IL-", "I", "N", "IL--4G", "NI--a0", "xIIL--41",
                            "\xA4I", "IL\x87\x45", "NI--", "\x81", "\xA4\x40"};
    for (int i = 0; i < 1500; ++i)
        escapes += pieces[rng() % std::size(pieces)];
    std::string beyond;
    for (int i = 0; i < 1500; ++i)
        beyond += i % 3 == 0 ? "\x87\x45" : i % 3 == 1 ? "\x88\x62" : "a";
    std::string mixed;
    while (mixed.size() < 150'000) {
        switch (rng() % 6) {
        case 0: mixed += random_bytes(rng() % 8); break;
        case 1: mixed += "\xA4\x40\xA4\xA4"; break;
        case 2: mixed += pieces[rng() % std::size(pieces)]; break;
        case 3: mixed += "\x87\x45"; break;
        case 4: mixed += "plain text "; break;
        default: mixed += "\x81\x82\x88\n"; break;
        }
    }
    return {{"random", random_bytes(20'000)}, {"utf8_as_big5", utf8}, {"illegal_leads", leads},
            {"escapes", escapes},             {"beyond_bmp", beyond}, {"mixed_large", mixed}};
}

// What becomes of a character cut by the end of the input: the streaming
// module leaves it unconsumed; the tool treats it as one more illegal
// sequence under the policy.
enum class cut { stop, drop, subst, hex };

struct policy {
    std::vector<std::string> args;
    int flags;  // the module's flags for the same output
    bool stops; // without a policy the first error ends the run
    cut tail;
};

const policy POLICIES[] = {
    {{"-c"}, CV_DROP_ILLEGAL | CV_DROP_NON_IDENTICAL, false, cut::drop},
    {{"--illegal=drop", "--unmappable=subst"}, CV_DROP_ILLEGAL, false, cut::drop},
    {{"--illegal=subst", "--unmappable=drop"}, CV_SUBST_INVALID | CV_DROP_NON_IDENTICAL, false, cut::subst},
    {{"--illegal=hex", "--unmappable=hex"}, CV_HEX_ILLEGAL | CV_HEX_NON_IDENTICAL, false, cut::hex},
    {{"--illegal=hex", "--unmappable=translit"}, CV_HEX_ILLEGAL | CV_TRANSLIT, false, cut::hex},
    {{"--illegal=subst", "--unmappable=hex", "--unhex=illegal"},
     CV_SUBST_INVALID | CV_HEX_NON_IDENTICAL | CV_UNHEX_ILLEGAL, false, cut::subst},
    {{"--illegal=hex", "--unmappable=subst", "--unhex=both"},
     CV_HEX_ILLEGAL | CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL, false, cut::hex},
    {{"-c", "--unhex=non-identical"}, CV_DROP_ILLEGAL | CV_DROP_NON_IDENTICAL | CV_UNHEX_NON_IDENTICAL, false,
     cut::drop},
    // "//..." stands for the pair's target name with that suffix.
    {{"-t", "//IGNORE", "--stats"}, CV_DROP_ILLEGAL | CV_DROP_NON_IDENTICAL, false, cut::drop},
    {{"--illegal=subst", "--unmappable=hex", "--unhex=both", "--stats"},
     CV_SUBST_INVALID | CV_HEX_NON_IDENTICAL | CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL, false, cut::subst},
    {{"-t", "//TRANSLIT", "--illegal=hex"}, CV_HEX_ILLEGAL | CV_TRANSLIT, false, cut::hex},
    {{"--illegal=hex"}, CV_HEX_ILLEGAL, true, cut::hex},
    {{"--unmappable=hex"}, CV_HEX_NON_IDENTICAL, true, cut::stop},
    {{}, 0, true, cut::stop},
    {{"--unhex=both", "--stats"}, CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL, true, cut::stop},
};

// The policy's replacement for the bytes of a cut character, in the
// module's own spelling: "?" as it writes it for a lone illegal byte, and
// each byte's escape as its encoding of the escape's characters.
std::string cut_replacement(const module_ref &mod, form f, cut how, const std::string &bytes)
{
    switch (how) {
    case cut::stop:
    case cut::drop: return {};
    case cut::subst: return mod.convert(illegal(f), CV_SUBST_INVALID);
    case cut::hex: {
        std::string r;
        for (const char b : bytes) {
            char text[8];
            std::snprintf(text, sizeof text, "IL--%02X", static_cast<unsigned char>(b));
            r += mod.convert(ascii(text, f), 0);
        }
        return r;
    }
    }
    return {};
}

// The byte offset a stopping message names, or the input size.
std::size_t stop_offset(const std::string &err, std::size_t size)
{
    const std::string key = "at byte offset ";
    const auto at = err.find(key);
    if (at == std::string::npos) {
        const std::string cut = "(byte offset ";
        const auto c = err.find(cut);
        return c == std::string::npos ? size : std::stoull(err.substr(c + cut.size()));
    }
    return std::stoull(err.substr(at + key.size()));
}

class Differential : public ::testing::TestWithParam<pair_case> {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("icvconv_diff_" + std::to_string(getpid()) + "_" + GetParam().name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        unsetenv("ICV_MODULE_PATH");
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// The tool's arguments for a policy row on a pair.
std::vector<std::string> tool_args(const pair_case &pc, const policy &p)
{
    std::vector<std::string> args = {"-f", pc.from, "-t", pc.to};
    for (const std::string &a : p.args)
        args.push_back(a.starts_with("//") ? pc.to + a : a);
    return args;
}

// The number after `key` in a --stats line, or -1.
long long stat_of(const std::string &err, const std::string &key)
{
    const auto at = err.find(key + ": ");
    return at == std::string::npos ? -1 : std::stoll(err.substr(at + key.size() + 2));
}

// The tool's outcome against the module's one call on the same input:
// the whole output where the policy does not stop, else the module's
// output for the input before the offset the message names.  With --stats,
// the non-identical count is the module's.
void expect_module_output(const module_ref &mod, const pair_case &pc, const policy &p, const std::string &in,
                          const outcome &r, const std::string &where)
{
    bool stopped = false;
    std::size_t left = 0;
    std::string whole = mod.convert(in, p.flags, &stopped, &left);
    if (stopped && p.tail != cut::stop)
        whole += cut_replacement(mod, pc.source, p.tail, in.substr(in.size() - left));
    const auto stats = std::find(p.args.begin(), p.args.end(), "--stats") != p.args.end();
    if (!p.stops) {
        EXPECT_TRUE(r.out == whole) << where << ": " << r.out.size() << " vs " << whole.size();
        EXPECT_TRUE(r.status == 0 || r.status == 1) << where << ": " << r.err;
        if (stats) {
            // The whole-string call counts the same characters; it takes a
            // cut last one as illegal only under "?" (illegal input never
            // counts, whatever replaces it), and NULs, which it would stop
            // at, are identical.
            const int whole_flags = (p.flags & ~(CV_DROP_ILLEGAL | CV_HEX_ILLEGAL)) | CV_SUBST_INVALID | CV_SKIP_NUL;
            const std::size_t count = mod.count_whole(in, whole_flags);
            EXPECT_EQ(stat_of(r.err, "non-identical"), static_cast<long long>(count)) << where << ": " << r.err;
        }
        return;
    }
    // Stopped at an offset: the module's output for the input before it (a
    // last byte that only the byte after it shows to be illegal is then
    // cut, and gets the policy's replacement).
    const std::size_t at = stop_offset(r.err, in.size());
    ASSERT_LE(at, in.size()) << where;
    if (at == in.size()) {
        // Nothing stopped it: all of the input, a cut last character
        // replaced as the policy says.
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        EXPECT_TRUE(r.out == whole) << where << ": " << r.out.size() << " vs " << whole.size();
        return;
    }
    EXPECT_EQ(r.status, 1) << where << ": " << r.err;
    std::size_t head_left = 0;
    bool head_stopped = false;
    std::string head = mod.convert(in.substr(0, at), p.flags, &head_stopped, &head_left);
    if (head_stopped && p.tail != cut::stop && at < in.size())
        head += cut_replacement(mod, pc.source, p.tail, in.substr(at - head_left, head_left));
    EXPECT_TRUE(r.out == head) << where << ": " << r.err;
}

std::string shown(const policy &p)
{
    std::string s;
    for (const std::string &a : p.args)
        s += a + " ";
    return s;
}

TEST_P(Differential, ToolWritesWhatTheModuleWrites)
{
    const pair_case &pc = GetParam();
    if (!fs::exists(pc.module_file))
        GTEST_SKIP() << pc.module_file << " is not built";
    const module_ref mod(pc.module_file.c_str());
    ASSERT_TRUE(mod.ok()) << pc.module_file;
    unsigned seed = 1;
    for (const auto &[what, in] : inputs(pc.source)) {
        for (const policy &p : POLICIES) {
            for (const delivery how : {delivery::file, delivery::pieces}) {
                const outcome r = run_tool(dir, tool_args(pc, p), in, how, ++seed);
                expect_module_output(mod, pc, p, in, r,
                                     what + " / " + shown(p) + (how == delivery::file ? "(file)" : "(pieces)"));
            }
        }
    }
}

// Short escape-dense inputs whose end the module holds or stops at: a cut
// character after a held base letter or an escape's beginning, and a
// character without a form in the target after either.
std::vector<std::pair<std::string, std::string>> held_endings(const pair_case &pc)
{
    std::mt19937 rng(20270102);
    const form f = pc.source;
    auto text = [&](const std::u32string &t) { return encode(t, f); };
    std::vector<std::string> pieces;
    if (f == form::big5) {
        pieces = {"IL--41", "NI--42", "IL--4", "IL-", "I", "N", "xIIL--41", "\xA4I", "IL\x87\x45", "\x81",
                  "\xA4\x40", "\x88\x62", "NI--8", "a"};
    } else {
        for (const std::u32string &t : {std::u32string(U"IL--41"), std::u32string(U"NI--42"), std::u32string(U"IL-"),
                                        std::u32string(U"I"), std::u32string(U"\u00CA"), std::u32string(U"\u00EA"),
                                        std::u32string(U"\u0304"), std::u32string(U"\u00CA\u0304"),
                                        std::u32string(U"\u00EAIL-"), std::u32string(U"\u4E2D"),
                                        std::u32string(U"\U0001F600"), std::u32string(U"a")})
            pieces.push_back(text(t));
        pieces.push_back(illegal(f));
    }
    std::string body;
    for (int i = 0; i < 120; ++i)
        body += pieces[rng() % pieces.size()];
    // A character's first bytes, cut; and a character without a form in
    // the target (beyond U+FFFF for UCS-2BE, an emoji for Big5).
    std::string cut_char, no_form;
    switch (f) {
    case form::big5: cut_char = "\xA4"; break;
    case form::utf8: cut_char = "\xE4\xB8"; break;
    case form::utf16be:
    case form::utf16le: cut_char = text(U"\u4E2D").substr(0, 1); break;
    }
    if (f == form::big5)
        no_form = std::string(pc.to) == "UCS-2BE" ? "\x87\x45" : "";
    else
        no_form = text(U"\U0001F600");
    const std::string letter = f == form::big5 ? "x" : text(U"\u00CA");
    std::vector<std::pair<std::string, std::string>> cases = {
        {"letter_then_cut", body + letter + cut_char},
        {"prefix_then_cut", body + ascii("xIL-", f) + cut_char},
        {"long_prefix_then_cut", body + ascii("NI--4", f) + cut_char},
        {"letter_prefix_then_cut", body + letter + ascii("IL", f) + cut_char},
    };
    if (!no_form.empty()) {
        cases.push_back({"letter_then_no_form", body + letter + no_form + ascii("z", f)});
        cases.push_back({"prefix_then_no_form", body + ascii("IL-", f) + no_form + ascii("z", f)});
    }
    return cases;
}

// Over a pipe fed one byte at a time, and in random odd-sized pieces, the
// tool writes what the module writes in one call: the reads end inside
// held letters and escape prefixes and inside characters, where the module
// carries input from one call into the next.
TEST_P(Differential, PipeFedByteByByteEqualsOneCall)
{
    const pair_case &pc = GetParam();
    if (!fs::exists(pc.module_file))
        GTEST_SKIP() << pc.module_file << " is not built";
    const module_ref mod(pc.module_file.c_str());
    ASSERT_TRUE(mod.ok()) << pc.module_file;
    unsigned seed = 100;
    for (const auto &[what, in] : held_endings(pc)) {
        for (const policy &p : POLICIES) {
            for (const std::size_t max_piece : {std::size_t{1}, std::size_t{7}}) {
                const outcome r = run_tool(dir, tool_args(pc, p), in, delivery::pieces, ++seed, max_piece);
                expect_module_output(mod, pc, p, in, r,
                                     what + " / " + shown(p) + "(pieces of 1 to " + std::to_string(max_piece) + ")");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Differential, ::testing::ValuesIn(pair_cases()),
                         [](const ::testing::TestParamInfo<pair_case> &i) { return i.param.name; });

} // namespace
