// Binding of this module's pair: BIG5-HKSCS:2008 in, UCS-2 big-endian out.
// _icv_open is the only code that knows the pair; the rest of the entry
// points are common code that reaches the binding through it.

#include <icv/icv_module.h>

#include <cerrno>
#include <cstdlib>

#include "BIG5-HKSCS2008%UCS-2BE/fast_path.h"

extern "C" {

ICV_EXPORT extern const comp_entry unicode_comp_hk_tab[4];

// The four HKSCS characters that Unicode spells as a base letter plus a
// combining mark, by private code (ascending).
const comp_entry unicode_comp_hk_tab[4] = {
    {{0x00EA, 0x0304, 0, 0}, 2, 0xFFFF0000},
    {{0x00EA, 0x030C, 0, 0}, 2, 0xFFFF0001},
    {{0x00CA, 0x0304, 0, 0}, 2, 0xFFFF0002},
    {{0x00CA, 0x030C, 0, 0}, 2, 0xFFFF0003},
};

ICV_EXPORT void *_icv_open(void)
{
    auto *st = static_cast<generic_state *>(std::calloc(1, sizeof(generic_state)));
    if (st == nullptr) {
        errno = ENOMEM;
        return ICV_FAILED;
    }
    st->from_enc = &big5hk2008_desc;
    st->to_enc = &ucs2be_desc;
    if (_generic_iconv_open(st) == 0) {
        // The clean-up may touch errno; the caller must still see ENOMEM.
        _generic_iconv_close(st);
        std::free(st);
        errno = ENOMEM;
        return ICV_FAILED;
    }
    st->comp_mode = 1;
    st->comp_table = unicode_comp_hk_tab;
    st->comp_len = 4;
    st->fast_convert = big5hk2008_ucs2be_choose_fast_convert();
    return st;
}

} // extern "C"
