# One session through the intent-diff engine (the kernel loop's calls), the provenance graph over
# its events and the judge's prompt, each beside a baseline of the same run. Its own main prints
# the figures with their goals and ratios.
add_executable(bench_intent_graph ${HV_BENCH_DIR}/intent_graph_bench.cpp)
set_target_properties(bench_intent_graph PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_intent_graph PRIVATE hv_analyzer hv_bench_report)
hv_pch_for(bench_intent_graph)
