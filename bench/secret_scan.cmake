hv_bench(NAME secret_scan SOURCES ${HV_BENCH_DIR}/secret_scan_bench.cpp DEPS hv_secrets PkgConfig::HYPERSCAN)
