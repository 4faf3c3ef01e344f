// Each module's dynamic symbol table holds exactly its interface, and
// nothing that the C++ runtime or the internals would otherwise leak:
// BIG5-HKSCS2008%UCS-2BE.so the entry points, the engine entries, the dense
// conversions and the exported data; the modules of the Unicode targets the
// entry points alone.

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "pairs.h"

namespace {

enum class kind { function, data };

using export_list = std::map<std::string, kind>;

// Every export of BIG5-HKSCS2008%UCS-2BE.so, with what it is.
const export_list EXPECTED = {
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

// Every export of the other modules.
const export_list ENTRY_POINTS = {
    {"_lib_version", kind::data},   {"_icv_open", kind::function},    {"_icv_open_attr", kind::function},
    {"_icv_iconv", kind::function}, {"_icv_close", kind::function},   {"_icv_iconvctl", kind::function},
    {"_icv_iconvstr", kind::function},
};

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

void expect_exactly(const std::string &file, const export_list &expected)
{
    SCOPED_TRACE(file);
    bool ok = false;
    const std::map<std::string, char> symbols = defined_dynamic_symbols(file, &ok);
    ASSERT_TRUE(ok) << "nm failed on " << file;
    for (const auto &[name, type] : symbols)
        EXPECT_TRUE(expected.count(name)) << "unexpected export " << name << " (" << type << ")";
    for (const auto &[name, what] : expected) {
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

TEST(Exports, DynamicSymbolTableIsExactlyTheInterface) { expect_exactly(ICV_MODULE_FILE, EXPECTED); }

TEST(Exports, UnicodeTargetModulesExportTheEntryPointsOnly)
{
    for (const char *target : icvtest::UNICODE_TARGETS) {
        expect_exactly(icvtest::pair_module_file(target), ENTRY_POINTS);
        const icvtest::module &m = icvtest::pair_module(target);
        ASSERT_NE(m.handle, nullptr) << target;
        for (const auto &entry : ENTRY_POINTS)
            EXPECT_NE(dlsym(m.handle, entry.first.c_str()), nullptr) << target << " " << entry.first;
        ASSERT_NE(m.lib_version, nullptr) << target;
        EXPECT_EQ(*m.lib_version, 1) << target;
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
