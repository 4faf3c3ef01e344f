// The modules whose bulk converter the exactness tests run: every pair of
// the list that installs one, as the build makes it ("chosen": the path
// chosen at open from the processor), and every test copy of a pair built
// with one bulk path forced (tests/module_copies.cmake builds a copy for
// each path of src/CMakeLists.txt's ICV_BULK_PATHS and each pair the path
// serves, and passes them here as ICV_BULK_PATH_COPIES), so that a path
// added there is tested here without a change.
#pragma once

#include <cctype>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "module.h"

#ifndef ICV_BULK_PATH_COPIES
#error "ICV_BULK_PATH_COPIES must list the bulk path copies (tests/module_copies.cmake)"
#endif

namespace icvtest {

struct bulk_copy {
    const icvkit::pair_desc *pair;
    std::string path; // "chosen", or the forced path
    std::string file;
};

// ICV_BULK_PATH_COPIES is "<path>=<file>" items separated by ':'.
inline const std::vector<bulk_copy> &bulk_copies()
{
    static const std::vector<bulk_copy> copies = [] {
        std::vector<bulk_copy> v;
        for (const icvkit::pair_desc &p : icvkit::PAIRS)
            if (p.bulk)
                v.push_back({&p, "chosen", icvkit::module_file(p)});
        const std::string list = ICV_BULK_PATH_COPIES;
        for (std::size_t at = 0; at < list.size();) {
            std::size_t end = list.find(':', at);
            if (end == std::string::npos)
                end = list.size();
            const std::string item = list.substr(at, end - at);
            at = end + 1;
            const std::size_t eq = item.find('=');
            const std::size_t slash = item.rfind('/');
            if (eq == std::string::npos || slash == std::string::npos || slash < eq)
                continue;
            std::string name = item.substr(slash + 1);
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
                name.resize(name.size() - 3);
            const icvkit::pair_desc *p = icvkit::find_pair(name);
            if (p != nullptr)
                v.push_back({p, item.substr(0, eq), item.substr(eq + 1)});
        }
        return v;
    }();
    return copies;
}

// The copies of the pairs that `wanted` selects.
template <typename Pred> std::vector<bulk_copy> bulk_copies_of(Pred wanted)
{
    std::vector<bulk_copy> v;
    for (const bulk_copy &c : bulk_copies())
        if (wanted(*c.pair))
            v.push_back(c);
    return v;
}

// Whether this processor can run a path (a forced copy would execute
// instructions it lacks).  A path that needs more than the baseline says
// so here.
inline bool runs_here(const std::string &path)
{
#if defined(__x86_64__) || defined(__i386__)
    if (path == "ssse3")
        return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
    if (path == "avx2")
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
               __builtin_cpu_supports("popcnt");
    return true;
#else
    return path != "ssse3" && path != "avx2";
#endif
}

// The module of a copy, loaded once per program.
inline const module &load_copy(const bulk_copy &c)
{
    if (c.path == "chosen")
        return icvkit::load(*c.pair);
    static std::map<std::string, std::unique_ptr<module>> loaded;
    std::unique_ptr<module> &m = loaded[c.file];
    if (!m)
        m = std::make_unique<module>(c.file);
    return *m;
}

// A test name for a copy: the module name's letters and digits, and the path.
inline std::string copy_name(const bulk_copy &c)
{
    std::string n;
    for (const char *p = c.pair->module; *p != 0; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            n += *p;
    return n + "_" + c.path;
}

inline void PrintTo(const bulk_copy &c, std::ostream *os) { *os << c.pair->module << " (" << c.path << ")"; }

} // namespace icvtest
