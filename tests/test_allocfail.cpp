// Allocation failure and allocation-free conversion.  This program defines
// malloc, calloc, realloc and free itself (forwarding to the C library), so
// every allocation made while a window is open — by the module, by the
// dynamic loader for the transliteration plug-in — is counted, tracked
// until freed, and can be made to fail.  The modules are copies whose
// plug-in path points at tests/allocfail/translit_stub.cpp: the UCS-2BE
// pair and, beside it, the pairs of the Unicode targets.

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "kit/alloc_interposer.h"
#include "pairs.h"

using namespace icvtest;

// ---- The interposed allocator -------------------------------------------------

// The kit's interposer; a refused request leaves ENOMEM, as malloc does.
using icvkit::alloc::close_window;
using icvkit::alloc::live_blocks;
using icvkit::alloc::open_window;
using icvkit::alloc::window;

namespace {

module &alloc_mod()
{
    static module m(ICV_ALLOCFAIL_MODULE_FILE);
    return m;
}

bool plugin_loaded()
{
    void *h = dlopen(ICV_ALLOCFAIL_TRANSLIT_FILE, RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr)
        return false;
    dlclose(h);
    return true;
}

// A failed dlopen leaves its message allocated; the C library frees it
// only at the call of dlerror after the one that returned it.
void drop_loader_message()
{
    dlerror();
    dlerror();
}

class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(alloc_mod().handle, nullptr) << dlerror();
        ASSERT_FALSE(plugin_loaded());
        open_window();
        void *cd = alloc_mod().open();
        close_window();
        opens_allocations = window.requests;
        if (cd != ICV_FAILED)
            alloc_mod().close(cd);
        if (opens_allocations == 0)
            GTEST_SKIP() << "the allocator of this program is not the one in use (a sanitizer or valgrind "
                            "replaces it); allocation tests skipped";
    }
    long opens_allocations = 0;
};

// Convert "A" and a character beyond U+FFFF with transliteration on: the
// descriptor works and uses the plug-in when it was loaded.
void expect_working(void *cd, bool translit_loaded)
{
    int on = 1;
    ASSERT_EQ(alloc_mod().iconvctl(cd, CTL_SET_TRANSLIT, &on), 0);
    const bytes in{0x41, 0x87, 0x45};
    char out[16];
    const char *ip = reinterpret_cast<const char *>(in.data());
    std::size_t il = in.size();
    char *op = out;
    std::size_t ol = sizeof out;
    ASSERT_EQ(alloc_mod().iconv(cd, &ip, &il, &op, &ol), 2u);
    const bytes expected = translit_loaded ? ucs2("A~") : ucs2("A?");
    EXPECT_EQ(hex(bytes(out, op)), hex(expected));
}

TEST_F(AllocationFailure, EachAllocationOfAnOpenFailingInTurnLeavesNothingBehind)
{
    ASSERT_GE(opens_allocations, 2) << "state and private data at least";
    int failed_opens = 0;
    for (long k = 1; k <= opens_allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(opens_allocations) + " fails");
        open_window(k);
        errno = 0;
        void *cd = alloc_mod().open_attr(0, nullptr);
        const int err = errno;
        window.fail_at = 0; // only allocations of the open fail
        drop_loader_message();
        if (cd == ICV_FAILED) {
            ++failed_opens;
            EXPECT_EQ(err, ENOMEM);
        } else {
            // Only the optional plug-in may be what failed; the descriptor
            // must then work without it.  The window stays open so that
            // what the open allocated is seen freed by the close.
            expect_working(cd, plugin_loaded());
            alloc_mod().close(cd);
        }
        close_window();
        EXPECT_EQ(live_blocks(), 0u) << "leaked blocks";
        EXPECT_FALSE(plugin_loaded()) << "transliteration library left loaded";
    }
    EXPECT_GE(failed_opens, 2) << "the state and the private data allocations must fail the open";
}

TEST_F(AllocationFailure, OpenAndCloseReleaseEverything)
{
    open_window();
    void *cd = alloc_mod().open();
    ASSERT_NE(cd, ICV_FAILED);
    EXPECT_TRUE(plugin_loaded());
    alloc_mod().close(cd);
    close_window();
    EXPECT_EQ(live_blocks(), 0u);
    EXPECT_FALSE(plugin_loaded());
}

