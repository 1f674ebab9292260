# Prompt-injection scanner: heuristic_scan on a 4 KB prompt, 1 MiB of ASCII and 1 MiB of mixed
# script beside a raw Hyperscan scan of the same 29 phrases, and scan_prompt to a loopback stub
# beside a bare libcurl POST. The stub comes from the test-support sources.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME injection
  SOURCES ${HV_BENCH_DIR}/injection_bench.cpp ${HV_SUPPORT_DIR}/stub_server.cpp ${HV_SUPPORT_DIR}/temp.cpp
          ${HV_SUPPORT_DIR}/http_client.cpp
  DEPS hv_scanner PkgConfig::HYPERSCAN CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(bench_injection PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
