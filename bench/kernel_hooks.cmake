# The kernel object's cost per hooked system call, against the same calls without it.
if(LIBBPF_FOUND)
  hv_bench(NAME kernel_hooks
    SOURCES ${HV_BENCH_DIR}/kernel_hooks_bench.cpp ${CMAKE_SOURCE_DIR}/daemon/tests/kernel_object/object.cpp
    DEPS hv_common PkgConfig::LIBBPF)
  target_include_directories(bench_kernel_hooks PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests ${CMAKE_SOURCE_DIR}/daemon/src)
  target_compile_definitions(bench_kernel_hooks PRIVATE HV_BPF_OBJECT="${HV_BPF_OBJECT}")
  add_dependencies(bench_kernel_hooks halvorin_bpf)
endif()
