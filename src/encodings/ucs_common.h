// Byte-order state of the Unicode encodings, one record per side that uses
// one.  Only the low twelve bits of the first word are used.
#pragma once

#include <cstdint>

struct unicode_udata {
    uint32_t bits;     // endian_decided (0-3), little_endian (4-7), bom_handled (8-11)
    uint32_t reserved; // neither read nor written
};

inline constexpr uint32_t UCS_FIELDS_MASK = 0xFFF;
inline constexpr uint32_t UCS_ENDIAN_DECIDED = 0x001;
inline constexpr uint32_t UCS_LITTLE_ENDIAN = 0x010;
inline constexpr uint32_t UCS_BOM_HANDLED = 0x100;

int init_unicode_udata(void **udata);
void assign_endianness(unicode_udata *ud);
void detect_endianness(unicode_udata *ud, const unsigned char *inbuf);
void set_endianness(unicode_udata *ud, const unsigned char *inbuf);
