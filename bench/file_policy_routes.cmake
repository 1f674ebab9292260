# The file-backed policy routes over keep-alive HTTP (quick action with 1,000 stored rules,
# file-access rules with 200 rules and a drained command channel, enforcement on a full
# daemon.toml) beside AuditLog::append plus the file replace writing the same bytes; its own main
# prints p50/p99 and the goal.
add_executable(bench_file_policy_routes ${HV_BENCH_DIR}/file_policy_routes_bench.cpp
               ${CMAKE_SOURCE_DIR}/daemon/tests/support/temp.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/http_client.cpp)
set_target_properties(bench_file_policy_routes PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_file_policy_routes PRIVATE hv_daemon hv_api hv_audit hv_policy hv_config hv_ebpf_loader hv_bench_report Threads::Threads)
target_include_directories(bench_file_policy_routes PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
hv_pch_for(bench_file_policy_routes)
