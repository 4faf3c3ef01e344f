// Each module's dynamic symbol table holds exactly the names of its export
// list (the version script its pair names in src/exports/, read here), each
// of the kind the naming says (descriptors `*_desc`, tables `*_tab` and
// `_lib_version` are data, the rest functions), and nothing that the C++
// runtime or the internals would otherwise leak; every list holds what a
// host calls; and every name resolves through dlsym.

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "pairs.h"

namespace {

struct export_map {
    const char *module;
    const char *file;
};

const export_map EXPORT_MAPS[] = {
#include "icv_export_maps.inc"
};

// What a host loads from every module.
const char *const HOST_ENTRIES[] = {"_lib_version", "_icv_open",     "_icv_open_attr", "_icv_iconv",
                                    "_icv_close",   "_icv_iconvctl", "_icv_iconvstr"};

// The global names of a version script: those between "global:" and
// "local:", comments left out.
std::set<std::string> global_names(const std::string &file)
{
    std::ifstream in(file);
    EXPECT_TRUE(in.good()) << "cannot read " << file;
    std::stringstream text;
    text << in.rdbuf();
    std::string script = text.str();
    for (std::size_t at; (at = script.find("/*")) != std::string::npos;) {
        const std::size_t end = script.find("*/", at);
        script.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    }
    std::set<std::string> names;
    std::istringstream words(script);
    bool global = false;
    for (std::string w; words >> w;) {
        if (w == "global:")
            global = true;
        else if (w == "local:")
            global = false;
        else if (global && w.size() > 1 && w.back() == ';')
            names.insert(w.substr(0, w.size() - 1));
    }
    return names;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_data(const std::string &name)
{
    return name == "_lib_version" || ends_with(name, "_desc") || ends_with(name, "_tab");
}

// Defined dynamic symbols of the module file, name to nm's type letter.
std::map<std::string, char> defined_dynamic_symbols(const std::string &file, bool *ok)
{
    std::map<std::string, char> symbols;
    const std::string command = "nm -D --defined-only '" + file + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    *ok = pipe != nullptr;
    if (pipe == nullptr)
        return symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name) || type.size() != 1) {
            ADD_FAILURE() << "unexpected nm output: " << line;
            continue;
        }
        name = name.substr(0, name.find('@')); // drop a version suffix
        symbols[name] = type[0];
    }
    *ok = pclose(pipe) == 0 && *ok;
    return symbols;
}

class Exports : public ::testing::TestWithParam<export_map> {
protected:
    const icvkit::pair_desc &pair() const
    {
        const icvkit::pair_desc *p = icvkit::find_pair(GetParam().module);
        EXPECT_NE(p, nullptr) << GetParam().module;
        return p != nullptr ? *p : icvkit::PAIRS[0];
    }
};

TEST_P(Exports, DynamicSymbolTableIsExactlyTheExportList)
{
    const std::set<std::string> expected = global_names(GetParam().file);
    ASSERT_FALSE(expected.empty()) << GetParam().file;
    const std::string file = icvkit::module_file(pair());
    bool ok = false;
    const std::map<std::string, char> symbols = defined_dynamic_symbols(file, &ok);
    ASSERT_TRUE(ok) << "nm failed on " << file;
    for (const auto &[name, type] : symbols)
        EXPECT_TRUE(expected.count(name)) << "unexpected export " << name << " (" << type << ")";
    for (const std::string &name : expected) {
        const auto found = symbols.find(name);
        if (found == symbols.end()) {
            ADD_FAILURE() << "missing export " << name;
            continue;
        }
        if (is_data(name))
            EXPECT_TRUE(found->second == 'R' || found->second == 'D') << name << " should be data, is " << found->second;
        else
            EXPECT_EQ(found->second, 'T') << name << " should be a function";
    }
}

TEST_P(Exports, ListHoldsWhatAHostCallsAndEveryNameResolves)
{
    const std::set<std::string> expected = global_names(GetParam().file);
    for (const char *entry : HOST_ENTRIES)
        EXPECT_TRUE(expected.count(entry)) << entry << " is not in " << GetParam().file;
    const icvtest::module &m = icvkit::load(pair());
    ASSERT_NE(m.handle, nullptr) << dlerror();
    for (const std::string &name : expected)
        EXPECT_NE(dlsym(m.handle, name.c_str()), nullptr) << name;
    ASSERT_NE(m.lib_version, nullptr);
    EXPECT_EQ(*m.lib_version, 1);
}

// Every pair of the list has an export list.
TEST(ExportLists, OnePerPair)
{
    EXPECT_EQ(std::size(EXPORT_MAPS), std::size(icvkit::PAIRS));
}

INSTANTIATE_TEST_SUITE_P(Pairs, Exports, ::testing::ValuesIn(EXPORT_MAPS),
                         [](const ::testing::TestParamInfo<export_map> &info) {
                             std::string n;
                             for (const char *c = info.param.module; *c != 0; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     n += *c;
                             return n;
                         });

} // namespace
