// The generic conversion engine: open and close, the per-character loop with
// its illegal-input policy, the output stage, replacement of unconvertible
// characters, hex-escape restoration, input composition, reset and flush.
//
// One step reads one source character into an inc, maps it through the
// UCS-4 pivot into target incs in the staging area, and writes the staged
// values all or nothing.  The caller's input pointer moves only after the
// step's output is written, so a character is never split and a call that
// ends with E2BIG can be repeated with more room.
//
// Nothing here allocates while converting: the staging area, the pivot and
// the transliteration result are fixed storage of the call.

#include "generic_iconv/generic_iconv.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "generic_iconv/binding.h"
#include "generic_iconv/icv_assert.h"

namespace {

constexpr const char *TRANSLIT_LIBRARY = icv_translit_library;
constexpr const char TRANSLIT_ENTRY[] = "transliterate";
constexpr const char HEX_DIGITS[] = "0123456789ABCDEF";

// Largest UCS-4 form of one source character (a composition sequence).
constexpr std::size_t PIVOT_VALUES = GENERIC_COMP_BUF_SIZE;

constexpr uint32_t UNHEX_FLAGS = CV_UNHEX_ILLEGAL | CV_UNHEX_NON_IDENTICAL;

struct input_cursor {
    const unsigned char *pos;
    std::size_t left;
};

// What one step tells the loop.
enum class step_result {
    next,    // go on with the continuation test
    end_call // stop; _errno tells success (0) or the failure
};

int read_source_char(generic_state *st, const unsigned char *in, std::size_t left, uint32_t *inc)
{
    if (st->from_wchar)
        return st->from_enc->read_wchar(st, in, left, inc);
    return st->from_enc->read_char(st, in, left, inc);
}

void save_source(generic_state *st)
{
    if (st->from_enc->save_udata)
        st->from_enc->save_udata(st->from_enc_udata);
}

void restore_source(generic_state *st)
{
    if (st->from_enc->restore_udata)
        st->from_enc->restore_udata(st->from_enc_udata);
}

void commit_input(const char **inbuf, std::size_t *inbytesleft, std::size_t consumed)
{
    *inbuf += consumed;
    *inbytesleft -= consumed;
}

// Writes source incs that were held back (hex candidate or composition
// prefix) as ordinary characters.  _errno is E2BIG afterwards if they did not
// fit, and nothing of them was written.
void write_held_source_incs(generic_state *st, const uint32_t *held, std::size_t count,
                            char **outbuf, std::size_t *outbytesleft)
{
    if (st->from_enc == st->to_enc) {
        generic_output_str(st, held, count * 4, outbuf, outbytesleft);
        return;
    }
    uint32_t scratch[GENERIC_HEX_BUF_SIZE];
    std::size_t scratch_len = 0;
    incs_to_incs(st, scratch, &scratch_len, held, count * 4);
    generic_output_str(st, scratch, scratch_len, outbuf, outbytesleft);
}

// Stages the replacement for illegal input.  Returns false when no policy
// applies (the caller then ends the call with the read's status).
bool apply_illegal_policy(generic_state *st, uint32_t *staged, std::size_t *staged_len,
                          const unsigned char *src, std::size_t src_len)
{
    const encoding_desc *to = st->to_enc;
    *staged_len = 0;
    if (st->flags & CV_DROP_ILLEGAL) {
        // nothing staged
    } else if (st->flags & CV_SUBST_INVALID) {
        const std::size_t values = to->non_id_chars_len / 4;
        for (std::size_t i = 0; i < values; ++i)
            to->ucs4_to_inc(&staged[i], &to->non_id_chars[i], 4);
        *staged_len = to->non_id_chars_len;
    } else if (st->flags & CV_HEX_ILLEGAL) {
        if (st->raw_len > 0)
            replace_with_hex_string(st, staged, staged_len, st->raw_bytes, st->raw_len, 0);
        else
            replace_with_hex_string(st, staged, staged_len, src, src_len, 0);
    } else {
        return false;
    }
    st->_errno = 0;
    return true;
}

// ---- Hex-escape restoration ----------------------------------------------
//
// The stage matches escapes on the stream of characters as one call sees
// it: the values held in hex_buf (consumed by earlier calls, not yet
// written) followed by this call's input.  Each step tries the head of that
// stream as the start of an escape.  When the candidate breaks and its head
// is a held value, the step writes that one value as an ordinary character
// and ends; the next step tries again from the next held value (or the
// input).  When the head is in the input, the ordinary read converts it.
// So the output never depends on where the calls' inputs end, and a step
// that runs out of room changes nothing, so that a retry with any room
// does what a call with room for everything does.

enum class hex_result {
    restored,  // six characters became one output byte; the step is done
    held,      // input ended inside a candidate; the call ends successfully
    cut,       // a character cut by the end of the input may still become
               // the value the candidate needs: what matched is held, the
               // call ends with EINVAL
    released,  // the candidate broke: its first held value was written
    no_escape, // go on with the ordinary read at the caller's input pointer
    no_room    // the held value did not fit; the call ends with E2BIG
};

// The pattern that a candidate starting with `first` follows, or null.
const uint32_t *choose_hex_pattern(const generic_state *st, uint32_t first)
{
    const encoding_desc *from = st->from_enc;
    const uint32_t *pattern = nullptr;
    if ((st->flags & CV_UNHEX_NON_IDENTICAL) && first == from->non_id_prefix[0])
        pattern = from->non_id_prefix;
    if ((st->flags & CV_UNHEX_ILLEGAL) && first == from->illegal_prefix[0])
        pattern = from->illegal_prefix;
    return pattern;
}

bool hex_position_accepts(const generic_state *st, const uint32_t *pattern, int position, uint32_t value)
{
    if (position < 4)
        return value == pattern[position];
    return st->from_enc->ascii_hex_to_int(value) != -1;
}

// Largest source form of one pattern value (all of them are ASCII; the
// source's ascii_hex_to_int says which ASCII values are hex digits).
constexpr std::size_t HEX_VALUE_FORM_MAX = 8;

// Whether `value` written in the source encoding begins with the `len`
// bytes `cut` and is longer: then the bytes a later call brings may still
// complete it.  A source without a writer for its buffer kind is given the
// benefit of the doubt.
bool source_form_extends(const generic_state *st, uint32_t value, const unsigned char *cut, std::size_t len)
{
    const encoding_desc *from = st->from_enc;
    const auto write = st->from_wchar ? from->output_wchar : from->output_char;
    if (write == nullptr)
        return true;
    // A probe state of its own: the writer may look at its private data.
    generic_state probe{};
    probe.from_enc = from;
    probe.to_enc = from;
    unsigned char form[HEX_VALUE_FORM_MAX];
    const int n = write(&probe, value, form, sizeof form);
    return n > 0 && static_cast<std::size_t>(n) > len && std::memcmp(form, cut, len) == 0;
}

// Whether the character cut by the end of the input (`len` bytes) may still
// become a value that `position` of the pattern accepts.  A multi-byte
// character of Big5 or UTF-8 never becomes an ASCII value; half a UTF-16 or
// UCS-2 unit may.
bool cut_may_continue(const generic_state *st, const uint32_t *pattern, int position, const unsigned char *cut,
                      std::size_t len)
{
    if (position < 4)
        return source_form_extends(st, pattern[position], cut, len);
    for (uint32_t v = 0; v < ASCII_END; ++v)
        if (st->from_enc->ascii_hex_to_int(v) != -1 && source_form_extends(st, v, cut, len))
            return true;
    return false;
}

// One step of the stage.  Looks for an "IL--XX" / "NI--XX" escape at the
// head of the held values and the input.
hex_result restore_hex_escape(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                              std::size_t *outbytesleft)
{
    const int held = st->hex_buf_len;
    uint32_t candidate[GENERIC_HEX_BUF_SIZE];
    std::memcpy(candidate, st->hex_buf, static_cast<std::size_t>(held) * sizeof(uint32_t));
    const uint32_t *pattern = held > 0 ? choose_hex_pattern(st, candidate[0]) : nullptr;
    input_cursor cur{reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft};

    // The held values are matched again: after a break the candidate starts
    // at the next of them, and the flag word may have changed since.
    int position = 0;
    bool broken = false;
    for (; position < held; ++position) {
        if (pattern == nullptr || !hex_position_accepts(st, pattern, position, candidate[position])) {
            broken = true;
            break;
        }
    }
    while (!broken && position < static_cast<int>(GENERIC_HEX_ESCAPE_CHARS) && cur.left > 0) {
        uint32_t value = GENERIC_ALL_ONES;
        const int n = read_source_char(st, cur.pos, cur.left, &value);
        if (st->_errno == EINVAL && !st->via_iconvstr && position > 0 &&
            cut_may_continue(st, pattern, position, cur.pos, cur.left)) {
            // Only the caller's next bytes tell whether this is an escape.
            std::memcpy(st->hex_buf, candidate, static_cast<std::size_t>(position) * sizeof(uint32_t));
            st->hex_buf_len = position;
            *inbuf = reinterpret_cast<const char *>(cur.pos);
            *inbytesleft = cur.left;
            save_source(st);
            return hex_result::cut;
        }
        if (position == 0 && st->_errno == 0 && n > 0)
            pattern = choose_hex_pattern(st, value);
        if (st->_errno != 0 || n <= 0 || pattern == nullptr || !hex_position_accepts(st, pattern, position, value)) {
            broken = true;
            break;
        }
        candidate[position++] = value;
        cur.pos += n;
        cur.left -= static_cast<std::size_t>(n);
    }

    if (!broken && position == static_cast<int>(GENERIC_HEX_ESCAPE_CHARS)) {
        const int i0 = st->from_enc->ascii_hex_to_int(candidate[4]);
        const int i1 = st->from_enc->ascii_hex_to_int(candidate[5]);
        ICV_ASSERT(i0 != -1 && i1 != -1, "i0 != -1 && i1 != -1");
        ICV_ASSERT(*outbytesleft > 0, "*outbytesleft > 0");
        **outbuf = static_cast<char>(i0 * 16 + i1);
        ++*outbuf;
        --*outbytesleft;
        st->hex_restored = 1;
        *inbuf = reinterpret_cast<const char *>(cur.pos);
        *inbytesleft = cur.left;
        st->hex_buf_len = 0;
        return hex_result::restored;
    }

    if (!broken) {
        // The input ended inside a candidate: consume it and hold the values.
        ICV_ASSERT(cur.left == 0, "src_len == 0");
        std::memcpy(st->hex_buf, candidate, static_cast<std::size_t>(position) * sizeof(uint32_t));
        st->hex_buf_len = position;
        *inbuf = reinterpret_cast<const char *>(cur.pos);
        *inbytesleft = 0;
        return hex_result::held;
    }

    // No escape starts at the head.  A read error met while looking ahead is
    // forgotten: the ordinary reads meet that input again when they reach it.
    st->_errno = 0;
    restore_source(st);
    if (held == 0)
        return hex_result::no_escape;
    write_held_source_incs(st, st->hex_buf, 1, outbuf, outbytesleft);
    if (st->_errno == E2BIG)
        return hex_result::no_room;
    std::memmove(st->hex_buf, st->hex_buf + 1, static_cast<std::size_t>(held - 1) * sizeof(uint32_t));
    st->hex_buf_len = held - 1;
    return hex_result::released;
}

// ---- Input composition ----------------------------------------------------

} // namespace

