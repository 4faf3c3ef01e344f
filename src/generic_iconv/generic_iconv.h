// The generic conversion engine, as the encodings and the entry-point layer
// see it.  The engine knows no character set: it reads one source character
// into an inc, maps it through a UCS-4 pivot into a target inc and writes it
// all or nothing.  Types are in <icv/icv_engine.h>, flag bits in
// <icv/icv_module.h>.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>

#include "encodings/unicode_forms.h"

// Replacement data shared by the engine and every encoding (UCS-4 values).
inline constexpr uint32_t GENERIC_UCS4_NON_ID_CHARS[] = {QUESTION_MARK};             // "?"
inline constexpr uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[] = {0x49, 0x4C, 0x2D, 0x2D}; // "IL--"
inline constexpr uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[] = {0x4E, 0x49, 0x2D, 0x2D};  // "NI--"

inline constexpr uint32_t GENERIC_ALL_ONES = 0xFFFFFFFFu;
inline constexpr std::size_t GENERIC_FAILED = static_cast<std::size_t>(-1);

// Staging area of one step: holds the longest replacement the engine builds,
// a hex escape of all 20 raw bytes (120 values).
inline constexpr std::size_t GENERIC_STAGING_VALUES = 128;

// Six characters per escaped byte: four of prefix, two hex digits.
inline constexpr std::size_t GENERIC_HEX_ESCAPE_CHARS = 6;

inline bool is_pinc(uint32_t v) { return v >= GENERIC_PINC_BASE; }

// Writes the run of target incs (incs_len bytes, whole values only) through
// the target's output operation, expanding pincs when comp_mode is 1.  All or
// nothing: on lack of room _errno is E2BIG and *outbuf/*outbytesleft are back
// at their entry values.
void generic_output_str(generic_state *st, const uint32_t *incs, std::size_t incs_len,
                        char **outbuf, std::size_t *outbytesleft);

// Re-encodes held source incs into target incs (one per value).
void incs_to_incs(generic_state *st, uint32_t *dst, std::size_t *dst_len,
                  const uint32_t *src, std::size_t src_len);

// Counts a non-identical character and stages its replacement.
int process_non_identical(generic_state *st, uint32_t *dst, std::size_t *dst_len,
                          const unsigned char *src, std::size_t src_len,
                          const uint32_t *ucs4, std::size_t ucs4_len);

// Stages "NI--XX" (non_identical) or "IL--XX" for each of the src_len bytes.
void replace_with_hex_string(generic_state *st, uint32_t *dst, std::size_t *dst_len,
                             const unsigned char *src, std::size_t src_len, int non_identical);

// Composing reader: the read_char contract, delivering a pinc for a sequence
// of comp_table.  When values held from an earlier call are not continued by
// the input, it consumes nothing, stores nothing and leaves _errno at 0 with
// only those values in comp_buf; the conversion step then writes them out
// one by one and reads again.
int generic_read_compose_char(generic_state *st, const unsigned char *inbuf,
                              std::size_t inbytesleft, uint32_t *inc);

enum class compose_outcome { complete, prefix, no_match };
compose_outcome compose_match(const uint32_t *buf, unsigned buf_len, const comp_entry *table,
                              unsigned comp_len, uint32_t *pinc);

// Reset (and flush when an output buffer is given).
std::size_t generic_iconv_reset(generic_state *st, char **outbuf, std::size_t *outbytesleft);
