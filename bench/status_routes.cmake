# The health and status routes over keep-alive HTTP beside the bare liveness route.
find_package(GTest REQUIRED)
hv_bench(NAME status_routes
         SOURCES ${HV_BENCH_DIR}/status_routes_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/temp.cpp
                 ${CMAKE_SOURCE_DIR}/daemon/tests/support/http_client.cpp
                 ${CMAKE_SOURCE_DIR}/daemon/tests/support/api/api_server.cpp
         DEPS hv_api hv_health hv_session hv_analyzer hv_policy hv_secrets hv_audit hv_proxy hv_skill_correlation GTest::gtest)
target_include_directories(bench_status_routes PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
