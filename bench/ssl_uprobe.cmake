# The TLS capture: 1 KiB SSL_write without and with the capture probes (needs root, BTF and
# uprobes), and the consumer's records/s and losses at 20,000 offered/s.
if(LIBBPF_FOUND)
  hv_bench(NAME ssl_uprobe SOURCES ${HV_BENCH_DIR}/ssl_uprobe_bench.cpp DEPS hv_ssl_sniff OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(bench_ssl_uprobe PRIVATE HV_SSLSNIFF_OBJECT="${HV_SSLSNIFF_OBJECT}")
  add_dependencies(bench_ssl_uprobe hv_sslsniff_bpf)
endif()
