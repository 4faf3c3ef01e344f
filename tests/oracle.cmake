# Independent references for the module's data and behaviour: Unicode's
# Unihan database (through a Python script that reads the built module's
# table) and the C library's iconv (tests/test_oracle_iconv.cpp).
# The Unihan check loads the module into Python through ctypes, which a
# sanitizer runtime does not allow; it checks data only, so the plain build
# runs it.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND NOT ICV_SANITIZE)
  add_test(NAME unihan_table_agreement
    COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/oracle/unihan_check.py"
            "$<TARGET_FILE:icv_module>")
  set_tests_properties(unihan_table_agreement PROPERTIES SKIP_RETURN_CODE 77)
endif()
