# Socket broadcast: the cost to the producer of one line with 0, 1 and 8 subscribers.
hv_bench(NAME broadcast SOURCES ${HV_BENCH_DIR}/broadcast_bench.cpp DEPS hv_ipc)
