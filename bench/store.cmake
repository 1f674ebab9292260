# Store and audit log benchmarks (included from bench/CMakeLists.txt).
find_package(benchmark REQUIRED)
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE hv_audit hv_store SQLite::SQLite3 benchmark::benchmark)
hv_pch_for(store_bench)
