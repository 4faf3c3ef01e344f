# A copy of UTF-8%BIG5-HKSCS2008 that loads the test transliteration
# plug-in (tests/translit.cmake builds it), for test_way_back.
icv_add_module(icv_module_way_back_translit "${CMAKE_BINARY_DIR}/translit/way_back"
  "$<TARGET_FILE:translit_plugin>" PAIR "UTF-8%BIG5-HKSCS2008")
add_dependencies(icv_module_way_back_translit translit_plugin)
if(TARGET test_way_back)
  target_compile_definitions(test_way_back PRIVATE
    ICV_WAY_BACK_TRANSLIT_FILE="$<TARGET_FILE:icv_module_way_back_translit>")
  add_dependencies(test_way_back icv_module_way_back_translit)
endif()
