# `hv setup --all` discovery over /usr/bin with a 200 MB agent binary beside plain listing and
# stat'ing of the same entries, and `hv sandbox -- /bin/true` beside `unshare` alone.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME hv_setup
  SOURCES ${HV_BENCH_DIR}/hv_setup_bench.cpp ${HV_SUPPORT_DIR}/process.cpp ${HV_SUPPORT_DIR}/net.cpp
          ${HV_SUPPORT_DIR}/temp.cpp
  DEPS hv_cli_core hv_common Threads::Threads)
target_include_directories(bench_hv_setup PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
target_compile_definitions(bench_hv_setup PRIVATE HV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_hv_setup hv)
