// Behaviours of the test transliteration plug-in (tests/translit_plugin.cpp)
// and the functions a test reaches with dlsym to choose them.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum translit_plugin_mode {
    TRANSLIT_REFUSE,         // returns 0
    TRANSLIT_EMPTY,          // succeeds with a result length of 0
    TRANSLIT_ONE_A,          // the one value 0x41
    TRANSLIT_A_THEN_NO_UCS2, // 0x41, then 0x2F878 (beyond UCS-2)
    TRANSLIT_PINC,           // one private code standing for a sequence
    TRANSLIT_ODD_LENGTH,     // a length of 6 bytes, no multiple of 4
    TRANSLIT_FULL,           // exactly ICV_TRANSLIT_RESULT_MAX values
    TRANSLIT_TOO_LONG        // claims one value more than the buffer holds
};

extern "C" {
typedef void (*translit_plugin_set_fn)(int mode);
typedef int (*translit_plugin_calls_fn)(void);
typedef uint32_t (*translit_plugin_last_value_fn)(void);
typedef size_t (*translit_plugin_last_len_fn)(void);
}
