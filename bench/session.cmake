# Session store and event timeline: event appends, session reads, timeline inserts and prune.
hv_bench(NAME session SOURCES ${HV_BENCH_DIR}/session_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/temp.cpp DEPS hv_session hv_analyzer)
target_include_directories(bench_session PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
