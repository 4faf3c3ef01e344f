// Throughput of the module, driven through its exports as a host drives it,
// against the C library's iconv(3) (BIG5-HKSCS -> UCS-2BE) and ICU
// (big5-hkscs -> UTF-16BE, the same bytes for BMP text), on the same input
// in the same process.
//
// Converters: "module" (the module as a new descriptor gets it, with the
// block decoder where the build has it), "plain" (the test copy of the
// pair built with the plain loops forced, bulk_paths/plain/), "old" (a second
// module file named by ICV_BENCH_OLD_MODULE, such as a build of an earlier
// commit, so that old and new are measured side by side), "libc", "icu".
//
// Corpora:
//   real_txt, real_html  the real-text files of bench/corpus/ (a Wikipedia
//                        article as plain text and as HTML), repeated to the
//                        corpus size;
//   mixed                BMP text: 20% ASCII, 70% standard Big5 ideographs,
//                        10% HKSCS characters (by character);
//   singles              single ASCII characters (digits, punctuation,
//                        spaces) between short runs of ideographs;
//   hkscs5               HKSCS text with 5% characters beyond U+FFFF (by
//                        character), the same bytes for the C library's
//                        UCS-2BE//TRANSLIT, which writes "?" for them as the
//                        module does (ICU is left out: it writes surrogates);
//   markup               ASCII-heavy markup around short runs of ideographs;
//   hkscs                HKSCS-heavy text with characters beyond U+FFFF for
//                        the module (it writes "?" for them); the peers
//                        cannot hold those in UCS-2 and get the BMP-only
//                        variant of the same text;
//   hkscs_bmp            that BMP-only variant, for all three;
//   mixed_64             the mixed text fed in calls of 64 input bytes;
//   occ_40               open, convert and close a 40-byte string;
//   iconvstr_40          _icv_iconvstr on it (the module only);
//   utf8_*, utf16be_*,   the corpora above through BIG5-HKSCS2008%UTF-8,
//   utf16le_*            %UTF-16BE and %UTF-16LE, against the C library's
//                        BIG5-HKSCS to the same target (characters beyond
//                        U+FFFF included: both write them).
//
// Generated corpora come from the mapping table with a fixed seed, and use
// only codes that all three converters map to the same value, so every
// converter does the same work; the outputs are compared once before timing.
//
// Environment: ICV_BENCH_MB (corpus size in MB, default 4), ICV_BENCH_CORPUS
// (the directory of the real-text files, default bench/corpus/ of the source
// tree), ICV_BENCH_MODULE, ICV_BENCH_OLD_MODULE.

#include <benchmark/benchmark.h>
#include <icv/icv_engine.h>
#include <unicode/ucnv.h>

#include "icv_pairs.h"

#include <dlfcn.h>
#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<char>;
using icvkit::module;

constexpr std::size_t FAILED = static_cast<std::size_t>(-1);
constexpr std::size_t CALL_BYTES = 64;
constexpr std::size_t ICU_PIVOT_UNITS = 8192;

// ---- The module, as a host loads it ------------------------------------------

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "icv_bench: %s\n", what.c_str());
    std::exit(2);
}

// The BIG5-HKSCS2008%UCS-2BE pair through the shared loader (ICV_BENCH_MODULE
// names another file of the same pair).
const icvkit::module &mod()
{
    static const icvkit::module &m = []() -> const icvkit::module & {
        const char *path = std::getenv("ICV_BENCH_MODULE");
        static icvkit::module chosen(path != nullptr ? path : icvkit::module_file(icvkit::PAIRS[0]));
        const icvkit::module &loaded = chosen;
        if (loaded.handle == nullptr) {
            std::fprintf(stderr, "icv_bench: %s\n", dlerror());
            std::exit(2);
        }
        if (!loaded.open || !loaded.iconv || !loaded.close || !loaded.iconvstr || !loaded.unicode_tab) {
            std::fprintf(stderr, "icv_bench: the module lacks an export\n");
            std::exit(2);
        }
        return loaded;
    }();
    return m;
}

// The module to compare with, or null.
const icvkit::module *old_mod()
{
    static const icvkit::module *m = [] {
        const char *path = std::getenv("ICV_BENCH_OLD_MODULE");
        if (path == nullptr)
            return static_cast<icvkit::module *>(nullptr);
        auto *old = new icvkit::module(std::string(path)); // lives as long as the benchmarks
        if (old->handle == nullptr || !old->open || !old->iconv || !old->close) {
            std::fprintf(stderr, "icv_bench: %s: not a module\n", path);
            std::exit(2);
        }
        return old;
    }();
    return m;
}

