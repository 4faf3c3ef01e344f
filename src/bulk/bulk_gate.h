// What every bulk converter asks of the state before it runs, and the one
// thing it records after: one home for both directions.
#pragma once

#include <icv/icv_engine.h>

#include <cstdint>

#include "encodings/ucs_common.h"

namespace icv_bulk {

inline std::uintptr_t gate_word(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }
inline std::uintptr_t gate_word(int v) { return static_cast<unsigned>(v); }

// Whether a bulk converter of the pair `from` -> `to` may take the state,
// exact where a composition table is used in the mode `comp_mode` (1:
// composed characters expanded on output; 0: composed on input).  Each term
// names what it allows and is zero exactly when that holds; they are joined
// with OR so that the test is one compare (every call of every converter
// makes it).  Anything else leaves the work to the steps.
inline bool bulk_may_run(const generic_state *st, const encoding_desc *from, const encoding_desc *to, int comp_mode)
{
    const std::uintptr_t outside =
        (gate_word(st->from_enc) ^ gate_word(from)) | (gate_word(st->to_enc) ^ gate_word(to)) // this pair
        | (st->flags & ~GENERIC_BULK_FLAGS)                                // only bits it is exact under
        | (st->comp_mode != comp_mode ? gate_word(st->comp_table) : 0)     // composition only in its mode
        | gate_word(!generic_state_holds_nothing(st));                     // nothing held, bytes through the pivot
    return outside == 0;
}

// A UCS-2 side's byte order is decided by its first character, as the
// step's reader and writer decide it; a bulk converter that has taken or
// written one does the same, so that the first character need not go
// through the step.
inline void decide_byte_order(void *udata)
{
    auto *ud = static_cast<unicode_udata *>(udata);
    if (ud != nullptr && (ud->bits & UCS2_ENDIAN_DECIDED) == 0)
        assign_endianness(ud);
}

} // namespace icv_bulk
