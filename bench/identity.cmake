# Local certificate authority: leaf issuing.
hv_bench(NAME identity SOURCES ${HV_BENCH_DIR}/identity_bench.cpp DEPS hv_identity)
