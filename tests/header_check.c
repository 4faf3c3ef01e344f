/* The host's header must compile as strict C99 on its own: a host written
 * in C includes it to call a module's exports. */
#include <icv/icv_module.h>

#include <stdio.h>

typedef void *(*open_attr_fn)(int flags, void *reserved);
typedef size_t (*iconvstr_fn)(const char *inarray, size_t *inlen, char *outarray, size_t *outlen,
                              int flags);
typedef int (*mbtowc_dense_fn)(void *context, uint32_t *wc, const unsigned char *s, size_t n);

int main(void)
{
    open_attr_fn open_attr = &_icv_open_attr;
    iconvstr_fn iconvstr = &_icv_iconvstr;
    mbtowc_dense_fn mbtowc_dense = &__mbtowc_dense_big5hk;
    icv_translit_fn translit = &transliterate;
    unsigned flags = CV_SKIP_NUL | CV_SUBST_INVALID | CV_TRANSLIT;
    int request = CTL_SET_DROP;

    printf("%u %d %d %d\n", flags, request, ICV_TRANSLIT_RESULT_MAX,
           open_attr != NULL && iconvstr != NULL && mbtowc_dense != NULL && translit != NULL &&
               ICV_FAILED != NULL);
    return 0;
}
