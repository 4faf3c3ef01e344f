// The inputs named on the command line, for the modes that read them one
// by one and write a report (--check, --detect).
#pragma once

#include "options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace icvconv {

// Opens each input in turn ("-" is standard input) and gives its
// descriptor and the name to report to `each(fd, name)`, which returns an
// exit status; an input that cannot be opened is reported and counts as a
// conversion error.  Then standard output is flushed: a write error there
// is a usage-class failure.  Returns the highest status.
template <class F> int for_each_input(const char *program, const std::vector<const char *> &files, F each)
{
    int status = 0;
    for (const char *f : files) {
        const bool is_stdin = std::strcmp(f, "-") == 0;
        const char *name = is_stdin ? "(standard input)" : f;
        const int fd = is_stdin ? STDIN_FILENO : ::open(f, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot open input file '%s': %s\n", program, f, std::strerror(errno));
            status = std::max(status, EXIT_CONVERSION);
            continue;
        }
        status = std::max(status, each(fd, name));
        if (!is_stdin)
            ::close(fd);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: standard output: write error\n", program);
        return EXIT_USAGE;
    }
    return status;
}

} // namespace icvconv
