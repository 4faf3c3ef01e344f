// Values the tests name once.  Nothing here depends on a module or a test
// framework, so every test program may include it.
#pragma once

#include <cstddef>

namespace icvkit {

// The failure value of a conversion call, of _icv_iconvstr and of the
// loader library's calls: (size_t)-1.
inline constexpr std::size_t FAIL = static_cast<std::size_t>(-1);

} // namespace icvkit
