# The kernel-event loop's per-event detections (no-match path, sensitive-path and privilege hits)
# and the correlation engine on a full window, beside a bare substring pass over the same tables.
hv_bench(NAME detections SOURCES ${HV_BENCH_DIR}/detections_bench.cpp DEPS hv_pipeline hv_daemon)
