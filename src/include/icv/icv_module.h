/*
 * What a host needs to drive a conversion module: the behaviour flags, the
 * control requests, the entry points and their failure value.
 *
 * A host loads a module such as "BIG5-HKSCS2008%UCS-2BE.so" with dlopen,
 * checks _lib_version, and drives conversions through the _icv_ entry
 * points.  The engine's layout and the data that a module may export beside
 * them are in <icv/icv_engine.h>.
 *
 * This header is plain C (C99 and later) and C++.
 */
#ifndef ICV_MODULE_H
#define ICV_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ICV_EXPORT __attribute__((visibility("default")))
#else
#define ICV_EXPORT
#endif

/* ---- Behaviour flags (the descriptor's flag word) ---------------------- */
#define CV_SKIP_NUL            0x0001 /* whole-string call: NUL is skipped, not an end */
#define CV_SUBST_INVALID       0x0002 /* illegal input becomes "?" */
#define CV_DROP_ILLEGAL        0x0100 /* illegal input is dropped */
#define CV_HEX_ILLEGAL         0x0200 /* illegal input becomes "IL--XX" per byte */
#define CV_UNHEX_ILLEGAL       0x0400 /* "IL--XX" in the input becomes byte XX */
#define CV_DROP_NON_IDENTICAL  0x0800 /* characters without a target form are dropped */
#define CV_HEX_NON_IDENTICAL   0x1000 /* such characters become "NI--XX" per byte */
#define CV_UNHEX_NON_IDENTICAL 0x2000 /* "NI--XX" in the input becomes byte XX */
#define CV_TRANSLIT            0x4000 /* such characters go to the transliterator */
/* Every flag bit above.  Other bits are kept in the flag word and change no
 * conversion. */
#define CV_ALL_FLAGS (CV_SKIP_NUL | CV_SUBST_INVALID | CV_DROP_ILLEGAL | CV_HEX_ILLEGAL | \
                      CV_UNHEX_ILLEGAL | CV_DROP_NON_IDENTICAL | CV_HEX_NON_IDENTICAL | \
                      CV_UNHEX_NON_IDENTICAL | CV_TRANSLIT)

/* ---- Control requests of _icv_iconvctl --------------------------------- */
#define CTL_GET_FLAGS    1
#define CTL_GET_DROP     2
#define CTL_GET_TRANSLIT 3
#define CTL_SET_FLAGS    4
#define CTL_SET_DROP     5
#define CTL_SET_TRANSLIT 6
#define CTL_GET_RESERVED 7

/*
 * Transliteration entry point of the optional plug-in library: fills result
 * (UCS-4 values) and *result_len (bytes) for the character ucs4/ucs4_len
 * (bytes) and returns non-zero, or returns 0 when it has no transliteration.
 * The module calls it with a result buffer of ICV_TRANSLIT_RESULT_MAX values
 * (the capacity is not passed); a result longer than that, or whose length
 * is not a multiple of 4, is taken as a refusal, as is a result holding a
 * value the target cannot write.  Refusal means the default replacement.
 */
typedef int (*icv_translit_fn)(uint32_t *result, size_t *result_len,
                               const uint32_t *ucs4, size_t ucs4_len);
#define ICV_TRANSLIT_RESULT_MAX 128
/* What a plug-in library exports under the name "transliterate". */
int transliterate(uint32_t *result, size_t *result_len,
                  const uint32_t *ucs4, size_t ucs4_len);

/* ---- Module entry points ------------------------------------------------ */
/* Failure value of the open functions: the pointer with all bits set. */
#define ICV_FAILED ((void *)(intptr_t)-1)

ICV_EXPORT extern const int32_t _lib_version; /* 1 */

ICV_EXPORT void *_icv_open(void);
ICV_EXPORT void *_icv_open_attr(int flags, void *reserved);
ICV_EXPORT size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft,
                             char **outbuf, size_t *outbytesleft);
ICV_EXPORT void _icv_close(void *cd);
ICV_EXPORT int _icv_iconvctl(void *cd, int request, void *arg);
ICV_EXPORT size_t _icv_iconvstr(const char *inarray, size_t *inlen, char *outarray,
                                size_t *outlen, int flags);

/* Dense wide-character form of Big5-HKSCS (ASCII, then 0x100..0x4E45);
 * exported by BIG5-HKSCS2008%UCS-2BE.so. */
ICV_EXPORT int __mbtowc_dense_big5hk(void *context, uint32_t *wc, const unsigned char *s, size_t n);
ICV_EXPORT int __wctomb_dense_big5hk(void *context, unsigned char *s, uint32_t wc);

#ifdef __cplusplus
}
#endif

#endif /* ICV_MODULE_H */