// The composing reader, the step's read where composition is on input.
// Values carried in from an earlier call (a hold) are already consumed but
// not yet written.  When this call's input does not continue them (no
// match, or a read that stops on a status or on input without a character),
// the reader consumes nothing and leaves _errno at 0 with only the carried
// values in comp_buf (no other outcome returns 0 with _errno 0): the step
// then writes the first carried value as an ordinary character and the next
// step reads again, so that the rest is matched exactly as if it had
// arrived in one call.  An incomplete character outside whole-string
// conversion keeps them: the caller will complete it, and one that cuts a
// later character holds the values read before it.
int generic_read_compose_char(generic_state *st, const unsigned char *inbuf, std::size_t inbytesleft,
                              uint32_t *inc)
{
    const std::size_t total = inbytesleft;
    const unsigned carried = st->comp_buf_len;
    input_cursor cur{inbuf, inbytesleft};
    unsigned reads = 0;
    uint32_t first_inc = GENERIC_ALL_ONES;
    std::size_t left_after_first = 0;

    auto give_back_carried = [&]() {
        st->comp_buf_len = carried;
        st->_errno = 0;
        return 0;
    };
    auto deliver_first_alone = [&]() {
        if (carried > 0)
            return give_back_carried();
        st->comp_buf_len = 0;
        *inc = first_inc;
        st->_errno = 0;
        return static_cast<int>(total - left_after_first);
    };
    auto hold = [&]() {
        save_source(st);
        return static_cast<int>(total);
    };
    // The buffer is still a prefix and the next character is cut by the end
    // of the input: hold what was read, consume up to the cut character and
    // leave it for the caller to complete, so that a mark split across
    // calls composes as it does in one call.
    auto hold_before_incomplete = [&]() {
        st->_errno = 0;
        save_source(st);
        return static_cast<int>(total - cur.left);
    };

    for (;;) {
        uint32_t value = GENERIC_ALL_ONES;
        const int n = read_source_char(st, cur.pos, cur.left, &value);
        if (n > 0) {
            cur.pos += n;
            cur.left -= static_cast<std::size_t>(n);
        }
        ++reads;
        if (reads == 1) {
            first_inc = value;
            left_after_first = cur.left;
        }

        if (st->_errno != 0 || value == GENERIC_ALL_ONES) {
            const bool waits_for_more = st->_errno == EINVAL && !st->via_iconvstr;
            if (reads > 1 && waits_for_more)
                return hold_before_incomplete();
            if (reads > 1)
                return deliver_first_alone();
            if (carried > 0 && !waits_for_more)
                return give_back_carried();
            if (cur.left > 0) {
                *inc = first_inc;
                return static_cast<int>(total - left_after_first);
            }
            return hold();
        }

        ICV_ASSERT(st->comp_buf_len < GENERIC_COMP_BUF_SIZE, "comp_buf_len < 4");
        st->comp_buf[st->comp_buf_len++] = value;
        uint32_t pinc = 0;
        switch (compose_match(st->comp_buf, st->comp_buf_len, st->comp_table, st->comp_len, &pinc)) {
        case compose_outcome::complete:
            *inc = pinc;
            st->_errno = 0;
            st->comp_buf_len = 0;
            return static_cast<int>(total - cur.left);
        case compose_outcome::prefix:
            if (cur.left > 0)
                continue;
            return hold();
        case compose_outcome::no_match:
            return deliver_first_alone();
        }
    }
}