TEST_F(AllocationFailure, ConversionCallsAllocateNothing)
{
    struct call {
        int flags;
        bytes in;
    };
    const bytes mixed{0x41, 0xA4, 0x40, 0x88, 0x62, 0x87, 0x45, 0x80, 0xA1, 0x0A, 0xA3, 0xE1};
    const call calls[] = {
        {0, raw("plain ASCII text")},
        {CV_SUBST_INVALID, mixed},
        {CV_DROP_ILLEGAL | CV_DROP_NON_IDENTICAL, mixed},
        {CV_HEX_ILLEGAL | CV_HEX_NON_IDENTICAL, mixed},
        {CV_SUBST_INVALID | CV_TRANSLIT, mixed},
        {CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL, raw("IL--41NI--4") + raw("2IL-x")},
        {0, bytes{0xA4, 0x40, 0xA4}}, // ends inside a character
    };
    std::vector<void *> cds;
    for (const call &c : calls) {
        void *cd = alloc_mod().open_attr(c.flags, nullptr);
        ASSERT_NE(cd, ICV_FAILED);
        cds.push_back(cd);
    }

    open_window();
    for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < std::size(calls); ++i) {
            void *cd = cds[i];
            char out[256];
            for (std::size_t room : {std::size_t{256}, std::size_t{3}}) {
                const char *ip = reinterpret_cast<const char *>(calls[i].in.data());
                std::size_t il = calls[i].in.size();
                char *op = out;
                std::size_t ol = room;
                alloc_mod().iconv(cd, &ip, &il, &op, &ol);
                op = out;
                ol = room;
                alloc_mod().iconv(cd, nullptr, nullptr, &op, &ol); // flush
                alloc_mod().iconv(cd, nullptr, nullptr, nullptr, nullptr);
                int flags = 0;
                alloc_mod().iconvctl(cd, CTL_GET_FLAGS, &flags);
            }
        }
    }
    close_window();
    EXPECT_EQ(window.requests, 0) << "allocations made by conversion calls";
    for (void *cd : cds)
        alloc_mod().close(cd);
}

// ---- The Unicode targets ---------------------------------------------------------

module &alloc_pair_mod(const std::string &target)
{
    static std::map<std::string, std::unique_ptr<module>> loaded;
    std::unique_ptr<module> &m = loaded[target];
    if (!m)
        m = std::make_unique<module>((std::string(ICV_ALLOCFAIL_MODULE_DIR) + "/BIG5-HKSCS2008%" + target + ".so").c_str());
    return *m;
}

// "A" and a character beyond U+FFFF, which these targets write as it is
// (transliteration on changes nothing).
void expect_pair_working(const module &m, void *cd, const bytes &expected)
{
    int on = 1;
    ASSERT_EQ(m.iconvctl(cd, CTL_SET_TRANSLIT, &on), 0);
    const bytes in{0x41, 0x87, 0x45};
    char out[16];
    const char *ip = reinterpret_cast<const char *>(in.data());
    std::size_t il = in.size();
    char *op = out;
    std::size_t ol = sizeof out;
    ASSERT_EQ(m.iconv(cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(hex(bytes(out, op)), hex(expected));
}

TEST_F(AllocationFailure, UnicodeTargetsOpenFailingInTurnLeavesNothingBehind)
{
    for (const char *target : UNICODE_TARGETS) {
        SCOPED_TRACE(target);
        const module &m = alloc_pair_mod(target);
        ASSERT_NE(m.handle, nullptr) << dlerror();
        const bytes expected = encode_code_points({0x41, 0x27267}, target);
        open_window();
        void *probe = m.open();
        close_window();
        const long allocations = window.requests;
        if (probe != ICV_FAILED)
            m.close(probe);
        ASSERT_GE(allocations, 1) << "the state at least";
        int failed_opens = 0;
        for (long k = 1; k <= allocations; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations) + " fails");
            open_window(k);
            errno = 0;
            void *cd = m.open_attr(0, nullptr);
            const int err = errno;
            window.fail_at = 0;
            drop_loader_message();
            if (cd == ICV_FAILED) {
                ++failed_opens;
                EXPECT_EQ(err, ENOMEM);
            } else {
                expect_pair_working(m, cd, expected);
                m.close(cd);
            }
            close_window();
            EXPECT_EQ(live_blocks(), 0u) << "leaked blocks";
            EXPECT_FALSE(plugin_loaded()) << "transliteration library left loaded";
        }
        EXPECT_GE(failed_opens, 1) << "the state's allocation must fail the open";
    }
}

TEST_F(AllocationFailure, UnicodeTargetsConvertWithoutAllocating)
{
    const bytes mixed{0x41, 0xA4, 0x40, 0x88, 0x62, 0x87, 0x45, 0x80, 0xA1, 0x0A, 0xA3, 0xE1, 0xA4};
    const int policies[] = {CV_SUBST_INVALID, CV_HEX_ILLEGAL | CV_TRANSLIT, CV_UNHEX_ILLEGAL | CV_DROP_ILLEGAL};
    for (const char *target : UNICODE_TARGETS) {
        const module &m = alloc_pair_mod(target);
        ASSERT_NE(m.handle, nullptr) << dlerror();
        std::vector<void *> cds;
        for (int flags : policies)
            cds.push_back(m.open_attr(flags, nullptr));
        open_window();
        for (void *cd : cds) {
            for (std::size_t room : {std::size_t{256}, std::size_t{3}}) {
                char out[256];
                const char *ip = reinterpret_cast<const char *>(mixed.data());
                std::size_t il = mixed.size();
                char *op = out;
                std::size_t ol = room;
                m.iconv(cd, &ip, &il, &op, &ol);
                op = out;
                ol = room;
                m.iconv(cd, nullptr, nullptr, &op, &ol);
            }
        }
        close_window();
        EXPECT_EQ(window.requests, 0) << target << ": allocations made by conversion calls";
        for (void *cd : cds)
            m.close(cd);
    }
}

} // namespace
