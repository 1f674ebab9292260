# Security-engineer agent: one turn whose model asks for k get_status calls in one round and then
# answers, beside k bare daemon GETs and the two model exchanges alone; the overhead per tool call
# is what the turn costs beyond them. The model is a stub; the daemon is the real one.
find_package(GTest REQUIRED)
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME engineer_loop
  SOURCES ${HV_BENCH_DIR}/engineer_loop_bench.cpp ${HV_SUPPORT_DIR}/stub_server.cpp ${HV_SUPPORT_DIR}/temp.cpp
          ${HV_SUPPORT_DIR}/http_client.cpp ${HV_SUPPORT_DIR}/api_daemon.cpp ${HV_SUPPORT_DIR}/process.cpp
          ${HV_SUPPORT_DIR}/net.cpp
  DEPS hv_engineer CURL::libcurl OpenSSL::SSL OpenSSL::Crypto GTest::gtest)
target_include_directories(bench_engineer_loop PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
target_compile_definitions(bench_engineer_loop PRIVATE HV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(bench_engineer_loop halvorin-daemon)
