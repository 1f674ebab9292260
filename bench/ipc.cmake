# Broadcast benchmarks of the local socket (included from bench/CMakeLists.txt).
if(NOT TARGET benchmark::benchmark)
  find_package(benchmark REQUIRED)
endif()
add_executable(bench_broadcast ${CMAKE_CURRENT_LIST_DIR}/broadcast_bench.cpp)
target_link_libraries(bench_broadcast PRIVATE hv_ipc benchmark::benchmark)
hv_pch_for(bench_broadcast)
