# Session store and event timeline: event appends, session reads, timeline inserts and prune.
hv_bench(NAME session SOURCES ${HV_BENCH_DIR}/session_bench.cpp DEPS hv_session hv_analyzer)
