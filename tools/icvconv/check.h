// --check: reads the inputs, writes nothing, and reports every illegal
// sequence and every character without a form in the target as
// "file:line:column: byte offset N: bytes XX YY (reason)".
#pragma once

#include <string>
#include <vector>

namespace icvconv {

struct check_options {
    const char *from = nullptr;
    std::string to;
    std::vector<const char *> files;
    unsigned long max_errors = 0; // per file; 0: no limit
    bool illegal_fails = true;    // as a conversion: illegal input is an error
    bool unmappable_fails = true; // and so is a character without a form
};

// Returns the exit status a conversion with the same options would have.
int check_files(const char *program, const check_options &o);

} // namespace icvconv
