# The live skill watcher (1,000 watched directories, write to queued path) beside a bare inotify
# loop, and the install-command parser.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME watcher
  SOURCES ${HV_BENCH_DIR}/watcher_bench.cpp ${HV_SUPPORT_DIR}/temp.cpp
  DEPS hv_scanner)
target_include_directories(bench_watcher PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
