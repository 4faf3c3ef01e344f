# A module copy whose transliteration path points at a small plug-in of
# our own, for test_allocfail: it checks that the plug-in is unloaded on
# every path, and that conversions through it allocate nothing.
if(NOT TARGET test_allocfail)
  return()
endif()
add_library(icv_allocfail_translit MODULE "${CMAKE_CURRENT_LIST_DIR}/allocfail/translit_stub.cpp")
target_link_libraries(icv_allocfail_translit PRIVATE icv_headers)
set_target_properties(icv_allocfail_translit PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/allocfail")

icv_add_module(icv_module_allocfail "${CMAKE_BINARY_DIR}/allocfail/iconv"
               "$<TARGET_FILE:icv_allocfail_translit>")
# The same for the Unicode targets, beside it.
foreach(target IN ITEMS UTF-8 UTF-16BE UTF-16LE)
  string(MAKE_C_IDENTIFIER "icv_module_allocfail_${target}" copy)
  icv_add_module(${copy} "${CMAKE_BINARY_DIR}/allocfail/iconv" "$<TARGET_FILE:icv_allocfail_translit>"
                 PAIR "BIG5-HKSCS2008%${target}")
  add_dependencies(test_allocfail ${copy})
endforeach()

target_compile_definitions(test_allocfail PRIVATE
  ICV_ALLOCFAIL_MODULE_FILE="$<TARGET_FILE:icv_module_allocfail>"
  ICV_ALLOCFAIL_MODULE_DIR="${CMAKE_BINARY_DIR}/allocfail/iconv"
  ICV_ALLOCFAIL_TRANSLIT_FILE="$<TARGET_FILE:icv_allocfail_translit>")
add_dependencies(test_allocfail icv_module_allocfail icv_allocfail_translit)
if(ICV_SANITIZE)
  target_compile_definitions(test_allocfail PRIVATE ICV_NO_INTERPOSER=1)
endif()
