// What a module's _icv_open binds: the pair of encodings, the composition
// mode with the Big5 encoding's composition table, and the bulk converter.
// Each module's binding is generated from the pair list in
// src/CMakeLists.txt (src/generic_iconv/binding.cpp.in); the common entry
// points reach it only through _icv_open.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>

struct icv_binding {
    const encoding_desc *from_enc;
    const encoding_desc *to_enc;
    const comp_entry *comp_table; // null: no composition
    unsigned comp_len;
    int comp_mode;                // 1: expand pincs on output; 0: compose on input
    generic_bulk_fn (*bulk)();    // null: the per-character step only
};

// The type of a pair's bulk chooser, for declaring one by name: it returns
// the bulk converter a new descriptor gets (which may depend on the
// processor and the environment at open).
using generic_bulk_chooser = generic_bulk_fn();

// The path of the transliteration library the engine loads at open: a
// constant of each module's binding, since test copies of a module point it
// at plug-ins of their own (the rest of the module is the same objects).
extern const char icv_translit_library[];

// A new descriptor bound as `binding` says, opened through the engine; the
// failure value with errno ENOMEM when an allocation fails.
void *icv_open_binding(const icv_binding &binding);