// The module BIG5-HKSCS2008%<target>.so of the build.
const icvkit::module &pair_mod(const std::string &target)
{
    const icvkit::pair_desc *p = icvkit::find_pair(std::string(icvkit::BIG5) + "%" + target);
    if (p == nullptr)
        die("no pair to " + target);
    const icvkit::module &m = icvkit::load(*p);
    if (m.handle == nullptr || !m.open || !m.iconv || !m.close)
        die(icvkit::module_file(*p) + ": cannot load it");
    return m;
}

// The test copy of the pair built with the plain loops forced (its bulk
// converter as on a processor without the vector paths).
const icvkit::module &plain_mod()
{
    static const icvkit::module &m = []() -> const icvkit::module & {
        static icvkit::module plain(ICV_BENCH_PLAIN_MODULE);
        if (plain.handle == nullptr || !plain.open || !plain.iconv || !plain.close)
            die(std::string(ICV_BENCH_PLAIN_MODULE) + ": cannot load it");
        return plain;
    }();
    return m;
}

void *open_plain_loops() { return plain_mod().open(); }


// ---- One whole conversion per converter ----------------------------------------

// Each returns the output size, or FAILED.
std::size_t module_convert(const module &m, void *cd, const bytes &in, bytes &out)
{
    const char *ip = in.data();
    std::size_t il = in.size();
    char *op = out.data();
    std::size_t ol = out.size();
    if (m.iconv(cd, &ip, &il, &op, &ol) == FAILED)
        return FAILED;
    return out.size() - ol;
}

std::size_t libc_convert(iconv_t cd, const bytes &in, bytes &out)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data());
    std::size_t il = in.size();
    char *op = out.data();
    std::size_t ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == FAILED)
        return FAILED;
    return out.size() - ol;
}

struct icu_pair {
    UConverter *from = nullptr;
    UConverter *to = nullptr;
    UChar pivot[ICU_PIVOT_UNITS];

    icu_pair()
    {
        UErrorCode err = U_ZERO_ERROR;
        from = ucnv_open("big5-hkscs", &err);
        to = ucnv_open("UTF-16BE", &err);
        if (U_FAILURE(err))
            die(std::string("ICU: ") + u_errorName(err));
    }
    ~icu_pair()
    {
        ucnv_close(from);
        ucnv_close(to);
    }
    icu_pair(const icu_pair &) = delete;
    icu_pair &operator=(const icu_pair &) = delete;
};

std::size_t icu_convert(icu_pair &p, const bytes &in, bytes &out)
{
    UErrorCode err = U_ZERO_ERROR;
    const char *ip = in.data();
    char *op = out.data();
    UChar *ps = p.pivot;
    UChar *pt = p.pivot;
    ucnv_convertEx(p.to, p.from, &op, out.data() + out.size(), &ip, in.data() + in.size(), p.pivot, &ps, &pt,
                   p.pivot + ICU_PIVOT_UNITS, true, true, &err);
    if (U_FAILURE(err))
        return FAILED;
    return static_cast<std::size_t>(op - out.data());
}

// ---- The same text in calls of 64 input bytes -----------------------------------

// Feeds `in` in windows of CALL_BYTES through `call` (iconv-shaped, taking
// the input pointer as the converter wants it).  A character split by the
// window stays for the next call (EINVAL).
template <typename InPtr, typename Call>
std::size_t convert_in_calls(Call call, const bytes &in, bytes &out)
{
    InPtr ip = const_cast<InPtr>(in.data());
    const char *end = in.data() + in.size();
    char *op = out.data();
    std::size_t ol = out.size();
    while (ip < end) {
        std::size_t il = std::min<std::size_t>(CALL_BYTES, static_cast<std::size_t>(end - ip));
        const std::size_t offered = il;
        if (call(&ip, &il, &op, &ol) == FAILED && (errno != EINVAL || il == offered))
            return FAILED;
    }
    return out.size() - ol;
}

std::size_t module_convert_calls(const module &m, void *cd, const bytes &in, bytes &out)
{
    return convert_in_calls<const char *>(
        [&m, cd](const char **ip, std::size_t *il, char **op, std::size_t *ol) { return m.iconv(cd, ip, il, op, ol); },
        in, out);
}

