// Throughput of the way back: UTF-8 -> BIG5-HKSCS2008 through the module's
// exports (with its bulk converter, and with every character through the
// per-character step) against the C library's iconv from UTF-8 to
// BIG5-HKSCS, on the real-text files of bench/corpus/ converted to UTF-8 at
// run time by the module BIG5-HKSCS2008%UTF-8 and repeated to the corpus
// size.  Never run as a test; run it by hand:
//
//   build/bench/icv_bench_way_back [--benchmark_repetitions=7]
//
// Environment: ICV_BENCH_MB (corpus size in MB, default 4), ICV_BENCH_CORPUS
// (the directory of the real-text files, default bench/corpus/ of the source
// tree).  Rates are of input (UTF-8) bytes.

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "icv_pairs.h"

namespace {

using bytes = std::vector<char>;
constexpr std::size_t FAILED = static_cast<std::size_t>(-1);
constexpr std::size_t MB = std::size_t{1} << 20;

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "icv_bench_way_back: %s\n", why.c_str());
    std::exit(EXIT_FAILURE);
}

const icvkit::module &module_of(const char *name)
{
    const icvkit::pair_desc *p = icvkit::find_pair(name);
    if (p == nullptr)
        die(std::string("no pair ") + name + " in the pair list");
    const icvkit::module &m = icvkit::load(*p);
    if (m.handle == nullptr)
        die("cannot load " + icvkit::module_file(*p));
    return m;
}

// One conversion of the whole input, or FAILED.
std::size_t module_convert(const icvkit::module &m, void *cd, const bytes &in, bytes &out)
{
    const char *ip = in.data();
    std::size_t il = in.size();
    char *op = out.data();
    std::size_t ol = out.size();
    if (m.iconv(cd, &ip, &il, &op, &ol) == FAILED || il != 0)
        return FAILED;
    return out.size() - ol;
}

std::size_t libc_convert(iconv_t cd, const bytes &in, bytes &out)
{
    char *ip = const_cast<char *>(in.data());
    std::size_t il = in.size();
    char *op = out.data();
    std::size_t ol = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == FAILED || il != 0)
        return FAILED;
    return out.size() - ol;
}

bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The Big5 file as UTF-8, by the module that reads Big5.
bytes to_utf8(const bytes &big5)
{
    const icvkit::module &m = module_of("BIG5-HKSCS2008%UTF-8");
    void *cd = m.open();
    bytes out(big5.size() * 3 + 64);
    const std::size_t n = module_convert(m, cd, big5, out);
    m.close(cd);
    if (n == FAILED)
        die("the corpus does not convert to UTF-8");
    out.resize(n);
    return out;
}

// Whole copies of the file up to about `size` bytes, so that no character
// is cut.
bytes repeat_to(const bytes &unit, std::size_t size)
{
    bytes b;
    b.reserve(size + unit.size());
    while (b.size() < size)
        b.insert(b.end(), unit.begin(), unit.end());
    return b;
}

using converter_fn = std::function<std::size_t(const bytes &, bytes &)>;

void register_throughput(const std::string &name, const bytes &input, converter_fn convert)
{
    benchmark::RegisterBenchmark(name.c_str(), [&input, convert](benchmark::State &state) {
        bytes out(input.size() + 64); // Big5 is never longer than its UTF-8
        for (auto _ : state) {
            if (convert(input, out) == FAILED) {
                state.SkipWithError("conversion failed");
                break;
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
    })->Unit(benchmark::kMillisecond);
}

struct corpus {
    std::string name;
    bytes utf8;
};

// The three converters must give the same bytes on the corpus, or the rates
// compare different work.
void check_same_output(const icvkit::module &m, const corpus &c)
{
    bytes a(c.utf8.size() + 64), b(c.utf8.size() + 64), d(c.utf8.size() + 64);
    void *bulk = m.open();
    void *steps = m.open();
    static_cast<generic_state *>(steps)->fast_convert = nullptr;
    const std::size_t na = module_convert(m, bulk, c.utf8, a);
    const std::size_t nd = module_convert(m, steps, c.utf8, d);
    m.close(bulk);
    m.close(steps);
    iconv_t libc = iconv_open("BIG5-HKSCS", "UTF-8");
    if (libc == reinterpret_cast<iconv_t>(-1))
        die("the C library has no iconv from UTF-8 to BIG5-HKSCS");
    const std::size_t nb = libc_convert(libc, c.utf8, b);
    iconv_close(libc);
    if (na == FAILED || nd == FAILED)
        die(c.name + ": the module refuses the input");
    if (nb == FAILED)
        die(c.name + ": the C library refuses the input");
    auto same = [](std::size_t n1, const bytes &o1, std::size_t n2, const bytes &o2) {
        return n1 == n2 && std::equal(o1.begin(), o1.begin() + static_cast<std::ptrdiff_t>(n1), o2.begin());
    };
    if (!same(na, a, nd, d))
        die(c.name + ": the bulk converter and the steps give different output");
    if (!same(na, a, nb, b))
        std::fprintf(stderr, "icv_bench_way_back: %s: the module and the C library give different output\n",
                     c.name.c_str());
}

void register_corpus(const icvkit::module &m, const corpus &c)
{
    void *bulk = m.open(); // live as long as the benchmarks
    void *steps = m.open();
    static_cast<generic_state *>(steps)->fast_convert = nullptr;
    iconv_t libc = iconv_open("BIG5-HKSCS", "UTF-8");
    register_throughput(c.name + "/module", c.utf8, [&m, bulk](const bytes &in, bytes &out) {
        return module_convert(m, bulk, in, out);
    });
    register_throughput(c.name + "/module_steps", c.utf8, [&m, steps](const bytes &in, bytes &out) {
        return module_convert(m, steps, in, out);
    });
    register_throughput(c.name + "/libc", c.utf8, [libc](const bytes &in, bytes &out) {
        return libc_convert(libc, in, out);
    });
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::size_t mb = 4;
    if (const char *env = std::getenv("ICV_BENCH_MB"))
        mb = static_cast<std::size_t>(std::strtoul(env, nullptr, 10));
    const char *corpus_env = std::getenv("ICV_BENCH_CORPUS");
    const std::string corpus_dir = corpus_env ? corpus_env : ICV_BENCH_CORPUS_DIR;

    static std::vector<corpus> corpora;
    for (const char *name : {"txt", "html"}) {
        const std::string path = corpus_dir + "/zh_tw_" + name + ".big5hkscs";
        const bytes big5 = read_file(path);
        if (big5.empty())
            die("cannot read " + path);
        corpora.push_back({std::string("real_") + name, repeat_to(to_utf8(big5), mb * MB)});
    }
    const icvkit::module &m = module_of("UTF-8%BIG5-HKSCS2008");
    for (const corpus &c : corpora)
        check_same_output(m, c);
    for (const corpus &c : corpora)
        register_corpus(m, c);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
