// The file that -o names: checked once before any input is read, and from
// then on reached only through descriptors opened at that check, so a name
// or directory swapped while the tool runs does not redirect the write.
//
// A regular file with one link (or none yet) is replaced on success by a
// temporary in its directory; one with several links is rewritten in place
// at the end, so its other names see the new contents; any other kind of
// file (device, FIFO, socket, terminal) is written directly.  A run that
// does not succeed leaves the target as it was.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>

namespace icvconv {

// Where a whole tree's file goes: a single name in a directory held open by
// the caller, never resolved through a path.  The name must be a regular
// file or nothing; `expect`, when given, is the file it must still be.
struct output_place {
    int dir = -1;
    const char *name = nullptr;
    const struct stat *expect = nullptr;
    bool set_mode = false; // the new file takes `mode` instead of the target's
    mode_t mode = 0;
    bool set_times = false; // and these access and modification times
    struct timespec times[2]{};
};

class output_file {
public:
    explicit output_file(const char *program) : program_(program) {}
    ~output_file() { discard(); }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Checks `path` and opens what the output goes to; false, with a
    // message, when the target is refused.
    bool open(const char *path);
    // The same for `place` (shown as `shown`): the directory is used as it
    // is, the name never followed when it is a link.
    bool open_at(const output_place &place, const char *shown);
    // Where the converted text is written.
    int fd() const { return out_; }
    // Puts the new contents in place; false, with a message, when it
    // cannot (the target is then as it was, except for a device error in
    // the middle of an in-place rewrite, which the message names).
    bool commit();
    // Ends a run that did not succeed: the target stays as it was, and a
    // message says so when `why` is given.
    void keep_target(const char *why);

private:
    enum class kind { create, replace, in_place, direct };

    bool refuse(const char *why);
    bool fail(const char *what);
    bool fail_kept(const char *what);
    bool check_in_directory(const std::string &resolved, const struct stat *seen);
    bool check_name(const struct stat *seen);
    void apply_place_attributes(int fd);
    bool open_temp();
    bool keep_attributes();
    bool copy_extended_attributes();
    bool put_in_place();
    bool rewrite_in_place();
    void discard();

    const char *program_;
    kind how_ = kind::create;
    std::string shown_; // the name the user gave
    std::string base_;  // the target's name in its directory
    std::string temp_;  // a named temporary in that directory, while one exists
    int dir_ = -1;      // the target's directory
    int target_ = -1;   // the target itself, when it exists
    bool target_readable_ = false;
    int out_ = -1;      // where the output goes
    struct stat st_{};  // the target as checked
    output_place place_{}; // open_at: the mode and times asked for
};

} // namespace icvconv
