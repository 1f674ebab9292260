# The policy update route over keep-alive HTTP with the real audit log (1 and 4 clients) beside
# AuditLog::append alone and the policy view; its own main prints p50/p99 and the goal.
add_executable(bench_policy_routes ${HV_BENCH_DIR}/policy_routes_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/temp.cpp
               ${CMAKE_SOURCE_DIR}/daemon/tests/support/http_client.cpp)
set_target_properties(bench_policy_routes PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_policy_routes PRIVATE hv_api hv_audit hv_policy hv_bench_report Threads::Threads)
target_include_directories(bench_policy_routes PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
hv_pch_for(bench_policy_routes)
