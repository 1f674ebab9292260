# The embedded front end: lookup and decode of a table entry against the bare brotli decode.
pkg_check_modules(HV_BENCH_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
hv_bench(NAME app_assets SOURCES ${HV_BENCH_DIR}/app_assets_bench.cpp DEPS hv_app_context PkgConfig::HV_BENCH_BROTLIDEC)