namespace {

// Writes the first carried composition value as an ordinary character and
// drops it from comp_buf.  False, with _errno at E2BIG and comp_buf intact,
// when it does not fit.
bool write_first_carried_composition(generic_state *st, char **outbuf, std::size_t *outbytesleft)
{
    write_held_source_incs(st, st->comp_buf, 1, outbuf, outbytesleft);
    if (st->_errno == E2BIG)
        return false;
    std::memmove(st->comp_buf, st->comp_buf + 1, (st->comp_buf_len - 1) * sizeof(uint32_t));
    --st->comp_buf_len;
    return true;
}

// Values of comp_buf whose input earlier calls consumed.  A step that ends
// with E2BIG is not committed and its characters are read again, but these
// values would not be: they are put back.
struct held_composition {
    uint32_t values[GENERIC_COMP_BUF_SIZE];
    unsigned len;
};

held_composition keep_composition(const generic_state *st)
{
    held_composition held{};
    held.len = st->comp_buf_len;
    std::memcpy(held.values, st->comp_buf, held.len * sizeof(uint32_t));
    return held;
}

void put_back_composition(generic_state *st, const held_composition &held)
{
    std::memcpy(st->comp_buf, held.values, held.len * sizeof(uint32_t));
    st->comp_buf_len = held.len;
}

// The read of one step through the composing reader.  When the input does
// not continue the carried values, the first of them is written out as an
// ordinary character and *released is set: the step ends there, consuming
// nothing, so that what follows is read by the next step (the hex stage
// included) and reaches the output after the held values.  *before_read
// receives comp_buf as it was before the read.
int read_composed(generic_state *st, const unsigned char *src, std::size_t left, uint32_t *inc,
                  char **outbuf, std::size_t *outbytesleft, held_composition *before_read, bool *released)
{
    *before_read = keep_composition(st);
    const int n = generic_read_compose_char(st, src, left, inc);
    const bool carried_broken = n == 0 && st->_errno == 0;
    *released = carried_broken && write_first_carried_composition(st, outbuf, outbytesleft);
    return n;
}

// ---- One step -------------------------------------------------------------

step_result convert_one(generic_state *st, const char **inbuf, std::size_t *inbytesleft, char **outbuf,
                        std::size_t *outbytesleft)
{
    const encoding_desc *from = st->from_enc;
    const encoding_desc *to = st->to_enc;
    const unsigned char *src = reinterpret_cast<const unsigned char *>(*inbuf);
    const std::size_t left = *inbytesleft;
    uint32_t inc = GENERIC_ALL_ONES;
    uint32_t staged[GENERIC_STAGING_VALUES];
    std::size_t staged_len = 0;
    // A step that ends with E2BIG is not committed: the character it
    // counted is not counted, and a composition that the character
    // completed is held again.  Nothing of it was written: a held value
    // written out is a step of its own.
    const std::size_t counted_before = st->num_non_identical;
    held_composition comp_before_read = keep_composition(st);
    auto undo_step = [&]() {
        st->num_non_identical = counted_before;
        put_back_composition(st, comp_before_read);
        return step_result::end_call;
    };

    save_source(st);

    // Held composition values come first: the character after them either
    // continues them or releases them, before the hex stage looks at it.
    const bool composing = st->comp_table != nullptr && st->comp_mode == 0;
    const bool composition_held = composing && st->comp_buf_len > 0;
    // Held escape values are matched, or written out, under any flag word.
    if (((st->flags & UNHEX_FLAGS) || st->hex_buf_len > 0) && !composition_held) {
        switch (restore_hex_escape(st, inbuf, inbytesleft, outbuf, outbytesleft)) {
        case hex_result::restored:
        case hex_result::released:
            return step_result::next;
        case hex_result::held:
            return step_result::end_call;
        case hex_result::cut:
            st->_errno = EINVAL;
            return step_result::end_call;
        case hex_result::no_room:
            return undo_step();
        case hex_result::no_escape:
            break;
        }
    }

    int read_len = 0;
    if (composing) {
        bool released = false;
        read_len = read_composed(st, src, left, &inc, outbuf, outbytesleft, &comp_before_read, &released);
        if (st->_errno == E2BIG)
            return undo_step();
        if (released)
            return step_result::next;
    } else {
        read_len = read_source_char(st, src, left, &inc);
    }
    std::size_t consumed = read_len > 0 ? static_cast<std::size_t>(read_len) : 0;

    if (st->_errno != 0) {
        const bool incomplete = st->_errno == EINVAL;
        if (!(st->_errno == EILSEQ || (incomplete && st->via_iconvstr)))
            return step_result::end_call;
        if (incomplete) {
            ICV_ASSERT(st->via_iconvstr, "st->via_iconvstr");
            consumed = left; // the incomplete tail is consumed in full
        }
        if (!apply_illegal_policy(st, staged, &staged_len, src, consumed))
            return step_result::end_call;
    } else if (inc == 0) {
        if (!st->via_iconvstr) {
            staged[0] = 0;
            staged_len = 4;
        } else if (!(st->flags & CV_SKIP_NUL)) {
            return step_result::end_call; // the string ends at its NUL
        }
    } else if (inc == GENERIC_ALL_ONES) {
        commit_input(inbuf, inbytesleft, consumed);
        return step_result::next;
    } else if (from == to) {
        staged[0] = inc;
        staged_len = 4;
    } else {
        uint32_t pivot[PIVOT_VALUES];
        std::size_t pivot_len = 0;
        bool has_ucs4 = true;
        bool identical = true;
        if (st->direct_conv != nullptr) {
            const int r = st->direct_conv(staged, inc);
            if (r == -1) {
                has_ucs4 = false;
            } else if (r == 0) {
                identical = false;
                from->inc_to_ucs4(pivot, &pivot_len, inc);
            } else {
                staged_len = 4;
            }
        } else if (from->inc_to_ucs4(pivot, &pivot_len, inc) <= 0) {
            has_ucs4 = false;
        } else {
            const int r = to->ucs4_to_inc(staged, pivot, pivot_len);
            staged_len = r > 0 ? static_cast<std::size_t>(r) : 0;
            identical = r > 0;
        }
        if (!has_ucs4) {
            if (!apply_illegal_policy(st, staged, &staged_len, src, consumed)) {
                st->_errno = EILSEQ;
                return step_result::end_call;
            }
        } else if (!identical) {
            process_non_identical(st, staged, &staged_len, src, consumed, pivot, pivot_len);
        }
    }

    generic_output_str(st, staged, staged_len, outbuf, outbytesleft);
    if (st->_errno == E2BIG)
        return undo_step();
    st->raw_len = 0;
    commit_input(inbuf, inbytesleft, consumed);
    return step_result::next;
}

std::size_t end_of_call(generic_state *st, std::size_t inbytesleft, std::size_t outbytesleft)
{
    if (st->_errno != 0) {
        restore_source(st);
        if (st->_errno != 0) {
            errno = st->_errno;
            return GENERIC_FAILED;
        }
    }
    if (inbytesleft > 0 && outbytesleft == 0) {
        st->_errno = E2BIG;
        errno = E2BIG;
        return GENERIC_FAILED;
    }
    return st->num_non_identical;
}

// A failed load of the plug-in is remembered for a second: a failed dlopen
// walks the file system, which would otherwise be most of the cost of every
// open.  A library installed meanwhile is loaded by the descriptors opened
// after that second.
constexpr int64_t TRANSLIT_ABSENCE_TTL_NS = 1'000'000'000;
std::atomic<int64_t> translit_absent_until_ns{0};

int64_t coarse_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool translit_library_recently_absent()
{
    const int64_t until = translit_absent_until_ns.load(std::memory_order_relaxed);
    return until != 0 && coarse_now_ns() < until;
}

void remember_translit_library_absent()
{
    translit_absent_until_ns.store(coarse_now_ns() + TRANSLIT_ABSENCE_TTL_NS, std::memory_order_relaxed);
}

bool open_preconditions_hold(const generic_state *st)
{
    if (st == nullptr || st->from_enc == nullptr || st->to_enc == nullptr)
        return false;
    if (st->from_enc_udata != nullptr || st->to_enc_udata != nullptr)
        return false;
    if (st->from_wchar && st->to_wchar)
        return false;
    if (st->from_wchar && st->from_enc->read_wchar == nullptr)
        return false;
    if (st->to_wchar && st->to_enc->output_wchar == nullptr)
        return false;
    return true;
}

} // namespace

