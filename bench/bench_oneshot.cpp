// One-shot conversions of a short string through the loader against the
// C library's iconv_open + iconv + iconv_close, same bytes, same process:
// the cost of opening, converting 26 bytes and closing, when the module was
// opened before.  Prints the median time per conversion of several
// repetitions and the ratio.  A benchmark, never run as a test.
//
// Usage: bench/icv_bench_oneshot [repetitions] [conversions per repetition]

#include <icv/icv_host.h>
#include <icv/icv_host.hpp>

#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "icv_pairs.h"

namespace {

constexpr int DEFAULT_REPETITIONS = 11;
constexpr int DEFAULT_CONVERSIONS = 20000;
constexpr std::size_t OUT_ROOM = 256;

// 26 bytes of Hong Kong text: ASCII, Big5 and HKSCS characters.
const std::string TEXT = "Hong Kong \xAD\xBB\xB4\xE4 \x88\x62 \xA4\xA4\xA4\xE5 ok.";

// The pairs that read Big5, from the build's list (icvkit::PAIRS): the
// loader is asked for them by the names a host uses, the C library by its own.
constexpr const char HOST_FROM[] = "BIG5-HKSCS:2008";

volatile std::size_t sink; // keeps the work from being optimised away

double ns_per_call(const std::function<void()> &one, int conversions)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < conversions; ++i)
        one();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / conversions;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : DEFAULT_REPETITIONS;
    const int conversions = argc > 2 ? std::atoi(argv[2]) : DEFAULT_CONVERSIONS;
    if (repetitions <= 0 || conversions <= 0) {
        std::fprintf(stderr, "usage: %s [repetitions] [conversions per repetition]\n", argv[0]);
        return 2;
    }
    std::printf("one-shot conversion of %zu bytes, median of %d x %d (ns per open + convert + close)\n",
                TEXT.size(), repetitions, conversions);
    std::printf("%-28s %12s %12s %12s %8s %8s\n", "pair", "C library", "host C API", "icv::convert", "C/lib",
                "C++/lib");
    for (const icvkit::pair_desc &p : icvkit::PAIRS) {
        if (!icvkit::reads_big5(p))
            continue; // the text is Big5
        const std::string label = std::string(HOST_FROM) + " -> " + p.to;
        auto glibc = [&] {
            iconv_t cd = iconv_open(p.peer_to, p.peer_from);
            char out[OUT_ROOM];
            char *ip = const_cast<char *>(TEXT.data()), *op = out;
            std::size_t il = TEXT.size(), ol = sizeof out;
            iconv(cd, &ip, &il, &op, &ol);
            iconv_close(cd);
            sink = ol;
        };
        auto host = [&] {
            icv_converter *cv = icv_host_open(p.to, HOST_FROM, 0);
            char out[OUT_ROOM];
            const char *ip = TEXT.data();
            char *op = out;
            std::size_t il = TEXT.size(), ol = sizeof out;
            icv_host_convert(cv, &ip, &il, &op, &ol);
            icv_host_close(cv);
            sink = ol;
        };
        auto cpp = [&] { sink = icv::convert(p.to, HOST_FROM, TEXT).size(); };
        // Both sides checked once and warmed: modules found and loaded.
        if (iconv_open(p.peer_to, p.peer_from) == reinterpret_cast<iconv_t>(-1) ||
            icv_host_open(p.to, HOST_FROM, 0) == nullptr) {
            std::printf("%-28s (not available here)\n", label.c_str());
            continue;
        }
        glibc();
        host();
        cpp();
        std::vector<double> g, h, c;
        for (int r = 0; r < repetitions; ++r) {
            g.push_back(ns_per_call(glibc, conversions));
            h.push_back(ns_per_call(host, conversions));
            c.push_back(ns_per_call(cpp, conversions));
        }
        const double mg = median(g), mh = median(h), mc = median(c);
        std::printf("%-28s %12.0f %12.0f %12.0f %8.2f %8.2f\n", label.c_str(), mg, mh, mc, mh / mg, mc / mg);
    }
    return 0;
}
