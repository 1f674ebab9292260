# Session store and event timeline benchmarks (included by bench/CMakeLists.txt).
add_executable(bench_session ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
target_link_libraries(bench_session PRIVATE hv_session hv_analyzer benchmark::benchmark)
hv_pch_for(bench_session)
