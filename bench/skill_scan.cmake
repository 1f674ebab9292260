# Supply-chain scanner and automatic skill scan over 10,000 files (js/py/json/.env, 1-64 KB) on
# one core with a warm cache, beside a raw read plus BLAKE3 of the same files.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME skill_scan
  SOURCES ${HV_BENCH_DIR}/skill_scan_bench.cpp ${HV_SUPPORT_DIR}/temp.cpp
  DEPS hv_scanner)
target_include_directories(bench_skill_scan PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