// ---- Output stage -----------------------------------------------------------

namespace {

bool output_one(generic_state *st, uint32_t value, char **outbuf, std::size_t *outbytesleft)
{
    unsigned char *out = reinterpret_cast<unsigned char *>(*outbuf);
    const int n = st->to_wchar ? st->to_enc->output_wchar(st, value, out, *outbytesleft)
                               : st->to_enc->output_char(st, value, out, *outbytesleft);
    if (n <= 0)
        return false;
    *outbuf += n;
    *outbytesleft -= static_cast<std::size_t>(n);
    return true;
}

const comp_entry *find_comp_row(const generic_state *st, uint32_t pinc)
{
    for (unsigned i = 0; i < st->comp_len; ++i)
        if (st->comp_table[i].pinc == pinc)
            return &st->comp_table[i];
    return nullptr;
}

} // namespace

void generic_output_str(generic_state *st, const uint32_t *incs, std::size_t incs_len,
                        char **outbuf, std::size_t *outbytesleft)
{
    const encoding_desc *to = st->to_enc;
    if (to->save_udata)
        to->save_udata(st->to_enc_udata);
    char *const start = *outbuf;
    const std::size_t start_left = *outbytesleft;

    auto roll_back = [&]() {
        *outbuf = start;
        *outbytesleft = start_left;
        if (to->restore_udata)
            to->restore_udata(st->to_enc_udata);
        st->_errno = E2BIG;
    };

    const bool expand = st->comp_table != nullptr && st->comp_mode == 1;
    for (std::size_t i = 0; i < incs_len / 4; ++i) {
        const uint32_t v = incs[i];
        if (!expand || !is_pinc(v)) {
            if (!output_one(st, v, outbuf, outbytesleft))
                return roll_back();
            continue;
        }
        const comp_entry *row = find_comp_row(st, v);
        if (row == nullptr)
            continue; // a pinc without a row vanishes
        uint32_t seq[GENERIC_COMP_BUF_SIZE];
        const std::size_t n = row->seq_len < GENERIC_COMP_BUF_SIZE ? row->seq_len : GENERIC_COMP_BUF_SIZE;
        std::memcpy(seq, row->seq, n * sizeof(uint32_t));
        for (std::size_t k = 0; k < n; ++k)
            if (!output_one(st, seq[k], outbuf, outbytesleft))
                return roll_back();
    }
}

