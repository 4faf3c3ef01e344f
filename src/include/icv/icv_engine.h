/*
 * The generic engine's layout: the conversion state, the encoding
 * descriptor, the table rows and the engine's entries, with the encoding
 * descriptors and mapping tables that BIG5-HKSCS2008%UCS-2BE.so exports.
 *
 * The encodings, the bindings and the tests include it; a host needs only
 * <icv/icv_module.h>, which this header includes.  Every name and layout
 * here is part of what that module exports.
 *
 * This header is plain C (C99 and later) and C++.
 */
#ifndef ICV_ENGINE_H
#define ICV_ENGINE_H

#include <icv/icv_module.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Values at or above this are private codes (pincs) standing for a
 * two-code-point sequence, expanded by the output stage. */
#define GENERIC_PINC_BASE 0xFFFF0000u

/* Capacities of the state's carry buffers. */
#define GENERIC_COMP_BUF_SIZE 4
#define GENERIC_HEX_BUF_SIZE  6
#define GENERIC_RAW_BYTES_SIZE 20

typedef struct generic_state generic_state;

/*
 * One encoding, as the engine sees it: constant data and single-character
 * operations.  Optional operations are null and the engine skips them.
 *
 * The one-character contract.  Every operation that takes the state reports
 * failure only through st->_errno (E2BIG, EINVAL, EILSEQ), never errno.
 *
 * Source side
 *   read_char(st, in, avail, &inc) -> bytes consumed.  Called with avail >= 1
 *     and st->_errno == 0.  Success: stores the inc (or 0xFFFFFFFF for input
 *     consumed without a character, such as a byte-order mark) and returns
 *     the character's length.  Illegal input: _errno = EILSEQ and returns the
 *     length of the illegal sequence (the engine drops or replaces exactly
 *     that many bytes).  Too few bytes: _errno = EINVAL and returns 0.
 *   read_wchar: the same for a source buffer of wide characters.
 *   inc_to_ucs4(ucs4, &ucs4_len, inc) -> > 0 with the value(s) and their byte
 *     length stored; <= 0 when the inc has no Unicode value.  Pincs pass.
 *   ascii_hex_to_int(v) -> 0..15 for 0-9, A-F, a-f; -1 otherwise.
 *
 * Target side
 *   ucs4_to_inc(inc, ucs4, ucs4_len) -> bytes of incs stored (4 per inc), or
 *     0 when the value has no form in the target (non-identical).  Pincs pass.
 *   output_char(st, inc, out, room) -> bytes written (>= 1).  When room is
 *     too small it writes nothing, sets _errno = E2BIG and returns 0: check
 *     for room first, then write, so that a character is never split.
 *   output_wchar: the same for a target buffer of wide characters.
 *   output_reset(st, out, room) -> bytes that return the output to its
 *     initial state; E2BIG in _errno when they do not fit.
 *
 * Private data
 *   init_udata(&udata) -> > 0: allocates when *udata is null, then puts the
 *     data in its initial state.  <= 0 with errno (ENOMEM) on failure.
 *   save_udata / restore_udata(udata): record / return to the state before
 *     the character in hand.
 */