std::size_t libc_convert_calls(iconv_t cd, const bytes &in, bytes &out)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return convert_in_calls<char *>(
        [cd](char **ip, std::size_t *il, char **op, std::size_t *ol) { return iconv(cd, ip, il, op, ol); }, in, out);
}

std::size_t icu_convert_calls(icu_pair &p, const bytes &in, bytes &out)
{
    UErrorCode err = U_ZERO_ERROR;
    const char *ip = in.data();
    const char *end = in.data() + in.size();
    char *op = out.data();
    UChar *ps = p.pivot;
    UChar *pt = p.pivot;
    bool first = true;
    while (ip < end && U_SUCCESS(err)) {
        const char *limit = ip + std::min<std::size_t>(CALL_BYTES, static_cast<std::size_t>(end - ip));
        const bool last = limit == end;
        ucnv_convertEx(p.to, p.from, &op, out.data() + out.size(), &ip, limit, p.pivot, &ps, &pt,
                       p.pivot + ICU_PIVOT_UNITS, first, last, &err);
        first = false;
    }
    if (U_FAILURE(err))
        return FAILED;
    return static_cast<std::size_t>(op - out.data());
}

// ---- Corpora ----------------------------------------------------------------------

struct code_pools {
    std::vector<uint32_t> ideographs; // standard Big5 ideographs
    std::vector<uint32_t> hkscs_bmp;  // HKSCS characters in the BMP
    std::vector<uint32_t> hkscs_astral; // HKSCS characters beyond U+FFFF
};

constexpr uint32_t BIG5HK2008_IDEOGRAPHS_1_FIRST = 0xA440;
constexpr uint32_t BIG5HK2008_IDEOGRAPHS_1_LAST = 0xC67E;
constexpr uint32_t BIG5HK2008_IDEOGRAPHS_2_FIRST = 0xC940;
constexpr uint32_t BIG5HK2008_IDEOGRAPHS_2_LAST = 0xF9D5;
constexpr uint32_t BIG5HK2008_STANDARD_LEAD_MIN = 0xA1;

bool is_standard_ideograph(uint32_t code)
{
    return (code >= BIG5HK2008_IDEOGRAPHS_1_FIRST && code <= BIG5HK2008_IDEOGRAPHS_1_LAST) ||
           (code >= BIG5HK2008_IDEOGRAPHS_2_FIRST && code <= BIG5HK2008_IDEOGRAPHS_2_LAST);
}

// HKSCS area: the leads below standard Big5, the gap between its two
// ideograph blocks, and everything after the second.
bool is_hkscs_code(uint32_t code)
{
    return (code >> 8) < BIG5HK2008_STANDARD_LEAD_MIN || (code > BIG5HK2008_IDEOGRAPHS_1_LAST && code < BIG5HK2008_IDEOGRAPHS_2_FIRST) ||
           code > BIG5HK2008_IDEOGRAPHS_2_LAST;
}

bool is_composed(uint32_t code) { return code == 0x8862 || code == 0x8864 || code == 0x88A3 || code == 0x88A5; }

// True when both peers give the same two UCS-2BE bytes as the table.
bool peers_agree(iconv_t libc, icu_pair &icu, uint32_t code, uint32_t value)
{
    const bytes in = {static_cast<char>(code >> 8), static_cast<char>(code)};
    const bytes want = {static_cast<char>(value >> 8), static_cast<char>(value)};
    bytes out(16);
    std::size_t n = libc_convert(libc, in, out);
    if (n != 2 || !std::equal(want.begin(), want.end(), out.begin()))
        return false;
    n = icu_convert(icu, in, out);
    return n == 2 && std::equal(want.begin(), want.end(), out.begin());
}

