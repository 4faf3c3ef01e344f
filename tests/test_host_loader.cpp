// The loader library as a program uses it: names through the alias table,
// names it must refuse, the order of the module directories, modules it
// must refuse, the calls that mirror the module, and many threads opening
// at once.

#include <icv/icv_host.h>
#include <icv/icv_host.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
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
    // Both calls below advance op and reduce ol, so the result is exactly the bytes between buf
    // and op. Output must fit in the 256 bytes, as nothing here retries with more room.
    char *op = buf;
    std::size_t ol = sizeof buf;
    EXPECT_NE(icv_host_convert(cv, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << icv_host_last_error();
    // The reset gets the same output pointer and room, so anything the converter still holds lands
    // right behind the converted bytes.
    EXPECT_NE(icv_host_reset(cv, &op, &ol), static_cast<std::size_t>(-1));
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
    // UTF-32BE is an acceptable name without a module for this pair, so the error must be ENOENT
    // and not the EINVAL that a refused name gives.
    EXPECT_EQ(icv_host_open("UTF-32BE", "BIG5-HKSCS:2008", 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    const std::string msg = icv_host_last_error();
    EXPECT_NE(msg.find("BIG5-HKSCS2008%UTF-32BE.so"), std::string::npos) << msg;
    // The directory is compared in its canonical form, with links resolved, because that is how
    // the loader reports it.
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
    // The lambda captures nothing, so that it converts to a plain function pointer; the vector
    // reaches it through the context argument instead.
    ASSERT_EQ(icv_host_list(
                  [](const icv_pair *p, void *ctx) {
                      // An entry reads like "TESTA>TESTB@first": source, target, and the last
                      // component of the module's directory, which keeps the expected list free of
                      // the build location.
                      static_cast<decltype(seen) *>(ctx)->emplace_back(
                          std::string(p->fromcode) + ">" + p->tocode + "@" + fs::path(p->path).parent_path().filename().string(),
                          p->shadowed);
                      return 0;
                  },
                  &seen),
              0);
    // The pair in second is still listed, but with shadowed set to 1, because first offers the
    // same pair earlier. The comparison is exact, so adding a module to a searched directory, or
    // changing the order, means changing this list.
    const std::vector<std::pair<std::string, int>> want = {
        {"TESTA>TESTB@first", 0},
        {"TESTA>TESTB@second", 1},
        {"BIG5-HKSCS2008>UCS-2BE@iconv", 0},
        {"BIG5-HKSCS2008>UTF-16BE@iconv", 0},
        {"BIG5-HKSCS2008>UTF-16LE@iconv", 0},
        {"BIG5-HKSCS2008>UTF-8@iconv", 0},
        {"UCS-2BE>BIG5-HKSCS2008@iconv", 0},
        {"UTF-16BE>BIG5-HKSCS2008@iconv", 0},
        {"UTF-16LE>BIG5-HKSCS2008@iconv", 0},
        {"UTF-8>BIG5-HKSCS2008@iconv", 0}};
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
    // The same module opens without flags, so the failure above comes from the flags alone.
    icv_converter *cv = icv_host_open("TESTB", "TESTA", 0);
    ASSERT_NE(cv, nullptr);
    int value = 0;
    EXPECT_EQ(icv_host_ctl(cv, CTL_GET_FLAGS, &value), -1);
    EXPECT_EQ(errno, ENOTSUP);
    icv_host_close(cv);
    char out[8];
    std::size_t il = 1, ol = sizeof out;
    // Whole-string conversion depends on an optional entry as well: it fails here although an
    // ordinary open of the same pair has just succeeded.
    EXPECT_EQ(icv_host_convert_string("TESTB", "TESTA", "x", &il, out, &ol, 0), static_cast<std::size_t>(-1));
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
    // The illegal byte 0x80 comes out as the text "IL--80", six characters of two bytes each. The
    // digits are written as hex escapes because a '0' straight after \0 would be read as part of
    // the octal escape.
    EXPECT_EQ(through(cv, "\x80"), std::string("\0I\0L\0-\0-\0\x38\0\x30", 12));
    int none = 0;
    // The flags are changed on the open converter. With none set, the same byte that was written
    // out as text above must now stop the conversion.
    ASSERT_EQ(icv_host_ctl(cv, CTL_SET_FLAGS, &none), 0);
    const std::string in = "A\x80";
    const char *ip = in.data();
    std::size_t il = in.size();
    char buf[16];
    char *op = buf;
    std::size_t ol = sizeof buf;
    errno = 0;
    EXPECT_EQ(icv_host_convert(cv, &ip, &il, &op, &ol), static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, EILSEQ);
    // 'A' was converted and taken from the input before the error, so il goes from 2 to 1 and the
    // illegal byte is the next one to read.
    EXPECT_EQ(il, 1u);
    const std::string msg = icv_host_last_error();
    EXPECT_NE(msg.find("BIG5-HKSCS2008%UCS-2BE.so"), std::string::npos) << msg;
    EXPECT_NE(msg.find("illegal"), std::string::npos) << msg;
    int bogus = 0;
    // An unknown request gives ENOTSUP, while a known request with a null argument gives EINVAL.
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
    EXPECT_EQ(icv_host_convert(nullptr, &ip, &il, &op, &ol), static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(icv_host_reset(nullptr, nullptr, nullptr), static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    // Closing null succeeds and does nothing, so a caller can close the result of a failed open;
    // ConcurrentOpensShareOneModule relies on this.
    EXPECT_EQ(icv_host_close(nullptr), 0);
    EXPECT_EQ(icv_host_module_path(nullptr), nullptr);
}

TEST(HostCalls, WholeStringConversion)
{
    const char in[] = "ab\0cd";
    char out[16];
    // The input length is 5: the NUL in the middle counts, the literal's terminator does not. With
    // CV_SKIP_NUL that NUL produces no output, so four characters make 8 bytes, and ol falls from
    // 16 to 8.
    std::size_t il = 5, ol = sizeof out;
    EXPECT_EQ(icv_host_convert_string("UCS2BE", "BIG5HKSCS2008", in, &il, out, &ol, CV_SKIP_NUL), 0u);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(std::string(out, sizeof out - ol), std::string("\0a\0b\0c\0d", 8));
    il = 1;
    ol = sizeof out;
    // 0x81 begins a two-byte character, so alone it is incomplete input, reported as EINVAL and
    // not as the EILSEQ of an illegal byte.
    EXPECT_EQ(icv_host_convert_string("UCS-2BE", "BIG5-HKSCS:2008", "\x81", &il, out, &ol, 0),
              static_cast<std::size_t>(-1));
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

} // namespace
