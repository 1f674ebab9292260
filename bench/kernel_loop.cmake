# The kernel-event loop on real stores, beside a raw SQLite batched insert of the same rows.
hv_bench(NAME kernel_loop SOURCES ${HV_BENCH_DIR}/kernel_loop_bench.cpp DEPS hv_pipeline hv_daemon hv_test_support SQLite::SQLite3)
target_include_directories(bench_kernel_loop PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
