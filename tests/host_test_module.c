/*
 * A stand-in conversion module for the loader's tests.  It converts every
 * input byte into the byte HOST_TEST_MARK, so a test can tell which copy
 * of a module was loaded.  HOST_TEST_VERSION sets its _lib_version;
 * HOST_TEST_NO_CLOSE leaves out a required entry.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT const int32_t _lib_version = HOST_TEST_VERSION;

EXPORT void *_icv_open(void)
{
    void *cd = malloc(1);
    if (cd == NULL) {
        errno = ENOMEM;
        return (void *)(intptr_t)-1;
    }
    return cd;
}

EXPORT size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    (void)cd;
    if (inbuf == NULL || *inbuf == NULL)
        return 0;
    while (*inbytesleft > 0) {
        if (*outbytesleft == 0) {
            errno = E2BIG;
            return (size_t)-1;
        }
        **outbuf = HOST_TEST_MARK;
        ++*outbuf;
        --*outbytesleft;
        ++*inbuf;
        --*inbytesleft;
    }
    return 0;
}

#ifndef HOST_TEST_NO_CLOSE
EXPORT void _icv_close(void *cd) { free(cd); }
#endif