void incs_to_incs(generic_state *st, uint32_t *dst, std::size_t *dst_len, const uint32_t *src,
                  std::size_t src_len)
{
    *dst_len = 0;
    uint32_t *place = dst;
    for (std::size_t i = 0; i < src_len / 4; ++i) {
        if (st->direct_conv != nullptr) {
            const int ret_len = st->direct_conv(place, src[i]);
            ICV_ASSERT(ret_len != 0, "ret_len > 0");
            ++place;
            continue;
        }
        uint32_t pivot[PIVOT_VALUES];
        std::size_t pivot_len = 0;
        int ret_len = st->from_enc->inc_to_ucs4(pivot, &pivot_len, src[i]);
        ICV_ASSERT(ret_len > 0, "ret_len > 0");
        ret_len = st->to_enc->ucs4_to_inc(place, pivot, pivot_len);
        ICV_ASSERT(ret_len > 0, "ret_len > 0");
        place += static_cast<unsigned>(ret_len) / 4;
    }
    *dst_len = static_cast<std::size_t>(place - dst) * 4;
}

// ---- Replacement of unconvertible characters ------------------------------

void replace_with_hex_string(generic_state *st, uint32_t *dst, std::size_t *dst_len,
                             const unsigned char *src, std::size_t src_len, int non_identical)
{
    const encoding_desc *to = st->to_enc;
    const uint32_t *prefix = non_identical ? GENERIC_NON_ID_UCS4_REPLACE_PREFIX
                                           : GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX;
    uint32_t prefix_incs[4];
    for (int i = 0; i < 4; ++i) {
        const int len = to->ucs4_to_inc(&prefix_incs[i], &prefix[i], 4);
        ICV_ASSERT(len == sizeof(unsigned), "len == sizeof(unsigned)");
    }
    ICV_ASSERT(src_len * GENERIC_HEX_ESCAPE_CHARS <= GENERIC_STAGING_VALUES,
               "src_len * 6 <= GENERIC_STAGING_VALUES");
    uint32_t *place = dst;
    for (std::size_t i = 0; i < src_len; ++i) {
        std::memcpy(place, prefix_incs, sizeof prefix_incs);
        const uint32_t high = static_cast<unsigned char>(HEX_DIGITS[src[i] >> 4]);
        const uint32_t low = static_cast<unsigned char>(HEX_DIGITS[src[i] & 0x0F]);
        int len = to->ucs4_to_inc(&place[4], &high, 4);
        ICV_ASSERT(len == sizeof(unsigned), "len == sizeof(unsigned)");
        len = to->ucs4_to_inc(&place[5], &low, 4);
        ICV_ASSERT(len == sizeof(unsigned), "len == sizeof(unsigned)");
        place += GENERIC_HEX_ESCAPE_CHARS;
    }
    *dst_len = src_len * GENERIC_HEX_ESCAPE_CHARS * 4;
}

