# test_big5_target drives the descriptor and tables of the way back
# (big5hk2008_target_desc and its table of every value) directly; the
# modules that write Big5 use them but export only their entry points, so
# it links the engine and the objects of every encoding and of the way back
# instead of loading a module, with a plug-in path of its own (what a
# module's binding holds).
if(TARGET test_big5_target)
  icv_encoding_get(BIG5-HKSCS2008 WRITER_SOURCES way_back_sources)
  icv_source_objects(objects
    generic_iconv/generic_iconv.cpp generic_iconv/icv_assert.cpp
    encodings/BIG5-HKSCS2008.cpp encodings/BIG5-HKSCS2008_decode_tables.cpp encodings/BIG5-HKSCS2008_tables.cpp
    zh_HK.BIG5HK/zh_HK.BIG5HK.cpp ${way_back_sources} encodings/BIG5-HKSCS2008_plane2_tables.cpp
    encodings/UCS-2.cpp encodings/UTF-8.cpp encodings/UTF-16.cpp)
  file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/big5_target_translit.cpp" CONTENT
"// test_big5_target's transliteration library: none there.
extern const char icv_translit_library[];
const char icv_translit_library[] = \"${CMAKE_CURRENT_BINARY_DIR}/no-such-translit-library.so\";
")
  target_sources(test_big5_target PRIVATE ${objects} "${CMAKE_CURRENT_BINARY_DIR}/big5_target_translit.cpp")
endif()
