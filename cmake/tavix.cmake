# Helpers that give every component and test program the same shape.

include(${CMAKE_CURRENT_LIST_DIR}/link.cmake)

set(TAVIX_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# g++ 12 at -O3 reports std::string concatenations inside libstdc++ as overlapping
# copies (a known false -Wrestrict); it says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TAVIX_WARNINGS -Wno-restrict)
endif()

# The test programs' own sources are built for debugging rather than speed: -Og and
# line tables (-g1: every backtrace and failure still names its line), at less than half
# the compile time of -O2 with full debug information, which they were most of. The
# libraries they test are the executable's own objects, built with its flags.
set(TAVIX_TEST_OPTIONS ${TAVIX_WARNINGS} $<$<CONFIG:RelWithDebInfo,Release>:-Og -g1>)

# Most of a translation unit's cost is the headers every file shares (the standard
# library, {fmt}, nlohmann/json) and the inline code they instantiate, which each object
# then optimises and describes in its own debug information again. A unity build
# compiles a few neighbouring sources of one target as one unit, so that work is done
# once per batch; flags, warnings and the objects' code are those of the plain build.
# Sources of one target must therefore not define the same file-local name twice.
option(TAVIX_UNITY_BUILD "Compile each target's sources in batches" ON)
set(TAVIX_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
# Sources listed in unity_alone.cmake define a file-local name that a neighbour also
# defines (or would otherwise change a neighbour's lookup), so they are compiled alone.
include(${CMAKE_CURRENT_LIST_DIR}/unity_alone.cmake)

# Writes one batch file, leaving it untouched when its text is unchanged (so a new
# configure rebuilds nothing), and adds it to the target.
function(_tavix_unity_batch target index text)
  set(path ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
  target_sources(${target} PRIVATE ${path})
endfunction()

# The batches name their sources relative to the source root, never by absolute path,
# so that a batch's text, and with it its ccache key, is the same in every clone.
# (CMake's own unity files include absolute paths, which a clone elsewhere never hits.)
function(tavix_unity target)
  if(NOT TAVIX_UNITY_BUILD)
    return()
  endif()
  # In a batch every source is an included file, so a class of a source that holds a
  # type of its own file-local namespace looks like a header's mistake; it is not one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  get_target_property(sources ${target} SOURCES)
  set(text "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    if(rel IN_LIST TAVIX_UNITY_ALONE OR rel MATCHES "^\\.\\.")
      continue()
    endif()
    # A source with flags of its own keeps them only when compiled alone.
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    if(defs OR opts)
      continue()
    endif()
    set_source_files_properties(${src} PROPERTIES HEADER_FILE_ONLY ON)
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL TAVIX_UNITY_BATCH)
      _tavix_unity_batch(${target} ${index} "${text}")
      math(EXPR index "${index} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    _tavix_unity_batch(${target} ${index} "${text}")
  endif()
endfunction()

# tavix_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Builds the static library tavix_<name> (alias tavix::<name>); <name> may contain a slash
# (daemon/trace gives tavix_daemon_trace). Headers are included as "<folder>/<file>.h".
# Without SOURCES the component is headers alone (interfaces that both sides of a
# dependency include): an INTERFACE library, which compiles nothing.
function(tavix_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "/" "_" target "tavix_${name}")
  string(REPLACE "/" "::" alias "${name}")
  if(NOT C_SOURCES)
    if(C_PRIVATE_DEPS)
      message(FATAL_ERROR "tavix_component(${name}): a component of headers alone has no PRIVATE_DEPS")
    endif()
    add_library(${target} INTERFACE)
    add_library(tavix::${alias} ALIAS ${target})
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${C_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${C_SOURCES})
  add_library(tavix::${alias} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${TAVIX_WARNINGS})
  # The fuzz build compiles the libraries with clang, whose warnings differ from g++'s;
  # the g++ build holds them to -Werror, here they are shown and the build goes on.
  if(TAVIX_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -Wno-error)
  endif()
  target_link_libraries(${target} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  tavix_unity(${target})
endfunction()

# tavix_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds])
# TIMEOUT raises the bound of each test of the program, for those that run a published
# agent program (installed on first use) through a whole task.
# A sanitizer build runs several times slower; its tests get a longer bound.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(TAVIX_TEST_TIMEOUT 600)
else()
  set(TAVIX_TEST_TIMEOUT 300)
endif()

# One GoogleTest program per component, registered with CTest test by test.
function(tavix_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  set(timeout ${TAVIX_TEST_TIMEOUT})
  if(T_TIMEOUT AND T_TIMEOUT GREATER timeout)
    set(timeout ${T_TIMEOUT})
  endif()
  string(REPLACE "/" "_" target "test_${name}")
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${TAVIX_TEST_OPTIONS})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  tavix_unity(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "TAVIX_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tavix_bench(<name> SOURCES ... [DEPS ...])
function(tavix_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(bench_${name} PRIVATE ${TAVIX_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

# tavix_test_paths(<target> NAME value [NAME value ...])
# Paths a test program needs at run time (its fixtures, the built executable). The
# generated "test_paths.h" only declares them, so it reads the same in every clone and
# the files that include it stay in the compiler cache; the values, which name this
# clone's folders, are compiled once, in one small generated source of the program.
# Each NAME is a macro that expands to a const char*. Values may hold generator
# expressions.
function(tavix_test_paths target)
  set(header "// Generated by CMake for ${target}.\n#pragma once\nnamespace tavix_test_paths {\n")
  set(source "// Generated by CMake for ${target}.\nnamespace tavix_test_paths {\n")
  set(macros "")
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} name)
    list(GET args ${j} value)
    string(APPEND header "extern const char* const ${name};\n")
    string(APPEND source "extern const char* const ${name};\nconst char* const ${name} = \"${value}\";\n")
    string(APPEND macros "#define ${name} (::tavix_test_paths::${name})\n")
  endforeach()
  string(APPEND header "}  // namespace tavix_test_paths\n${macros}")
  string(APPEND source "}  // namespace tavix_test_paths\n")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
  file(GENERATE OUTPUT ${dir}/test_paths.h CONTENT "${header}")
  file(GENERATE OUTPUT ${dir}/test_paths.cpp CONTENT "${source}")
  target_sources(${target} PRIVATE ${dir}/test_paths.cpp)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
