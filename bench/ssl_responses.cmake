# Captured TLS replies through the response side of the capture: 40-fragment event streams
# (plain chunked, gzip, brotli) and plain JSON answers, beside bare zlib/brotli decoding plus one
# JSON parse per data line of the same bytes.
hv_bench(NAME ssl_responses
  SOURCES ${HV_BENCH_DIR}/ssl_responses_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/compress.cpp
  DEPS hv_ssl_sniff)
target_include_directories(bench_ssl_responses PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
