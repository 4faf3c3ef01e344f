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
 *
 * Words used here and throughout the sources:
 *   source, target   the encoding a conversion reads (from_enc) and the one
 *                    it writes (to_enc); "source bytes" are its input.
 *   pair, binding    one module's source and target; the binding (its
 *                    _icv_open) puts their descriptors, the composition
 *                    table and the bulk converter into a new state.
 *   unit             the smallest piece of an encoding's bytes: one byte for
 *                    Big5 and UTF-8, two for UCS-2 and UTF-16; no call
 *                    ends inside one.
 *   inc              internal code: a character in an encoding's own code,
 *                    in a 32-bit word (Big5: its bytes packed high first;
 *                    UCS-2, UTF-8, UTF-16: the code point).
 *   pinc             private inc, GENERIC_PINC_BASE and above: one character
 *                    that Unicode spells as two code points (a base letter
 *                    and a combining mark), expanded by the output stage or
 *                    composed by the composing reader through comp_table.
 *   UCS-4            the pivot: a Unicode value in a 32-bit word.  Lengths
 *                    of value runs are in bytes, four per value.
 *   non-identical    a character with no exact counterpart in the target;
 *                    the flag word says what replaces it, and a successful
 *                    call returns the source bytes of such characters.
 *   illegal input    source bytes that are no character (EILSEQ), replaced
 *                    or dropped as the flag word says.
 *   udata            an encoding's private data per state (from_enc_udata,
 *                    to_enc_udata), made by its init_udata; here only
 *                    UCS-2's byte-order record.
 *   the step         the per-character step: one source character read,
 *                    mapped through the pivot and written all or nothing.
 *   bulk converter   a binding's converter of whole runs of the common
 *                    characters (the state's fast_convert), exact to the
 *                    steps it replaces; it hands every other character to
 *                    the step.
 *   decoding         Big5 -> Unicode (the pairs that read Big5).
 *   the way back     Unicode -> Big5 (the pairs that write Big5).
 *   hex escape       "IL--XX" / "NI--XX": six characters standing for one
 *                    source byte, written for illegal input or a
 *                    non-identical character, and restored into the byte
 *                    from the input when the flag word asks.
 *   held values      values a state carries from one call into the next: an
 *                    escape candidate (hex_buf) or a composition prefix
 *                    (comp_buf).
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
 *
 * No shipped descriptor sets save_udata, restore_udata or output_reset, and
 * only Big5's sets the wide-character pair; the engine calls them for a
 * descriptor that does, and the tests drive them through test descriptors.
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
 * that step.  Otherwise the step that follows ends it.  It may replace the
 * state's fast_convert with another bulk converter of the same pair (to keep
 * the path it chose for the next call). */
typedef void (*generic_bulk_fn)(generic_state *st, const char **inbuf, size_t *inbytesleft,
                                char **outbuf, size_t *outbytesleft);
/* Its former name. */
typedef generic_bulk_fn generic_fast_fn;

/* Conversion descriptor: everything a conversion keeps between calls.  The
 * layout is exported (hosts and tests read it): every field stays where it
 * is, also those that no shipped binding sets or reads, which are marked. */
struct generic_state {
    int _errno;                    /* status of the call in progress */
    uint32_t flags;                /* CV_ bits; unknown bits are kept */
    size_t num_non_identical;      /* result of a successful conversion call */
    int from_wchar;                /* source buffer holds wide characters (no shipped binding sets it) */
    int to_wchar;                  /* target buffer receives wide characters (no shipped binding sets it) */
    int reserved_answer;           /* reported by CTL_GET_RESERVED */
    const encoding_desc *from_enc;
    const encoding_desc *to_enc;
    int hex_restored;              /* set once an escape was turned into a byte; never read or cleared */
    icv_translit_fn translit_fn;
    generic_direct_conv_fn direct_conv; /* no shipped binding sets it */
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
    /* Bytes a hex replacement shows instead of the consumed input, when
     * raw_len > 0.  Nothing fills them: the engine only clears raw_len
     * after each character; a binding may fill them. */
    unsigned char raw_bytes[GENERIC_RAW_BYTES_SIZE];
    unsigned raw_len;
    /* Installed by the binding at open; null means every character goes
     * through the per-character step (clearing it is always allowed). */
    generic_bulk_fn fast_convert;
    /* Always 0: nothing writes it (a broken escape candidate is written out
     * one held value per step, from hex_buf).  Kept so that the layout
     * stays; a bulk converter steps aside when it is set. */
    int hex_carried_broken;
};

/* The flag bits a bulk converter may run under: those that decide only what
 * happens to input it never converts (illegal or unmapped input, characters
 * without a target form, NUL in a whole-string call).  A bulk converter
 * runs only when the flag word holds no other bit, so a bit it does not
 * know (escape restoration, which must see every "I" and "N", or a bit
 * added later) leaves every character to the steps. */
#define GENERIC_BULK_FLAGS (CV_SKIP_NUL | CV_SUBST_INVALID | CV_DROP_ILLEGAL | CV_HEX_ILLEGAL | \
                            CV_DROP_NON_IDENTICAL | CV_HEX_NON_IDENTICAL | CV_TRANSLIT)
#ifdef __cplusplus
static_assert((GENERIC_BULK_FLAGS & ~CV_ALL_FLAGS) == 0, "a bulk converter allows unknown bits");
#endif

/* Whether the state holds nothing that a bulk converter would have to know:
 * no values held between calls or characters (escape candidate, composition
 * prefix, raw bytes, the always-clear broken mark), no wide-character side
 * and no direct converter.  Every bulk converter's test of whether it may
 * run is this, the flag word against GENERIC_BULK_FLAGS, and its own pair
 * and composition direction.  So a field added to generic_state that a
 * step reads or carries must be tested here (or by every bulk converter),
 * or the bulk converters would run over it. */
static inline int generic_state_holds_nothing(const generic_state *st)
{
    /* One OR of the fields and one compare: bulk converters test it on every call. */
    return ((unsigned)st->hex_buf_len | st->comp_buf_len | st->raw_len | (unsigned)st->hex_carried_broken |
            (unsigned)st->from_wchar | (unsigned)st->to_wchar | (unsigned)(st->direct_conv != NULL)) == 0;
}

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
