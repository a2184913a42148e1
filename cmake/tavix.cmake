# Helpers that give every component and test program the same shape.

include(${CMAKE_CURRENT_LIST_DIR}/link.cmake)

set(TAVIX_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# g++ 12 at -O3 reports std::string concatenations inside libstdc++ as overlapping
# copies (a known false -Wrestrict); it says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TAVIX_WARNINGS -Wno-restrict)
endif()

# tavix_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Builds the static library tavix_<name> (alias tavix::<name>); <name> may contain a slash
# (daemon/trace gives tavix_daemon_trace). Headers are included as "<folder>/<file>.h".
function(tavix_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "/" "_" target "tavix_${name}")
  add_library(${target} STATIC ${C_SOURCES})
  string(REPLACE "/" "::" alias "${name}")
  add_library(tavix::${alias} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${TAVIX_WARNINGS})
  target_link_libraries(${target} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
endfunction()

# tavix_test(<name> SOURCES ... [DEPS ...])
# A sanitizer build runs several times slower; its tests get a longer bound.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(TAVIX_TEST_TIMEOUT 600)
else()
  set(TAVIX_TEST_TIMEOUT 120)
endif()

# One GoogleTest program per component, registered with CTest test by test.
function(tavix_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "test_${name}")
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${TAVIX_WARNINGS})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${TAVIX_TEST_TIMEOUT} ENVIRONMENT "TAVIX_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tavix_bench(<name> SOURCES ... [DEPS ...])
function(tavix_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(bench_${name} PRIVATE ${TAVIX_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
