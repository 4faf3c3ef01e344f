// The module's dynamic symbol table holds exactly its interface: the entry
// points, the engine entries, the dense conversions and the exported data,
// and nothing that the C++ runtime or the internals would otherwise leak.

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "module.h"

namespace {

enum class kind { function, data };

// Every export, with what it is.
const std::map<std::string, kind> EXPECTED = {
    {"_lib_version", kind::data},
    {"_icv_open", kind::function},
    {"_icv_open_attr", kind::function},
    {"_icv_iconv", kind::function},
    {"_icv_close", kind::function},
    {"_icv_iconvctl", kind::function},
    {"_icv_iconvstr", kind::function},
    {"_generic_iconv_open", kind::function},
    {"_generic_iconv_close", kind::function},
    {"_generic_iconv", kind::function},
    {"__mbtowc_dense_big5hk", kind::function},
    {"__wctomb_dense_big5hk", kind::function},
    {"big5hk2008_desc", kind::data},
    {"ucs2be_desc", kind::data},
    {"big5hk2008_unicode_tab", kind::data},
    {"unicode_big5hk2008_tab", kind::data},
    {"pinc_hkscs2008_tab", kind::data},
    {"hkscs2008_pinc_tab", kind::data},
    {"unicode_comp_hk_tab", kind::data},
};

// Defined dynamic symbols of the module file, name to nm's type letter.
std::map<std::string, char> defined_dynamic_symbols(bool *ok)
{
    std::map<std::string, char> symbols;
    const std::string command = std::string("nm -D --defined-only '") + ICV_MODULE_FILE + "' 2>&1";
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

TEST(Exports, DynamicSymbolTableIsExactlyTheInterface)
{
    bool ok = false;
    const std::map<std::string, char> symbols = defined_dynamic_symbols(&ok);
    ASSERT_TRUE(ok) << "nm failed on " << ICV_MODULE_FILE;
    for (const auto &[name, type] : symbols)
        EXPECT_TRUE(EXPECTED.count(name)) << "unexpected export " << name << " (" << type << ")";
    for (const auto &[name, what] : EXPECTED) {
        const auto found = symbols.find(name);
        if (found == symbols.end()) {
            ADD_FAILURE() << "missing export " << name;
            continue;
        }
        const char type = found->second;
        if (what == kind::function)
            EXPECT_EQ(type, 'T') << name << " should be a function";
        else
            EXPECT_TRUE(type == 'R' || type == 'D') << name << " should be data, is " << type;
    }
}

// The same names resolve for a host, and the data word reads 1.
TEST(Exports, EveryExportResolvesThroughDlsym)
{
    ASSERT_NE(icvtest::mod().handle, nullptr) << dlerror();
    for (const auto &entry : EXPECTED)
        EXPECT_NE(dlsym(icvtest::mod().handle, entry.first.c_str()), nullptr) << entry.first;
    ASSERT_NE(icvtest::mod().lib_version, nullptr);
    EXPECT_EQ(*icvtest::mod().lib_version, 1);
}

} // namespace
