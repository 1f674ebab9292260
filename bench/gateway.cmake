# Language-model gateway: added latency (p50/p99) of JSON and 40-event SSE exchanges through the
# gateway beside the same exchanges straight to the HTTPS stub, and requests/s at 64 clients.
hv_bench(NAME gateway SOURCES ${HV_BENCH_DIR}/gateway_bench.cpp DEPS hv_gateway OpenSSL::SSL OpenSSL::Crypto)
