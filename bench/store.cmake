# Store and audit log benchmarks.
hv_bench(NAME store SOURCES ${HV_BENCH_DIR}/store_bench.cpp DEPS hv_audit hv_store SQLite::SQLite3)
