# Benchmarks of the local certificate authority (included from bench/CMakeLists.txt).
if(NOT TARGET benchmark::benchmark)
  find_package(benchmark REQUIRED)
endif()
add_executable(bench_identity ${CMAKE_CURRENT_LIST_DIR}/identity_bench.cpp)
target_link_libraries(bench_identity PRIVATE hv_identity benchmark::benchmark benchmark::benchmark_main)
hv_pch_for(bench_identity)
