# Signed pattern feed: reload_once of a 1,000-pattern feed from a loopback HTTPS server beside
# one raw Ed25519 verification of the same payload. The loopback server, its CA and the test
# key pair come from the test-support sources.
set(HV_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/daemon/tests/support)
hv_bench(NAME pattern_feed
  SOURCES ${HV_BENCH_DIR}/pattern_feed_bench.cpp ${HV_SUPPORT_DIR}/stub_server.cpp ${HV_SUPPORT_DIR}/temp.cpp
          ${HV_SUPPORT_DIR}/http_client.cpp ${HV_SUPPORT_DIR}/ed25519_signer.cpp
  DEPS hv_proxy OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(bench_pattern_feed PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
