hv_bench(NAME ssl_requests SOURCES ${HV_BENCH_DIR}/ssl_requests_bench.cpp DEPS hv_ssl_sniff hv_session hv_secrets)