namespace {

void stage_default_replacement(generic_state *st, uint32_t *dst, std::size_t *dst_len)
{
    const encoding_desc *to = st->to_enc;
    std::memcpy(dst, to->non_id_chars, to->non_id_chars_len);
    *dst_len = to->non_id_chars_len;
}

// Calls the transliterator.  The result buffer holds as many values as the
// staging area; a result longer than that, or whose length is no multiple of
// four bytes, counts as a refusal.  Returns true when the transliteration
// stands (staged, possibly empty).
bool stage_transliteration(generic_state *st, uint32_t *dst, std::size_t *dst_len,
                           const uint32_t *ucs4, std::size_t ucs4_len)
{
    uint32_t result[ICV_TRANSLIT_RESULT_MAX];
    static_assert(ICV_TRANSLIT_RESULT_MAX <= GENERIC_STAGING_VALUES);
    std::size_t result_len = 0;
    if (st->translit_fn(result, &result_len, ucs4, ucs4_len) == 0)
        return false;
    if (result_len > sizeof result || result_len % 4 != 0)
        return false;
    for (std::size_t i = 0; i < result_len / 4; ++i)
        if (st->to_enc->ucs4_to_inc(&dst[i], &result[i], 4) == 0)
            return false;
    *dst_len = result_len;
    return true;
}

} // namespace

