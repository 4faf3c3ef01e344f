// The loader library as a program uses it: names through the alias table,
// names it must refuse, the order of the module directories, modules it
// must refuse (also cut short or damaged), the calls that mirror the
// module, many threads opening at once, and a host that closes its
// descriptors.

#include <icv/icv_host.h>
#include <icv/icv_host.hpp>

#include "kit/icv_pairs.h"
#include "tool_run.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The build supplies this directory as a macro. The tests use its subdirectories first, second,
// badversion and noclose, and choose a case by pointing ICV_MODULE_PATH at one of them.
const std::string MODULES = HOST_TEST_MODULE_DIR;

// Sets ICV_MODULE_PATH for the life of the object.
struct module_path {
    // The destructor clears the variable instead of putting back an earlier value, so two of these
    // objects must not overlap: the end of the inner one would leave the outer one without its
    // path.
    explicit module_path(const std::string &value) { setenv("ICV_MODULE_PATH", value.c_str(), 1); }
    ~module_path() { unsetenv("ICV_MODULE_PATH"); }
};

// What a converter makes of the input, converted in one call and flushed.
std::string through(icv_converter *cv, const std::string &in)
{
    char buf[256];
    const char *ip = in.data();
    std::size_t il = in.size();
    char *op = buf;
    std::size_t ol = sizeof buf;
    EXPECT_NE(icv_host_convert(cv, &ip, &il, &op, &ol), icvkit::FAIL) << icv_host_last_error();
    EXPECT_NE(icv_host_reset(cv, &op, &ol), icvkit::FAIL);
    return std::string(buf, op);
}

TEST(HostNames, AliasesReachTheModuleWhateverTheCase)
{
    // Every source spelling is tried with every target spelling, sixteen opens in all, and each
    // must end at the same module file.
    const char *from_names[] = {"BIG5-HKSCS:2008", "big5-hkscs:2008", "BIG5-HKSCS2008", "Big5HKSCS2008"};
    const char *to_names[] = {"UCS-2BE", "ucs-2be", "UCS2BE", "ucs2be"};
    for (const char *from : from_names) {
        for (const char *to : to_names) {
            icv_converter *cv = icv_host_open(to, from, 0);
            ASSERT_NE(cv, nullptr) << from << " -> " << to << ": " << icv_host_last_error();
            // The expected string is built with an explicit length because it contains NUL bytes:
            // 'A' becomes 00 41 and A4 40 becomes 4E 00, four bytes together.
            EXPECT_EQ(through(cv, "A\xA4\x40"), std::string("\0A\x4E\x00", 4)) << from << " -> " << to;
            EXPECT_EQ(fs::path(icv_host_module_path(cv)).filename(), "BIG5-HKSCS2008%UCS-2BE.so");
            icv_host_close(cv);
        }
    }
}

