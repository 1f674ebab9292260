# Policy engines on the kernel-event path: ACL evaluation (many policies; one policy of 10,000
# deny globs beside glibc fnmatch over the same patterns), the network policy per mode and the
# destination and intent classifiers.
hv_bench(NAME policy SOURCES ${HV_BENCH_DIR}/policy_bench.cpp DEPS hv_policy)