int process_non_identical(generic_state *st, uint32_t *dst, std::size_t *dst_len,
                          const unsigned char *src, std::size_t src_len, const uint32_t *ucs4,
                          std::size_t ucs4_len)
{
    *dst_len = 0;
    st->num_non_identical += src_len;
    if (st->flags & CV_DROP_NON_IDENTICAL)
        return 1;
    if (st->flags & CV_HEX_NON_IDENTICAL) {
        if (st->raw_len > 0)
            replace_with_hex_string(st, dst, dst_len, st->raw_bytes, st->raw_len, 1);
        else
            replace_with_hex_string(st, dst, dst_len, src, src_len, 1);
        return 1;
    }
    if ((st->flags & CV_TRANSLIT) && st->translit_fn != nullptr && ucs4_len != 0) {
        if (stage_transliteration(st, dst, dst_len, ucs4, ucs4_len))
            return 1;
        *dst_len = 0;
    }
    stage_default_replacement(st, dst, dst_len);
    return 0;
}

// ---- Composition matching ---------------------------------------------------

compose_outcome compose_match(const uint32_t *buf, unsigned buf_len, const comp_entry *table,
                              unsigned comp_len, uint32_t *pinc)
{
    ICV_ASSERT(buf_len && comp_len && pinc, "buf_len && comp_len && inc");
    for (unsigned r = 0; r < comp_len; ++r) {
        const comp_entry &row = table[r];
        if (row.seq_len < buf_len)
            continue;
        if (std::memcmp(row.seq, buf, buf_len * sizeof(uint32_t)) != 0)
            continue;
        if (row.seq_len == buf_len) {
            *pinc = row.pinc;
            return compose_outcome::complete;
        }
        return compose_outcome::prefix;
    }
    return compose_outcome::no_match;
}

// ---- Reset and flush ----------------------------------------------------------

