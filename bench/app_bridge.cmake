# The desktop bridge under Xvfb: 10,000 echo calls in batches of 100 through
# __HALVORIN_INTERNALS__, beside a bare script message handler with reply, in one run.
if(TARGET hv_app_desktop_harness)
  hv_bench(NAME app_bridge SOURCES ${HV_BENCH_DIR}/app_bridge_bench.cpp DEPS hv_app_desktop_harness hv_common)
  add_dependencies(bench_app_bridge halvorin-app-test)
  target_compile_definitions(bench_app_bridge PRIVATE HV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
endif()
