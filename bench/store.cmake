# Store and audit log benchmarks.
hv_bench(NAME store SOURCES ${HV_BENCH_DIR}/store_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/temp.cpp DEPS hv_audit hv_store SQLite::SQLite3)
target_include_directories(bench_store PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
