// Whole trees: -r SRC -o DST mirrors a directory tree converting every
// regular file; --in-place converts files where they are.  Each file is
// converted by a worker process of its own (-j of them at a time), with
// its own converter and its own output file, replaced atomically as -o
// replaces one; messages come out in the order of the files.
#pragma once

#include "output_file.h"

#include <functional>
#include <string>
#include <vector>

namespace icvconv {

// What converting one file did, as the worker reports it.
struct file_counts {
    unsigned long long bytes_in = 0, bytes_out = 0;
    unsigned long long beyond_bmp = 0; // characters beyond U+FFFF written
    unsigned long long illegal = 0;    // illegal sequences replaced or dropped
};

struct tree_options {
    std::vector<std::string> roots; // -r: one source tree; --in-place: files and trees
    std::string dest;               // -r: the mirror; empty with --in-place
    bool in_place = false;
    bool skip_utf8 = false;
    bool silent = false;
    bool verbose = false;
    bool progress = false; // a progress line (only when standard error is a terminal)
    std::string backup;    // --in-place: keep the old file under its name + this suffix
    std::vector<std::string> include, exclude;
    unsigned jobs = 0; // 0: the number of cores
    std::string report; // CSV of every file, when not empty
    std::string to;     // canonical name of the output encoding (for the count beyond U+FFFF)
    // Converts the open input `fd`, shown as `name`, into the file at
    // `place` (shown as `out_shown`) exactly as `icvconv -o` would write
    // it; returns the exit status and fills `counts`.  Runs in the worker
    // process.
    std::function<int(int fd, const char *name, const output_place &place, const char *out_shown,
                      file_counts &counts)>
        convert;
};

// Runs the whole tree; returns the exit status.
int run_tree(const char *program, const tree_options &o);

} // namespace icvconv
