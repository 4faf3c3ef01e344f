# test_big5_target drives the Big5 writing side (big5hk2008_target_desc and
# the full reverse table), which no module exports yet: it links the
# encoding objects and the engine itself instead of loading a module.
if(TARGET test_big5_target)
  target_sources(test_big5_target PRIVATE
    $<TARGET_OBJECTS:icv_module_objects>
    $<TARGET_OBJECTS:icv_big5_target_objects>
    "${PROJECT_SOURCE_DIR}/src/generic_iconv/generic_iconv.cpp")
  target_compile_definitions(test_big5_target PRIVATE
    ICV_TRANSLIT_LIB_PATH="${CMAKE_CURRENT_BINARY_DIR}/no-such-translit-library.so")
endif()
