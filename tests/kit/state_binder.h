// The one state binder: a generic_state bound by the test itself, for pairs
// and settings that _icv_open does not make.  The state is zero-filled, the
// descriptors and wide-character sides set, opened through the engine's
// entries, then given its composition table and flags, and closed and freed
// at the end.  The entries come from a module loaded with dlopen
// (module::engine()) or from an engine linked into the test program.
// Nothing here depends on a test framework.
#pragma once

#include <icv/icv_engine.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace icvkit {

// The engine's three entries for a bound state.
struct engine_entries {
    decltype(&_generic_iconv_open) open = nullptr;
    decltype(&_generic_iconv_close) close = nullptr;
    decltype(&_generic_iconv) iconv = nullptr;
};

// What a bound state is made of.
struct binding {
    const encoding_desc *from = nullptr;
    const encoding_desc *to = nullptr;
    const comp_entry *comp_table = nullptr;
    unsigned comp_len = 0;
    int comp_mode = 0; // 1: expand pincs on output; 0: compose on input
    bool from_wchar = false;
    bool to_wchar = false;
    uint32_t flags = 0;
};

class state_binder {
public:
    state_binder(const engine_entries &engine, const binding &b) : engine_(engine)
    {
        st = static_cast<generic_state *>(std::calloc(1, sizeof(generic_state)));
        st->from_enc = b.from;
        st->to_enc = b.to;
        st->from_wchar = b.from_wchar;
        st->to_wchar = b.to_wchar;
        opened = engine_.open(st);
        st->comp_table = b.comp_table;
        st->comp_len = b.comp_len;
        st->comp_mode = b.comp_mode;
        st->flags = b.flags;
    }
    ~state_binder()
    {
        engine_.close(st);
        std::free(st);
    }
    state_binder(const state_binder &) = delete;
    state_binder &operator=(const state_binder &) = delete;

    // One raw conversion call on the state.
    std::size_t iconv(const char **ip, std::size_t *il, char **op, std::size_t *ol) const
    {
        return engine_.iconv(st, ip, il, op, ol);
    }

    const engine_entries &engine() const { return engine_; }

    generic_state *st = nullptr;
    int opened = 0; // what the engine's open returned (1: opened)

private:
    engine_entries engine_;
};

} // namespace icvkit
