hv_bench(NAME sse SOURCES ${HV_BENCH_DIR}/sse_bench.cpp DEPS hv_proxy hv_ssl_sniff)
