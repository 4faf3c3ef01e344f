// Speed on the shapes of text users have, every pair both ways, against the
// C library's iconv on the same pair in the same process.
//
// Corpora (Big5 text; the way back reads the same text as the module's own
// output in its source encoding):
//   real_txt, real_html    the article of bench/corpus/ repeated to the
//                          corpus size (a predictor learns it);
//   shuf_txt, shuf_html    the same lines in a new random order in every
//                          copy of the article and in every round;
//   mixed                  20% ASCII in runs of 1..7, ideographs, HKSCS;
//   hkscs5                 5% characters beyond U+FFFF (UCS-2BE: against
//                          the C library's UCS-2BE//TRANSLIT, "?" for them);
//   grid_<share>_<run>     synthetic shapes: <share> percent of the
//                          characters ASCII, in runs of mean length <run>
//                          (geometric), between runs of two-byte characters
//                          (90% standard ideographs, 10% HKSCS BMP);
//   mixed_64               mixed in calls of 64 input bytes.
//
// Each round converts the corpus once with every converter in turn (the
// module, the old module when ICV_BENCH_OLD_DIR names a directory of module
// files of an earlier build, the C library), so they are measured close
// together; a row's ratio is the median of its per-round ratios (and the
// best of them).  A converter's time in a round is the fastest of
// ICV_BENCH_REPS conversions back to back.  Times are the thread's CPU time.  One JSON object a line
// on stdout; bench/shapes.py runs this and makes the tables and the heat
// map.
//
// Environment: ICV_BENCH_MODULE_DIR (the modules measured, default the
// build's), ICV_BENCH_MB (corpus size in MB, default 2), ICV_BENCH_ROUNDS
// (default 5), ICV_BENCH_REPS (default 5), ICV_BENCH_CORPUS (the real-text directory), ICV_BENCH_OLD_DIR,
// ICV_BENCH_ONLY (a substring a row name must hold), ICV_BENCH_SEED.

#include <iconv.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "icv_pairs.h"

namespace {

using bytes = std::vector<char>;
constexpr std::size_t FAILED = static_cast<std::size_t>(-1);
constexpr std::size_t CALL_BYTES = 64;

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "icv_bench_shapes: %s\n", why.c_str());
    std::exit(EXIT_FAILURE);
}

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ---- Converters ------------------------------------------------------------------

// A conversion in windows of `call` input bytes (0: the whole input in one
// call); a window that ends inside a character leaves it for the next.
template <typename InPtr, typename Call> std::size_t feed(Call call, const bytes &in, bytes &out, std::size_t window)
{
    InPtr ip = const_cast<InPtr>(in.data());
    const char *end = in.data() + in.size();
    char *op = out.data();
    std::size_t ol = out.size();
    while (ip < end) {
        std::size_t il = static_cast<std::size_t>(end - ip);
        if (window != 0)
            il = std::min(il, window);
        const std::size_t offered = il;
        if (call(&ip, &il, &op, &ol) == FAILED && (errno != EINVAL || il == offered || window == 0))
            return FAILED;
    }
    return out.size() - ol;
}

struct converter {
    virtual ~converter() = default;
    virtual std::size_t run(const bytes &in, bytes &out, std::size_t window) = 0;
};

struct module_converter : converter {
    std::unique_ptr<icvkit::module> m;
    void *cd = nullptr;
    explicit module_converter(const std::string &path) : m(std::make_unique<icvkit::module>(path))
    {
        if (m->handle == nullptr || !m->open || !m->iconv || !m->close)
            die(path + ": cannot load it");
        cd = m->open();
        if (cd == nullptr || cd == reinterpret_cast<void *>(-1))
            die(path + ": cannot open it");
    }
    ~module_converter() override { m->close(cd); }
    std::size_t run(const bytes &in, bytes &out, std::size_t window) override
    {
        m->iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return feed<const char *>(
            [this](const char **ip, std::size_t *il, char **op, std::size_t *ol) { return m->iconv(cd, ip, il, op, ol); },
            in, out, window);
    }
};

