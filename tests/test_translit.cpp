// Transliteration through a real plug-in library: the module copies built
// by tests/module_copies.cmake load the test plug-in, a library without the
// entry, or nothing at all.  Also the loading and unloading of that library by the
// engine's open and close.

#include <dlfcn.h>

#include "module.h"
#include "translit_plugin.h"

using namespace icvtest;

namespace {

// Opens descriptors on three module copies, converts characters that have no UCS-2 form, and
// compares the output, the returned count and the number of plug-in calls. Each copy is a
// function-local static, loaded at first use and shared by the tests, while the plug-in library
// should be present just from a descriptor's open to the last close. The plug-in's answer is set
// through functions looked up in the descriptor's own handle, so a descriptor has to be open
// first. A descriptor left open would upset the later tests that expect the library to be gone.
module &with_plugin()
{
    static module m(ICV_MODULE_TRANSLIT_FILE);
    return m;
}

// This copy's library loads but has no "transliterate" entry, so a descriptor gets a handle and a
// null function.
module &without_entry()
{
    static module m(ICV_MODULE_NOENTRY_FILE);
    return m;
}

// Here nothing can be loaded, so the handle and the function both stay null and open must still
// succeed.
module &without_library()
{
    static module m(ICV_MODULE_NOLIB_FILE);
    return m;
}

bool library_loaded(const char *path)
{
    // RTLD_NOLOAD asks for the library without loading it. A handle that comes back counts as one
    // more reference, so it is closed again; otherwise this check itself would keep the library
    // loaded.
    void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

// The plug-in's controls, found through the handle the descriptor holds.
struct plugin_controls {
    translit_plugin_set_fn set = nullptr;
    translit_plugin_calls_fn calls = nullptr;
    translit_plugin_last_value_fn last_value = nullptr;
    translit_plugin_last_len_fn last_len = nullptr;

    // Without a handle the four pointers stay null and complete() is false. The pointers lead into
    // the library, so they must not be used after the close that unloads it.
    explicit plugin_controls(void *cd)
    {
        void *h = static_cast<generic_state *>(cd)->translit_handle;
        if (h == nullptr)
            return;
        set = reinterpret_cast<translit_plugin_set_fn>(dlsym(h, "translit_plugin_set"));
        calls = reinterpret_cast<translit_plugin_calls_fn>(dlsym(h, "translit_plugin_calls"));
        last_value = reinterpret_cast<translit_plugin_last_value_fn>(dlsym(h, "translit_plugin_last_value"));
        last_len = reinterpret_cast<translit_plugin_last_len_fn>(dlsym(h, "translit_plugin_last_len"));
    }
    bool complete() const { return set && calls && last_value && last_len; }
};

// The question mark in UCS-2, which is the default output when no transliteration takes place.
const bytes Q = ucs2({0x3F});
const bytes U27267 = {0x87, 0x45}; // beyond UCS-2
const bytes U2F878 = {0x8B, 0xC3}; // beyond UCS-2

struct translit_case {
    const char *why;
    int mode;
    int flags;
    bytes in;
    bytes out;
    std::size_t ret;
    int calls;
};

// GoogleTest finds this by argument type and prints the reason in place of the raw bytes of the
// struct.
void PrintTo(const translit_case &c, std::ostream *os) { *os << c.why; }

class TranslitCase : public ::testing::TestWithParam<translit_case> {};

TEST_P(TranslitCase, StagesWhatThePluginAnswers)
{
    const translit_case &c = GetParam();
    module &m = with_plugin();
    ASSERT_NE(m.handle, nullptr) << dlerror();
    void *cd = m.open_attr(c.flags, nullptr);
    ASSERT_NE(cd, ICV_FAILED);
    plugin_controls plugin(cd);
    ASSERT_TRUE(plugin.complete());
    // The answer has to be chosen before the conversion, which is when the plug-in is asked.
    plugin.set(c.mode);
    call_result r = call(m, cd, {&c.in});
    EXPECT_EQ(hex(r.out), hex(c.out));
    EXPECT_EQ(r.ret, c.ret);
    // The whole input is consumed in every case, also when the plug-in refuses, because the
    // default then takes the character's place.
    EXPECT_EQ(r.consumed, c.in.size());
    EXPECT_EQ(plugin.calls(), c.calls);
    if (c.calls > 0) {
        // The module passes the character's one UCS-4 value.
        EXPECT_EQ(plugin.last_len(), 4u);
        // The table's inputs hold no other characters that reach the plug-in, and either one may
        // be the last.
        EXPECT_TRUE(plugin.last_value() == 0x27267 || plugin.last_value() == 0x2F878) << plugin.last_value();
    }
    m.close(cd);
}

// Repeats the alphabet, so 28 letters are a to z followed by "ab". This must match what the
// plug-in writes in the TRANSLIT_FULL mode.
bytes letters(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return ucs2(s);
}

// The returned count is 2 for each non-identical character, whatever is written for it: U+27267,
// x, U+2F878, U+27267 give 3 times 2, and the x adds nothing. A refused character still counts,
// and so does one written as hex or dropped. Illegal input replaced under CV_SUBST_INVALID counts
// 0.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TranslitCase,
    ::testing::Values(
        translit_case{"refusal gives the default", TRANSLIT_REFUSE, CV_TRANSLIT, U27267, Q, 2, 1},
        translit_case{"success with length 0 writes nothing", TRANSLIT_EMPTY, CV_TRANSLIT, U27267, {}, 2, 1},
        translit_case{"one value", TRANSLIT_ONE_A, CV_TRANSLIT, U27267, ucs2("A"), 2, 1},
        translit_case{"a value without UCS-2 form abandons all of it", TRANSLIT_A_THEN_NO_UCS2, CV_TRANSLIT,
                      U27267, Q, 2, 1},
        translit_case{"a private code is expanded by the output stage", TRANSLIT_PINC, CV_TRANSLIT, U27267,
                      ucs2({0x00CA, 0x0304}), 2, 1},
        translit_case{"length no multiple of 4 is a refusal", TRANSLIT_ODD_LENGTH, CV_TRANSLIT, U27267, Q, 2, 1},
        translit_case{"a result filling the buffer stands", TRANSLIT_FULL, CV_TRANSLIT, U27267,
                      letters(ICV_TRANSLIT_RESULT_MAX), 2, 1},
        translit_case{"a result longer than the buffer is a refusal", TRANSLIT_TOO_LONG, CV_TRANSLIT, U27267, Q,
                      2, 1},
        translit_case{"three characters in a call count 6", TRANSLIT_ONE_A, CV_TRANSLIT,
                      U27267 + raw("x") + U2F878 + U27267, ucs2("AxAA"), 6, 3},
        translit_case{"hex takes precedence: the plug-in is not called", TRANSLIT_ONE_A,
                      CV_TRANSLIT | CV_HEX_NON_IDENTICAL, U27267, ucs2("NI--87NI--45"), 2, 0},
        translit_case{"drop takes precedence", TRANSLIT_ONE_A, CV_TRANSLIT | CV_DROP_NON_IDENTICAL, U27267, {}, 2,
                      0},
        translit_case{"without the flag the plug-in is not called", TRANSLIT_ONE_A, 0, U27267, Q, 2, 0},
        translit_case{"identical characters never reach the plug-in", TRANSLIT_ONE_A, CV_TRANSLIT,
                      bytes{0xA1, 0x40} + raw("z"), ucs2({0x3000, 0x7A}), 0, 0},
        translit_case{"illegal input is no non-identical character", TRANSLIT_ONE_A,
                      CV_TRANSLIT | CV_SUBST_INVALID, {0x80}, Q, 0, 0}));

TEST(Translit, WithoutEntryOrLibraryTheDefaultIsWritten)
{
    for (module *m : {&without_entry(), &without_library()}) {
        ASSERT_NE(m->handle, nullptr) << dlerror();
        void *cd = m->open_attr(CV_TRANSLIT, nullptr);
        ASSERT_NE(cd, ICV_FAILED);
        // The function is null for different reasons: one library lacks the entry, the other is
        // not there. The flag is set in both, yet the conversion below gives the default and the
        // same count as a refusal.
        EXPECT_EQ(static_cast<generic_state *>(cd)->translit_fn, nullptr);
        call_result r = call(*m, cd, {&U27267});
        EXPECT_EQ(hex(r.out), hex(Q));
        EXPECT_EQ(r.ret, 2u);
        m->close(cd);
    }
}

TEST(Translit, TransliterationIsAllOrNothingInTheOutput)
{
    module &m = with_plugin();
    void *cd = m.open_attr(CV_TRANSLIT, nullptr);
    plugin_controls plugin(cd);
    ASSERT_TRUE(plugin.complete());
    plugin.set(TRANSLIT_FULL);
    // Each letter takes two bytes in UCS-2, so this is the exact room for the longest result that
    // is accepted.
    const std::size_t need = ICV_TRANSLIT_RESULT_MAX * 2;
    // One byte short: all letters but the last would fit, and still none may be written.
    call_result r = call(m, cd, {&U27267, need - 1});
    EXPECT_EQ(r.ret, FAIL);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_TRUE(r.out.empty());
    // The input must stay unconsumed, so that the caller can repeat the call with the same
    // character and more room.
    EXPECT_EQ(r.consumed, 0u);
    // The retry transliterates again and counts the character once.
    r = call(m, cd, {&U27267, need});
    EXPECT_EQ(hex(r.out), hex(letters(ICV_TRANSLIT_RESULT_MAX)));
    EXPECT_EQ(r.ret, 2u);
    m.close(cd);
}

// ---- Loading and unloading ----------------------------------------------------

TEST(TranslitLibrary, OpenLoadsCloseUnloads)
{
    struct row {
        module *m;
        const char *library;
        bool has_entry;
    } rows[] = {{&with_plugin(), ICV_TRANSLIT_PLUGIN_FILE, true},
                {&without_entry(), ICV_TRANSLIT_NOENTRY_FILE, false}};
    for (const row &r : rows) {
        ASSERT_NE(r.m->handle, nullptr) << dlerror();
        // Fails when an earlier test in this process left a descriptor open, since its reference
        // would keep the library loaded.
        ASSERT_FALSE(library_loaded(r.library)) << r.library;
        void *cd = r.m->open();
        ASSERT_NE(cd, ICV_FAILED);
        generic_state *st = static_cast<generic_state *>(cd);
        EXPECT_NE(st->translit_handle, nullptr) << r.library;
        EXPECT_TRUE(library_loaded(r.library)) << r.library;
        // Looking the name up again through the same handle must give the address that open
        // stored.
        if (r.has_entry)
            EXPECT_EQ(reinterpret_cast<void *>(st->translit_fn), dlsym(st->translit_handle, "transliterate"));
        else
            EXPECT_EQ(st->translit_fn, nullptr);
        r.m->close(cd);
        // close has to give back the one reference that open took; a leaked one would show here.
        EXPECT_FALSE(library_loaded(r.library)) << r.library;
    }
}

TEST(TranslitLibrary, NoLibraryLeavesBothFieldsNull)
{
    module &m = without_library();
    ASSERT_NE(m.handle, nullptr) << dlerror();
    void *cd = m.open();
    ASSERT_NE(cd, ICV_FAILED);
    EXPECT_EQ(static_cast<generic_state *>(cd)->translit_handle, nullptr);
    EXPECT_EQ(static_cast<generic_state *>(cd)->translit_fn, nullptr);
    m.close(cd);
}

TEST(TranslitLibrary, EachDescriptorHoldsItsOwnHandle)
{
    module &m = with_plugin();
    void *a = m.open();
    void *b = m.open();
    ASSERT_NE(a, ICV_FAILED);
    ASSERT_NE(b, ICV_FAILED);
    m.close(a);
    // The dynamic loader counts references: two opens made two, and closing the first descriptor
    // leaves one, which keeps the code in memory.
    EXPECT_TRUE(library_loaded(ICV_TRANSLIT_PLUGIN_FILE));
    // The remaining descriptor still transliterates through its handle.
    int on = 1;
    // This descriptor was opened without CV_TRANSLIT, so transliteration is switched on
    // afterwards.
    ASSERT_EQ(m.iconvctl(b, CTL_SET_TRANSLIT, &on), 0);
    plugin_controls plugin(b);
    ASSERT_TRUE(plugin.complete());
    plugin.set(TRANSLIT_ONE_A);
    EXPECT_EQ(hex(call(m, b, {&U27267}).out), hex(ucs2("A")));
    m.close(b);
    // The second close drops the last reference, and with it the library.
    EXPECT_FALSE(library_loaded(ICV_TRANSLIT_PLUGIN_FILE));
}

} // namespace
