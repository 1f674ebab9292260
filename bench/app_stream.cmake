# The desktop's live event stream: 100,000 event lines from a socket peer through the stream
# reader into a storing sink, beside a bare line reader of the same lines, and the reading and
# conversion of one 1,000-event reply.
if(TARGET hv_app_daemon AND TARGET hv_app_test_support)
  hv_bench(NAME app_stream SOURCES ${HV_BENCH_DIR}/app_stream_bench.cpp DEPS hv_app_daemon hv_app_test_support hv_common)
endif()
