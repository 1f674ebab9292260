# Forward proxy: new tunnel + one request (leaf cached and minted) beside a new direct TLS
# connection + request, kept-alive requests through a tunnel beside a direct connection, and a
# 100 MB reply relayed beside the same reply read directly.
hv_bench(NAME forward_proxy SOURCES ${HV_BENCH_DIR}/forward_proxy_bench.cpp DEPS hv_proxy hv_identity OpenSSL::SSL OpenSSL::Crypto)
