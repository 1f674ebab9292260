# Periodic housekeeping: one agent process scan with 5,000 extra processes beside a bare /proc
# walk reading each comm and cmdline, and one exfiltration pass over 10,000 tracked pids.
hv_bench(NAME housekeeping SOURCES ${HV_BENCH_DIR}/housekeeping_bench.cpp DEPS hv_pipeline hv_daemon)
