# Installs the build tree into a fresh prefix and uses it from outside:
# a consumer built with the CMake package and one with pkg-config, and the
# installed icvconv with its module directory and man page.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... [-DCONSUMER_FLAGS=...]
#         -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

function(expect what text pattern)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: expected to match '${pattern}', got:\n${text}")
  endif()
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(f bin/icvconv include/icv/icv_host.h include/icv/icv_host.hpp include/icv/icv_module.h include/icv/icv_engine.h
          share/man/man1/icvconv.1)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB modules "${prefix}/lib*/iconv/BIG5-HKSCS2008%UCS-2BE.so" "${prefix}/lib*/*/iconv/BIG5-HKSCS2008%UCS-2BE.so")
file(GLOB_RECURSE pcs "${prefix}/*/icvhost.pc")
list(LENGTH modules n_modules)
list(LENGTH pcs n_pcs)
if(NOT n_modules EQUAL 1 OR NOT n_pcs EQUAL 1)
  message(FATAL_ERROR "module or pkg-config file missing: ${modules} ${pcs}")
endif()

# The installed tool, with nothing set, finds the installed module.
set(ENV{ICV_MODULE_PATH} "")
run("${prefix}/bin/icvconv" -l)
expect("icvconv -l" "${run_out}" "BIG5-HKSCS2008 -> UCS-2BE\t${prefix}/")

# Consumer through the CMake package.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${WORK_DIR}/consumer" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run("${WORK_DIR}/consumer/consumer_c")
expect("C consumer" "${run_out}" "^00414E00 ${prefix}/.*/iconv/BIG5-HKSCS2008%UCS-2BE.so")
run("${WORK_DIR}/consumer/consumer_cpp")
expect("C++ consumer" "${run_out}" "^00414E00")

# Consumer through pkg-config, when the machine has it.
find_program(PKG_CONFIG pkg-config)
find_program(CC_PROGRAM NAMES cc gcc clang)
if(PKG_CONFIG AND CC_PROGRAM)
  get_filename_component(pcdir "${pcs}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pcdir}")
  run(${PKG_CONFIG} --cflags --libs icvhost)
  string(STRIP "${run_out}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${PKG_CONFIG} --variable=libdir icvhost)
  string(STRIP "${run_out}" libdir)
  separate_arguments(consumer_flags UNIX_COMMAND "${CONSUMER_FLAGS}")
  run(${CC_PROGRAM} ${consumer_flags} -o "${WORK_DIR}/consumer_pc" "${SOURCE_DIR}/tests/install/consumer/consumer.c" ${flags}
      "-Wl,-rpath,${libdir}")
  run("${WORK_DIR}/consumer_pc")
  expect("pkg-config consumer" "${run_out}" "^00414E00")
else()
  message(STATUS "pkg-config or a C compiler missing: pkg-config consumer skipped")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
