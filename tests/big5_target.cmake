# test_big5_target drives the descriptor and tables of the way back
# (big5hk2008_target_desc and its table of every value) directly; the
# modules that write Big5 use them but export only their entry points, so
# it links the encoding objects and the engine itself instead of loading a
# module.
if(TARGET test_big5_target)
  target_sources(test_big5_target PRIVATE
    $<TARGET_OBJECTS:icv_module_objects>
    $<TARGET_OBJECTS:icv_big5_target_objects>
    "${PROJECT_SOURCE_DIR}/src/generic_iconv/generic_iconv.cpp")
  target_compile_definitions(test_big5_target PRIVATE
    ICV_TRANSLIT_LIB_PATH="${CMAKE_CURRENT_BINARY_DIR}/no-such-translit-library.so")
endif()
