# Proxy-event pipeline: events/s through the real timeline with a draining subscriber (without a
# SIEM target and with one that never reads) beside raw SQLite one-row-per-commit inserts of the
# same rows; drops of a 3-producer burst into the 256-place queue; threat deliveries/s.
hv_bench(NAME pipeline SOURCES ${HV_BENCH_DIR}/pipeline_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/net.cpp
         DEPS hv_pipeline hv_daemon SQLite::SQLite3)
target_include_directories(bench_pipeline PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
