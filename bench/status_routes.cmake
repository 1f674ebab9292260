# The health and status routes over keep-alive HTTP beside the bare liveness route: on the real
# daemon (with its kernel feed under 200 concurrent component requests) and on the in-process API.
find_package(GTest REQUIRED)
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME status_routes
         SOURCES ${HV_BENCH_DIR}/status_routes_bench.cpp ${HV_SUPPORT_DIR}/temp.cpp ${HV_SUPPORT_DIR}/http_client.cpp
                 ${HV_SUPPORT_DIR}/api/api_server.cpp ${HV_SUPPORT_DIR}/api_daemon.cpp ${HV_SUPPORT_DIR}/process.cpp
                 ${HV_SUPPORT_DIR}/net.cpp ${HV_SUPPORT_DIR}/stub_server.cpp ${HV_SUPPORT_DIR}/ed25519_signer.cpp
         DEPS hv_api hv_health hv_session hv_analyzer hv_policy hv_secrets hv_audit hv_proxy hv_skill_correlation
              OpenSSL::SSL OpenSSL::Crypto GTest::gtest)
target_include_directories(bench_status_routes PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
target_compile_definitions(bench_status_routes PRIVATE HV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_status_routes halvorin-daemon)
