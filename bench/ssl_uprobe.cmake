# The TLS capture: 1 KiB SSL_write without and with the capture probes (needs root, BTF and
# uprobes), beside the same write under an empty entry + return probe pair (the kernel's own
# cost), and the consumer's records/s and losses at 20,000 offered/s.
if(LIBBPF_FOUND)
  hv_bpf_object(NAME hv_bench_ssl_uprobe_floor_bpf SOURCE ${HV_BENCH_DIR}/ssl_uprobe_floor.bpf.c
                OUTPUT ${HV_BPF_DIR}/bench_ssl_uprobe_floor.bpf.o)
  hv_bench(NAME ssl_uprobe SOURCES ${HV_BENCH_DIR}/ssl_uprobe_bench.cpp DEPS hv_ssl_sniff OpenSSL::SSL OpenSSL::Crypto PkgConfig::LIBBPF)
  target_compile_definitions(bench_ssl_uprobe PRIVATE HV_SSLSNIFF_OBJECT="${HV_SSLSNIFF_OBJECT}"
                             HV_SSL_UPROBE_FLOOR_OBJECT="${HV_BPF_DIR}/bench_ssl_uprobe_floor.bpf.o")
  add_dependencies(bench_ssl_uprobe hv_sslsniff_bpf hv_bench_ssl_uprobe_floor_bpf)
endif()
