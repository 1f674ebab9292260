# The kernel-event loop on real stores, beside a raw SQLite batched insert of the same rows. The
# socket and temporary-directory helpers come from the test-support sources.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME kernel_loop
  SOURCES ${HV_BENCH_DIR}/kernel_loop_bench.cpp ${HV_SUPPORT_DIR}/net.cpp ${HV_SUPPORT_DIR}/temp.cpp
  DEPS hv_pipeline hv_daemon SQLite::SQLite3)
target_include_directories(bench_kernel_loop PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
