# The loader's start-up against a raw libbpf open+load+attach of the programs the kernel accepts.
if(LIBBPF_FOUND)
  hv_bench(NAME ebpf_loader SOURCES ${HV_BENCH_DIR}/ebpf_loader_bench.cpp DEPS hv_ebpf_loader PkgConfig::LIBBPF)
  target_compile_definitions(bench_ebpf_loader PRIVATE HV_BPF_OBJECT="${HV_BPF_OBJECT}")
  add_dependencies(bench_ebpf_loader halvorin_bpf)
endif()
