/* The public header must compile as strict C99: a host written in C
 * includes it to call the module's exports. */
#include <icv/icv_module.h>

#include <stdio.h>

typedef void *(*open_attr_fn)(int flags, void *reserved);
typedef size_t (*iconvstr_fn)(const char *inarray, size_t *inlen, char *outarray, size_t *outlen,
                              int flags);
typedef int (*mbtowc_dense_fn)(void *context, uint32_t *wc, const unsigned char *s, size_t n);

int main(void)
{
    generic_state st = {0};
    encoding_desc desc = {0};
    comp_entry row = {{0x00EA, 0x0304, 0, 0}, 2, GENERIC_PINC_BASE};
    code_pair pair = {0xA140, 0x3000};
    open_attr_fn open_attr = &_icv_open_attr;
    iconvstr_fn iconvstr = &_icv_iconvstr;
    mbtowc_dense_fn mbtowc_dense = &__mbtowc_dense_big5hk;
    int request = CTL_SET_DROP;

    st.flags = CV_SKIP_NUL | CV_SUBST_INVALID | CV_TRANSLIT;
    st.from_enc = &desc;
    st.comp_table = &row;
    printf("%u %u %u %d %d\n", (unsigned)st.flags, (unsigned)row.seq_len, (unsigned)pair.value, request,
           open_attr != NULL && iconvstr != NULL && mbtowc_dense != NULL && ICV_FAILED != NULL);
    return 0;
}
