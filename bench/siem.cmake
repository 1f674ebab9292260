# SIEM forwarding: events/s to loopback UDP syslog beside raw sendto, to a keep-alive HTTP
# collector beside raw libcurl POSTs, and memory while a million events meet a mute receiver.
hv_bench(NAME siem SOURCES ${HV_BENCH_DIR}/siem_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/net.cpp DEPS hv_siem CURL::libcurl)
target_include_directories(bench_siem PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
