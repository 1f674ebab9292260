# Security-engineer agent: one turn whose model asks for k get_status calls in one round and then
# answers, beside k bare daemon GETs and the two model exchanges alone; the overhead per tool call
# is what the turn costs beyond them. Stubs come from the test-support sources.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME engineer_loop
  SOURCES ${HV_BENCH_DIR}/engineer_loop_bench.cpp ${HV_SUPPORT_DIR}/stub_server.cpp ${HV_SUPPORT_DIR}/temp.cpp
          ${HV_SUPPORT_DIR}/http_client.cpp
  DEPS hv_engineer CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(bench_engineer_loop PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
