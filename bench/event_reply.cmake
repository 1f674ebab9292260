# The session-events reply: memory of one reply rendered in memory (as the route used to) and
# streamed in pieces.
hv_bench(NAME event_reply SOURCES ${HV_BENCH_DIR}/event_reply_bench.cpp DEPS hv_api hv_session)
