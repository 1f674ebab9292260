# Session containment: 100 sessions contained and released in a private network namespace, beside
# a raw `nft -f` of the same ruleset and a raw cgroup mkdir plus cgroup.procs write. The network
# and cgroup fixtures are the tests' own (daemon/tests/support), compiled in.
hv_bench(NAME containment
  SOURCES ${HV_BENCH_DIR}/containment_bench.cpp
          ${CMAKE_SOURCE_DIR}/daemon/tests/support/netns.cpp
          ${CMAKE_SOURCE_DIR}/daemon/tests/support/cgroup_lab.cpp
  DEPS hv_containment)
target_include_directories(bench_containment PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
