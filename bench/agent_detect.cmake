hv_bench(NAME agent_detect SOURCES ${HV_BENCH_DIR}/agent_detect_bench.cpp DEPS hv_common)
