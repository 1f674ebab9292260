hv_bench(NAME json SOURCES ${HV_BENCH_DIR}/json_bench.cpp DEPS hv_common)
