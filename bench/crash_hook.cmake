# The crash hook's signal path and terminate path, each from the fault in a child to the report's
# final name in the queue, beside a child's plain 4 KiB write + rename into the same directory.
hv_bench(NAME crash_hook
  SOURCES ${HV_BENCH_DIR}/crash_hook_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/temp.cpp
  DEPS hv_crash_report)
target_include_directories(bench_crash_hook PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