TEST(HostNames, CanonicalNames)
{
    const std::pair<const char *, const char *> rows[] = {
        {"big5-hkscs:2008", "BIG5-HKSCS2008"}, {"BIG5HKSCS2008", "BIG5-HKSCS2008"}, {"ucs2be", "UCS-2BE"},
        {"UCS-2BE", "UCS-2BE"},                {"utf8", "UTF-8"},                   {"utf-8", "UTF-8"},
        {"Utf16be", "UTF-16BE"},               {"UTF-16BE", "UTF-16BE"},            {"utf16le", "UTF-16LE"},
        {"utf-16le", "UTF-16LE"},              {"utf-32be", "UTF-32BE"}, // no alias: upper case
    };
    for (const auto &[name, want] : rows) {
        char buf[64];
        ASSERT_EQ(icv_host_canonical_name(name, buf, sizeof buf), 0) << name;
        EXPECT_STREQ(buf, want) << name;
    }
    // "UCS-2BE" needs seven bytes and a terminator, so four bytes are too few, and the call must
    // fail with ERANGE rather than return a shortened name.
    char small[4];
    EXPECT_EQ(icv_host_canonical_name("UCS2BE", small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
}

TEST(HostNames, NamesThatCouldLeaveTheDirectoryAreRefused)
{
    // The names cover path separators, dots at either end, white space, a newline, the empty name,
    // and '%', which separates the two names in a module's file name.
    const char *bad[] = {"../BIG5-HKSCS2008", "a/b", "/etc/passwd", "..", ".hidden", "BIG5%UCS", "x y",
                         "", "UCS-2BE\n", "..UCS", "UCS.."};
    for (const char *name : bad) {
        // errno is cleared before each open, so that an EINVAL left by the previous name cannot
        // satisfy the check.
        errno = 0;
        EXPECT_EQ(icv_host_open("UCS-2BE", name, 0), nullptr) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        EXPECT_NE(std::string(icv_host_last_error()).find("unacceptable"), std::string::npos) << name;
        errno = 0;
        // The same name is tried as the target too, since both names become part of the file name.
        EXPECT_EQ(icv_host_open(name, "BIG5-HKSCS:2008", 0), nullptr) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(icv_host_open(nullptr, "BIG5-HKSCS:2008", 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(HostNames, UnknownPairIsENOENTNamingTheFileAndDirectories)
{
    errno = 0;
    // A target no pair list names (a real one, say UTF-32BE, may be added).
    EXPECT_EQ(icv_host_open("X-NO-SUCH-TARGET", "BIG5-HKSCS:2008", 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    const std::string msg = icv_host_last_error();
    EXPECT_NE(msg.find("BIG5-HKSCS2008%X-NO-SUCH-TARGET.so"), std::string::npos) << msg;
    EXPECT_NE(msg.find(fs::canonical(ICV_BUILD_MODULE_DIR).string()), std::string::npos) << msg;
}

TEST(HostSearch, BuildTreeWorksWithNoEnvironment)
{
    // With the variable unset, index 0 of the search order is the build tree's own directory; with
    // it set, the environment's directories take the first places.
    unsetenv("ICV_MODULE_PATH");
    const char *first = icv_host_module_dir(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fs::path(first), fs::canonical(ICV_BUILD_MODULE_DIR));
}

TEST(HostSearch, EnvironmentDirectoriesComeFirstInTheirOrder)
{
    // Both directories hold a module for the same pair, and each writes its own letter for every
    // input byte. The output therefore tells which one was opened: "xyz" gives "AAA" from first
    // and "BBB" from second. The last two rows show that a directory that does not exist and empty
    // path elements do not stop the search.
    const std::string a = MODULES + "/first", b = MODULES + "/second";
    const struct {
        std::string path;
        char mark;
    } rows[] = {{a + ":" + b, 'A'}, {b + ":" + a, 'B'}, {b, 'B'}, {"/nonexistent:" + a, 'A'}, {":" + b + ":", 'B'}};
    for (const auto &row : rows) {
        // This object ends with each pass of the loop, so the next row starts with the variable
        // unset.
        module_path env(row.path);
        icv_converter *cv = icv_host_open("testb", "TESTA", 0);
        ASSERT_NE(cv, nullptr) << row.path << ": " << icv_host_last_error();
        EXPECT_EQ(through(cv, "xyz"), std::string(3, row.mark)) << row.path;
        icv_host_close(cv);
    }
    // The environment goes before the built-in directories, which follow.
    module_path env(b);
    EXPECT_EQ(fs::path(icv_host_module_dir(0)), fs::canonical(b));
    EXPECT_EQ(fs::path(icv_host_module_dir(1)), fs::canonical(ICV_BUILD_MODULE_DIR));
}

TEST(HostSearch, ListShowsPairsInSearchOrderWithShadowing)
{
    module_path env(MODULES + "/first:" + MODULES + "/second");
    std::vector<std::pair<std::string, int>> seen;
    ASSERT_EQ(icv_host_list(
                  [](const icv_pair *p, void *ctx) {
                      static_cast<decltype(seen) *>(ctx)->emplace_back(
                          std::string(p->fromcode) + ">" + p->tocode + "@" + fs::path(p->path).parent_path().filename().string(),
                          p->shadowed);
                      return 0;
                  },
                  &seen),
              0);
    // Then the build's modules (every pair of the list), by file name.
    std::vector<std::pair<std::string, int>> want = {{"TESTA>TESTB@first", 0}, {"TESTA>TESTB@second", 1}};
    std::vector<std::string> built;
    for (const icvkit::pair_desc &p : icvkit::PAIRS)
        built.push_back(p.module);
    std::sort(built.begin(), built.end());
    for (const std::string &module : built) {
        const icvkit::pair_desc &p = *icvkit::find_pair(module);
        want.emplace_back(std::string(p.from) + ">" + p.to + "@iconv", 0);
    }
    EXPECT_EQ(seen, want);
}

TEST(HostSearch, LinkLeadingOutOfTheDirectoryIsNotOpened)
{
    // The process id in the name keeps test processes running at the same time apart, and removing
    // the directory first clears what an interrupted run may have left.
    const fs::path dir = fs::temp_directory_path() / ("icv_host_link_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The link points to a module that opens normally through its own directory, so only its place
    // outside the searched directory can make this open fail.
    fs::create_symlink(MODULES + "/first/TESTA%TESTB.so", dir / "TESTA%TESTB.so");
    module_path env(dir.string());
    errno = 0;
    EXPECT_EQ(icv_host_open("TESTB", "TESTA", 0), nullptr);
    // The link counts as not found, which gives the same error as a pair without a module.
    EXPECT_EQ(errno, ENOENT);
    fs::remove_all(dir);
}

TEST(HostModules, UnknownVersionIsRefusedWithAClearError)
{
    // The count is taken before the attempt, so that the check at the end shows the refused module
    // did not stay loaded.
    const std::size_t loaded = icv_host_loaded_modules();
    // The build directory, searched later, has a working module for this pair. The open must fail
    // all the same: a module with an unknown version ends the search instead of being passed over.
    module_path env(MODULES + "/badversion");
    errno = 0;
    EXPECT_EQ(icv_host_open("UCS-2BE", "BIG5-HKSCS:2008", 0), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    const std::string msg = icv_host_last_error();
    EXPECT_NE(msg.find("badversion/BIG5-HKSCS2008%UCS-2BE.so"), std::string::npos) << msg;
    EXPECT_NE(msg.find("version 99"), std::string::npos) << msg;
    EXPECT_EQ(icv_host_loaded_modules(), loaded);
}

TEST(HostModules, MissingRequiredEntryIsRefused)
{
    module_path env(MODULES + "/noclose");
    errno = 0;
    EXPECT_EQ(icv_host_open("TESTB", "TESTA", 0), nullptr);
    // A file that was found but lacks a required entry gives ENOEXEC, which differs from ENOENT
    // for no file and from ENOTSUP for an unknown version; the message names the entry.
    EXPECT_EQ(errno, ENOEXEC);
    EXPECT_NE(std::string(icv_host_last_error()).find("_icv_close"), std::string::npos) << icv_host_last_error();
}

TEST(HostModules, OptionalEntriesMissingGiveENOTSUP)
{
    module_path env(MODULES + "/first");
    // Flags need _icv_open_attr or _icv_iconvctl, which the stand-in lacks.
    EXPECT_EQ(icv_host_open("TESTB", "TESTA", CV_SUBST_INVALID), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    icv_converter *cv = icv_host_open("TESTB", "TESTA", 0);
    ASSERT_NE(cv, nullptr);
    int value = 0;
    EXPECT_EQ(icv_host_ctl(cv, CTL_GET_FLAGS, &value), -1);
    EXPECT_EQ(errno, ENOTSUP);
    icv_host_close(cv);
    char out[8];
    std::size_t il = 1, ol = sizeof out;
    EXPECT_EQ(icv_host_convert_string("TESTB", "TESTA", "x", &il, out, &ol, 0), icvkit::FAIL);
    EXPECT_EQ(errno, ENOTSUP);
}

// Every pair gets its own module while the others stay loaded, also when
// a module is released and others are loaded after it.
TEST(HostModules, EachPairGetsItsOwnModuleWhileOthersAreLoaded)
{
    using namespace std::string_literals;
    // All rows carry the character U+4E00: E4 B8 80 in UTF-8, A4 40 in Big5, and 4E 00 or 00 4E in
    // the two byte orders, so a call that reaches another pair's module shows up in the bytes. The
    // s suffix keeps the NUL bytes in the strings, and the target comes first as in icv_host_open.
    const struct {
        const char *to, *from;
        std::string in, out;
    } pairs[] = {
        {"BIG5-HKSCS2008", "UTF-8", "\xe4\xb8\x80"s, "\xa4\x40"s},
        {"UTF-16LE", "BIG5-HKSCS2008", "\xa4\x40"s, "\x00\x4e"s},
        {"UTF-8", "BIG5-HKSCS2008", "\xa4\x40"s, "\xe4\xb8\x80"s},
        {"BIG5-HKSCS2008", "UTF-16BE", "\x4e\x00"s, "\xa4\x40"s},
        {"UCS-2BE", "BIG5-HKSCS2008", "\xa4\x40"s, "\x4e\x00"s},
    };
    std::vector<icv_converter *> open;
    auto open_and_check = [&](std::size_t i) {
        icv_converter *cv = icv_host_open(pairs[i].to, pairs[i].from, 0);
        EXPECT_NE(cv, nullptr) << icv_host_last_error();
        if (cv == nullptr)
            return cv;
        // The file name puts the source first, the reverse of the argument order of icv_host_open.
        const std::string file = std::string(pairs[i].from) + "%" + pairs[i].to + ".so";
        EXPECT_NE(std::string(icv_host_module_path(cv)).find(file), std::string::npos) << icv_host_module_path(cv);
        EXPECT_EQ(through(cv, pairs[i].in), pairs[i].out) << pairs[i].from << " -> " << pairs[i].to;
        return cv;
    };
    // The first loop checks each converter just after its own module is loaded. The second checks
    // all five again while they are open together, which catches a later load that disturbs an
    // earlier module.
    for (std::size_t i = 0; i < std::size(pairs); ++i)
        open.push_back(open_and_check(i));
    for (std::size_t i = 0; i < std::size(pairs); ++i)
        EXPECT_EQ(through(open[i], pairs[i].in), pairs[i].out) << pairs[i].from << " -> " << pairs[i].to;
    // Release the first two and load them again after the others.
    icv_host_close(open[0]);
    icv_host_close(open[1]);
    // They are reopened in the opposite order, and each goes back into its own slot, so the last
    // loop closes every open converter exactly once.
    open[1] = open_and_check(1);
    open[0] = open_and_check(0);
    for (icv_converter *cv : open)
        icv_host_close(cv);
}

TEST(HostCalls, FlagsControlRequestsAndIllegalInput)
{
    icv_converter *cv = icv_host_open("UCS-2BE", "BIG5-HKSCS:2008", CV_HEX_ILLEGAL);
    ASSERT_NE(cv, nullptr) << icv_host_last_error();
    int flags = 0;
    ASSERT_EQ(icv_host_ctl(cv, CTL_GET_FLAGS, &flags), 0);
    EXPECT_EQ(flags, CV_HEX_ILLEGAL);
    EXPECT_EQ(through(cv, "\x80"), std::string("\0I\0L\0-\0-\0\x38\0\x30", 12));
    int none = 0;
    ASSERT_EQ(icv_host_ctl(cv, CTL_SET_FLAGS, &none), 0);
    const std::string in = "A\x80";
    const char *ip = in.data();
    std::size_t il = in.size();
    char buf[16];
    char *op = buf;
    std::size_t ol = sizeof buf;
    errno = 0;
    EXPECT_EQ(icv_host_convert(cv, &ip, &il, &op, &ol), icvkit::FAIL);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(il, 1u);
    const std::string msg = icv_host_last_error();
    EXPECT_NE(msg.find("BIG5-HKSCS2008%UCS-2BE.so"), std::string::npos) << msg;
    EXPECT_NE(msg.find("illegal"), std::string::npos) << msg;
    int bogus = 0;
    EXPECT_EQ(icv_host_ctl(cv, 99, &bogus), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(icv_host_ctl(cv, CTL_GET_FLAGS, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    icv_host_close(cv);
}

TEST(HostCalls, NullArgumentsAreRefusedNotFollowed)
{
    const char *ip = "A";
    std::size_t il = 1, ol = 4;
    char buf[4];
    char *op = buf;
    EXPECT_EQ(icv_host_convert(nullptr, &ip, &il, &op, &ol), icvkit::FAIL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(icv_host_reset(nullptr, nullptr, nullptr), icvkit::FAIL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(icv_host_close(nullptr), 0);
    EXPECT_EQ(icv_host_module_path(nullptr), nullptr);
}

TEST(HostCalls, WholeStringConversion)
{
    const char in[] = "ab\0cd";
    char out[16];
    std::size_t il = 5, ol = sizeof out;
    EXPECT_EQ(icv_host_convert_string("UCS2BE", "BIG5HKSCS2008", in, &il, out, &ol, CV_SKIP_NUL), 0u);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(std::string(out, sizeof out - ol), std::string("\0a\0b\0c\0d", 8));
    il = 1;
    ol = sizeof out;
    EXPECT_EQ(icv_host_convert_string("UCS-2BE", "BIG5-HKSCS:2008", "\x81", &il, out, &ol, 0),
              icvkit::FAIL);
    EXPECT_EQ(errno, EINVAL);
    // The module stays loaded: the next call loads nothing.
    const std::size_t loaded = icv_host_loaded_modules();
    EXPECT_GE(loaded, 1u);
    il = 1;
    ol = sizeof out;
    EXPECT_EQ(icv_host_convert_string("UCS-2BE", "BIG5-HKSCS:2008", "a", &il, out, &ol, 0), 0u);
    EXPECT_EQ(icv_host_loaded_modules(), loaded);
}

TEST(HostCpp, WrapperConvertsThrowsAndMoves)
{
    // The single code 88 62 becomes two characters, U+00CA and U+0304, so three input bytes give
    // six output bytes.
    EXPECT_EQ(icv::convert("UCS-2BE", "BIG5-HKSCS:2008", "A\x88\x62"), std::string("\0A\0\xCA\x03\x04", 6));
    try {
        icv::convert("UCS-2BE", "BIG5-HKSCS:2008", "A\x80");
        FAIL() << "no exception";
    } catch (const icv::error &e) {
        EXPECT_EQ(e.code().value(), EILSEQ);
    }
    try {
        // The name is well formed but has no module, so the constructor throws with ENOENT, and
        // the message must contain the name.
        icv::converter cv("UCS-2BE", "NO-SUCH");
        FAIL() << "no exception";
    } catch (const icv::error &e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("NO-SUCH"), std::string::npos);
    }
    icv::converter a("UCS-2BE", "BIG5-HKSCS:2008", CV_DROP_ILLEGAL);
    // The move hands over the handle together with its flags and leaves a with null, so only b
    // closes it.
    icv::converter b = std::move(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(b.flags(), CV_DROP_ILLEGAL);
    char out[8];
    // The dropped byte 0x80 counts as consumed though it writes nothing: two bytes are read and
    // only 00 5A comes out.
    const icv::progress p = b.convert(std::span<const char>("\x80Z", 2), out);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.consumed, 2u);
    EXPECT_EQ(std::string(out, p.written), std::string("\0Z", 2));
    // A stream that ends in the middle of a character says so.
    const icv::progress q = b.convert(std::span<const char>("\xA4", 1), out);
    // Here the error arrives in status instead of as an exception. The lone lead byte stays
    // unconsumed, so the caller can offer it again with the byte that follows.
    EXPECT_EQ(q.status, EINVAL);
    EXPECT_EQ(q.consumed, 0u);
}

// Many threads open converters for the same pair at once; the module is
// loaded once, and stays loaded after the last close for the next opens.
TEST(HostThreads, ConcurrentOpensShareOneModule)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 50;
    const std::size_t before = icv_host_loaded_modules();
    std::size_t during = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // The two latches hold all converters open while the modules are counted. Each thread
        // reports to opened and then waits at checked, which also counts the main thread. Between
        // the two waits the main thread must not return early, or the others would wait forever;
        // hence EXPECT and not ASSERT in this loop.
        std::latch opened(THREADS), checked(THREADS + 1);
        std::vector<std::string> paths(THREADS), outputs(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // Each thread takes its own copy of t and writes only its own elements, which the main
            // thread reads after the join, so no lock is needed.
            threads.emplace_back([&, t] {
                icv_converter *cv = icv_host_open(t % 2 ? "UCS2BE" : "UCS-2BE", "BIG5-HKSCS:2008", 0);
                // A failed open leaves the path and output empty for the checks below, and the
                // thread still goes on to both latches, so the others are not blocked.
                if (cv != nullptr) {
                    paths[t] = icv_host_module_path(cv);
                    outputs[t] = through(cv, "\xA4\x40");
                }
                opened.count_down();
                checked.arrive_and_wait();
                icv_host_close(cv);
            });
        }
        opened.wait();
        // The count from the first round is the reference for all later ones: neither more opens
        // nor the closes between rounds may change it.
        if (round == 0)
            during = icv_host_loaded_modules();
        EXPECT_EQ(icv_host_loaded_modules(), during);
        checked.arrive_and_wait();
        for (std::thread &th : threads)
            th.join();
        for (int t = 0; t < THREADS; ++t) {
            EXPECT_EQ(paths[t], paths[0]);
            EXPECT_EQ(outputs[t], std::string("\x4E\x00", 2));
        }
        EXPECT_FALSE(paths[0].empty());
        EXPECT_EQ(icv_host_loaded_modules(), during);
    }
    // An earlier test in the same process may already have loaded this module, so the count grows
    // by one at most and may not grow at all.
    EXPECT_LE(during, before + 1);
    EXPECT_GE(during, 1u);
}

// ---- Opens after the first: the remembered resolution ----------------------

// A module directory of the test's own in ICV_MODULE_PATH.
class HostCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name is part of the path, so each test has a directory of its own and cannot
        // meet a resolution remembered for another test's directory.
        dir = fs::temp_directory_path() / ("icv_host_cache_" + std::to_string(getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("ICV_MODULE_PATH", dir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("ICV_MODULE_PATH");
        fs::remove_all(dir);
    }
    // Puts the stand-in module of `which` ("first": A, "second": B) in
    // place as a new file, the way an installer replaces one.
    void install(const char *which)
    {
        // Copying to a temporary name and then renaming gives the module's path a new file in one
        // step. Writing over the old file would change the contents under a module that is still
        // loaded from it.
        const fs::path tmp = dir / ".installing";
        fs::copy_file(MODULES + "/" + which + "/TESTA%TESTB.so", tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, dir / "TESTA%TESTB.so");
    }
    // What a one-shot open makes of "xy", or the errno of a failed open.
    std::string one_shot()
    {
        // Success returns two letters, "AA" or "BB" by the installed module, and failure returns
        // text such as "errno 2", so one string comparison covers both outcomes.
        icv_converter *cv = icv_host_open("TESTB", "TESTA", 0);
        if (cv == nullptr)
            return "errno " + std::to_string(errno);
        const std::string out = through(cv, "xy");
        icv_host_close(cv);
        return out;
    }
    fs::path dir;
};

TEST_F(HostCache, ModuleStaysLoadedAfterTheLastCloseAndIsReused)
{
    install("first");
    EXPECT_EQ(one_shot(), "AA");
    const std::size_t loaded = icv_host_loaded_modules();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(one_shot(), "AA");
    EXPECT_EQ(icv_host_loaded_modules(), loaded);
}

TEST_F(HostCache, NotFoundIsNotRememberedAModuleInstalledLaterIsFound)
{
    EXPECT_EQ(one_shot(), "errno " + std::to_string(ENOENT));
    // There is no wait between the failed open and the next one, so the module must be found at
    // once, not only after the re-check interval.
    install("first");
    EXPECT_EQ(one_shot(), "AA");
}

// A replaced module file is not trusted blindly: the opens after the
// loader's re-check interval load the new file, with its checks;
// converters already open keep the old one until they close, and then it
// is unloaded.
TEST_F(HostCache, ReplacedOrRemovedModuleFileIsNoticed)
{
    // Longer than the interval at which a remembered module's path is
    // checked again (a second).
    const auto recheck = std::chrono::milliseconds(1100);
    install("first");
    EXPECT_EQ(one_shot(), "AA");
    const std::size_t loaded = icv_host_loaded_modules();
    icv_converter *old = icv_host_open("TESTB", "TESTA", 0);
    ASSERT_NE(old, nullptr);
    install("second");
    // Without this wait the next open could still use the remembered module and give "AA".
    std::this_thread::sleep_for(recheck);
    EXPECT_EQ(one_shot(), "BB");
    EXPECT_EQ(through(old, "xy"), "AA");
    // Two modules from the same path are now loaded: the replaced one, held by old, and the new
    // one. If loaded was 1, the count goes to 2 here, back to 1 when old closes, and to 0 after
    // the file is removed.
    EXPECT_EQ(icv_host_loaded_modules(), loaded + 1);
    icv_host_close(old);
    EXPECT_EQ(icv_host_loaded_modules(), loaded);
    fs::remove(dir / "TESTA%TESTB.so");
    std::this_thread::sleep_for(recheck);
    EXPECT_EQ(one_shot(), "errno " + std::to_string(ENOENT));
    // The failed open also drops the remembered module: its file is gone and no converter uses it.
    EXPECT_EQ(icv_host_loaded_modules(), loaded - 1);
}

// The resolution is remembered per ICV_MODULE_PATH: going back to an
// earlier value finds what that value finds.
TEST_F(HostCache, EachModulePathKeepsItsOwnResolution)
{
    install("second");
    // The second pass returns to both path values after each has been resolved once. There is no
    // wait, so a resolution kept without regard to the path would give the wrong letters.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(one_shot(), "BB");
        setenv("ICV_MODULE_PATH", (MODULES + "/first").c_str(), 1);
        EXPECT_EQ(one_shot(), "AA");
        setenv("ICV_MODULE_PATH", dir.c_str(), 1);
    }
}

// ---- Hostile files and hosts ------------------------------------------------

const std::string BUILT = ICV_BUILD_MODULE_DIR;

// Writes `data` as the file `to`, replacing it by rename as an installer does.
void put_file(const fs::path &to, const std::string &data)
{
    const fs::path tmp = to.parent_path() / ".installing";
    tooltest::write_file(tmp, data);
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, to);
}

// What a converter from the pair makes of `in`, or why there is none; for
// child processes, where a test assertion would not reach the parent.
std::string converted(const char *to, const char *from, const std::string &in)
{
    icv_converter *cv = icv_host_open(to, from, 0);
    if (cv == nullptr)
        return "no converter: " + std::string(icv_host_last_error());
    char buf[256];
    const char *ip = in.data();
    std::size_t il = in.size();
    char *op = buf;
    std::size_t ol = sizeof buf;
    std::string out;
    if (icv_host_convert(cv, &ip, &il, &op, &ol) == icvkit::FAIL ||
        icv_host_reset(cv, &op, &ol) == icvkit::FAIL)
        out = "conversion failed: " + std::string(icv_host_last_error());
    else
        out.assign(buf, op);
    icv_host_close(cv);
    return out;
}

std::string hex(const std::string &s)
{
    std::string r;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        r += b;
    }
    return r;
}

// Runs `body` in a child process, so that a crash fails the test instead
// of ending the suite; `body` returns what went wrong, "" when nothing.
[[noreturn]] void exit_with(const std::function<std::string()> &body)
{
    const std::string problems = body();
    std::fputs(problems.c_str(), stderr);
    std::fflush(stderr);
    _exit(problems.empty() ? 0 : 1);
}
#define EXPECT_IN_CHILD(...) EXPECT_EXIT(exit_with(__VA_ARGS__), ::testing::ExitedWithCode(0), "")

// A module directory of the test's own, first in ICV_MODULE_PATH, before a
// directory that holds the same pairs intact: a lookup that went on past a
// refused module would succeed.
class HostHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / ("icv_host_hostile_" + std::to_string(getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("ICV_MODULE_PATH", (dir.string() + ":" + MODULES + "/second:" + BUILT).c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("ICV_MODULE_PATH");
        fs::remove_all(dir);
    }
    fs::path dir;
};

// The host closes every descriptor above standard error between opens
// (closefrom, as a daemon or os.closerange does); each pair opened after
// that still gets its own module, by its output bytes.  Loading a module
// by a descriptor's name used to reach the module loaded earlier through
// the same descriptor number.
TEST_F(HostHostile, AfterTheHostClosesItsDescriptorsEachPairGetsItsOwnModule)
{
    using namespace std::string_literals;
    fs::copy_file(MODULES + "/first/TESTA%TESTB.so", dir / "TESTA%TESTB.so");
    fs::copy_file(MODULES + "/second/TESTA%TESTB.so", dir / "TESTA%TESTC.so");
    struct row {
        const char *to, *from;
        std::string in, out;
    };
    const std::vector<row> rows = {
        {"TESTB", "TESTA", "xy", "AA"},
        {"TESTC", "TESTA", "xy", "BB"},
        {"UTF-16LE", "BIG5-HKSCS:2008", "\xa4\x40"s, "\x00\x4e"s},
        {"BIG5-HKSCS:2008", "UTF-8", "\xe4\xb8\x80"s, "\xa4\x40"s},
        {"UTF-8", "BIG5-HKSCS:2008", "\xa4\x40"s, "\xe4\xb8\x80"s},
        {"BIG5-HKSCS:2008", "UTF-16LE", "\x00\x4e"s, "\xa4\x40"s},
        {"UCS-2BE", "BIG5-HKSCS:2008", "\xa4\x40"s, "\x4e\x00"s},
    };
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_IN_CHILD([&] {
        std::mt19937 rng(seed);
        std::vector<std::size_t> order;
        for (int pass = 0; pass < 3; ++pass)
            for (std::size_t i = 0; i < rows.size(); ++i)
                order.push_back(i);
        std::shuffle(order.begin() + static_cast<long>(rows.size()), order.end(), rng);
        std::string problems;
        for (const std::size_t i : order) {
            const row &r = rows[i];
            const std::string got = converted(r.to, r.from, r.in);
            if (got != r.out)
                problems += std::string(r.from) + " -> " + r.to + ": " + hex(got) + " instead of " + hex(r.out) + "\\n";
            ::closefrom(3);
        }
        return problems;
    });
}

// Descriptors of the host are never closed by the loader: a host closes
// everything (close_range), opens files of its own under the freed
// numbers, and a module loaded before is replaced and unloaded.
TEST_F(HostHostile, TheLoaderNeverClosesADescriptorOfTheHost)
{
    fs::copy_file(MODULES + "/first/TESTA%TESTB.so", dir / "TESTA%TESTB.so");
    EXPECT_IN_CHILD([&] {
        std::string problems;
        icv_converter *old = icv_host_open("TESTB", "TESTA", 0);
        if (old == nullptr)
            return "no converter: " + std::string(icv_host_last_error());
        ::close_range(3, ~0U, 0);
        struct held {
            int fd;
            dev_t dev;
            ino_t ino;
        };
        std::vector<held> host;
        for (int i = 0; i < 16; ++i) {
            const fs::path p = dir / ("host-file-" + std::to_string(i));
            const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            struct stat st{};
            if (fd < 0 || ::fstat(fd, &st) != 0)
                return std::string("cannot open a file of the host");
            host.push_back({fd, st.st_dev, st.st_ino});
        }
        put_file(dir / "TESTA%TESTB.so", tooltest::read_file(MODULES + "/second/TESTA%TESTB.so"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // past the re-check interval
        if (const std::string got = converted("TESTB", "TESTA", "xy"); got != "BB")
            problems += "the replaced module gives " + got + "\n";
        icv_host_close(old); // the last converter of the replaced module: it is unloaded
        if (const std::string got = converted("TESTC", "TESTA", "x"); got.find("no converter") != 0)
            problems += "an unknown pair converts\n";
        for (const held &h : host) {
            struct stat st{};
            if (::fstat(h.fd, &st) != 0 || st.st_dev != h.dev || st.st_ino != h.ino)
                problems += "descriptor " + std::to_string(h.fd) + " of the host was closed or replaced\n";
        }
        // And the loader itself holds no descriptor once an open returns.
        DIR *d = ::opendir("/proc/self/fd");
        if (d == nullptr)
            return problems + "cannot list /proc/self/fd";
        std::set<int> open_fds;
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                open_fds.insert(std::atoi(e->d_name));
        open_fds.erase(::dirfd(d));
        ::closedir(d);
        for (const int fd : open_fds)
            if (fd > 2 && fd < 1024 &&
                std::none_of(host.begin(), host.end(), [&](const held &h) { return h.fd == fd; }))
                problems += "descriptor " + std::to_string(fd) + " is open besides the host's\n";
        return problems;
    });
}

// A module file cut short anywhere (an interrupted copy or install) is an
// error that names the file, never a crash, and the lookup fails there
// instead of going on to the intact module of a later directory.
TEST_F(HostHostile, TruncatedModuleIsAnErrorAtEveryLength)
{
    const std::string whole = tooltest::read_file(BUILT + "/BIG5-HKSCS2008%UTF-8.so");
    ASSERT_GT(whole.size(), 300000u);
    struct row {
        std::size_t length;
        const char *why;
    };
    std::vector<row> rows = {
        {0, "empty"},
        {16, "only the identification bytes"},
        {64, "the ELF header alone"},
        {1000, "the program headers, no segment"},
        {4096, "the first page"},
        {100000, "inside the code"},
        {300000, "further inside the code"},
        {whole.size() - 1, "all but the last byte"},
    };
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 4; ++i)
        rows.push_back({std::uniform_int_distribution<std::size_t>(1, whole.size() - 1)(rng), "a random length"});
    const fs::path file = dir / "BIG5-HKSCS2008%UTF-8.so";
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + " bytes: " + r.why);
        put_file(file, whole.substr(0, r.length));
        EXPECT_IN_CHILD([&] {
            std::string problems;
            const std::size_t loaded = icv_host_loaded_modules();
            errno = 0;
            icv_converter *cv = icv_host_open("UTF-8", "BIG5-HKSCS:2008", 0);
            const int err = errno;
            const std::string msg = icv_host_last_error();
            if (cv != nullptr)
                problems += "opened, from " + std::string(icv_host_module_path(cv)) + "\n";
            if (err != ENOEXEC)
                problems += "errno " + std::to_string(err) + " instead of ENOEXEC\n";
            if (msg.find(file.string()) == std::string::npos)
                problems += "the message does not name the file: " + msg + "\n";
            if (icv_host_loaded_modules() != loaded)
                problems += "a module was left loaded\n";
            char out[16];
            std::size_t il = 2, ol = sizeof out;
            if (icv_host_convert_string("UTF-8", "BIG5-HKSCS:2008", "\xa4\x40", &il, out, &ol, 0) !=
                icvkit::FAIL)
                problems += "the whole-string call converted\n";
            return problems;
        });
    }
}

// A long-running host whose module is replaced by a truncated file gets an
// error at the opens after the re-check, and keeps the converters it has.
TEST_F(HostHostile, ModuleReplacedByATruncatedFileFailsTheNextOpens)
{
    const std::string whole = tooltest::read_file(MODULES + "/first/TESTA%TESTB.so");
    put_file(dir / "TESTA%TESTB.so", whole);
    EXPECT_IN_CHILD([&] {
        std::string problems;
        icv_converter *kept = icv_host_open("TESTB", "TESTA", 0);
        if (kept == nullptr)
            return "no converter: " + std::string(icv_host_last_error());
        put_file(dir / "TESTA%TESTB.so", whole.substr(0, whole.size() / 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        errno = 0;
        if (icv_host_open("TESTB", "TESTA", 0) != nullptr || errno != ENOEXEC)
            problems += "the truncated replacement was not refused with ENOEXEC\n";
        if (std::string(icv_host_last_error()).find("truncated") == std::string::npos)
            problems += "the message does not say why: " + std::string(icv_host_last_error()) + "\n";
        char buf[4];
        const char *ip = "xy";
        std::size_t il = 2, ol = sizeof buf;
        char *op = buf;
        if (icv_host_convert(kept, &ip, &il, &op, &ol) != 0 || std::string(buf, op) != "AA")
            problems += "the converter already open stopped working\n";
        icv_host_close(kept);
        return problems;
    });
}

// A module file rewritten in place while a copy of it is loaded (cp onto
// it) cannot be loaded as a new object: the dynamic loader hands back the
// old mapping, whose pages the rewrite changed.  It is refused until the
// old copy is unloaded; then the new contents load.
TEST_F(HostHostile, ModuleRewrittenInPlaceWhileLoadedIsRefused)
{
    const std::string a = tooltest::read_file(MODULES + "/first/TESTA%TESTB.so"),
                      b = tooltest::read_file(MODULES + "/second/TESTA%TESTB.so");
    ASSERT_EQ(a.size(), b.size()); // the same code, another mark: the old mapping keeps working
    const fs::path file = dir / "TESTA%TESTB.so";
    put_file(file, a);
    EXPECT_IN_CHILD([&] {
        std::string problems;
        icv_converter *kept = icv_host_open("TESTB", "TESTA", 0);
        if (kept == nullptr)
            return "no converter: " + std::string(icv_host_last_error());
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a new modification time
        {
            std::ofstream f(file, std::ios::binary | std::ios::in | std::ios::out);
            f.write(b.data(), static_cast<std::streamsize>(b.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        errno = 0;
        if (icv_converter *cv = icv_host_open("TESTB", "TESTA", 0)) {
            problems += "the rewritten file was opened\n";
            icv_host_close(cv);
        } else if (errno != ENOEXEC ||
                   std::string(icv_host_last_error()).find("changed in place") == std::string::npos) {
            problems += "not refused as changed in place: " + std::string(icv_host_last_error()) + "\n";
        }
        icv_host_close(kept);
        if (const std::string got = converted("TESTB", "TESTA", "xy"); got != "BB")
            problems += "after the old copy was unloaded: " + got + "\n";
        return problems;
    });
}

// ELF and program headers and dynamic entries that a damaged file may
// hold; the dynamic loader would map and follow them as they say.
TEST_F(HostHostile, DamagedHeadersAreRefusedWithAReason)
{
    using Ehdr = ElfW(Ehdr);
    using Phdr = ElfW(Phdr);
    const std::string good = tooltest::read_file(MODULES + "/first/TESTA%TESTB.so");
    Ehdr eh{};
    ASSERT_GE(good.size(), sizeof eh);
    std::memcpy(&eh, good.data(), sizeof eh);
    ASSERT_EQ(eh.e_phentsize, sizeof(Phdr));
    // Index of the first, last and second program header of a type.
    auto find = [&](std::uint32_t type, bool last) {
        int found = -1;
        for (int i = 0; i < eh.e_phnum; ++i) {
            Phdr p{};
            std::memcpy(&p, good.data() + eh.e_phoff + i * sizeof p, sizeof p);
            if (p.p_type == type && (found < 0 || last))
                found = i;
        }
        return found;
    };
    const int first_load = find(PT_LOAD, false), last_load = find(PT_LOAD, true), dynamic = find(PT_DYNAMIC, false),
              relro = find(PT_GNU_RELRO, false);
    ASSERT_GE(first_load, 0);
    ASSERT_GT(last_load, first_load);
    ASSERT_GE(dynamic, 0);
    ASSERT_GE(relro, 0);
    const std::uint64_t size = good.size();
    Phdr dyn_ph{};
    std::memcpy(&dyn_ph, good.data() + eh.e_phoff + dynamic * sizeof dyn_ph, sizeof dyn_ph);
    // Sets the value of the first dynamic entry with `tag` in `file`.
    auto set_dynamic = [&](std::string &file, ElfW(Sxword) tag, std::uint64_t value) {
        for (std::uint64_t at = dyn_ph.p_offset; at + sizeof(ElfW(Dyn)) <= dyn_ph.p_offset + dyn_ph.p_filesz;
             at += sizeof(ElfW(Dyn))) {
            ElfW(Dyn) d{};
            std::memcpy(&d, file.data() + at, sizeof d);
            if (d.d_tag == tag) {
                d.d_un.d_val = value;
                std::memcpy(file.data() + at, &d, sizeof d);
                return;
            }
        }
        ADD_FAILURE() << "no dynamic entry " << tag;
    };
    struct row {
        const char *why, *reason; // the case, and what the message says
        std::function<void(Ehdr &, std::vector<Phdr> &, std::string &)> damage;
    };
    const std::vector<row> rows = {
        {"a loaded segment's file bytes run 1 MiB past the end", "past the end of the file",
         [&](Ehdr &, std::vector<Phdr> &ph, std::string &) {
             ph[last_load].p_filesz += 1 << 20;
             ph[last_load].p_memsz += 1 << 20;
         }},
        {"a loaded segment starts past the end", "past the end of the file",
         [&](Ehdr &, std::vector<Phdr> &ph, std::string &) {
             ph[first_load + 1].p_offset += (size + 0xfff) & ~std::uint64_t{0xfff};
         }},
        {"a loaded segment's offset wraps around", "past the end of the file",
         [&](Ehdr &, std::vector<Phdr> &ph, std::string &) { ph[last_load].p_offset = ~std::uint64_t{0} - 0xfff; }},
        {"the program headers lie past the end", "program headers",
         [&](Ehdr &e, std::vector<Phdr> &, std::string &) { e.e_phoff = size - 8; }},
        {"a program header count of PN_XNUM", "program header",
         [&](Ehdr &e, std::vector<Phdr> &, std::string &) { e.e_phnum = PN_XNUM; }},
        {"a program header entry size not of this class", "program header",
         [&](Ehdr &e, std::vector<Phdr> &, std::string &) { e.e_phentsize = 32; }},
        {"no program headers", "program header", [&](Ehdr &e, std::vector<Phdr> &, std::string &) { e.e_phnum = 0; }},
        {"another machine", "machine",
         [&](Ehdr &e, std::vector<Phdr> &, std::string &) {
             e.e_machine = e.e_machine == EM_S390 ? EM_X86_64 : EM_S390;
         }},
        {"another class", "class",
         [&](Ehdr &e, std::vector<Phdr> &, std::string &) {
             e.e_ident[EI_CLASS] = e.e_ident[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
         }},
        {"not a shared object", "shared object",
         [&](Ehdr &e, std::vector<Phdr> &, std::string &) { e.e_type = ET_EXEC; }},
        {"not an ELF file", "not an ELF file",
         [&](Ehdr &e, std::vector<Phdr> &, std::string &) { e.e_ident[EI_MAG1] = 'X'; }},
        {"the dynamic segment outside the image", "dynamic segment",
         [&](Ehdr &, std::vector<Phdr> &ph, std::string &) { ph[dynamic].p_vaddr += 1 << 30; }},
        {"no dynamic segment", "no dynamic segment",
         [&](Ehdr &, std::vector<Phdr> &ph, std::string &) { ph[dynamic].p_type = PT_NULL; }},
        {"the read-only-after-relocation range outside the image", "read-only",
         [&](Ehdr &, std::vector<Phdr> &ph, std::string &) { ph[relro].p_vaddr += 1 << 30; }},
        {"the string table 1 GiB away", "string table points outside",
         [&](Ehdr &, std::vector<Phdr> &, std::string &f) { set_dynamic(f, DT_STRTAB, 1 << 30); }},
        {"relocations running past the image", "relocations points outside",
         [&](Ehdr &, std::vector<Phdr> &, std::string &f) { set_dynamic(f, DT_RELASZ, 1 << 30); }},
        {"a needed library's name past the string table", "outside the string table",
         [&](Ehdr &, std::vector<Phdr> &, std::string &f) { set_dynamic(f, DT_NEEDED, 1 << 30); }},
        {"the dynamic section's end marker cut off", "no end",
         [&](Ehdr &, std::vector<Phdr> &, std::string &f) {
             // Every entry a non-null one: the section never ends.
             for (std::uint64_t at = dyn_ph.p_offset; at + sizeof(ElfW(Dyn)) <= dyn_ph.p_offset + dyn_ph.p_filesz;
                  at += sizeof(ElfW(Dyn))) {
                 ElfW(Dyn) d{};
                 std::memcpy(&d, f.data() + at, sizeof d);
                 if (d.d_tag == DT_NULL) {
                     d.d_tag = DT_DEBUG;
                     std::memcpy(f.data() + at, &d, sizeof d);
                 }
             }
         }},
        {"more file bytes than memory", "impossible sizes",
         [&](Ehdr &, std::vector<Phdr> &ph, std::string &) { ph[last_load].p_memsz = ph[last_load].p_filesz - 1; }},
        {"loaded segments out of order", "precedes",
         [&](Ehdr &, std::vector<Phdr> &ph, std::string &) { std::swap(ph[first_load], ph[first_load + 1]); }},
        {"a loaded segment misaligned", "misaligned",
         [&](Ehdr &, std::vector<Phdr> &ph, std::string &) { ph[first_load + 1].p_offset += 8; }},
    };
    const fs::path file = dir / "TESTA%TESTB.so";
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        Ehdr e = eh;
        std::vector<Phdr> ph(eh.e_phnum);
        std::memcpy(ph.data(), good.data() + eh.e_phoff, ph.size() * sizeof(Phdr));
        std::string bad = good;
        r.damage(e, ph, bad);
        std::memcpy(bad.data() + eh.e_phoff, ph.data(), ph.size() * sizeof(Phdr));
        std::memcpy(bad.data(), &e, sizeof e);
        put_file(file, bad);
        EXPECT_IN_CHILD([&] {
            std::string problems;
            errno = 0;
            icv_converter *cv = icv_host_open("TESTB", "TESTA", 0);
            const int err = errno;
            const std::string msg = icv_host_last_error();
            if (cv != nullptr)
                return "opened, from " + std::string(icv_host_module_path(cv));
            if (err != ENOEXEC)
                problems += "errno " + std::to_string(err) + " instead of ENOEXEC\n";
            if (msg.find(file.string()) == std::string::npos || msg.find(r.reason) == std::string::npos)
                problems += "the message does not name the file and say \"" + std::string(r.reason) +
                            "\": " + msg + "\n";
            return problems;
        });
    }
}

// The tool reports a truncated module and exits 2, as for any module it
// cannot use, without trying a module of another directory.
TEST_F(HostHostile, ToolExits2ForATruncatedModule)
{
    const std::string whole = tooltest::read_file(BUILT + "/BIG5-HKSCS2008%UTF-8.so");
    const fs::path file = dir / "BIG5-HKSCS2008%UTF-8.so";
    put_file(file, whole.substr(0, whole.size() / 3));
    const tooltest::outcome r =
        tooltest::run_tool(dir, {"-f", "BIG5-HKSCS:2008", "-t", "UTF-8"}, "\xa4\x40", tooltest::delivery::file, 1, 97,
                           {{"ICV_MODULE_PATH=" + dir.string() + ":" + BUILT}});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
}

// Spellings of a name, one per number: its letters in upper or lower case
// by the bits of `n`.
std::string spelled(std::string name, unsigned n)
{
    for (std::size_t i = 0; i < name.size() && i < 31; ++i)
        if ((n >> i) & 1U)
            name[i] = static_cast<char>(name[i] ^ 0x20);
    return name;
}

// First opens of a pair race with updates of its module (each spelling of
// the names is a first open of its own): when the dust settles and every
// spelling has been opened again after the re-check, one copy of the
// module is loaded, the current one.  Two racing first opens used to
// register two copies under one spelling and leave one loaded for good.
TEST_F(HostCache, RacingFirstOpensDuringUpdatesLeaveNoModuleBehind)
{
    constexpr unsigned ROUNDS = 200, THREADS = 3;
    install("first");
    const std::size_t before = icv_host_loaded_modules();
    std::atomic<bool> stop{false};
    std::thread installer([&] {
        for (unsigned i = 0; !stop; ++i)
            install(i % 2 ? "first" : "second");
    });
    std::vector<std::string> wrong;
    std::mutex wrong_lock;
    for (unsigned round = 0; round < ROUNDS; ++round) {
        const std::string from = spelled("testa", round % 32), to = spelled("testb", round / 32);
        std::latch go(THREADS);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                go.arrive_and_wait();
                const std::string got = converted(to.c_str(), from.c_str(), "xy");
                if (got != "AA" && got != "BB") {
                    std::lock_guard<std::mutex> guard(wrong_lock);
                    wrong.push_back(from + " -> " + to + ": " + got);
                }
            });
        for (std::thread &th : threads)
            th.join();
    }
    stop = true;
    installer.join();
    EXPECT_EQ(wrong, std::vector<std::string>{});
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // past the re-check interval
    for (unsigned round = 0; round < ROUNDS; ++round) {
        const std::string got =
            converted(spelled("testb", round / 32).c_str(), spelled("testa", round % 32).c_str(), "xy");
        EXPECT_TRUE(got == "AA" || got == "BB") << got;
    }
    EXPECT_EQ(icv_host_loaded_modules(), before + 1);
}

} // namespace
