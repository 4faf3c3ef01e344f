# Transliteration plug-ins for tests, and copies of the module that load
# them.  The module's file name is fixed, so each copy has a directory of its
# own.
add_library(translit_plugin MODULE "${CMAKE_CURRENT_LIST_DIR}/translit_plugin.cpp")
target_link_libraries(translit_plugin PRIVATE icv_headers)
set_target_properties(translit_plugin PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET default
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/translit")

add_library(translit_noentry MODULE "${CMAKE_CURRENT_LIST_DIR}/translit_noentry.cpp")
set_target_properties(translit_noentry PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET default
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/translit")

icv_add_module(icv_module_translit "${CMAKE_BINARY_DIR}/translit/with_plugin"
  "$<TARGET_FILE:translit_plugin>")
icv_add_module(icv_module_noentry "${CMAKE_BINARY_DIR}/translit/without_entry"
  "$<TARGET_FILE:translit_noentry>")
icv_add_module(icv_module_nolib "${CMAKE_BINARY_DIR}/translit/without_library"
  "${CMAKE_BINARY_DIR}/translit/no-such-library.so")
add_dependencies(icv_module_translit translit_plugin)
add_dependencies(icv_module_noentry translit_noentry)

# Test programs that load these copies get their paths by compile definition.
foreach(name IN ITEMS test_translit test_state_chunking)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE
      ICV_MODULE_TRANSLIT_FILE="$<TARGET_FILE:icv_module_translit>"
      ICV_MODULE_NOENTRY_FILE="$<TARGET_FILE:icv_module_noentry>"
      ICV_MODULE_NOLIB_FILE="$<TARGET_FILE:icv_module_nolib>"
      ICV_TRANSLIT_PLUGIN_FILE="$<TARGET_FILE:translit_plugin>"
      ICV_TRANSLIT_NOENTRY_FILE="$<TARGET_FILE:translit_noentry>")
    add_dependencies(${name} icv_module_translit icv_module_noentry icv_module_nolib)
  endif()
endforeach()

# A copy whose plug-in appears only while the test runs.
icv_add_module(icv_module_late "${CMAKE_BINARY_DIR}/translit/late_module"
  "${CMAKE_BINARY_DIR}/translit/late/varlumex.so.1")
if(TARGET test_translit_late)
  target_compile_definitions(test_translit_late PRIVATE
    ICV_MODULE_LATE_FILE="$<TARGET_FILE:icv_module_late>"
    ICV_LATE_PLUGIN_PATH="${CMAKE_BINARY_DIR}/translit/late/varlumex.so.1"
    ICV_TRANSLIT_PLUGIN_FILE="$<TARGET_FILE:translit_plugin>")
  add_dependencies(test_translit_late icv_module_late translit_plugin)
endif()