std::size_t generic_iconv_reset(generic_state *st, char **outbuf, std::size_t *outbytesleft)
{
    const bool flush = outbuf != nullptr && *outbuf != nullptr;
    if (flush && outbytesleft == nullptr) {
        errno = EINVAL;
        return GENERIC_FAILED;
    }
    // The status seen after each write below must be that write's own, not
    // one left by an earlier call.
    st->_errno = 0;
    if (flush) {
        restore_source(st);
        if (st->hex_buf_len > 0) {
            write_held_source_incs(st, st->hex_buf, static_cast<std::size_t>(st->hex_buf_len), outbuf,
                                   outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return GENERIC_FAILED;
            }
            st->hex_buf_len = 0;
        }
        if (st->comp_buf_len > 0) {
            ICV_ASSERT(st->from_enc != st->to_enc, "st->from_enc != st->to_enc");
            write_held_source_incs(st, st->comp_buf, st->comp_buf_len, outbuf, outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return GENERIC_FAILED;
            }
            st->comp_buf_len = 0;
        }
        if (st->to_enc->output_reset) {
            const int n = st->to_enc->output_reset(st, reinterpret_cast<unsigned char *>(*outbuf),
                                                   *outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return GENERIC_FAILED;
            }
            if (n > 0) {
                *outbuf += n;
                *outbytesleft -= static_cast<std::size_t>(n);
            }
        }
    }
    st->_errno = 0;
    if (st->from_enc->init_udata)
        st->from_enc->init_udata(&st->from_enc_udata);
    if (st->to_enc->init_udata)
        st->to_enc->init_udata(&st->to_enc_udata);
    return 0;
}

// ---- Exported engine entries ------------------------------------------------

extern "C" ICV_EXPORT int _generic_iconv_open(generic_state *st)
{
    if (!open_preconditions_hold(st)) {
        errno = EINVAL;
        return 0;
    }
    int result = 1;
    if (st->from_enc->init_udata)
        result = st->from_enc->init_udata(&st->from_enc_udata) > 0 ? 1 : 0;
    if (st->to_enc->init_udata && result == 1)
        result = st->to_enc->init_udata(&st->to_enc_udata) > 0 ? 1 : 0;

    // The transliteration library is optional; its absence is no failure.
    const int saved_errno = errno;
    if (!translit_library_recently_absent()) {
        st->translit_handle = dlopen(TRANSLIT_LIBRARY, RTLD_LAZY);
        if (st->translit_handle == nullptr)
            remember_translit_library_absent();
    }
    if (st->translit_handle != nullptr)
        st->translit_fn = reinterpret_cast<icv_translit_fn>(dlsym(st->translit_handle, TRANSLIT_ENTRY));
    errno = saved_errno;
    return result;
}

extern "C" ICV_EXPORT void _generic_iconv_close(generic_state *st)
{
    if (st == nullptr)
        return;
    std::free(st->from_enc_udata);
    st->from_enc_udata = nullptr;
    std::free(st->to_enc_udata);
    st->to_enc_udata = nullptr;
    if (st->translit_handle != nullptr) {
        dlclose(st->translit_handle);
        st->translit_handle = nullptr;
        st->translit_fn = nullptr;
    }
}

extern "C" ICV_EXPORT std::size_t _generic_iconv(generic_state *st, const char **inbuf,
                                                 std::size_t *inbytesleft, char **outbuf,
                                                 std::size_t *outbytesleft)
{
    if (st == nullptr) {
        errno = EBADF;
        return GENERIC_FAILED;
    }
    if (inbuf == nullptr || *inbuf == nullptr)
        return generic_iconv_reset(st, outbuf, outbytesleft);
    if (inbytesleft == nullptr || outbuf == nullptr || *outbuf == nullptr || outbytesleft == nullptr) {
        errno = EINVAL;
        return GENERIC_FAILED;
    }

    st->num_non_identical = 0;
    st->_errno = 0;
    errno = 0;
    while (*inbytesleft > 0 && *outbytesleft > 0) {
        // The binding's bulk converter takes what it can; the step takes the
        // character it stopped at, unless the bulk converter ended the call
        // as that step would have.
        if (st->fast_convert != nullptr) {
            st->fast_convert(st, inbuf, inbytesleft, outbuf, outbytesleft);
            if (*inbytesleft == 0 || *outbytesleft == 0 || st->_errno != 0)
                break;
        }
        if (convert_one(st, inbuf, inbytesleft, outbuf, outbytesleft) != step_result::next)
            break;
    }
    return end_of_call(st, *inbytesleft, *outbytesleft);
}
