# Shared build rules: every library folder calls lumvar_library() once.

set(LUMVAR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

if(LUMVAR_BUILD_FUZZ)
  # Libraries carry coverage instrumentation; only fuzz targets link the fuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LUMVAR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# lumvar_library(<name> FOLDER_NAMESPACE <ns> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#
# Sources: src/**/*.cpp. Public headers: include/. Tests: tests/*.cpp become one
# GoogleTest executable "<name>_tests" labelled <name>. A folder with no sources
# yet becomes an INTERFACE placeholder so dependants already link against it.
function(lumvar_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${LUMVAR_WARNINGS})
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
      target_compile_options(${name}_tests PRIVATE ${LUMVAR_WARNINGS})
      target_compile_definitions(${name}_tests PRIVATE
        LUMVAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        LUMVAR_SCHEMA_DIR="${LUMVAR_SCHEMA_DIR}")
      gtest_discover_tests(${name}_tests
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${name} TIMEOUT 300
        WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
