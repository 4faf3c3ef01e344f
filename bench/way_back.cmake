# The way back's harness, bench/bench_way_back.cpp: UTF-8 -> BIG5-HKSCS2008
# through the module against the C library's iconv on the real-text
# corpus.  Needs Google Benchmark only; never run as a test.
if(NOT benchmark_FOUND)
  message(STATUS "Benchmark bench/icv_bench_way_back not built: Google Benchmark (Debian: libbenchmark-dev) not found")
  return()
endif()
add_executable(icv_bench_way_back bench_way_back.cpp)
target_link_libraries(icv_bench_way_back PRIVATE icv_headers icv_pair_list benchmark::benchmark ${CMAKE_DL_LIBS})
target_include_directories(icv_bench_way_back PRIVATE "${PROJECT_SOURCE_DIR}/tests/kit")
target_compile_definitions(icv_bench_way_back PRIVATE
  ICV_MODULE_DIR="${CMAKE_BINARY_DIR}/lib/iconv"
  ICV_BENCH_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/corpus")
add_dependencies(icv_bench_way_back icv_module_utf8 icv_module_way_back_utf8)
