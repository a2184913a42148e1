# Third-party libraries, all from Debian packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
# Every command loads what the executable needs at start, so the libraries that every
# command links but few use are linked from their static archives where Debian ships
# one: the loader then maps and relocates fewer objects (see bench/startup). Turn this
# off to link them as shared libraries, as a distribution package may prefer.
option(TAVIX_STATIC_DEPS "Link {fmt}, RE2, yaml-cpp, cmark-gfm, utf8proc, zlib and OpenSSL statically when their archives exist" ON)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_library(TAVIX_YAMLCPP_ARCHIVE NAMES libyaml-cpp.a)
if(TAVIX_STATIC_DEPS AND TAVIX_YAMLCPP_ARCHIVE)
  find_path(TAVIX_YAMLCPP_INCLUDE yaml-cpp/yaml.h REQUIRED)
  add_library(yaml-cpp STATIC IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION "${TAVIX_YAMLCPP_ARCHIVE}"
    INTERFACE_INCLUDE_DIRECTORIES "${TAVIX_YAMLCPP_INCLUDE}")
else()
  find_package(yaml-cpp REQUIRED)
endif()
# toml++ is compiled into the few files that include it (header-only mode) rather than
# loaded as a shared library by every command.
find_path(TAVIX_TOMLPP_INCLUDE toml++/toml.h REQUIRED)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TAVIX_TOMLPP_INCLUDE}"
  INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
find_package(simdjson REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
pkg_check_modules(CMARKGFM REQUIRED IMPORTED_TARGET libcmark-gfm)

# tavix_find_archive(<out> <archive name>): the static archive's path in <out>, or ""
# when TAVIX_STATIC_DEPS is off or the archive is not installed.
function(tavix_find_archive out archive)
  set(${out} "" PARENT_SCOPE)
  if(NOT TAVIX_STATIC_DEPS)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "TAVIX_ARCHIVE_${archive}" var)
  find_library(${var} NAMES ${archive})
  if(${var})
    set(${out} "${${var}}" PARENT_SCOPE)
  endif()
endfunction()
# tavix_link_archive(<target> <archive name> [extra link items...]): points a pkg-config
# target at the library's static archive when there is one to use.
function(tavix_link_archive target archive)
  tavix_find_archive(found ${archive})
  if(found)
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${found};${ARGN}")
  endif()
endfunction()
# tavix_locate_archive(<target> <archive name> [extra link items...]): the same for a
# target that a find module made (its location was found, and cached, as the .so).
function(tavix_locate_archive target archive)
  tavix_find_archive(found ${archive})
  if(NOT found)
    return()
  endif()
  foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG)
    get_target_property(loc ${target} ${prop})
    if(loc)
      set_target_properties(${target} PROPERTIES ${prop} "${found}")
    endif()
  endforeach()
  if(ARGN)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()
tavix_locate_archive(OpenSSL::Crypto libcrypto.a Threads::Threads ${CMAKE_DL_LIBS})
tavix_locate_archive(OpenSSL::SSL libssl.a)
tavix_locate_archive(ZLIB::ZLIB libz.a)
tavix_link_archive(PkgConfig::RE2 libre2.a Threads::Threads)
tavix_link_archive(PkgConfig::UTF8PROC libutf8proc.a)
tavix_link_archive(PkgConfig::CMARKGFM libcmark-gfm.a)
# {fmt} ships only as a shared library; TAVIX_FMT is its compiled part built here from
# the library's own headers instead (see cmake/fmt_compiled.cpp), or the shared one.
if(TAVIX_STATIC_DEPS)
  add_library(tavix_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_compiled.cpp)
  target_include_directories(tavix_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(tavix_fmt PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  set(TAVIX_FMT tavix_fmt)
else()
  set(TAVIX_FMT fmt::fmt)
endif()
if(TAVIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TAVIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
