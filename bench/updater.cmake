# Update staging: download_and_verify of a 64 MiB release from a loopback HTTPS server (streamed
# through SHA-256 into the staging directory) beside a raw libcurl GET hashing the same bytes.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME updater
  SOURCES ${HV_BENCH_DIR}/updater_bench.cpp ${HV_SUPPORT_DIR}/stub_server.cpp ${HV_SUPPORT_DIR}/temp.cpp
          ${HV_SUPPORT_DIR}/http_client.cpp
  DEPS hv_updater CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(bench_updater PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
