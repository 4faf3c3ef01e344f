# The test copies of the pairs that read Big5, one directory per bulk path
# (src/CMakeLists.txt builds them), for the bulk converters' exactness
# tests: ICV_BULK_PATH_DIRS is path=dir:path=dir.
get_property(bulk_paths GLOBAL PROPERTY ICV_BULK_PATHS)
get_property(bulk_copies GLOBAL PROPERTY ICV_BULK_PATH_COPIES)
set(bulk_dirs "")
foreach(path IN LISTS bulk_paths)
  list(APPEND bulk_dirs "${path}=${CMAKE_BINARY_DIR}/bulk_paths/${path}")
endforeach()
list(JOIN bulk_dirs ":" bulk_dirs)
if(TARGET test_fast_path)
  target_compile_definitions(test_fast_path PRIVATE ICV_BULK_PATH_DIRS="${bulk_dirs}")
  add_dependencies(test_fast_path ${bulk_copies})
endif()
