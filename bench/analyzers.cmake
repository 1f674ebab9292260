# The per-session analyzers on one synthetic stream (observer, correlation, a mature baseline),
# the heuristic score over sliding lists, their memory per session and per learnt entry, beside
# a single-event rule (an event copy and one credential-marker scan). Its own main prints the
# engines' cost as multiples of that rule.
add_executable(bench_analyzers ${HV_BENCH_DIR}/analyzers_bench.cpp)
set_target_properties(bench_analyzers PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(bench_analyzers PRIVATE hv_analyzer hv_bench_report)
hv_pch_for(bench_analyzers)
