# POST /api/v1/skill-scan over a 10,000-file tree holding a 100,000-file node_modules, beside the
# same scanner calls in-process, and the health route's latency while the scan runs.
find_package(GTest REQUIRED)
hv_bench(NAME skill_scan_route
         SOURCES ${HV_BENCH_DIR}/skill_scan_route_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/temp.cpp
                 ${CMAKE_SOURCE_DIR}/daemon/tests/support/http_client.cpp
                 ${CMAKE_SOURCE_DIR}/daemon/tests/support/api/api_server.cpp
         DEPS hv_api hv_scanner hv_session hv_analyzer hv_policy hv_secrets hv_audit hv_proxy hv_skill_correlation
              GTest::gtest)
target_include_directories(bench_skill_scan_route PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