typedef struct encoding_desc {
    const uint32_t *non_id_chars;      /* replacement for an unconvertible character, UCS-4 */
    unsigned non_id_chars_len;         /* its length in bytes */
    const uint32_t *non_id_prefix;     /* "NI--" as this encoding decodes it */
    unsigned non_id_prefix_len;
    const uint32_t *illegal_prefix;    /* "IL--" as this encoding decodes it */
    unsigned illegal_prefix_len;
    int (*ascii_hex_to_int)(uint32_t value);
    int (*init_udata)(void **udata);
    void (*save_udata)(void *udata);
    void (*restore_udata)(void *udata);
    int (*read_char)(generic_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
    int (*read_wchar)(generic_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
    int (*output_char)(generic_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
    int (*output_wchar)(generic_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
    int (*output_reset)(generic_state *st, unsigned char *outbuf, size_t outbytesleft);
    int (*inc_to_ucs4)(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
    int (*ucs4_to_inc)(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
} encoding_desc;

/* One row of a composition table: the code points a character is spelled
 * as, and the private code that stands for them. */
typedef struct comp_entry {
    uint32_t seq[4];
    uint32_t seq_len;
    uint32_t pinc;
} comp_entry;

/* One mapping row; tables of them are sorted by key with unique keys. */
typedef struct code_pair {
    uint32_t key;
    uint32_t value;
} code_pair;

/* Optional inc-to-inc converter that replaces the UCS-4 pivot: stages one
 * target inc and returns non-zero; returns 0 for a character without an exact
 * counterpart, and -1 (all ones) for a character without a Unicode value. */
typedef int (*generic_direct_conv_fn)(uint32_t *dst, uint32_t inc);

/* Optional bulk converter of a binding (the state's fast_convert).  Called by
 * the engine before each per-character step; converts the leading run of
 * input it handles by itself, advancing the four arguments like the steps
 * would, and returns when it meets anything else (or cannot tell).  It must
 * leave every observable result exactly as the steps would have: the output
 * bytes up to the new output pointer, pointers, counts, _errno, errno and
 * num_non_identical.  It writes nothing outside the room offered; bytes
 * between the new output pointer and the end of that room are not part of
 * the result (it may have stored whole blocks there).  It ends a call in one
 * case only: where the input of a stream call ends inside a character and
 * the next step would end the call there with EINVAL, consuming nothing, it
 * may set _errno to EINVAL instead; the engine then ends the call as after
 * that step.  Otherwise the step that follows ends it. */
typedef void (*generic_fast_fn)(generic_state *st, const char **inbuf, size_t *inbytesleft,
                                char **outbuf, size_t *outbytesleft);

/* Conversion descriptor: everything a conversion keeps between calls. */
struct generic_state {
    int _errno;                    /* status of the call in progress */
    uint32_t flags;                /* CV_ bits; unknown bits are kept */
    size_t num_non_identical;      /* result of a successful conversion call */
    int from_wchar;                /* source buffer holds wide characters */
    int to_wchar;                  /* target buffer receives wide characters */
    int reserved_answer;           /* reported by CTL_GET_RESERVED */
    const encoding_desc *from_enc;
    const encoding_desc *to_enc;
    int hex_restored;              /* set once an escape was turned into a byte */
    icv_translit_fn translit_fn;
    generic_direct_conv_fn direct_conv;
    void *from_enc_udata;
    void *to_enc_udata;
    void *translit_handle;
    int via_iconvstr;              /* serving one whole-string conversion */
    int comp_mode;                 /* 1: expand pincs on output; 0: compose on input */
    const comp_entry *comp_table;
    unsigned comp_len;
    uint32_t comp_buf[GENERIC_COMP_BUF_SIZE];
    unsigned comp_buf_len;
    uint32_t hex_buf[GENERIC_HEX_BUF_SIZE];
    int hex_buf_len;
    unsigned char raw_bytes[GENERIC_RAW_BYTES_SIZE];
    unsigned raw_len;
    /* Installed by the binding at open; null means every character goes
     * through the per-character step (clearing it is always allowed).  A
     * bulk converter may also replace itself here with another bulk
     * converter of the same pair (the path it chose for the text, kept for
     * the next call); the results are the same either way. */
    generic_fast_fn fast_convert;
    /* Always 0: the engine keeps no mark between steps beside hex_buf (a
     * broken candidate is written out one held value per step).  Kept so
     * that the layout stays; a bulk converter steps aside when it is set. */
    int hex_carried_broken;
};

/* ---- Engine ------------------------------------------------------------- */
ICV_EXPORT int _generic_iconv_open(generic_state *st);
ICV_EXPORT void _generic_iconv_close(generic_state *st);
ICV_EXPORT size_t _generic_iconv(generic_state *st, const char **inbuf, size_t *inbytesleft,
                                 char **outbuf, size_t *outbytesleft);

/* ---- Encodings and data ------------------------------------------------- */
ICV_EXPORT extern const encoding_desc big5hk2008_desc;
ICV_EXPORT extern const encoding_desc ucs2be_desc;

#define BIG5HK2008_UNICODE_ROWS 18470
ICV_EXPORT extern const code_pair big5hk2008_unicode_tab[BIG5HK2008_UNICODE_ROWS];
ICV_EXPORT extern const code_pair unicode_big5hk2008_tab[1];
ICV_EXPORT extern const code_pair pinc_hkscs2008_tab[4];
ICV_EXPORT extern const code_pair hkscs2008_pinc_tab[4];
ICV_EXPORT extern const comp_entry unicode_comp_hk_tab[4];

#ifdef __cplusplus
}
#endif

#endif /* ICV_ENGINE_H */
