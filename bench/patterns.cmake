hv_bench(NAME patterns SOURCES ${HV_BENCH_DIR}/patterns_bench.cpp DEPS hv_scanner PkgConfig::HYPERSCAN PkgConfig::RE2)