code_pools make_pools()
{
    code_pools pools;
    iconv_t libc = iconv_open("UCS-2BE", "BIG5-HKSCS");
    if (libc == reinterpret_cast<iconv_t>(-1))
        die("the C library has no BIG5-HKSCS converter");
    icu_pair icu;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i) {
        const uint32_t code = mod().unicode_tab[i].key;
        const uint32_t value = mod().unicode_tab[i].value;
        if (is_composed(code) || value == 0xFFFD)
            continue;
        if (value > 0xFFFF) {
            if (is_hkscs_code(code))
                pools.hkscs_astral.push_back(code);
            continue;
        }
        if (!is_standard_ideograph(code) && !is_hkscs_code(code))
            continue; // symbols: neither pool
        if (!peers_agree(libc, icu, code, value)) {
            ++refused;
            continue;
        }
        (is_standard_ideograph(code) ? pools.ideographs : pools.hkscs_bmp).push_back(code);
    }
    iconv_close(libc);
    std::fprintf(stderr, "icv_bench: pools: %zu ideographs, %zu HKSCS BMP, %zu HKSCS beyond U+FFFF; "
                         "%zu codes left out where a peer differs\n",
                 pools.ideographs.size(), pools.hkscs_bmp.size(), pools.hkscs_astral.size(), refused);
    return pools;
}

class text_maker {
public:
    explicit text_maker(uint32_t seed) : rng_(seed) {}

    uint32_t pick(std::size_t n) { return static_cast<uint32_t>(rng_() % n); }

    void code(bytes &b, const std::vector<uint32_t> &pool)
    {
        const uint32_t c = pool[pick(pool.size())];
        b.push_back(static_cast<char>(c >> 8));
        b.push_back(static_cast<char>(c));
    }

    void ascii_word(bytes &b, std::size_t len)
    {
        static const char letters[] = "etaoinshrdlucmfwypvbgkqjxz ,.0123456789\n";
        for (std::size_t i = 0; i < len; ++i)
            b.push_back(letters[pick(sizeof letters - 1)]);
    }

    void text(bytes &b, const char *s) { b.insert(b.end(), s, s + std::strlen(s)); }

private:
    std::mt19937 rng_;
};

constexpr uint32_t SEED = 2008;

// 20% ASCII (runs of 1..7, mean 4), 70% ideographs, 10% HKSCS, by character:
// per mille of draws 59 / 823 / 118.
bytes make_mixed(const code_pools &p, std::size_t size)
{
    text_maker t(SEED);
    bytes b;
    while (b.size() < size) {
        const uint32_t r = t.pick(1000);
        if (r < 59)
            t.ascii_word(b, 1 + t.pick(7));
        else if (r < 59 + 118)
            t.code(b, p.hkscs_bmp);
        else
            t.code(b, p.ideographs);
    }
    return b;
}

bytes make_markup(const code_pools &p, std::size_t size)
{
    static const char *const open_tags[] = {
        "<li class=\"toclevel-1 tocsection-3\"><a href=\"#section_3\"><span class=\"toctext\">",
        "<p>", "<td style=\"text-align:center;\">", "<a href=\"/wiki/%E5%8F%B0%E7%81%A3\" title=\"",
        "<div class=\"mw-parser-output\"><span id=\"cite_ref-12\" class=\"reference\">"};
    static const char *const close_tags[] = {"</span></a></li>\n", "</p>\n", "</td>\n", "\">", "</span></div>\n"};
    text_maker t(SEED + 1);
    bytes b;
    while (b.size() < size) {
        const uint32_t k = t.pick(std::size(open_tags));
        t.text(b, open_tags[k]);
        const uint32_t n = 1 + t.pick(6);
        for (uint32_t i = 0; i < n; ++i)
            t.code(b, t.pick(10) == 0 ? p.hkscs_bmp : p.ideographs);
        t.text(b, close_tags[k]);
    }
    return b;
}

// Half HKSCS (a quarter of those beyond U+FFFF), 30% ideographs, 20% ASCII;
// the BMP-only variant draws a BMP HKSCS character where the other has one
// beyond U+FFFF, from the same sequence of draws.
bytes make_hkscs(const code_pools &p, std::size_t size, bool bmp_only)
{
    text_maker t(SEED + 2);
    text_maker alt(SEED + 3);
    bytes b;
    while (b.size() < size) {
        const uint32_t r = t.pick(1000);
        if (r < 59) {
            t.ascii_word(b, 1 + t.pick(7));
        } else if (r < 59 + 424) {
            if (t.pick(4) == 0) {
                if (bmp_only)
                    alt.code(b, p.hkscs_bmp);
                else
                    t.code(b, p.hkscs_astral);
            } else {
                t.code(b, p.hkscs_bmp);
            }
        } else if (r < 59 + 424 + 100) {
            t.code(b, p.hkscs_bmp);
        } else {
            t.code(b, p.ideographs);
        }
    }
    return b;
}

bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return {};
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bytes repeat_to(const bytes &unit, std::size_t size)
{
    bytes b;
    while (b.size() < size)
        b.insert(b.end(), unit.begin(), unit.end());
    return b;
}

// Single ASCII characters between runs of one to three ideographs (90% of
// them standard Big5, 10% HKSCS): dates, counts and punctuation in running
// text, where no ASCII run is longer than one byte.
bytes make_singles(const code_pools &p, std::size_t size)
{
    static const char singles[] = "0123456789 ,.:;()-/%";
    text_maker t(SEED + 5);
    bytes b;
    while (b.size() < size) {
        const uint32_t n = 1 + t.pick(3);
        for (uint32_t i = 0; i < n; ++i)
            t.code(b, t.pick(10) == 0 ? p.hkscs_bmp : p.ideographs);
        b.push_back(singles[t.pick(sizeof singles - 1)]);
    }
    return b;
}

// HKSCS text by character: 5% beyond U+FFFF, 40% other HKSCS characters,
// 40% standard ideographs, 15% ASCII in short runs.
bytes make_hkscs5(const code_pools &p, std::size_t size)
{
    text_maker t(SEED + 6);
    bytes b;
    while (b.size() < size) {
        const uint32_t r = t.pick(100);
        if (r < 5)
            t.code(b, p.hkscs_astral);
        else if (r < 45)
            t.code(b, p.hkscs_bmp);
        else if (r < 85)
            t.code(b, p.ideographs);
        else
            t.ascii_word(b, 1 + t.pick(3));
    }
    return b;
}

// A 40-byte string: ASCII and ideographs, as a short label or title.
bytes make_short(const code_pools &p)
{
    text_maker t(SEED + 4);
    bytes b;
    t.text(b, "Title: ");
    while (b.size() + 2 <= 32)
        t.code(b, p.ideographs);
    t.text(b, " (2008)");
    b.resize(40, '.');
    return b;
}

// ---- Registration -------------------------------------------------------------------

struct corpus {
    std::string name;
    bytes module_input;
    bytes peer_input;
    const char *libc_target = "UCS-2BE";
    bool with_icu = true;
    const char *pair = nullptr; // another pair's module (its target), against the C library alone
};

std::vector<corpus> &corpora()
{
    static std::vector<corpus> c;
    return c;
}

void check_same_pair_output(const corpus &c)
{
    bytes a(c.module_input.size() * 2 + 64), b(c.peer_input.size() * 2 + 64);
    const module &m = pair_mod(c.pair);
    void *cd = m.open();
    const std::size_t na = module_convert(m, cd, c.module_input, a);
    m.close(cd);
    iconv_t libc = iconv_open(c.libc_target, "BIG5-HKSCS");
    const std::size_t nb = libc_convert(libc, c.peer_input, b);
    iconv_close(libc);
    if (na == FAILED || nb == FAILED)
        die(c.name + ": a converter refuses the input");
    if (na != nb || !std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(na), b.begin()))
        std::fprintf(stderr, "icv_bench: %s: the module and the C library give different output\n", c.name.c_str());
}

void check_same_output(const corpus &c)
{
    if (c.pair != nullptr) {
        check_same_pair_output(c);
        return;
    }
    bytes a(c.module_input.size() * 2 + 64), b(c.peer_input.size() * 2 + 64), d(c.peer_input.size() * 2 + 64);
    auto same = [&](std::size_t n1, const bytes &o1, std::size_t n2, const bytes &o2) {
        return n1 != FAILED && n1 == n2 && std::equal(o1.begin(), o1.begin() + static_cast<std::ptrdiff_t>(n1), o2.begin());
    };
    void *cd = mod().open();
    const std::size_t na = module_convert(mod(), cd, c.peer_input, a);
    mod().close(cd);
    // The plain loops and the old module must give the same bytes.
    bytes e(a.size());
    cd = open_plain_loops();
    if (!same(na, a, module_convert(plain_mod(), cd, c.peer_input, e), e))
        std::fprintf(stderr, "icv_bench: %s: the block decoder and the plain loops differ\n", c.name.c_str());
    plain_mod().close(cd);
    if (const module *old = old_mod()) {
        cd = old->open();
        if (!same(na, a, module_convert(*old, cd, c.peer_input, e), e))
            std::fprintf(stderr, "icv_bench: %s: the module and the old module differ\n", c.name.c_str());
        old->close(cd);
    }
    iconv_t libc = iconv_open(c.libc_target, "BIG5-HKSCS");
    const std::size_t nb = libc_convert(libc, c.peer_input, b);
    iconv_close(libc);
    if (!same(na, a, nb, b))
        std::fprintf(stderr, "icv_bench: %s: the module and the C library give different output\n", c.name.c_str());
    if (nb == FAILED)
        die(c.name + ": the C library refuses the input");
    if (!c.with_icu)
        return;
    icu_pair icu;
    const std::size_t nd = icu_convert(icu, c.peer_input, d);
    if (!same(na, a, nd, d))
        std::fprintf(stderr, "icv_bench: %s: the module and ICU give different output\n", c.name.c_str());
    if (nd == FAILED)
        die(c.name + ": ICU refuses the input");
}

