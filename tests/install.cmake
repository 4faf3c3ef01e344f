# What a newcomer meets: the README's examples as written, the Python
# package where Debian's interpreter looks, and the loader library's
# interface (its dynamic symbols, the C++ header's standard).  The scripts
# are in tests/install/.

find_package(Python3 COMPONENTS Interpreter)
# The examples are built as a reader builds them, without sanitizer flags,
# so an instrumented library cannot serve them.
if(Python3_FOUND AND NOT ICV_SANITIZE)
  add_test(NAME readme_examples
    COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/install/readme_examples.py"
            "${PROJECT_SOURCE_DIR}" "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/readme_examples")
  add_test(NAME python_install_layout
    COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/install/python_layout.py"
            "${CMAKE_COMMAND}" "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/python_layout")
  set_tests_properties(readme_examples python_install_layout PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT_MODIFICATION "ICV_HOST_LIBRARY=unset:;ICV_MODULE_PATH=unset:;DESTDIR=unset:")
  # Both install the build tree, as installed_tree_consumer does.
  set_tests_properties(readme_examples python_install_layout installed_tree_consumer PROPERTIES
    RESOURCE_LOCK build_tree_install)
endif()

find_program(ICV_NM NAMES nm)
if(ICV_NM)
  add_test(NAME host_exports_api_only
    COMMAND ${CMAKE_COMMAND} -DCHECK=exports "-DLIBRARY=$<TARGET_FILE:icvhost>"
            "-DHEADER=${PROJECT_SOURCE_DIR}/host/include/icv/icv_host.h" "-DNM=${ICV_NM}"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/install/host_interface.cmake")
endif()
add_test(NAME host_header_needs_cxx20
  COMMAND ${CMAKE_COMMAND} -DCHECK=cxx20 "-DCXX=${CMAKE_CXX_COMPILER}"
          "-DINCLUDES=${PROJECT_SOURCE_DIR}/host/include:${PROJECT_SOURCE_DIR}/src/include"
          "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/header_cxx20"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/install/host_interface.cmake")
