# The poll task's decode rate (drain, decode and try-send of real ring records, filled by a
# test-run injector) against a bare counting ring_buffer__consume on the same ring; decoding alone;
# and apply_command's BlockIp rate against raw bpf_map_update_elem. Needs root.
if(LIBBPF_FOUND)
  hv_bpf_object(NAME hv_bench_inject_bpf SOURCE ${CMAKE_SOURCE_DIR}/daemon/tests/support/ebpf/inject.bpf.c
                OUTPUT ${HV_BPF_DIR}/hv_bench_inject.bpf.o)
  hv_bench(NAME ebpf_poll
    SOURCES ${HV_BENCH_DIR}/ebpf_poll_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/ebpf/injector.cpp
    DEPS hv_ebpf_loader PkgConfig::LIBBPF)
  target_include_directories(bench_ebpf_poll PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
  target_compile_definitions(bench_ebpf_poll PRIVATE HV_BPF_OBJECT="${HV_BPF_OBJECT}"
                             HV_TEST_INJECT_OBJECT="${HV_BPF_DIR}/hv_bench_inject.bpf.o")
  add_dependencies(bench_ebpf_poll halvorin_bpf hv_bench_inject_bpf)
endif()
