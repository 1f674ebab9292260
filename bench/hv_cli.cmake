# `hv` as an operator runs it: `hv status` start to exit beside curl of the same route, against the
# real daemon, and `hv events --follow` of a long stream from a socket peer. The daemon process,
# the canned peer and the temporary directories come from the test-support sources.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME hv_cli
  SOURCES ${HV_BENCH_DIR}/hv_cli_bench.cpp ${HV_SUPPORT_DIR}/process.cpp ${HV_SUPPORT_DIR}/net.cpp
          ${HV_SUPPORT_DIR}/temp.cpp ${HV_SUPPORT_DIR}/canned_peer.cpp
  DEPS hv_common Threads::Threads)
target_include_directories(bench_hv_cli PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
target_compile_definitions(bench_hv_cli PRIVATE HV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_hv_cli hv halvorin-daemon)
