// The module as the fuzz targets see it: the pair named by ICV_FUZZ_PAIR
// (BIG5-HKSCS2008%UCS-2BE unless the build names another), loaded once by
// the shared loader as a host loads it.  A failed check aborts, which is
// what the fuzzer reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "icv_pairs.h"

#ifndef ICV_FUZZ_PAIR
#define ICV_FUZZ_PAIR "BIG5-HKSCS2008%UCS-2BE"
#endif

namespace icvfuzz {

using icvkit::flags_from;
using icvkit::module;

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

inline const icvkit::pair_desc &fuzz_pair()
{
    static const icvkit::pair_desc *p = [] {
        const icvkit::pair_desc *found = icvkit::find_pair(ICV_FUZZ_PAIR);
        if (found == nullptr) {
            std::fprintf(stderr, "no pair %s in the pair list\n", ICV_FUZZ_PAIR);
            std::abort();
        }
        return found;
    }();
    return *p;
}

inline const module &mod()
{
    static const module &m = [&]() -> const module & {
        const module &loaded = icvkit::load(fuzz_pair());
        if (loaded.handle == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", icvkit::module_file(fuzz_pair()).c_str(), dlerror());
            std::abort();
        }
        check(loaded.open_attr && loaded.iconv && loaded.close && loaded.iconvstr, "the module lacks an entry point");
        return loaded;
    }();
    return m;
}

} // namespace icvfuzz

// Load the module before fuzzing starts, so that its coverage counters are
// known to the fuzzer from the first input on.  Each target includes this
// header once, in its only source file.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    icvfuzz::mod();
    return 0;
}