struct libc_converter : converter {
    iconv_t cd;
    libc_converter(const char *from, const char *to) : cd(iconv_open(to, from))
    {
        if (cd == reinterpret_cast<iconv_t>(-1))
            die(std::string("the C library has no ") + from + " to " + to);
    }
    ~libc_converter() override { iconv_close(cd); }
    std::size_t run(const bytes &in, bytes &out, std::size_t window) override
    {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return feed<char *>([this](char **ip, std::size_t *il, char **op, std::size_t *ol) { return iconv(cd, ip, il, op, ol); },
                            in, out, window);
    }
};

// ---- Text ------------------------------------------------------------------------

struct pools {
    std::vector<uint32_t> ideographs, hkscs_bmp, astral;
};

bool is_standard_ideograph(uint32_t c) { return (c >= 0xA440 && c <= 0xC67E) || (c >= 0xC940 && c <= 0xF9D5); }
bool is_hkscs(uint32_t c) { return (c >> 8) < 0xA1 || (c > 0xC67E && c < 0xC940) || c > 0xF9D5; }
bool is_composed(uint32_t c) { return c == 0x8862 || c == 0x8864 || c == 0x88A3 || c == 0x88A5; }

// Codes on which the module and the C library agree (to UTF-8, which holds
// every value), so that both do the same work.
pools make_pools(const icvkit::module &tables)
{
    pools p;
    iconv_t libc = iconv_open("UTF-8", "BIG5-HKSCS");
    if (libc == reinterpret_cast<iconv_t>(-1))
        die("the C library has no BIG5-HKSCS");
    for (std::size_t i = 0; i < BIG5HK2008_UNICODE_ROWS; ++i) {
        const uint32_t code = tables.unicode_tab[i].key, value = tables.unicode_tab[i].value;
        if (is_composed(code) || value == 0xFFFD || !(is_standard_ideograph(code) || is_hkscs(code)))
            continue;
        char in[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
        char out[8];
        char *ip = in, *op = out;
        std::size_t il = 2, ol = sizeof out;
        iconv(libc, nullptr, nullptr, nullptr, nullptr);
        if (iconv(libc, &ip, &il, &op, &ol) == FAILED)
            continue;
        char want[4];
        const std::size_t n = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
        if (n == 4) {
            want[0] = static_cast<char>(0xF0 | value >> 18);
            want[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
            want[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            want[3] = static_cast<char>(0x80 | (value & 0x3F));
        } else if (n == 3) {
            want[0] = static_cast<char>(0xE0 | value >> 12);
            want[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            want[2] = static_cast<char>(0x80 | (value & 0x3F));
        } else {
            continue;
        }
        if (sizeof out - ol != n || std::memcmp(out, want, n) != 0)
            continue;
        if (value > 0xFFFF)
            p.astral.push_back(code);
        else
            (is_standard_ideograph(code) ? p.ideographs : p.hkscs_bmp).push_back(code);
    }
    iconv_close(libc);
    if (p.ideographs.empty() || p.hkscs_bmp.empty() || p.astral.empty())
        die("a pool of codes is empty");
    return p;
}

class maker {
public:
    explicit maker(uint32_t seed) : rng_(seed) {}
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    double real() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
    // Geometric run length of mean `mean` (at least 1).
    std::size_t run(double mean)
    {
        if (mean <= 1.0)
            return 1;
        std::size_t n = 1;
        while (real() > 1.0 / mean)
            ++n;
        return n;
    }
    void code(bytes &b, const std::vector<uint32_t> &pool)
    {
        const uint32_t c = pool[pick(static_cast<uint32_t>(pool.size()))];
        b.push_back(static_cast<char>(c >> 8));
        b.push_back(static_cast<char>(c));
    }
    void ascii(bytes &b, std::size_t n)
    {
        static const char letters[] = "etaoinshrdlucmfwypvbgkqjxz ,.0123456789\n";
        for (std::size_t i = 0; i < n; ++i)
            b.push_back(letters[pick(sizeof letters - 1)]);
    }
    std::mt19937 &rng() { return rng_; }

private:
    std::mt19937 rng_;
};

// `share` of the characters ASCII in runs of mean `mean_run`.
bytes make_grid(const pools &p, std::size_t size, double share, double mean_run, uint32_t seed)
{
    maker t(seed);
    const double mean_two_byte = mean_run * (1.0 - share) / share;
    bytes b;
    b.reserve(size + 64);
    while (b.size() < size) {
        t.ascii(b, t.run(mean_run));
        for (std::size_t n = t.run(mean_two_byte); n != 0; --n)
            t.code(b, t.pick(10) == 0 ? p.hkscs_bmp : p.ideographs);
    }
    return b;
}

bytes make_mixed(const pools &p, std::size_t size, uint32_t seed)
{
    maker t(seed);
    bytes b;
    while (b.size() < size) {
        const uint32_t r = t.pick(1000);
        if (r < 59)
            t.ascii(b, 1 + t.pick(7));
        else if (r < 59 + 118)
            t.code(b, p.hkscs_bmp);
        else
            t.code(b, p.ideographs);
    }
    return b;
}

bytes make_hkscs5(const pools &p, std::size_t size, uint32_t seed)
{
    maker t(seed);
    bytes b;
    while (b.size() < size) {
        const uint32_t r = t.pick(100);
        if (r < 5)
            t.code(b, p.astral);
        else if (r < 45)
            t.code(b, p.hkscs_bmp);
        else if (r < 85)
            t.code(b, p.ideographs);
        else
            t.ascii(b, 1 + t.pick(3));
    }
    return b;
}

bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bytes repeat_to(const bytes &unit, std::size_t size)
{
    bytes b;
    while (b.size() < size)
        b.insert(b.end(), unit.begin(), unit.end());
    return b;
}

// Copies of the text, each with its lines in a new order.  A line ends at
// '\n', which is never a byte of a two-byte Big5 character.
bytes shuffled_to(const bytes &unit, std::size_t size, uint32_t seed)
{
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    for (std::size_t at = 0; at < unit.size();) {
        const auto nl = std::find(unit.begin() + static_cast<std::ptrdiff_t>(at), unit.end(), '\n');
        const std::size_t end = nl == unit.end() ? unit.size() : static_cast<std::size_t>(nl - unit.begin()) + 1;
        lines.emplace_back(at, end);
        at = end;
    }
    std::mt19937 rng(seed);
    bytes b;
    b.reserve(size + unit.size());
    while (b.size() < size) {
        std::shuffle(lines.begin(), lines.end(), rng);
        for (const auto &[from, to] : lines)
            b.insert(b.end(), unit.begin() + static_cast<std::ptrdiff_t>(from),
                     unit.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return b;
}

// ---- Pairs -------------------------------------------------------------------------

// The pairs are the build's (icvkit::PAIRS).  The way back reads a Unicode
// form, made from the Big5 text by the pair that writes that form.
bool way_back(const icvkit::pair_desc &p) { return std::string(p.to) == icvkit::BIG5; }
std::string unicode_side(const icvkit::pair_desc &p) { return way_back(p) ? p.from : p.to; }

// The C library's target for text beyond U+FFFF: a UCS-2 target has no form
// for it, and //TRANSLIT writes "?" for it as the module does.
std::string libc_target(const icvkit::pair_desc &p, bool astral)
{
    return std::string(p.peer_to) + (astral && p.ucs2_target ? "//TRANSLIT" : "");
}

std::string module_path(const std::string &dir, const char *module) { return dir + "/" + module + ".so"; }

// The Big5 text in the pair's source encoding (the module's own output).
bytes source_of(const bytes &big5, const icvkit::pair_desc &p)
{
    if (!way_back(p))
        return big5;
    module_converter forward(module_path(ICV_MODULE_DIR, (std::string(icvkit::BIG5) + "%" + unicode_side(p)).c_str()));
    bytes out(big5.size() * 2 + 64);
    const std::size_t n = forward.run(big5, out, 0);
    if (n == FAILED)
        die("cannot make the " + unicode_side(p) + " text");
    out.resize(n);
    return out;
}

struct row {
    std::string corpus;
    const icvkit::pair_desc *pair;
    std::size_t window; // 0: one call
    bool astral;        // text with characters beyond U+FFFF
};

struct result {
    std::vector<double> module, old, libc; // MB/s per round
    bool same = true, old_same = true;
};

// The fastest of `reps` conversions back to back.
unsigned reps = 5;
double time_of(converter &c, const bytes &in, bytes &out, std::size_t window, std::size_t &n)
{
    double best = 1e30;
    for (unsigned i = 0; i < reps; ++i) {
        const double t0 = cpu_seconds();
        n = c.run(in, out, window);
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size();
    return k == 0 ? 0 : k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

} // namespace

int main()
{
    const std::size_t mb = std::getenv("ICV_BENCH_MB") ? std::strtoul(std::getenv("ICV_BENCH_MB"), nullptr, 10) : 2;
    const std::size_t size = mb << 20;
    const unsigned rounds =
        std::getenv("ICV_BENCH_ROUNDS") ? static_cast<unsigned>(std::strtoul(std::getenv("ICV_BENCH_ROUNDS"), nullptr, 10)) : 5;
    const uint32_t seed =
        std::getenv("ICV_BENCH_SEED") ? static_cast<uint32_t>(std::strtoul(std::getenv("ICV_BENCH_SEED"), nullptr, 10)) : 2027;
    const char *only = std::getenv("ICV_BENCH_ONLY");
    if (const char *env = std::getenv("ICV_BENCH_REPS"))
        reps = std::max(1u, static_cast<unsigned>(std::strtoul(env, nullptr, 10)));
    const char *old_dir = std::getenv("ICV_BENCH_OLD_DIR");
    const char *dir_env = std::getenv("ICV_BENCH_MODULE_DIR");
    const std::string module_dir = dir_env != nullptr ? dir_env : ICV_MODULE_DIR;
    const char *corpus_env = std::getenv("ICV_BENCH_CORPUS");
    const std::string corpus_dir = corpus_env ? corpus_env : ICV_BENCH_CORPUS_DIR;

    icvkit::module tables(module_path(ICV_MODULE_DIR, icvkit::PAIRS[0].module));
    if (tables.unicode_tab == nullptr)
        die("the UCS-2BE module lacks its table export");
    const pools p = make_pools(tables);
    bytes real[2];
    const char *real_names[2] = {"txt", "html"};
    for (int i = 0; i < 2; ++i) {
        real[i] = read_file(corpus_dir + "/zh_tw_" + real_names[i] + ".big5hkscs");
        if (real[i].empty())
            die("cannot read the real text in " + corpus_dir);
    }

    // A corpus by name, for round r (the shuffled ones change every round).
    auto corpus_text = [&](const std::string &name, unsigned r) -> bytes {
        if (name == "real_txt" || name == "real_html")
            return repeat_to(real[name == "real_html"], size);
        if (name == "shuf_txt" || name == "shuf_html")
            return shuffled_to(real[name == "shuf_html"], size, seed * 7919u + r);
        if (name == "mixed" || name == "mixed_64")
            return make_mixed(p, size, seed + 1);
        if (name == "hkscs5")
            return make_hkscs5(p, size, seed + 2);
        unsigned share = 0, run = 0;
        if (std::sscanf(name.c_str(), "grid_%u_%u", &share, &run) == 2)
            return make_grid(p, size, share / 100.0, run, seed + 3 + share * 100 + run);
        die("no corpus " + name);
    };

    std::vector<std::string> names = {"real_txt", "shuf_txt", "real_html", "shuf_html", "mixed", "hkscs5", "mixed_64"};
    // A cell whose share no text with runs of that mean length between
    // two-byte characters can reach (more than run / (run + 1)) is left
    // out: its generator would give less ASCII than its name says.
    for (unsigned share : {5u, 10u, 20u, 30u, 40u, 60u, 80u})
        for (unsigned run : {1u, 2u, 3u, 4u, 6u, 8u, 10u})
            if (share * (run + 1) <= 100 * run)
                names.push_back("grid_" + std::to_string(share) + "_" + std::to_string(run));

    for (const std::string &name : names) {
        for (const icvkit::pair_desc &pr : icvkit::PAIRS) {
            const std::string row_name = name + "/" + pr.module;
            if (only != nullptr && row_name.find(only) == std::string::npos)
                continue;
            const bool astral = name == "hkscs5";
            const std::size_t window = name == "mixed_64" ? CALL_BYTES : 0;
            module_converter mine(module_path(module_dir, pr.module));
            std::unique_ptr<module_converter> old;
            if (old_dir != nullptr)
                old = std::make_unique<module_converter>(module_path(old_dir, pr.module));
            libc_converter libc(pr.peer_from, libc_target(pr, astral).c_str());
            result res;
            bytes text;
            for (unsigned r = 0; r < rounds; ++r) {
                if (r == 0 || name.rfind("shuf_", 0) == 0)
                    text = source_of(corpus_text(name, r), pr);
                bytes a(text.size() * 2 + 64), b(text.size() * 2 + 64), c(text.size() * 2 + 64);
                std::size_t na = 0, nb = 0, nc = 0;
                const double mb_in = static_cast<double>(text.size()) / 1e6;
                // Alternate which goes first.
                if (r % 2 == 0) {
                    res.module.push_back(mb_in / time_of(mine, text, a, window, na));
                    if (old)
                        res.old.push_back(mb_in / time_of(*old, text, c, window, nc));
                    res.libc.push_back(mb_in / time_of(libc, text, b, window, nb));
                } else {
                    res.libc.push_back(mb_in / time_of(libc, text, b, window, nb));
                    if (old)
                        res.old.push_back(mb_in / time_of(*old, text, c, window, nc));
                    res.module.push_back(mb_in / time_of(mine, text, a, window, na));
                }
                if (na == FAILED || nb == FAILED)
                    die(row_name + ": a converter refuses the text");
                if (na != nb || std::memcmp(a.data(), b.data(), na) != 0)
                    res.same = false;
                if (old && (na != nc || std::memcmp(a.data(), c.data(), na) != 0))
                    res.old_same = false;
            }
            std::vector<double> ratio, old_ratio;
            for (unsigned r = 0; r < rounds; ++r) {
                ratio.push_back(res.module[r] / res.libc[r]);
                if (old)
                    old_ratio.push_back(res.old[r] / res.libc[r]);
            }
            std::printf("{\"corpus\": \"%s\", \"pair\": \"%s\", \"module\": %.1f, \"libc\": %.1f, \"ratio\": %.3f, "
                        "\"best\": %.3f, \"same\": %s",
                        name.c_str(), pr.module, median(res.module), median(res.libc), median(ratio),
                        *std::max_element(ratio.begin(), ratio.end()), res.same ? "true" : "false");
            if (old)
                std::printf(", \"old\": %.1f, \"old_ratio\": %.3f, \"old_best\": %.3f, \"old_same\": %s", median(res.old),
                            median(old_ratio), *std::max_element(old_ratio.begin(), old_ratio.end()),
                            res.old_same ? "true" : "false");
            std::printf("}\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
