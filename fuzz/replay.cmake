# The replay program of an ordinary build runs under AddressSanitizer and UndefinedBehaviorSanitizer,
# as the libFuzzer targets do: its own code (the targets, the driver and the readers they compile
# in) is instrumented, and it links the ordinary libraries. The sanitizers' allocator still checks
# every free, every leak and every block the targets' own code touches, for a few compiles. A read
# past the end inside a library's decoder shows only under the libFuzzer campaigns (scripts/fuzz)
# or the asan preset: compiling the decoders' libraries once more with the sanitizers in this tree
# costs more than the replay is worth in CI (docs/CONTRIBUTING.md has the figures). A build with
# LUMVAR_SANITIZE instruments everything already.
if(NOT LUMVAR_SANITIZE)
  set(fuzz_compile_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer -O1 -g1)
  set(fuzz_link_flags -fsanitize=address,undefined)
endif()

# fuzz_replay_program(<program> <sources>): every target of <sources> in one program, with the
# driver, the readers the targets compile in and the driver's own check target. The targets share
# unity batches where LUMVAR_UNITY_BUILD is on: each file keeps its code in a namespace of its name.
function(fuzz_replay_program program sources)
  add_executable(${program} ${sources} support/replay_main.cpp support/replay_check.cpp support/quiet_log.cpp
                 ${fuzz_workspace_readers} ${fuzz_values_file_reader} ${fuzz_recording_readers})
  target_compile_definitions(${program} PRIVATE LUMVAR_FUZZ_REPLAY)
  target_compile_options(${program} PRIVATE ${fuzz_compile_flags})
  target_link_options(${program} PRIVATE ${fuzz_link_flags})
  target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR}/app/include ${CMAKE_SOURCE_DIR}/opc_engine/include)
  target_link_libraries(${program} PRIVATE ${fuzz_libs} nlohmann_json::nlohmann_json fmt::fmt)
  lumvar_unity(${program})
endfunction()

# fuzz_replay_tests(<program> <sources>): one ctest entry per target, fed its seeds and kept crash
# inputs.
function(fuzz_replay_tests program sources)
  # A new seed or crash folder configures the build again, so its test is fed it.
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES true
       "${CMAKE_CURRENT_SOURCE_DIR}/seeds/*" "${CMAKE_CURRENT_SOURCE_DIR}/crashes/*")
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    set(folders "")
    foreach(kind seeds crashes)
      if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${kind}/${name}")
        list(APPEND folders "${CMAKE_CURRENT_SOURCE_DIR}/${kind}/${name}")
      endif()
    endforeach()
    add_test(NAME fuzz_replay.${name} COMMAND ${program} ${name} ${folders})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz_replay TIMEOUT 300 ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1")
  endforeach()
endfunction()

# The driver's own checks, through its check target replay_check: a read past an input's end is
# reported, not passed; a path that names nothing fails the run instead of replaying nothing; a
# target name that names nothing fails with the names there are.
function(fuzz_replay_driver_tests program)
  add_test(NAME fuzz_replay.driver_missing_path
           COMMAND ${program} replay_check "${CMAKE_CURRENT_SOURCE_DIR}/seeds/no such target")
  set_tests_properties(fuzz_replay.driver_missing_path PROPERTIES LABELS fuzz_replay
                       PASS_REGULAR_EXPRESSION "replay: no such file or folder")
  add_test(NAME fuzz_replay.driver_unknown_target COMMAND ${program} no_such_target)
  set_tests_properties(fuzz_replay.driver_unknown_target PROPERTIES LABELS fuzz_replay
    PASS_REGULAR_EXPRESSION "replay: no fuzz target named no_such_target\nreplay: the targets:.* replay_check .*variant")
  if(fuzz_compile_flags MATCHES "address" OR LUMVAR_SANITIZE)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/replay_check/past-end" "past-end")
    add_test(NAME fuzz_replay.driver_reports_overread
             COMMAND ${program} replay_check "${CMAKE_CURRENT_BINARY_DIR}/replay_check")
    set_tests_properties(fuzz_replay.driver_reports_overread PROPERTIES LABELS fuzz_replay
                         PASS_REGULAR_EXPRESSION "heap-buffer-overflow")
  endif()
endfunction()