using converter_fn = std::function<std::size_t(const bytes &, bytes &)>;

void register_throughput(const std::string &name, const bytes &input, converter_fn convert)
{
    benchmark::RegisterBenchmark(name.c_str(), [&input, convert](benchmark::State &state) {
        bytes out(input.size() * 2 + 64);
        for (auto _ : state) {
            const std::size_t n = convert(input, out);
            if (n == FAILED) {
                state.SkipWithError("conversion failed");
                break;
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
    })->Unit(benchmark::kMillisecond);
}

void register_module(const std::string &name, const module &m, void *cd, const bytes &input, bool calls)
{
    if (calls)
        register_throughput(name, input, [&m, cd](const bytes &in, bytes &out) {
            return module_convert_calls(m, cd, in, out);
        });
    else
        register_throughput(name, input, [&m, cd](const bytes &in, bytes &out) { return module_convert(m, cd, in, out); });
}

void register_corpus(const corpus &c, bool calls)
{
    const std::string base = c.name + (calls ? "_64" : "");
    if (c.pair != nullptr) {
        const module &m = pair_mod(c.pair);
        register_module(base + "/module", m, m.open(), c.module_input, calls);
        iconv_t libc = iconv_open(c.libc_target, "BIG5-HKSCS");
        register_throughput(base + "/libc", c.peer_input,
                            [libc](const bytes &in, bytes &out) { return libc_convert(libc, in, out); });
        return;
    }
    register_module(base + "/module", mod(), mod().open(), c.module_input, calls);
    register_module(base + "/plain", plain_mod(), open_plain_loops(), c.module_input, calls);
    if (const module *old = old_mod())
        register_module(base + "/old", *old, old->open(), c.module_input, calls);
    iconv_t libc = iconv_open(c.libc_target, "BIG5-HKSCS");
    if (calls)
        register_throughput(base + "/libc", c.peer_input,
                            [libc](const bytes &in, bytes &out) { return libc_convert_calls(libc, in, out); });
    else
        register_throughput(base + "/libc", c.peer_input,
                            [libc](const bytes &in, bytes &out) { return libc_convert(libc, in, out); });
    if (!c.with_icu)
        return;
    auto *icu = new icu_pair; // lives as long as the benchmarks
    if (calls)
        register_throughput(base + "/icu", c.peer_input,
                            [icu](const bytes &in, bytes &out) { return icu_convert_calls(*icu, in, out); });
    else
        register_throughput(base + "/icu", c.peer_input,
                            [icu](const bytes &in, bytes &out) { return icu_convert(*icu, in, out); });
}

void register_short(const bytes &s)
{
    static bytes str;
    str = s;
    auto run = [](benchmark::State &state, auto once) {
        char out[256];
        for (auto _ : state) {
            if (!once(out)) {
                state.SkipWithError("conversion failed");
                break;
            }
            benchmark::DoNotOptimize(out);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(str.size()));
    };
    benchmark::RegisterBenchmark("occ_40/module", [run](benchmark::State &state) {
        run(state, [](char *out) {
            void *cd = mod().open();
            const char *ip = str.data();
            std::size_t il = str.size();
            char *op = out;
            std::size_t ol = 256;
            const std::size_t r = mod().iconv(cd, &ip, &il, &op, &ol);
            mod().close(cd);
            return r != FAILED;
        });
    });
    benchmark::RegisterBenchmark("occ_40/libc", [run](benchmark::State &state) {
        run(state, [](char *out) {
            iconv_t cd = iconv_open("UCS-2BE", "BIG5-HKSCS");
            char *ip = str.data();
            std::size_t il = str.size();
            char *op = out;
            std::size_t ol = 256;
            const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
            iconv_close(cd);
            return r != FAILED;
        });
    });
    benchmark::RegisterBenchmark("occ_40/icu", [run](benchmark::State &state) {
        run(state, [](char *out) {
            UErrorCode err = U_ZERO_ERROR;
            UConverter *from = ucnv_open("big5-hkscs", &err);
            UConverter *to = ucnv_open("UTF-16BE", &err);
            UChar pivot[64];
            UChar *ps = pivot;
            UChar *pt = pivot;
            const char *ip = str.data();
            char *op = out;
            ucnv_convertEx(to, from, &op, out + 256, &ip, str.data() + str.size(), pivot, &ps, &pt, pivot + 64,
                           true, true, &err);
            ucnv_close(from);
            ucnv_close(to);
            return U_SUCCESS(err);
        });
    });
    benchmark::RegisterBenchmark("iconvstr_40/module", [run](benchmark::State &state) {
        run(state, [](char *out) {
            std::size_t il = str.size();
            std::size_t ol = 256;
            return mod().iconvstr(str.data(), &il, out, &ol, 0) != FAILED;
        });
    });
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::size_t mb = 4;
    if (const char *env = std::getenv("ICV_BENCH_MB"))
        mb = static_cast<std::size_t>(std::strtoul(env, nullptr, 10));
    const std::size_t size = mb << 20;

    const code_pools pools = make_pools();
    const char *corpus_env = std::getenv("ICV_BENCH_CORPUS");
    const std::string corpus_dir = corpus_env ? corpus_env : ICV_BENCH_CORPUS_DIR;
    for (const char *name : {"txt", "html"}) {
        const std::string path = corpus_dir + "/zh_tw_" + name + ".big5hkscs";
        const bytes unit = read_file(path);
        if (unit.empty()) {
            // The files ship with the source: a missing one is a broken
            // checkout or a wrong ICV_BENCH_CORPUS, not a row to leave out.
            std::fprintf(stderr, "icv_bench: cannot read %s\n", path.c_str());
            return EXIT_FAILURE;
        }
        const bytes text = repeat_to(unit, size);
        corpora().push_back({std::string("real_") + name, text, text});
    }
    const bytes mixed = make_mixed(pools, size);
    corpora().push_back({"mixed", mixed, mixed});
    const bytes singles = make_singles(pools, size);
    corpora().push_back({"singles", singles, singles});
    const bytes markup = make_markup(pools, size);
    corpora().push_back({"markup", markup, markup});
    const bytes hkscs5 = make_hkscs5(pools, size);
    corpora().push_back({"hkscs5", hkscs5, hkscs5, "UCS-2BE//TRANSLIT", false});
    const bytes hkscs_bmp = make_hkscs(pools, size, true);
    corpora().push_back({"hkscs", make_hkscs(pools, size, false), hkscs_bmp});
    corpora().push_back({"hkscs_bmp", hkscs_bmp, hkscs_bmp});

    // The other pairs that read Big5 (the build's list), against the C
    // library's converter to the same target, named <target>_<corpus>
    // (utf8_mixed).  The HKSCS corpus keeps its characters beyond U+FFFF
    // here.  UTF-8, the most used, runs every corpus; the others the real
    // text, mixed and hkscs5.
    const std::size_t first_pair_row = corpora().size();
    for (const icvkit::pair_desc &p : icvkit::PAIRS) {
        if (!icvkit::reads_big5(p) || &p == &icvkit::PAIRS[0])
            continue;
        std::string prefix;
        for (const char *c = p.to; *c != 0; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        prefix += "_";
        const bool every_corpus = std::string(p.to) == "UTF-8";
        for (std::size_t i = 0; i < first_pair_row; ++i) {
            const corpus &c = corpora()[i];
            const bool wanted = every_corpus || c.name == "real_txt" || c.name == "real_html" ||
                                c.name == "mixed" || c.name == "hkscs5";
            if (!wanted)
                continue;
            corpus row{prefix + c.name, c.module_input, c.module_input, p.peer_to, false, p.to};
            corpora().push_back(row);
        }
    }

    for (const corpus &c : corpora())
        check_same_output(c);
    for (const corpus &c : corpora())
        register_corpus(c, false);
    for (const corpus &c : corpora())
        if (c.name == "mixed")
            register_corpus(c, true);
    register_short(make_short(pools));

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
