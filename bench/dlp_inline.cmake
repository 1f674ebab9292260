hv_bench(NAME dlp_inline SOURCES ${HV_BENCH_DIR}/dlp_inline_bench.cpp DEPS hv_secrets PkgConfig::HYPERSCAN)
