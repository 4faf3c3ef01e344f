// A transliteration plug-in for tests.  It exports "transliterate" with the
// signature of the public header; what it answers is chosen by the test
// through translit_plugin_set, which the test finds with dlsym on the handle
// the module holds.  It also records the last call, so that a test can check
// what the module passed.

#include <icv/icv_module.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "translit_plugin.h"

namespace {

int mode = TRANSLIT_REFUSE;
int calls = 0;
uint32_t last_value = 0;
std::size_t last_len = 0;

void fill(uint32_t *result, std::size_t *result_len, std::initializer_list<uint32_t> values)
{
    std::size_t n = 0;
    for (uint32_t v : values)
        result[n++] = v;
    *result_len = n * 4;
}

} // namespace

extern "C" {

void translit_plugin_set(int new_mode)
{
    mode = new_mode;
    calls = 0;
    last_value = 0;
    last_len = 0;
}

int translit_plugin_calls(void) { return calls; }
uint32_t translit_plugin_last_value(void) { return last_value; }
size_t translit_plugin_last_len(void) { return last_len; }

int transliterate(uint32_t *result, size_t *result_len, const uint32_t *ucs4, size_t ucs4_len)
{
    ++calls;
    last_len = ucs4_len;
    last_value = ucs4_len >= 4 ? ucs4[0] : 0;
    switch (mode) {
    case TRANSLIT_REFUSE:
        return 0;
    case TRANSLIT_EMPTY:
        *result_len = 0;
        return 1;
    case TRANSLIT_ONE_A:
        fill(result, result_len, {0x41});
        return 1;
    case TRANSLIT_A_THEN_NO_UCS2:
        fill(result, result_len, {0x41, 0x2F878});
        return 1;
    case TRANSLIT_PINC:
        fill(result, result_len, {0xFFFF0002});
        return 1;
    case TRANSLIT_ODD_LENGTH:
        fill(result, result_len, {0x41, 0x42});
        *result_len = 6;
        return 1;
    case TRANSLIT_FULL:
    case TRANSLIT_TOO_LONG: {
        const std::size_t values = mode == TRANSLIT_FULL ? ICV_TRANSLIT_RESULT_MAX : ICV_TRANSLIT_RESULT_MAX + 1;
        // Writes only what the buffer holds; the length claims the rest.
        for (std::size_t i = 0; i < ICV_TRANSLIT_RESULT_MAX; ++i)
            result[i] = 0x61 + i % 26;
        *result_len = values * 4;
        return 1;
    }
    }
    return 0;
}

} // extern "C"
