# Shared build helpers: dependencies, the flags every target shares,
# one library target per component and one GoogleTest executable per test folder.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HYPERSCAN REQUIRED IMPORTED_TARGET libhs)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)
if(HV_BUILD_TESTS OR HV_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()

set(HV_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Asio and Beast are compiled once, in daemon/src/common/asio_beast.cpp (linked into hv_common),
# instead of in every file that includes them. Every file must see the same definitions.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# lld links the large test executables several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld HV_HAVE_LLD)
if(HV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# hv_pch: what every C++ target of ours shares (definitions, warnings, common dependencies).
# There is deliberately no precompiled header: g++ loads a precompiled Asio/Beast/JSON header
# (300 MB) more slowly than a light file compiles, and the heavy files spend their time in
# template instantiation and code generation, which a precompiled header does not save.
add_library(hv_pch INTERFACE)
target_link_libraries(hv_pch INTERFACE Boost::headers nlohmann_json::nlohmann_json Threads::Threads)

function(hv_pch_for target)
  target_compile_options(${target} PRIVATE ${HV_WARNINGS})
  target_link_libraries(${target} PRIVATE hv_pch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${HV_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${HV_UNITY_BATCH})
  if(HV_UNITY_BUILD)
    # A batch includes its .cpp files, so g++ takes their classes for header classes and warns
    # about every member of an anonymous-namespace type.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# hv_component(NAME <name> SOURCES ... DEPS ...): a static library `hv_<name>`
# whose headers are reached as "<folder>/<file>.hpp" from daemon/src.
function(hv_component)
  cmake_parse_arguments(C "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(hv_${C_NAME} STATIC ${C_SOURCES})
  target_include_directories(hv_${C_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/daemon/src)
  target_link_libraries(hv_${C_NAME} PUBLIC ${C_DEPS})
  hv_pch_for(hv_${C_NAME})
endfunction()

# hv_test(NAME <name> SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
# With PER_CASE, every test case is a CTest entry of its own ("<name>.<Suite>.<Case>", found
# when ctest runs), taking PROCESSORS slots of the run (default 1) and TIMEOUT seconds each; the
# cases that the gtest filter LOCKED_CASES selects also hold the CTest resource lock CASE_LOCK,
# so that none of them runs beside another test holding it.
include(GoogleTest)
function(hv_test)
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "PER_CASE" "NAME;TIMEOUT;PROCESSORS;LOCKED_CASES;CASE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${T_NAME} ${T_SOURCES})
  set_target_properties(test_${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(test_${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/daemon/tests)
  hv_pch_for(test_${T_NAME})
  target_compile_options(test_${T_NAME} PRIVATE ${HV_TEST_CXX_FLAGS})
  target_compile_definitions(test_${T_NAME} PRIVATE
    HV_BIN_DIR="${CMAKE_BINARY_DIR}/bin" HV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_PER_CASE)
    if(NOT T_PROCESSORS)
      set(T_PROCESSORS 1)
    endif()
    if(T_LOCKED_CASES)
      gtest_discover_tests(test_${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST TEST_FILTER "-${T_LOCKED_CASES}"
                           PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS})
      gtest_discover_tests(test_${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST TEST_FILTER "${T_LOCKED_CASES}"
                           PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} RESOURCE_LOCK ${T_CASE_LOCK})
    else()
      gtest_discover_tests(test_${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST
                           PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS})
    endif()
    return()
  endif()
  add_test(NAME ${T_NAME} COMMAND test_${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(HV_SANITIZE AND T_NAME IN_LIST HV_SANITIZE_SUITES)
    set_tests_properties(${T_NAME} PROPERTIES LABELS sanitize)
  endif()
endfunction()

# hv_guest_test(NAME <name> TARGET <executable target> [ARGS ...] [TIMEOUT <s>]): runs a built
# program inside the qemu guest of scripts/vm/run-in-guest.sh (Debian's kernel, every BPF LSM hook
# available). It skips, with the reason, only when qemu or the kernel cannot be had; with
# HV_REQUIRE_VM=1 or CI set that skip fails instead.
function(hv_guest_test)
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(G "" "NAME;TARGET;TIMEOUT" "ARGS" ${ARGN})
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 600)
  endif()
  add_test(NAME ${G_NAME}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/vm/run-in-guest.sh ${CMAKE_BINARY_DIR} $<TARGET_FILE:${G_TARGET}> ${G_ARGS})
  # A guest boot is long: started among the first (COST).
  set_tests_properties(${G_NAME} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${G_TIMEOUT} PROCESSORS 2 COST 5000)
endfunction()
