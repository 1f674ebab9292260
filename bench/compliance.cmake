# The compliance summary and SOC 2 report on a loaded daemon's stores, beside the audit chain
# walk alone (the floor of both) and the plain walk that decodes every entry; its own main
# prints the summary's cost as a multiple of the chain walk.
add_executable(bench_compliance ${HV_BENCH_DIR}/compliance_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/temp.cpp)
set_target_properties(bench_compliance PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_compliance PRIVATE hv_api hv_audit hv_session hv_analyzer hv_policy hv_store hv_bench_report)
target_include_directories(bench_compliance PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
hv_pch_for(bench_compliance)
