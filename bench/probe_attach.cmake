# uprobe_attach_task end to end on a started capture (no kernel needed: the file handed over has
# no TLS): the first hand-over of a 100 MiB agent executable (an ELF file) and of 100 MiB of
# random bytes, each beside a raw read, and repeated hand-overs; its own main prints the figures
# and the goals.
add_executable(bench_probe_attach ${HV_BENCH_DIR}/probe_attach_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/support/temp.cpp)
set_target_properties(bench_probe_attach PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_probe_attach PRIVATE hv_pipeline hv_ssl_sniff hv_bench_report Threads::Threads)
target_include_directories(bench_probe_attach PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
hv_pch_for(bench_probe_attach)
# The small program the benchmark grows into its 100 MiB agent (objcopy --add-section).
# Not named bench_*: it is no benchmark, and bench/run.sh runs every bench_* it finds.
add_executable(bench_probe_attach_agent ${HV_BENCH_DIR}/probe_attach_agent.c)
set_target_properties(bench_probe_attach_agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
                      OUTPUT_NAME probe_attach_agent)
add_dependencies(bench_probe_attach bench_probe_attach_agent)
target_compile_definitions(bench_probe_attach PRIVATE HV_BENCH_PLAIN_AGENT="$<TARGET_FILE:bench_probe_attach_agent>")
