# The public headers compiled as strict C.  Only compiled, never linked: the
# exports they name live in the modules, which a C host loads with dlopen.
add_library(header_check OBJECT "${CMAKE_CURRENT_LIST_DIR}/header_check.c"
                                "${CMAKE_CURRENT_LIST_DIR}/header_check_engine.c")
target_link_libraries(header_check PRIVATE icv_headers)
set_target_properties(header_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(header_check PRIVATE -std=c99 -Wall -Wextra -pedantic)
