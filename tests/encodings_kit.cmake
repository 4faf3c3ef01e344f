# A copy of the UTF-8 module that also exports the engine and every
# descriptor, for test_unicode_encodings: the tests bind the Unicode
# encodings' reading sides through the engine, as the way back will.
icv_add_module(icv_module_kit "${CMAKE_BINARY_DIR}/kit" "${ICV_TRANSLIT_LIB_PATH}"
               PAIR "BIG5-HKSCS2008%UTF-8" EXPORTS "${CMAKE_CURRENT_LIST_DIR}/encodings_kit.map")
if(TARGET test_unicode_encodings)
  target_compile_definitions(test_unicode_encodings PRIVATE ICV_KIT_MODULE_FILE="$<TARGET_FILE:icv_module_kit>")
  add_dependencies(test_unicode_encodings icv_module_kit)
endif()
