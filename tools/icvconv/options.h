// icvconv's command line: the options a run is given, how they are read,
// and the usage and help texts.
#pragma once

#include <icv/icv_host.h>

#include <string>
#include <vector>

namespace icvconv {

inline constexpr int EXIT_CONVERSION = 1; // illegal, unmappable or incomplete input, or input dropped by -c
inline constexpr int EXIT_USAGE = 2;      // bad options, unknown encodings, unusable modules, I/O errors

inline constexpr const char *DEFAULT_FROM = "BIG5-HKSCS:2008";
// The target when -t is not given.
inline constexpr const char *DEFAULT_TO = "UTF-8";

inline const char *const program = "icvconv";

struct output_place; // output_file.h

enum class illegal_policy { stop, drop_and_fail, drop, subst, hex };

struct options {
    const char *from = DEFAULT_FROM;
    std::string to = DEFAULT_TO;
    const char *output = nullptr;
    std::vector<const char *> files;
    illegal_policy illegal = illegal_policy::stop;
    int unmappable = 0;          // CV_ bits for characters without a target form
    bool stop_unmappable = true; // no policy for them: such a character stops the run
    int unhex = 0;
    bool stats = false;
    bool progress = false;
    bool list = false;
    bool silent = false;
    bool verbose = false;
    // Whole trees, detection and checking (tree.h, detect.h, check.h).
    bool recursive = false, in_place = false, skip_utf8 = false, detect = false, json = false, check = false;
    const char *backup = nullptr;
    const char *report = nullptr;
    std::vector<std::string> include, exclude;
    unsigned jobs = 0;
    unsigned long max_errors = 100;
    int input_fd = -1;          // a tree's worker: the input, already open
    const output_place *output_at = nullptr; // a tree's worker: -o's file by directory and name
    bool count_illegal = false; // a tree's worker: count illegal sequences as --stats does

    int illegal_flags() const
    {
        switch (illegal) {
        case illegal_policy::stop: return 0;
        case illegal_policy::drop_and_fail:
        case illegal_policy::drop: return CV_DROP_ILLEGAL;
        case illegal_policy::subst: return CV_SUBST_INVALID;
        case illegal_policy::hex: return CV_HEX_ILLEGAL;
        }
        return 0;
    }
    int main_flags() const { return illegal_flags() | unmappable | unhex; }
};

// Reads the command line into `o`.  Returns -1 to go on, or an exit status
// (after --help, --version, or a usage error it has reported).
int parse(int argc, char **argv, options &o);

} // namespace icvconv
