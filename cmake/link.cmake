# How the executables are linked and laid out.
#
# An idle daemon keeps resident every page of the executable it has ever run, and the
# kernel maps file pages in runs around each fault, so the daemon's memory depends on
# how densely the code its start and loops run is packed. A Release build therefore
# gives every function and object its own section, drops the ones nothing reaches and,
# with lld, places the functions the daemon runs first; its relocations are packed
# (tavix_layout_executable).

include(CheckLinkerFlag)
option(TAVIX_USE_LLD "Link with lld when the compiler can drive it" ON)
set(TAVIX_HAVE_LLD OFF)
if(TAVIX_USE_LLD)
  check_linker_flag(CXX "-fuse-ld=lld" TAVIX_LLD_WORKS)
  if(TAVIX_LLD_WORKS)
    set(TAVIX_HAVE_LLD ON)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "lld not found: linking with the compiler's default linker, without the "
                   "daemon's code layout (install the lld package for a smaller idle daemon)")
  endif()
endif()

# A build with debug information links it into every test program again (most of each
# binary's size: some 20 GB a build), which fills a small disk and makes each link write
# hundreds of MB. Compressed at link time they are a third of that; debuggers, the
# sanitizers' symbolizer and addr2line read them as they are.
check_linker_flag(CXX "LINKER:--compress-debug-sections=zlib" TAVIX_COMPRESS_DEBUG_WORKS)
if(TAVIX_COMPRESS_DEBUG_WORKS)
  add_link_options("$<$<CONFIG:Debug,RelWithDebInfo>:LINKER:--compress-debug-sections=zlib>")
endif()

# Sections per function and object cost nothing at run time but make every object file
# larger and its compile slower, so only the builds that ship use them.
add_compile_options("$<$<CONFIG:Release,MinSizeRel>:-ffunction-sections;-fdata-sections>")
add_link_options("$<$<CONFIG:Release,MinSizeRel>:LINKER:--gc-sections>")

# A position-independent executable relocates every pointer in its tables at start; as
# RELA entries (24 bytes each) the table alone is most of a MiB that every start reads
# and keeps mapped. Packed as DT_RELR it is a few KiB. Used only where an executable so
# linked is seen to run here (the loader must know the format: C library 2.36 or later).
# GNU ld 2.38 and later pack them with -z pack-relative-relocs and record the loader's
# version themselves; lld of this generation needs relr_abi.cpp for that.
include(CheckCXXSourceRuns)
file(READ ${CMAKE_CURRENT_LIST_DIR}/relr_abi.cpp relr_abi)
set(relr_probe "
  static const char* names[] = {\"a\", \"b\"};
  const char* const* volatile table = names;
  int main() { return table[1][0] == 'b' ? 0 : 1; }")
if(TAVIX_HAVE_LLD)
  set(TAVIX_RELR_OPTIONS "LINKER:--pack-dyn-relocs=relr" "LINKER:-u,tavix_relr_abi")
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld ${TAVIX_RELR_OPTIONS})
  check_cxx_source_runs("${relr_abi}${relr_probe}" TAVIX_RELR_RUNS)
  set(relr_runs ${TAVIX_RELR_RUNS})
else()
  set(TAVIX_RELR_OPTIONS "LINKER:-z,pack-relative-relocs")
  set(CMAKE_REQUIRED_LINK_OPTIONS ${TAVIX_RELR_OPTIONS})
  check_cxx_source_runs("${relr_probe}" TAVIX_GNU_RELR_RUNS)
  set(relr_runs ${TAVIX_GNU_RELR_RUNS})
endif()
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT relr_runs)
  set(TAVIX_RELR_OPTIONS "")
endif()

# tavix_layout_executable(<target> <ordering file>): packs the executable's relative
# relocations where the toolchain and loader can, and with lld places the functions
# named in the ordering file (mangled names, one a line, hottest first) at the start of
# the code. A name no longer present is skipped without a word, so a stale list costs
# only memory; bench/idle/record_order.py says how the list is made.
function(tavix_layout_executable target order)
  if(TAVIX_RELR_OPTIONS)
    target_link_options(${target} PRIVATE ${TAVIX_RELR_OPTIONS})
    if(TAVIX_HAVE_LLD)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/relr_abi.cpp)
    endif()
  endif()
  if(TAVIX_HAVE_LLD)
    target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${order}" "LINKER:--no-warn-symbol-ordering")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${order}")
  endif()
endfunction()
