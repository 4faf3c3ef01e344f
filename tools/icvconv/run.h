// The conversion run: input read in fixed buffers and handed to the module
// as it comes, the module's output written out, and the counts that
// --stats, -c and the stopping policies need.
//
// The tool knows nothing of how an encoding spells its characters: the
// module converts what was read, what it leaves unconsumed (a character cut
// by the end of a read, EINVAL) is carried into the next read, and at the
// end what the module holds is flushed.  The rest comes from second looks
// through the module itself, each fed the same input after the main
// converter's call, so that it is where the main converter was before it:
// - a lag converter, of the main one's flags, counts a call that failed (a
//   failed call returns no count) on just the bytes it consumed;
// - under an illegal-input policy a strict converter, without one, does the
//   counting instead (the module may have taken the bytes before a cut
//   character as illegal only on seeing it, so no call ending there
//   succeeds); it also finds the illegal sequences replaced or dropped;
// - a stepper, where a character without a form stops the run, steps
//   through a call a byte at a time to the character a count reports.
#pragma once

#include "call.h"
#include "options.h"
#include "progress.h"

#include <icv/icv_host.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace icvconv {

inline constexpr std::size_t IN_SIZE = 64 * 1024;
// Bytes one input byte may become at most: a six-character escape of units
// of up to four bytes.  The output buffer holds a whole input buffer at that
// rate, so a conversion call does not run out of room (a call that fails
// does not report its count of non-identical characters).
inline constexpr std::size_t MAX_GROWTH = 6 * 4;
inline constexpr std::size_t OUT_SIZE = IN_SIZE * MAX_GROWTH + 4096;

// Fixed output buffer in front of a file descriptor.
struct sink {
    int fd = 1;
    const char *name = "standard output";
    std::array<char, OUT_SIZE> buf{};
    std::size_t used = 0;
    unsigned long long total = 0;
    bool failed = false;

    char *room() { return buf.data() + used; }
    std::size_t room_left() const { return buf.size() - used; }
    void advance_to(const char *p) { used = static_cast<std::size_t>(p - buf.data()); }
    // Writes out what the buffer holds; false (reported once) on a write error.
    bool drain();
    bool append(const char *p, std::size_t n);
};

struct counts {
    unsigned long long bytes_in = 0;
    unsigned long long replaced = 0;
    unsigned long long dropped = 0;
    unsigned long long non_identical = 0; // source bytes, as the module counts them
    unsigned long long first_drop_offset = 0;
    std::string first_drop_file;
};

// A converter that closes itself.
struct handle {
    icv_converter *cv = nullptr;
    handle() = default;
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    ~handle() { icv_host_close(cv); }
    bool open(const options &o, int flags);
};

class converter_run {
public:
    converter_run(const options &o, sink &out, counts &c, progress_bar &bar) : o_(o), out_(out), c_(c), bar_(bar)
    {
    }

    bool open();
    // Converts one input; returns 0, read_failed or an exit status.
    int convert_file(int fd, const char *name);
    // Writes what the main converter still holds.
    bool finish() { return flush(main_, true); }

    static constexpr int read_failed = -1;

private:
    int convert_span(std::size_t &pos, std::size_t end);
    int account(std::size_t start, std::size_t end, const call_result &r, std::size_t before);
    bool follow(handle &h, std::size_t start, std::size_t end, const call_result &r, call_result &first);
    call_result feed(handle &h, std::size_t from, std::size_t to);
    bool mirror(handle &h, std::size_t start, std::size_t end, const call_result &r);
    int step_through(handle &h, std::size_t start, std::size_t end, std::size_t before);
    std::string alone(std::size_t p, std::size_t k);
    void report_unmappable(std::size_t p, std::size_t k);
    int disagree(std::size_t p);
    int end_of_input(std::size_t have);
    bool flush(handle &h, bool to_output);
    std::string ascii_in_target(const char *text);

    bool replaying() const;
    int replay_strict(std::size_t start, std::size_t end, const call_result &r, unsigned long long &non_identical);
    void note_illegal(std::size_t p, unsigned long long n = 1);
    std::size_t illegal_run(std::size_t p, std::size_t stop, std::size_t end);
    std::size_t sequence_length(std::size_t p, std::size_t stop);
    handle &fresh(handle &h, int flags);

    const options &o_;
    sink &out_;
    counts &c_;
    progress_bar &bar_;
    bool count_illegal_ = false, count_non_identical_ = false, find_first_drop_ = false, strict_counts_ = false;
    // main_ writes the output.  lag_ follows it call by call, to count
    // calls that fail; stepper_ follows it too (under the stop policy for
    // characters without a form), so that one converter is still where the
    // main one was when a failed call has been counted.
    handle main_, lag_, stepper_;
    handle strict_, probe_, one_seq_, own_;
    std::size_t subst_size_ = 0; // bytes of "?" in the target, once known
    std::string subst_unit_;     // and those bytes
    unsigned long long base_ = 0; // input offset of in_[0]
    const char *name_ = "";
    // Where converted text goes before it is looked at; every byte is
    // written by the module before it is read, so it is not cleared (a
    // tree's worker, one process per file, would clear 1.5 MB per file).
    struct raw_buffer {
        std::unique_ptr<char[]> bytes;
        std::size_t n = 0;
        void resize(std::size_t k)
        {
            if (k != n) {
                bytes.reset(new char[k]); // default-initialised: not cleared
                n = k;
            }
        }
        char *data() { return bytes.get(); }
        std::size_t size() const { return n; }
    } scratch_;
    std::array<char, IN_SIZE> in_{};
};

} // namespace icvconv
