# The API load-test server used by bench/api_wrk.sh (include from bench/CMakeLists.txt).
add_executable(hv_api_bench_server ${CMAKE_CURRENT_LIST_DIR}/api_server.cpp)
target_link_libraries(hv_api_bench_server PRIVATE hv_api)
hv_pch_for(hv_api_bench_server)
