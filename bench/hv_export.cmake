# `hv audit export` beside `curl -o` of the same route against one real daemon that holds 200,000
# audit entries, and `hv audit export` of a 1 GB body from a canned peer; the figures are MB/s and
# hv's peak resident size.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME hv_export
  SOURCES ${HV_BENCH_DIR}/hv_export_bench.cpp ${HV_SUPPORT_DIR}/process.cpp ${HV_SUPPORT_DIR}/net.cpp
          ${HV_SUPPORT_DIR}/temp.cpp ${HV_SUPPORT_DIR}/canned_peer.cpp
  DEPS hv_audit hv_store hv_common Threads::Threads)
target_include_directories(bench_hv_export PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
target_compile_definitions(bench_hv_export PRIVATE HV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_hv_export hv halvorin-daemon)
