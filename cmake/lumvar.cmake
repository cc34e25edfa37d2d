# Shared build rules: every library folder calls lumvar_library() once.

set(LUMVAR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Precompiled headers: the standard library, fmt and the stack's value and structure types cost
# several seconds to parse in every translation unit, so each build parses them once per kind of
# target (stack library, other library, stack test program) and every target of that kind reuses
# the result. A header that stops matching (other macros or flags) is reported by -Winvalid-pch
# rather than silently parsed again. Only clang gains: g++ reads its whole precompiled header (a
# quarter of a gigabyte with debug information) into every translation unit, which costs more
# than parsing the headers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  option(LUMVAR_PRECOMPILED_HEADERS "Precompile the common headers" ON)
else()
  option(LUMVAR_PRECOMPILED_HEADERS "Precompile the common headers" OFF)
endif()
set(LUMVAR_PCH_BASE <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <expected> <functional> <map>
    <memory> <optional> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector> <fmt/format.h>)
set(LUMVAR_PCH_STACK <tarnwick/types/types.hpp> <tarnwick/types/generated/types.hpp>)
set(LUMVAR_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# The CI build's two savings on compile time, both off in the other presets.
#
# Unity builds: the targets named with lumvar_unity() compile their sources in batches of
# LUMVAR_UNITY_BATCH files, so each batch parses the headers its files share once rather than once
# a file. The files of a batch share one translation unit: an anonymous-namespace helper, a
# namespace-scope using-directive or two headers declaring the same name meet there. A target is
# named only once its sources build that way.
option(LUMVAR_UNITY_BUILD "Compile the targets named with lumvar_unity() in batches" OFF)
set(LUMVAR_UNITY_BATCH 8 CACHE STRING "Source files in one unity batch")
# The optimisation level of the test programs' own code (the libraries they test keep the build
# type's), e.g. -O1. Empty: the build type's.
set(LUMVAR_TEST_OPTIMIZATION "" CACHE STRING "Optimisation flag of the test programs' own sources")

function(lumvar_unity target)
  if(LUMVAR_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LUMVAR_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ takes an included source for a header and warns about every coroutine frame or class
      # of its own that holds one of its anonymous-namespace types, which is fine in a source file.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Settings every GoogleTest program shares: warnings and the test optimisation level.
function(lumvar_test_program target)
  target_compile_options(${target} PRIVATE ${LUMVAR_WARNINGS} ${LUMVAR_TEST_OPTIMIZATION})
endfunction()

if(LUMVAR_BUILD_FUZZ)
  # Libraries carry coverage instrumentation; only fuzz targets link the fuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LUMVAR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitizer build's compiles and links hold several times the memory of the ci build's, and
# `cmake --build` without -j lets ninja run cores + 2 jobs at once, so under ninja its compiles and
# links run in pools sized from the memory this machine had free when the tree was configured:
# every slot of both pools full at once fits in it. The peaks, in MB, each the largest seen with
# `/usr/bin/time` over a whole sanitizer build at -O1 -g1, rounded up: a compile of one of the
# server's test files, 2,373; the link of the application shell's test program, 3,454 (the
# server's, 2,527; the application's, 2,196). At -O0 the same links took 9,580, 7,384 and 6,827.
# Links are few and come at the ends of their targets, but one is held a place throughout.
# LUMVAR_COMPILE_JOBS and LUMVAR_LINK_JOBS set a pool's depth by hand.
set(LUMVAR_SANITIZE_COMPILE_PEAK_MB 2400)
set(LUMVAR_SANITIZE_LINK_PEAK_MB 3600)
set(LUMVAR_COMPILE_JOBS "" CACHE STRING "Compile jobs at once in the sanitizer build (empty: from the memory)")
set(LUMVAR_LINK_JOBS "" CACHE STRING "Link jobs at once in the sanitizer build (empty: from the memory)")
# At least one job, and no more than there are cores.
macro(_lumvar_clamp_jobs var)
  if(${var} LESS 1)
    set(${var} 1)
  elseif(${var} GREATER _lumvar_cores)
    set(${var} ${_lumvar_cores})
  endif()
endmacro()
if(LUMVAR_SANITIZE AND CMAKE_GENERATOR MATCHES "Ninja")
  cmake_host_system_information(RESULT _lumvar_free_mb QUERY AVAILABLE_PHYSICAL_MEMORY)
  cmake_host_system_information(RESULT _lumvar_cores QUERY NUMBER_OF_LOGICAL_CORES)
  # What the desktop, the shell and ninja itself keep.
  math(EXPR _lumvar_budget_mb "${_lumvar_free_mb} - 1024")
  if(LUMVAR_LINK_JOBS)
    set(_lumvar_links ${LUMVAR_LINK_JOBS})
  else()
    # Links take at most half the memory: they come together at the end, beside the last compiles.
    math(EXPR _lumvar_links "${_lumvar_budget_mb} / 2 / ${LUMVAR_SANITIZE_LINK_PEAK_MB}")
  endif()
  _lumvar_clamp_jobs(_lumvar_links)
  if(LUMVAR_COMPILE_JOBS)
    set(_lumvar_compiles ${LUMVAR_COMPILE_JOBS})
  else()
    math(EXPR _lumvar_compiles
         "(${_lumvar_budget_mb} - ${_lumvar_links} * ${LUMVAR_SANITIZE_LINK_PEAK_MB}) / ${LUMVAR_SANITIZE_COMPILE_PEAK_MB}")
  endif()
  _lumvar_clamp_jobs(_lumvar_compiles)
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS lumvar_compile=${_lumvar_compiles} lumvar_link=${_lumvar_links})
  set(CMAKE_JOB_POOL_COMPILE lumvar_compile)
  set(CMAKE_JOB_POOL_LINK lumvar_link)
  set(CMAKE_JOB_POOL_PRECOMPILE_HEADER lumvar_compile)
  message(STATUS "Sanitizer build: ${_lumvar_compiles} compiles and ${_lumvar_links} links at once "
                 "(${_lumvar_free_mb} MB free, ${_lumvar_cores} cores)")
endif()

# Gives <target> the precompiled header of its kind: the first target of a kind builds it and the
# later ones reuse it. Executables are position independent (-fPIE) and libraries -fPIC, and a
# header serves only code of the same kind. A stack target is one that links tarnwick_types
# (directly or through another stack library).
function(_lumvar_use_pch target kind)
  if(NOT LUMVAR_PRECOMPILED_HEADERS)
    return()
  endif()
  get_property(donor GLOBAL PROPERTY LUMVAR_PCH_DONOR_${kind})
  if(donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
    return()
  endif()
  set(headers ${LUMVAR_PCH_BASE})
  if(kind MATCHES "STACK")
    list(APPEND headers ${LUMVAR_PCH_STACK})
  endif()
  if(kind MATCHES "TEST")
    list(APPEND headers ${LUMVAR_PCH_TEST})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  set_property(GLOBAL PROPERTY LUMVAR_PCH_DONOR_${kind} ${target})
endfunction()

# lumvar_gtest(<target> LABEL <label> [WORKING_DIRECTORY <dir>] [TIMEOUT <seconds>] [SHARDS <n>]
#              [EACH_IN_CI])
#
# Registers the GoogleTest program <target> twice over:
# - one ctest entry per test, each in a fresh process, labelled <label> and "each_test", which
#   `ctest -R <name>` finds and which hides nothing one test leaves for another;
# - "<target>.whole" running the whole program in one process (TIMEOUT, default 600 s), which
#   catches what only shows when tests share one: state left behind by an earlier test, or a
#   static keyed by an address that a later test reuses. With SHARDS n > 1 it is n entries,
#   "<target>.whole.<i>of<n>", each running every n-th test in one process (GoogleTest's own
#   sharding), so a long program does not hold up a two-core run on its own.
# Every test runs in both. CI's preset runs only the whole entries: each test once, in a process
# it shares, at half the test time (see docs/CONTRIBUTING.md). EACH_IN_CI turns that round for a
# program of long tests that mostly wait on peers and timers: CI runs its per-test entries
# (labelled "each_in_ci" instead of "each_test") and skips its whole entries (labelled
# "whole_run"), because separate entries fill ctest's slots evenly where a whole shard leaves one
# slot running a long tail alone.
function(lumvar_gtest target)
  cmake_parse_arguments(ARG "EACH_IN_CI" "LABEL;WORKING_DIRECTORY;TIMEOUT;SHARDS" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  # Under the sanitizers a program runs several times slower: a program split in shards is split
  # further, so that each whole entry stays within its timeout.
  if(LUMVAR_SANITIZE AND ARG_SHARDS GREATER 1)
    math(EXPR ARG_SHARDS "${ARG_SHARDS} * 3")
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    # A parameter's bytes (addresses among them) would be part of the test's name.
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300
    WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
    TEST_LIST ${target}_each_test)
  # The discovery passes its properties on as a flat list, which cannot carry a second label; a
  # script ctest reads after the discovered tests gives each its two.
  set(each_label each_test)
  set(whole_label "")
  if(ARG_EACH_IN_CI)
    set(each_label each_in_ci)
    set(whole_label ";whole_run")
  endif()
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_each_test_labels.cmake")
  file(WRITE "${label_script}"
    "foreach(test IN LISTS ${target}_each_test)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARG_LABEL};${each_label}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  set(entries)
  if(ARG_SHARDS GREATER 1)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      set(entry ${target}.whole.${number}of${ARG_SHARDS})
      add_test(NAME ${entry} COMMAND ${target} --gtest_brief=1 WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
      set_tests_properties(${entry} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND entries ${entry})
    endforeach()
  else()
    add_test(NAME ${target}.whole COMMAND ${target} --gtest_brief=1 WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
    set(entries ${target}.whole)
  endif()
  # A high cost starts the long entries first under ctest -j rather than last.
  set_tests_properties(${entries} PROPERTIES LABELS "${ARG_LABEL}${whole_label}" TIMEOUT ${ARG_TIMEOUT} COST 1000)
endfunction()

# lumvar_library(<name> [UNITY] [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#                [TEST_SHARDS <n>])
#
# Sources: src/**/*.cpp. Public headers: include/. Tests: tests/*.cpp become one
# GoogleTest executable "<name>_tests" labelled <name>. A folder with no sources
# yet becomes an INTERFACE placeholder so dependants already link against it. UNITY: the library
# and its tests compile in batches where LUMVAR_UNITY_BUILD is on (see lumvar_unity()).
function(lumvar_library name)
  cmake_parse_arguments(ARG "UNITY" "TEST_SHARDS" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  get_property(stack_libs GLOBAL PROPERTY LUMVAR_STACK_LIBS)
  set(stack OFF)
  if(name STREQUAL "tarnwick_types")
    set(stack ON)
  endif()
  foreach(dep IN LISTS ARG_DEPS ARG_PRIVATE_DEPS)
    if(dep IN_LIST stack_libs)
      set(stack ON)
    endif()
  endforeach()
  if(stack)
    set_property(GLOBAL APPEND PROPERTY LUMVAR_STACK_LIBS ${name})
    set(pch_kind STACK)
  else()
    set(pch_kind BASE)
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${LUMVAR_WARNINGS})
    if(LUMVAR_BUILD_FUZZ)
      # The sanitizer build compiles a library only when a fuzz target links it.
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    list(LENGTH srcs src_count)
    if(stack OR src_count GREATER 3)
      _lumvar_use_pch(${name} ${pch_kind})
    endif()
    if(ARG_UNITY)
      lumvar_unity(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(lumvar::${name} ALIAS ${name})

  if(LUMVAR_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_include_directories(${name}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
                                                       "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      lumvar_test_program(${name}_tests)
      if(stack)
        # The other test programs are cheap to parse, and g++ 12 reports a false -Warray-bounds
        # in string concatenation there when the standard headers come precompiled.
        _lumvar_use_pch(${name}_tests STACK_TEST)
      endif()
      if(ARG_UNITY)
        lumvar_unity(${name}_tests)
      endif()
      target_compile_definitions(${name}_tests PRIVATE
        LUMVAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        LUMVAR_SCHEMA_DIR="${LUMVAR_SCHEMA_DIR}")
      lumvar_gtest(${name}_tests LABEL ${name} WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                   SHARDS ${ARG_TEST_SHARDS})
    endif()
  endif()
endfunction()
