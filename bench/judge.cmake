# The language-model judge: one local judgment against the loopback stub beside a bare
# curl_easy_perform of the same request, 1 and 50 at a time. The stub comes from the
# test-support sources.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME judge
  SOURCES ${HV_BENCH_DIR}/judge_bench.cpp ${HV_SUPPORT_DIR}/stub_server.cpp ${HV_SUPPORT_DIR}/temp.cpp
          ${HV_SUPPORT_DIR}/http_client.cpp
  DEPS hv_analyzer OpenSSL::SSL OpenSSL::Crypto CURL::libcurl)
target_include_directories(bench_judge PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
