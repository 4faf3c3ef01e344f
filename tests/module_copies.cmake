# Every copy of a module the tests build (icv_add_module in
# src/CMakeLists.txt), with the transliteration plug-ins they load.  A copy
# differs from the pair's module in its directory, its plug-in path or its
# export list; the file name stays the pair's.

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

# A copy of UTF-8%BIG5-HKSCS2008 that loads the test transliteration
# plug-in (built above), for test_way_back.
icv_add_module(icv_module_way_back_translit "${CMAKE_BINARY_DIR}/translit/way_back"
  "$<TARGET_FILE:translit_plugin>" PAIR "UTF-8%BIG5-HKSCS2008")
add_dependencies(icv_module_way_back_translit translit_plugin)
if(TARGET test_way_back)
  target_compile_definitions(test_way_back PRIVATE
    ICV_WAY_BACK_TRANSLIT_FILE="$<TARGET_FILE:icv_module_way_back_translit>")
  add_dependencies(test_way_back icv_module_way_back_translit)
endif()

# A copy of BIG5-HKSCS2008%UTF-8 that also exports the engine and the
# descriptors it holds (tests/encodings_kit.map), for
# test_unicode_encodings: the tests bind the Unicode encodings' reading
# sides through the engine directly.
icv_add_module(icv_module_kit "${CMAKE_BINARY_DIR}/kit" "${ICV_TRANSLIT_LIB_PATH}"
               PAIR "BIG5-HKSCS2008%UTF-8" EXPORTS "${CMAKE_CURRENT_LIST_DIR}/encodings_kit.map")
if(TARGET test_unicode_encodings)
  target_compile_definitions(test_unicode_encodings PRIVATE ICV_KIT_MODULE_FILE="$<TARGET_FILE:icv_module_kit>")
  add_dependencies(test_unicode_encodings icv_module_kit)
endif()

# A module copy whose transliteration path points at a small plug-in of
# our own, for test_allocfail: it checks that the plug-in is unloaded on
# every path, and that conversions through it allocate nothing.
if(TARGET test_allocfail)
  add_library(icv_allocfail_translit MODULE "${CMAKE_CURRENT_LIST_DIR}/allocfail/translit_stub.cpp")
  target_link_libraries(icv_allocfail_translit PRIVATE icv_headers)
  set_target_properties(icv_allocfail_translit PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/allocfail")

  icv_add_module(icv_module_allocfail "${CMAKE_BINARY_DIR}/allocfail/iconv"
                 "$<TARGET_FILE:icv_allocfail_translit>")
  # The same for the other pairs that read Big5 (icvtest::UNICODE_TARGETS),
  # beside it.
  get_property(pair_modules GLOBAL PROPERTY ICV_PAIR_MODULES)
  list(GET pair_modules 0 first)
  foreach(module IN LISTS pair_modules)
    icv_pair_get("${module}" SOURCE source)
    if(module STREQUAL first OR NOT source STREQUAL "BIG5-HKSCS2008")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "icv_module_allocfail_${module}" copy)
    icv_add_module(${copy} "${CMAKE_BINARY_DIR}/allocfail/iconv" "$<TARGET_FILE:icv_allocfail_translit>"
                   PAIR "${module}")
    add_dependencies(test_allocfail ${copy})
  endforeach()

  target_compile_definitions(test_allocfail PRIVATE
    ICV_ALLOCFAIL_MODULE_FILE="$<TARGET_FILE:icv_module_allocfail>"
    ICV_ALLOCFAIL_MODULE_DIR="${CMAKE_BINARY_DIR}/allocfail/iconv"
    ICV_ALLOCFAIL_TRANSLIT_FILE="$<TARGET_FILE:icv_allocfail_translit>")
  add_dependencies(test_allocfail icv_module_allocfail icv_allocfail_translit)
endif()

# Test copies of the pairs with a bulk converter, one directory per bulk
# path (bulk_paths/<path>/<module>.so), so that the exactness tests and the
# streaming fuzzer run on each path the dispatch can choose (the pair's
# paths: icv_pair_bulk_paths).  Never installed.
get_property(pair_modules GLOBAL PROPERTY ICV_PAIR_MODULES)
get_property(pair_targets GLOBAL PROPERTY ICV_PAIR_TARGETS)
foreach(module target IN ZIP_LISTS pair_modules pair_targets)
  icv_pair_bulk_paths("${module}" paths)
  foreach(path IN LISTS paths)
    set(copy ${target}_bulk_${path})
    icv_add_module(${copy} "${CMAKE_BINARY_DIR}/bulk_paths/${path}" "${ICV_TRANSLIT_LIB_PATH}"
      PAIR "${module}" BULK_PATH ${path})
    set_property(GLOBAL APPEND PROPERTY ICV_BULK_PATH_COPIES ${copy})
    set_property(GLOBAL APPEND PROPERTY ICV_BULK_PATH_COPY_FILES "${path}=$<TARGET_FILE:${copy}>")
  endforeach()
endforeach()
# The copies, for the bulk converters' exactness tests (tests/bulk_copies.h):
# ICV_BULK_PATH_COPIES is path=file:path=file.
get_property(bulk_copies GLOBAL PROPERTY ICV_BULK_PATH_COPIES)
get_property(bulk_copy_files GLOBAL PROPERTY ICV_BULK_PATH_COPY_FILES)
list(JOIN bulk_copy_files ":" bulk_copy_files)
foreach(name IN ITEMS test_decode_bulk test_way_back_bulk test_bulk_lockstep test_decode_utf8_blocks test_way_back_blocks test_two_pass)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE "ICV_BULK_PATH_COPIES=\"${bulk_copy_files}\"")
    if(bulk_copies)
      add_dependencies(${name} ${bulk_copies})
    endif()
  endif()
endforeach()
