# module_tables: which tables each module of the pair list holds, against
# what its pair reads (tests/module_tables.py); module_sizes: the modules'
# stripped sizes.  The sizes are those of an uninstrumented
# build, so module_sizes is left out under the sanitizers; a build for
# fuzzing links every table into every module (src/CMakeLists.txt says why),
# so both are left out there.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND CMAKE_NM AND CMAKE_STRIP AND NOT ICV_FUZZING)
  get_property(pair_modules GLOBAL PROPERTY ICV_PAIR_MODULES)
  set(module_args "")
  set(module_targets "")
  foreach(module IN LISTS pair_modules)
    icv_pair_get("${module}" TARGET target)
    icv_pair_get("${module}" SOURCE from)
    icv_pair_get("${module}" TARGET_ENCODING to)
    icv_pair_get("${module}" BULK bulk)
    icv_encoding_get("${from}" BMP_ONLY bmp_only)
    icv_encoding_get("${to}" UNIT unit)
    set(has_bulk 1)
    if(bulk STREQUAL "-")
      set(has_bulk 0)
    endif()
    set(source_bmp_only 0)
    if(bmp_only)
      set(source_bmp_only 1)
    endif()
    list(APPEND module_args --module "$<TARGET_FILE:${target}>" "${from}" "${to}" ${source_bmp_only} ${unit} ${has_bulk})
    list(APPEND module_targets ${target})
  endforeach()
  set(script "${CMAKE_CURRENT_SOURCE_DIR}/module_tables.py")
  add_test(NAME module_tables
    COMMAND Python3::Interpreter "${script}" --nm "${CMAKE_NM}" ${module_args})
  if(NOT ICV_SANITIZE)
    add_test(NAME module_sizes
      COMMAND Python3::Interpreter "${script}" --nm "${CMAKE_NM}" --strip "${CMAKE_STRIP}" --sizes ${module_args})
  endif()
endif()
