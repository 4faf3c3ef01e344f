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

#include <string>

namespace icvconv {

class output_file {
public:
    explicit output_file(const char *program) : program_(program) {}
    ~output_file() { discard(); }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Checks `path` and opens what the output goes to; false, with a
    // message, when the target is refused.
    bool open(const char *path);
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
};

} // namespace icvconv
