# Pieces for the loader and icvconv tests (stand-in modules in directories
# of their own, and the paths the tests need), the checks that the shipped
# sample and the generated tables are current, and the installed tree's
# consumer test.

# host_test_module(<dir> <file name> <mark> <version> [NO_CLOSE])
function(host_test_module dir file mark version)
  string(MAKE_C_IDENTIFIER "host_test_${dir}_${file}" target)
  add_library(${target} MODULE "${CMAKE_CURRENT_SOURCE_DIR}/host_test_module.c")
  target_compile_definitions(${target} PRIVATE HOST_TEST_MARK='${mark}' HOST_TEST_VERSION=${version})
  if(ARGN STREQUAL "NO_CLOSE")
    target_compile_definitions(${target} PRIVATE HOST_TEST_NO_CLOSE)
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME "${file}"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/modules/${dir}")
  set_property(GLOBAL APPEND PROPERTY HOST_TEST_MODULES ${target})
endfunction()

# The same pair in two directories, told apart by their output.
host_test_module(first "TESTA%TESTB" A 1)
host_test_module(second "TESTA%TESTB" B 1)
# Modules that the loader must refuse.
host_test_module(badversion "BIG5-HKSCS2008%UCS-2BE" X 99)
host_test_module(noclose "TESTA%TESTB" N 1 NO_CLOSE)
get_property(host_test_modules GLOBAL PROPERTY HOST_TEST_MODULES)

foreach(t IN ITEMS test_host_loader test_icvconv test_icvconv_differential test_icvconv_output test_icvconv_tree)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE icv::host)
    target_compile_definitions(${t} PRIVATE
      HOST_TEST_MODULE_DIR="${CMAKE_CURRENT_BINARY_DIR}/modules"
      ICV_BUILD_MODULE_DIR="${CMAKE_BINARY_DIR}/lib/iconv"
      ICVCONV_EXE="$<TARGET_FILE:icvconv>")
    add_dependencies(${t} icvconv ${host_test_modules})
  endif()
endforeach()

# The shipped sample matches its generator and the mapping table.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME sample_is_current
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/tools/gen_sample.py" --check)
  # And the generated mapping tables match their generator and the pinned data.
  add_test(NAME tables_are_current
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/tools/gen_big5hk2008_tables.py" --check)
endif()

# Install into a fresh prefix and build programs against it (with the
# sanitizers too when the installed library has them).
set(host_consumer_flags "")
if(ICV_SANITIZE)
  set(host_consumer_flags "-fsanitize=address,undefined")
endif()
add_test(NAME installed_tree_consumer
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_check
          "-DCONSUMER_FLAGS=${host_consumer_flags}"
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.cmake)
set_tests_properties(installed_tree_consumer PROPERTIES TIMEOUT 300)
